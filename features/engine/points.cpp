// Mapped bins and rings of P points: each pixel's weights over the bins of
// its mapping (features.h gives the order of operations), summed into the
// windows' column sums as its row comes, so that every pixel is weighted
// once per band of window rows and no window ever holds the 256 codes.
//
// The rows of a band are taken top to bottom.  A window row is open from
// its first interior pixel row to its last; each open row keeps one column
// sum per image column and bin (a slot of a ring of slots: at most
// ceil(interior rows / step) rows are open at once), to which every pixel
// row adds its pixels' weights in turn, so each column sum adds its rows
// top to bottom from 0.0.  Once its last row is in, the row's windows add
// their interior columns' sums left to right from 0.0.  A window's value is
// thus a function of its own pixels alone: the same for every band, every
// thread count and every cut of the image into blocks of windows.
#include "engine_internal.h"
#include "six_decimals.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace qent_engine {

namespace {

template <class Px>
inline double as_double(const void* band, int64_t index) {
    return static_cast<double>(static_cast<const Px*>(band)[index]);
}

}  // namespace

void make_point_ring(const void* band, int64_t x_size, const PatternOptions& options, double t,
                     PointRing* ring) {
    PointRing r;
    r.band = band;
    r.x_size = x_size;
    r.pixel_type = options.pixel_type;
    r.points = qent_rules::points_of(options);
    r.mapping = options.mapping;
    r.bins = qent_rules::bin_count(r.points, r.mapping);
    r.t = t;
    r.two_t = qent_rules::two_t_of(t);
    for (int p = 0; p < r.points; ++p) {
        const qent_rules::Point q =
            qent_rules::point_of(r.points, options.radius, options.sampling, p);
        r.exact[p] = q.exact;
        r.offset[p] = static_cast<int64_t>(q.dy) * x_size + q.dx;
        r.along_x[p] = q.sx;
        r.along_y[p] = static_cast<int64_t>(q.sy) * x_size;
        r.fx[p] = q.fx;
        r.fy[p] = q.fy;
    }
    if (r.mapping == QENT_MAPPING_UNIFORM || r.mapping == QENT_MAPPING_ROTATION_INVARIANT)
        qent_rules::mapping_table8(r.mapping, r.table);
    *ring = r;
}

namespace {

// The differences of the P points of pixel `index` to its centre: exact
// integers for the pixels of an integer band, one rounding for those of a
// real one, v - centre (one rounding) for the interpolated points.
template <class Px>
void point_differences(const PointRing& ring, int64_t index, double* d) {
    const double centre = as_double<Px>(ring.band, index);
    for (int p = 0; p < ring.points; ++p) {
        const int64_t at = index + ring.offset[p];
        if (ring.exact[p]) {
            d[p] = as_double<Px>(ring.band, at) - centre;  // integers: exact
        } else {
            const double a = as_double<Px>(ring.band, at);
            const double b = as_double<Px>(ring.band, at + ring.along_x[p]);
            const double c = as_double<Px>(ring.band, at + ring.along_y[p]);
            const double e = as_double<Px>(ring.band, at + ring.along_x[p] + ring.along_y[p]);
            d[p] = qent_rules::interpolate_point(a, b, c, e, ring.fx[p], ring.fy[p]) - centre;
        }
    }
}

// The bin of a pixel's one code (bit p set where d[p] >= T).
int hard_bin(const PointRing& ring, const double* d) {
    uint32_t code = 0;
    for (int p = 0; p < ring.points; ++p)
        if (qent_rules::sets_bit(d[p], ring.t)) code |= 1u << p;
    if (ring.mapping == QENT_MAPPING_UNIFORM || ring.mapping == QENT_MAPPING_ROTATION_INVARIANT) {
        int raster = 0;
        for (int p = 0; p < 8; ++p) raster |= static_cast<int>((code >> p) & 1u) << qent_rules::point_bit8[p];
        return ring.table[raster];
    }
    return qent_rules::uniform_bin(code, ring.points);
}

}  // namespace

// The products run across all starting points at once, one point further
// per step: every step of every run is independent of the other runs', so
// the multiplies pipeline, and with the starting points padded to N (a
// multiple of 8, at least P) each step is a loop of a fixed count that the
// compiler may run in vector lanes, each lane doing what one scalar step
// would.  The padded starting points compute products of memberships that
// nothing reads.  The bins add their runs in the order of the starting
// point.  Products that reach 0.0 stay 0.0 and add nothing: the values of
// leaving those runs out.
template <int N>
void uniform_runs(const double* m0, const double* m1, int P, double* bins) {
    // The memberships round and round, so that a run from any starting
    // point reads them without a remainder.
    alignas(64) double z[2 * N], o[2 * N];
    for (int i = 0, p = 0; i < 2 * N; ++i) {
        z[i] = m0[p];
        o[i] = m1[p];
        if (++p == P) p = 0;
    }
    // ones[k][s]: the product of m1 of the k points from s, forward from
    // 1.0; rest[k][s] that of m0 of the points s + k to s + P - 1, backward
    // from 1.0 (point s + P - 1 first).
    alignas(64) double ones[N + 1][N];
    alignas(64) double rest[N + 1][N];
    for (int s = 0; s < N; ++s) {
        ones[0][s] = 1.0;
        rest[P][s] = 1.0;
    }
    for (int k = 0; k < P; ++k) {
        const double* from = o + k;
        for (int s = 0; s < N; ++s) ones[k + 1][s] = ones[k][s] * from[s];
    }
    for (int k = P - 1; k >= 0; --k) {
        const double* from = z + k;
        for (int s = 0; s < N; ++s) rest[k][s] = rest[k + 1][s] * from[s];
    }
    double acc[N + 2];
    for (int k = 0; k <= P + 1; ++k) acc[k] = 0.0;
    acc[0] = rest[0][0];
    acc[P] = ones[P][0];
    for (int s = 0; s < P; ++s)
        for (int k = 1; k < P; ++k) acc[k] = acc[k] + ones[k][s] * rest[k][s];
    double uniform = 0.0;
    for (int k = 0; k <= P; ++k) uniform = uniform + acc[k];
    const double left = 1.0 - uniform;
    acc[P + 1] = left < 0.0 ? 0.0 : left;
    for (int k = 0; k <= P + 1; ++k) bins[k] = acc[k];
}

// The same bins where some points are hard, from the runs that can weigh
// anything: a run from s needs point s not a hard 0 (m1 > 0) and the point
// before it not a hard 1 (m0 > 0).  Its products are formed as above, the
// ones' forward from s and the zeros' backward from s - 1, each stopped
// where it reaches 0.0 (every later one is 0.0 too), and the runs whose two
// products are both on are added in the order of s.  uniform_runs adds
// ones * zeros for every run in that order, the others +0.0: the same sums,
// bit for bit.
void sparse_runs(const double* m0, const double* m1, int P, double* bins) {
    double z[64], o[64];
    for (int p = 0; p < P; ++p) {
        z[p] = z[p + P] = m0[p];
        o[p] = o[p + P] = m1[p];
    }
    for (int k = 0; k <= P + 1; ++k) bins[k] = 0.0;
    double all = 1.0;
    for (int p = P - 1; p >= 0; --p) all = all * z[p];
    bins[0] = all;
    all = 1.0;
    for (int p = 0; p < P; ++p) all = all * o[p];
    bins[P] = all;
    double ones[33], rest[33];
    for (int s = 0; s < P; ++s) {
        if (o[s] == 0.0 || z[s + P - 1] == 0.0) continue;
        int most = 0;  // the ones' products on for k = 1 to most
        double run = 1.0;
        for (int k = 1; k < P; ++k) {
            run = run * o[s + k - 1];
            if (run == 0.0) break;
            ones[k] = run;
            most = k;
        }
        int least = P;  // the zeros' products on for k = least to P - 1
        double back = 1.0;
        for (int k = P - 1; k >= 1; --k) {
            back = back * z[s + k];
            if (back == 0.0) break;
            rest[k] = back;
            least = k;
        }
        for (int k = least; k <= most; ++k) bins[k] = bins[k] + ones[k] * rest[k];
    }
    double uniform = 0.0;
    for (int k = 0; k <= P; ++k) uniform = uniform + bins[k];
    const double left = 1.0 - uniform;
    bins[P + 1] = left < 0.0 ? 0.0 : left;
}

void uniform_run_weights_all(const double* m0, const double* m1, int points, double* bins) {
    if (points <= 8)
        uniform_runs<8>(m0, m1, points, bins);
    else if (points <= 16)
        uniform_runs<16>(m0, m1, points, bins);
    else if (points <= 24)
        uniform_runs<24>(m0, m1, points, bins);
    else
        uniform_runs<32>(m0, m1, points, bins);
}

void uniform_run_weights(const double* m0, const double* m1, int points, double* bins) {
    for (int p = 0; p < points; ++p)
        if (m0[p] == 0.0 || m1[p] == 0.0) return sparse_runs(m0, m1, points, bins);
    uniform_run_weights_all(m0, m1, points, bins);
}

namespace {

// A pixel's weights over the ring's bins from its differences.
void weights_of(const PointRing& ring, const double* d, double* bins) {
    double m0[32], m1[32];
    bool graded = false;
    if (!qent_rules::hard_only(ring.t)) {
        for (int p = 0; p < ring.points; ++p) {
            qent_rules::memberships(d[p], ring.t, ring.two_t, &m0[p], &m1[p]);
            graded = graded || (m0[p] != 0.0 && m1[p] != 0.0);
        }
    }
    if (!graded) {
        for (int b = 0; b < ring.bins; ++b) bins[b] = 0.0;
        bins[hard_bin(ring, d)] = 1.0;
        return;
    }
    if (ring.mapping == QENT_MAPPING_ROTATION_INVARIANT_UNIFORM) {
        uniform_run_weights(m0, m1, ring.points, bins);
        return;
    }
    // Uniform or rotation-invariant, P 8: the 256 code values, bit k the
    // point bit_point8[k], each added to its bin in code order.
    double b0[8], b1[8];
    for (int k = 0; k < 8; ++k) {
        b0[k] = m0[qent_rules::bit_point8[k]];
        b1[k] = m1[qent_rules::bit_point8[k]];
    }
    for (int b = 0; b < ring.bins; ++b) bins[b] = 0.0;
    for (int c = 0; c < PATTERN_CODES; ++c) {
        double v = 1.0;
        for (int k = 0; k < 8; ++k) v = v * (((c >> k) & 1) ? b1[k] : b0[k]);
        bins[ring.table[c]] = bins[ring.table[c]] + v;
    }
}

template <class Px>
void pixel_weights_of(const PointRing& ring, int64_t index, double* bins) {
    double d[32];
    point_differences<Px>(ring, index, d);
    weights_of(ring, d, bins);
}

template <class Px>
int pixel_hard_bin(const PointRing& ring, int64_t index) {
    double d[32];
    point_differences<Px>(ring, index, d);
    return hard_bin(ring, d);
}

template <class F>
void with_pixels(int pixel_type, F f) {
    switch (pixel_type) {
    case QENT_PIXEL_U16: f(uint16_t{}); break;
    case QENT_PIXEL_I16: f(int16_t{}); break;
    case QENT_PIXEL_F32: f(float{}); break;
    case QENT_PIXEL_F64: f(double{}); break;
    default: f(uint8_t{}); break;
    }
}

// The windows of grid rows row0 to row1 - 1 (all of the band), into
// `histograms` (rows from first_row).  Returns false when cancelled.
template <class Px>
bool mapped_band(const Grid& g, const PointRing& ring, int64_t first_row, int64_t row0,
                 int64_t row1, double* histograms, bool six_decimals, const int* cancel,
                 long long* windows_done) {
    const int bins = ring.bins;
    const int R = g.border;
    const int64_t x0 = R, x1 = (g.columns - 1) * g.step + g.window_x - R;  // interior columns
    const int64_t width = x1 - x0;
    const int64_t open_most = (g.interior_y + g.step - 1) / g.step;
    const int64_t slots = std::min<int64_t>(open_most, row1 - row0);
    const bool hard = qent_rules::hard_only(g.t);
    std::vector<double> sums(hard ? 0 : static_cast<size_t>(slots * width * bins));
    std::vector<int32_t> counts(hard ? static_cast<size_t>(slots * width * bins) : 0);
    std::vector<double> row_weights(hard ? 0 : static_cast<size_t>(width * bins));
    std::vector<uint8_t> row_bins(hard ? static_cast<size_t>(width) : 0);
    std::vector<double> window(bins);
    std::vector<int64_t> total(bins);

    const int64_t y_first = row0 * g.step + R;
    const int64_t y_last = (row1 - 1) * g.step + g.window_y - R;  // exclusive
    for (int64_t y = y_first; y < y_last; ++y) {
        if (stop_requested(cancel)) return false;
        // The window rows whose interior holds row y: j step + R <= y < j step + window_y - R.
        const int64_t top = y - R - g.interior_y + 1;  // j step > this - 1
        const int64_t j_lo = std::max<int64_t>(row0, top <= 0 ? 0 : (top + g.step - 1) / g.step);
        const int64_t j_hi = std::min<int64_t>(row1 - 1, (y - R) / g.step);
        if (j_lo > j_hi) continue;
        for (int64_t j = j_lo; j <= j_hi; ++j)
            if (j * g.step + R == y) {
                const int64_t slot = j % slots;
                if (hard)
                    std::memset(counts.data() + slot * width * bins, 0,
                                sizeof(int32_t) * width * bins);
                else
                    std::fill_n(sums.data() + slot * width * bins, width * bins, 0.0);
            }
        const int64_t base = y * g.x_size;
        if (hard) {
            for (int64_t x = x0; x < x1; ++x)
                row_bins[x - x0] = static_cast<uint8_t>(pixel_hard_bin<Px>(ring, base + x));
            for (int64_t j = j_lo; j <= j_hi; ++j) {
                int32_t* c = counts.data() + (j % slots) * width * bins;
                for (int64_t x = 0; x < width; ++x) ++c[x * bins + row_bins[x]];
            }
        } else {
            for (int64_t x = x0; x < x1; ++x)
                pixel_weights_of<Px>(ring, base + x, row_weights.data() + (x - x0) * bins);
            for (int64_t j = j_lo; j <= j_hi; ++j) {
                double* s = sums.data() + (j % slots) * width * bins;
                const double* w = row_weights.data();
                for (int64_t i = 0; i < width * bins; ++i) s[i] = s[i] + w[i];
            }
        }
        // The window row whose last interior row this is: its windows.
        const int64_t done = y - (g.window_y - R - 1);
        if (done >= 0 && done % g.step == 0 && done / g.step >= j_lo && done / g.step <= j_hi) {
            const int64_t j = done / g.step;
            const int64_t slot = j % slots;
            for (int64_t col = 0; col < g.columns; ++col) {
                const int64_t from = col * g.step;  // interior column col step + R, less x0
                double* out = histograms + ((j - first_row) * g.columns + col) * bins;
                if (hard) {
                    const int32_t* c = counts.data() + slot * width * bins;
                    std::fill(total.begin(), total.end(), int64_t{0});
                    for (int64_t x = from; x < from + g.interior_x; ++x)
                        for (int b = 0; b < bins; ++b) total[b] += c[x * bins + b];
                    for (int b = 0; b < bins; ++b) window[b] = static_cast<double>(total[b]);
                } else {
                    const double* s = sums.data() + slot * width * bins;
                    std::fill(window.begin(), window.end(), 0.0);
                    for (int64_t x = from; x < from + g.interior_x; ++x)
                        for (int b = 0; b < bins; ++b) window[b] = window[b] + s[x * bins + b];
                }
                if (six_decimals)
                    qent_base::six_decimals_best(window.data(), out, bins);
                else
                    std::memcpy(out, window.data(), sizeof(double) * bins);
            }
            if (windows_done)
                __atomic_fetch_add(windows_done, static_cast<long long>(g.columns),
                                   __ATOMIC_RELAXED);
        }
    }
    return true;
}

}  // namespace

void point_ring_weights(const PointRing& ring, int64_t index, double* bins) {
    with_pixels(ring.pixel_type, [&](auto px) { pixel_weights_of<decltype(px)>(ring, index, bins); });
}

int compute_mapped_features(const Grid& g, const PatternOptions& options, long long first_row,
                            long long row_count, double* histograms, int threads,
                            const int* cancel, bool six_decimals, long long* windows_done) {
    PointRing ring;
    make_point_ring(g.band, g.x_size, options, g.t, &ring);
    const int bins = ring.bins;
    if (g.interior_x <= 0 || g.interior_y <= 0) {
        std::fill_n(histograms, row_count * g.columns * bins, 0.0);
        if (windows_done)
            __atomic_fetch_add(windows_done, row_count * g.columns, __ATOMIC_RELAXED);
        return 0;
    }
    const int workers = std::max(1, threads == 0 ? allowed_cpus() : threads);
    // Bands of window rows: a few per thread, each at least a few open rows
    // long so that the rows two bands share stay few.
    const int64_t open_most = (g.interior_y + g.step - 1) / g.step;
    int64_t band_rows = (row_count + 4 * workers - 1) / (4 * workers);
    band_rows = std::max<int64_t>(band_rows, std::min<int64_t>(4 * open_most, row_count));
    band_rows = std::max<int64_t>(band_rows, 1);
    const int64_t bands = (row_count + band_rows - 1) / band_rows;
    std::atomic<int64_t> next{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> no_memory{false};
    auto work = [&] {
        for (int64_t b = next++; b < bands && !cancelled && !no_memory; b = next++) {
            const int64_t row0 = first_row + b * band_rows;
            const int64_t row1 = std::min<int64_t>(first_row + row_count, row0 + band_rows);
            try {
                bool ok = true;
                with_pixels(ring.pixel_type, [&](auto px) {
                    ok = mapped_band<decltype(px)>(g, ring, first_row, row0, row1, histograms,
                                                   six_decimals, cancel, windows_done);
                });
                if (!ok) cancelled = true;
            } catch (const std::bad_alloc&) {
                no_memory = true;
            }
        }
    };
    {
        ParallelRun helpers;
        helpers.start(static_cast<int>(std::min<int64_t>(workers - 1, bands - 1)),
                      [&](int) { work(); });
        work();
        helpers.wait();
    }
    if (no_memory) return QENT_NO_MEMORY;
    return cancelled ? QENT_CANCELLED : 0;
}

}  // namespace qent_engine

extern "C" int ring_bin_distribution(const void* block, const PatternOptions* options,
                                     int fuzzification, double* bins) {
    // An int T is exact as a double, and 2.0 * T is two_t_of(T).
    return ring_bin_distribution_real(block, options, fuzzification, bins);
}

extern "C" int ring_bin_distribution_real(const void* block, const PatternOptions* options,
                                          double t, double* bins) {
    const PatternOptions o = options ? *options : qent_engine::tool_patterns;
    const int radius = o.radius;
    const int side = radius >= 1 && radius < (1 << 30) ? 2 * radius + 1 : 0;
    if (const int status = check_pattern_options(&o, side, side)) return status;
    if (!qent_rules::real_in_range(t)) return QENT_BAD_FUZZINESS;
    if (!block || !bins) return QENT_NULL_POINTER;
    if (!qent_rules::mapped(o)) return ring_code_distribution_real(block, &o, t, bins);
    qent_engine::PointRing ring;
    qent_engine::make_point_ring(block, side, o, t, &ring);
    qent_engine::point_ring_weights(ring, static_cast<int64_t>(radius) * side + radius, bins);
    return 0;
}
