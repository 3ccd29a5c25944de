// The completed patterns' first pass and their rows (features.h): the exact
// sums an image's thresholds come from, on the pool's threads, and the
// scans whose sign's 256 codes go beside other components.
//
// The thresholds are exact means (base/exact_sum.h): each thread adds its
// bands of rows into sums of its own, exactly, and the threads' sums are
// added exactly, so neither the thread count nor the bands change a bit.
//
// The sign's 256 codes sum every window's pixels in one running sum column
// by column (the tool's order), the other components take the mapped bins'
// column sums: a scan of both runs the sign's units and the mapped sweep
// over the same few window rows, then joins each window's two parts.  Each
// part is a function of the window's pixels alone, so the rows and threads
// of the scan change nothing.
#include "engine_internal.h"
#include "exact_sum.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace qent_engine {

static_assert(QENT_EXACT_SUM_WORDS == qent_base::exact_words,
              "the public sums hold the ground floor's words");

namespace {

// Whether the values of an image of real pixels in rows y0 to y1 - 1 all
// lie within the bound: 1, 0, or QENT_CANCELLED.
int real_rows_in_range(const void* image, int pixel_type, int64_t x_size, int64_t y0, int64_t y1,
                       const int* cancel) {
    if (!qent_rules::real_pixels(pixel_type)) return 1;
    for (int64_t y = y0; y < y1; ++y) {
        if (stop_requested(cancel)) return QENT_CANCELLED;
        bool in_range = true;
        for (int64_t i = y * x_size; i < (y + 1) * x_size; ++i)
            in_range &= qent_rules::real_in_range(qent_rules::pixel_value(image, pixel_type, i));
        if (!in_range) return 0;
    }
    return 1;
}

// The sums of the region of a checked image (its rings inside it), on
// `threads` threads: bands of rows taken as threads come free.
int region_sums(const void* image, int64_t x_size, const PatternOptions& options, int64_t x0,
                int64_t y0, int64_t x1, int64_t y1, int threads, const int* cancel,
                ComponentSums* sums) {
    std::memset(sums, 0, sizeof *sums);
    if (x0 >= x1 || y0 >= y1) return 0;
    PatternOptions o = options;
    o.components = ComponentOptions{};
    PointRing ring;
    make_point_ring(image, x_size, o, 0.0, &ring);
    const int workers = std::max(1, threads == 0 ? allowed_cpus() : threads);
    const int64_t rows = y1 - y0;
    const int64_t band_rows = std::max<int64_t>(1, std::min<int64_t>(64, rows / (4 * workers)));
    const int64_t bands = (rows + band_rows - 1) / band_rows;
    std::atomic<int64_t> next{0};
    std::atomic<bool> cancelled{false};
    std::mutex joined;
    auto work = [&] {
        uint64_t m[qent_base::exact_words] = {}, g[qent_base::exact_words] = {};
        for (int64_t b = next++; b < bands && !cancelled; b = next++) {
            if (stop_requested(cancel)) {
                cancelled = true;
                break;
            }
            const int64_t from = y0 + b * band_rows;
            ring_threshold_sums(ring, x0, x1, from, std::min(y1, from + band_rows), m, g);
        }
        std::lock_guard<std::mutex> lock(joined);
        qent_base::exact_add_sum(sums->magnitude, m);
        qent_base::exact_add_sum(sums->grey, g);
    };
    {
        ParallelRun helpers;
        helpers.start(static_cast<int>(std::min<int64_t>(workers - 1, bands - 1)),
                      [&](int) { work(); });
        work();
        helpers.wait();
    }
    if (cancelled) return QENT_CANCELLED;
    sums->pixels = (x1 - x0) * (y1 - y0);
    sums->points = sums->pixels * ring.points;
    return 0;
}

int sums_of(const void* image, int x_size, int y_size, const PatternOptions* options, int x0,
            int y0, int x1, int y1, int threads, const int* cancel, ComponentSums* sums) {
    if (x_size < 1 || y_size < 1) return QENT_BAD_IMAGE_SIZE;
    PatternOptions o = options ? *options : tool_patterns;
    o.components = ComponentOptions{};  // not looked at
    // A ring larger than the image: no interior pixels, nothing to add (a
    // block at an image's edge may be so narrow).
    const int checked = check_pattern_options(&o, x_size, y_size);
    if (checked != 0 && checked != QENT_RING_TOO_LARGE) return checked;
    if (!image || !sums) return QENT_NULL_POINTER;
    if (threads < 0) return QENT_BAD_THREADS;
    if (checked == QENT_RING_TOO_LARGE) x1 = x0;
    // The region within the interior.
    const int64_t R = o.radius;
    const int64_t cx0 = std::max<int64_t>(x0, R), cy0 = std::max<int64_t>(y0, R);
    const int64_t cx1 = std::min<int64_t>(x1, x_size - R), cy1 = std::min<int64_t>(y1, y_size - R);
    const bool empty = cx0 >= cx1 || cy0 >= cy1;
    if (o.smoothing > 0.0) {
        // The filter reads the whole image, and spreads what it reads.
        const int in_range =
            real_rows_in_range(image, o.pixel_type, x_size, 0, y_size, cancel);
        if (in_range < 0) return in_range;
        if (!in_range) return QENT_BAD_PIXEL_VALUE;
        if (empty) return region_sums(image, x_size, o, 0, 0, 0, 0, threads, cancel, sums);
        const int64_t pixels = static_cast<int64_t>(x_size) * y_size;
        std::unique_ptr<double[]> filtered(new (std::nothrow) double[pixels]);
        if (!filtered) return QENT_NO_MEMORY;
        if (const int status = smooth_image_cancellable(image, o.pixel_type, x_size, y_size,
                                                        o.smoothing, filtered.get(), cancel))
            return status;
        o.pixel_type = QENT_PIXEL_F64;
        o.smoothing = 0.0;
        return region_sums(filtered.get(), x_size, o, cx0, cy0, cx1, cy1, threads, cancel, sums);
    }
    if (!empty) {
        const int in_range =
            real_rows_in_range(image, o.pixel_type, x_size, cy0 - R, cy1 + R, cancel);
        if (in_range < 0) return in_range;
        if (!in_range) return QENT_BAD_PIXEL_VALUE;
    }
    return region_sums(image, x_size, o, cx0, cy0, cx1, cy1, threads, cancel, sums);
}

}  // namespace

int image_thresholds(const void* band, int x_size, int y_size, const PatternOptions& options,
                     int threads, const int* cancel, double* magnitude, double* centre) {
    ComponentSums sums;
    if (const int status = sums_of(band, x_size, y_size, &options, 0, 0, x_size, y_size, threads,
                                   cancel, &sums))
        return status;
    return component_thresholds_of(&sums, magnitude, centre);
}

int compute_component_features(const Tuning& tuning, const Grid& g, const PatternOptions& options,
                               long long first_row, long long row_count,
                               HistogramArray histograms, int threads, const int* cancel,
                               bool six_decimals, long long* windows_done) {
    PatternOptions sign = options;
    sign.components = ComponentOptions{};
    const int n = PATTERN_CODES;
    const int bins = pattern_bin_count(&options);
    const int rest = bins - n;
    // A few window rows at a time: their two parts within a few MiB.
    const int64_t per_row = g.columns * static_cast<int64_t>(bins) * 8;
    const int64_t chunk = std::clamp<int64_t>((int64_t{64} << 20) / std::max<int64_t>(per_row, 1),
                                              1, row_count);
    std::vector<double> signs(static_cast<size_t>(chunk * g.columns * n));
    std::vector<double> others(static_cast<size_t>(chunk * g.columns * rest));
    std::vector<double> row(bins);
    for (long long from = first_row; from < first_row + row_count; from += chunk) {
        const long long rows = std::min<long long>(chunk, first_row + row_count - from);
        if (const int s = compute_window_features(
                tuning, g.band, nullptr, static_cast<int>(g.x_size), static_cast<int>(g.y_size),
                g.window_x, g.window_y, g.step, g.t, from, rows, HistogramArray(signs.data()),
                nullptr, threads, cancel, &sign))
            return s;
        if (const int s = compute_mapped_features(tuning.kernel, g, options, from, rows,
                                                  HistogramArray(others.data()), threads, cancel,
                                                  false, nullptr, true))
            return s;
        for (int64_t w = 0; w < rows * g.columns; ++w) {
            std::memcpy(row.data(), signs.data() + w * n, n * sizeof(double));
            std::memcpy(row.data() + n, others.data() + w * rest, rest * sizeof(double));
            histograms.store(((from - first_row) * g.columns + w) * bins, row.data(), bins,
                             six_decimals);
        }
        if (windows_done)
            __atomic_fetch_add(windows_done, rows * g.columns, __ATOMIC_RELAXED);
    }
    return 0;
}

}  // namespace qent_engine

extern "C" {

int component_sums(const void* image, int x_size, int y_size, const PatternOptions* options,
                   int x0, int y0, int x1, int y1, int threads, const int* cancel,
                   ComponentSums* sums) {
    return qent_engine::sums_of(image, x_size, y_size, options, x0, y0, x1, y1, threads, cancel,
                                sums);
}

int component_sums_add(ComponentSums* sums, const ComponentSums* more) {
    if (!sums || !more) return QENT_NULL_POINTER;
    sums->pixels += more->pixels;
    sums->points += more->points;
    qent_base::exact_add_sum(sums->magnitude, more->magnitude);
    qent_base::exact_add_sum(sums->grey, more->grey);
    return 0;
}

int component_thresholds_of(const ComponentSums* sums, double* magnitude, double* centre) {
    if (!sums || !magnitude || !centre) return QENT_NULL_POINTER;
    *magnitude = sums->points > 0 ? qent_base::exact_mean(sums->magnitude, sums->points) : 0.0;
    *centre = sums->pixels > 0 ? qent_base::exact_mean(sums->grey, sums->pixels) : 0.0;
    return 0;
}

int component_thresholds(const void* image, int x_size, int y_size, const PatternOptions* options,
                         int threads, const int* cancel, double* magnitude, double* centre) {
    ComponentSums sums;
    if (const int status = qent_engine::sums_of(image, x_size, y_size, options, 0, 0, x_size,
                                                y_size, threads, cancel, &sums))
        return status;
    return component_thresholds_of(&sums, magnitude, centre);
}

}  // extern "C"
