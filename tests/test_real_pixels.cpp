// Real-valued pixels and a real T: an image of integer values in a float or
// double array gives its integer image's bits on every path (the 256 codes,
// mapped bins, the six decimals, the window lines), a real T on real values
// gives the reference's window sums, and values or a T that no difference
// could stay finite with are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "features.h"
#include "gaussian.h"
#include "status.h"

namespace {

constexpr int RIU2 = QENT_MAPPING_ROTATION_INVARIANT_UNIFORM;

struct Image {
    int x, y;
    std::vector<std::uint16_t> u16;
    std::vector<float> f32;
    std::vector<double> f64;
    std::vector<std::uint8_t> mask;
};

// Values close together with a few far off, so that every T meets graded
// and hard points, and an integer image in all three types.
Image integer_image(int x, int y, unsigned seed) {
    std::mt19937 rng(seed);
    Image im{x, y, {}, {}, {}, {}};
    for (int i = 0; i < x * y; ++i) {
        const int v = static_cast<int>(rng() % 9) + (rng() % 5 == 0 ? static_cast<int>(rng() % 900) : 0);
        im.u16.push_back(static_cast<std::uint16_t>(v));
        im.f32.push_back(static_cast<float>(v));
        im.f64.push_back(v);
        im.mask.push_back(static_cast<std::uint8_t>(rng() % 3));
    }
    return im;
}

PatternOptions options_of(int type, int radius, int sampling, int points, int mapping) {
    return PatternOptions{type, radius, sampling, points, mapping, 0.0, {}};
}

std::string lines_of(const void* band, const std::uint8_t* mask, int x, int y, int window,
                     int step, int t, const PatternOptions& o, int threads) {
    std::FILE* f = std::tmpfile();
    EXPECT_EQ(write_window_features_with(f, band, mask, x, y, window, window, step, t, &o, threads,
                                         nullptr, nullptr),
              0);
    std::string text(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    return text;
}

TEST(RealPixels, IntegerValuesGiveTheIntegerImagesBits) {
    const Image im = integer_image(37, 29, 5);
    struct Ring {
        int radius, sampling, points, mapping;
    };
    const Ring rings[] = {
        {1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE}, {2, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE},
        {1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_UNIFORM}, {2, QENT_SAMPLING_CIRCLE, 16, RIU2},
        {3, QENT_SAMPLING_CIRCLE, 24, RIU2}, {2, QENT_SAMPLING_SQUARE, 16, RIU2},
    };
    for (const Ring& r : rings)
        for (int t : {-3, 0, 1, 5, 40})
            for (int six : {0, 1}) {
                const PatternOptions o16 = options_of(QENT_PIXEL_U16, r.radius, r.sampling, r.points, r.mapping);
                const int bins = pattern_bin_count(&o16);
                long long columns, rows;
                ASSERT_EQ(window_grid_size(37, 29, 11, 11, 3, &columns, &rows), 0);
                const std::size_t n = static_cast<std::size_t>(columns * rows);
                std::vector<double> want(n * bins), got(n * bins);
                std::vector<int> want_classes(n), got_classes(n);
                ASSERT_EQ(compute_window_features_counted(im.u16.data(), im.mask.data(), 37, 29, 11, 11,
                                                          3, t, &o16, 0, rows, want.data(),
                                                          want_classes.data(), 2, nullptr, six,
                                                          nullptr),
                          0);
                for (int type : {QENT_PIXEL_F32, QENT_PIXEL_F64}) {
                    const PatternOptions o = options_of(type, r.radius, r.sampling, r.points, r.mapping);
                    const void* band = type == QENT_PIXEL_F32 ? static_cast<const void*>(im.f32.data())
                                                              : static_cast<const void*>(im.f64.data());
                    // The int T, and the same T as a double.
                    ASSERT_EQ(compute_window_features_counted(band, im.mask.data(), 37, 29, 11, 11, 3, t,
                                                              &o, 0, rows, got.data(),
                                                              got_classes.data(), 3, nullptr, six,
                                                              nullptr),
                              0);
                    EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0)
                        << "type " << type << " R " << r.radius << " P " << r.points << " T " << t;
                    EXPECT_EQ(want_classes, got_classes);
                    std::fill(got.begin(), got.end(), -1.0);
                    ASSERT_EQ(compute_window_features_real(band, im.mask.data(), 37, 29, 11, 11, 3, t, &o,
                                                           0, rows, got.data(), nullptr, 1, nullptr,
                                                           six, nullptr),
                              0);
                    EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0);
                }
            }
    // The window lines, where the 256 codes are written.
    for (int t : {0, 3}) {
        const PatternOptions o16 = options_of(QENT_PIXEL_U16, 2, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE);
        const PatternOptions o32 = options_of(QENT_PIXEL_F32, 2, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE);
        EXPECT_EQ(lines_of(im.u16.data(), im.mask.data(), 37, 29, 9, 2, t, o16, 2),
                  lines_of(im.f32.data(), im.mask.data(), 37, 29, 9, 2, t, o32, 3));
    }
}

// The reference's window: the weights of ring_bin_distribution_real of its
// interior pixels, column by column; the 256 codes add every pixel straight
// into the window's sums, the mapped bins one column's sum at a time.
std::vector<double> reference_window(const std::vector<double>& image, int x_size, int x0, int y0,
                                     int window, const PatternOptions& o, double t) {
    const int R = o.radius, side = 2 * R + 1, bins = pattern_bin_count(&o);
    const bool codes = bins == PATTERN_CODES;
    std::vector<double> histogram(bins, 0.0), column(bins), weights(bins), block(side * side);
    for (int c = R; c < window - R; ++c) {
        std::fill(column.begin(), column.end(), 0.0);
        for (int r = R; r < window - R; ++r) {
            for (int by = 0; by < side; ++by)
                for (int bx = 0; bx < side; ++bx)
                    block[by * side + bx] = image[(y0 + r - R + by) * x_size + x0 + c - R + bx];
            EXPECT_EQ(ring_bin_distribution_real(block.data(), &o, t, weights.data()), 0);
            for (int b = 0; b < bins; ++b) {
                if (codes)
                    histogram[b] = histogram[b] + weights[b];
                else
                    column[b] = column[b] + weights[b];
            }
        }
        if (!codes)
            for (int b = 0; b < bins; ++b) histogram[b] = histogram[b] + column[b];
    }
    return histogram;
}

TEST(RealPixels, RealValuesAndRealTAreTheReferencesSums) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    const int x = 23, y = 19, window = 10, step = 4;
    std::vector<double> f64(x * y);
    std::vector<float> f32(x * y);
    for (int i = 0; i < x * y; ++i) {
        f32[i] = static_cast<float>(value(rng) * (i % 7 == 0 ? 40.0 : 1.0));
        f64[i] = f32[i];
    }
    struct Ring {
        int radius, sampling, points, mapping;
    };
    const Ring rings[] = {{1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE},
                          {2, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE},
                          {1, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_ROTATION_INVARIANT},
                          {2, QENT_SAMPLING_CIRCLE, 16, RIU2}};
    long long columns, rows;
    ASSERT_EQ(window_grid_size(x, y, window, window, step, &columns, &rows), 0);
    for (const Ring& r : rings)
        for (double t : {-0.25, 0.0, 0.37, 2.5, 1e6})
            for (int type : {QENT_PIXEL_F32, QENT_PIXEL_F64}) {
                const PatternOptions o = options_of(type, r.radius, r.sampling, r.points, r.mapping);
                const PatternOptions o64 = options_of(QENT_PIXEL_F64, r.radius, r.sampling, r.points, r.mapping);
                const int bins = pattern_bin_count(&o);
                std::vector<double> got(static_cast<std::size_t>(columns * rows) * bins);
                const void* band = type == QENT_PIXEL_F32 ? static_cast<const void*>(f32.data())
                                                          : static_cast<const void*>(f64.data());
                ASSERT_EQ(compute_window_features_real(band, nullptr, x, y, window, window, step, t, &o,
                                                       0, rows, got.data(), nullptr, 2, nullptr, 0,
                                                       nullptr),
                          0);
                for (long long wr = 0; wr < rows; ++wr)
                    for (long long wc = 0; wc < columns; ++wc) {
                        const std::vector<double> want = reference_window(
                            f64, x, static_cast<int>(wc) * step, static_cast<int>(wr) * step, window, o64, t);
                        EXPECT_EQ(std::memcmp(want.data(), &got[(wr * columns + wc) * bins],
                                              bins * sizeof(double)),
                                  0)
                            << "T " << t << " P " << r.points << " window " << wr << "," << wc;
                    }
            }
    // A real T on integer pixels: the formula on the exact differences, and
    // the hard bits of d >= T (T -0.5 sets those of T 0).
    const Image im = integer_image(x, y, 3);
    for (double t : {-0.5, 0.5, 4.75}) {
        const PatternOptions o16 = options_of(QENT_PIXEL_U16, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE);
        const PatternOptions o64 = options_of(QENT_PIXEL_F64, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE);
        std::vector<double> a(static_cast<std::size_t>(columns * rows) * 256), b(a.size());
        ASSERT_EQ(compute_window_features_real(im.u16.data(), nullptr, x, y, window, window, step, t,
                                               &o16, 0, rows, a.data(), nullptr, 1, nullptr, 0, nullptr),
                  0);
        ASSERT_EQ(compute_window_features_real(im.f64.data(), nullptr, x, y, window, window, step, t,
                                               &o64, 0, rows, b.data(), nullptr, 1, nullptr, 0, nullptr),
                  0);
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << "T " << t;
        const std::vector<double> want = reference_window(im.f64, x, 0, 0, window, o64, t);
        EXPECT_EQ(std::memcmp(want.data(), a.data(), 256 * sizeof(double)), 0) << "T " << t;
    }
}

TEST(RealPixels, ValuesAndTBeyondFiniteDifferencesAreRefused) {
    const int x = 12, y = 10;
    std::vector<double> f64(x * y, 1.0);
    std::vector<float> f32(x * y, 1.0f);
    std::vector<std::uint8_t> mask(x * y, 0);
    const PatternOptions o64 = options_of(QENT_PIXEL_F64, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE);
    const PatternOptions o32 = options_of(QENT_PIXEL_F32, 2, QENT_SAMPLING_CIRCLE, 16, RIU2);
    std::vector<double> h(4 * 256);
    auto run64 = [&](double t) {
        return compute_window_features_real(f64.data(), mask.data(), x, y, 6, 6, 4, t, &o64, 0, 1,
                                            h.data(), nullptr, 1, nullptr, 0, nullptr);
    };
    for (double t : {std::nan(""), HUGE_VAL, -HUGE_VAL, 2e300, -1.5e300}) EXPECT_EQ(run64(t), QENT_BAD_FUZZINESS);
    EXPECT_EQ(run64(1e300), 0);
    double d[PATTERN_CODES];
    EXPECT_EQ(ring_bin_distribution_real(f64.data(), &o64, std::nan(""), d), QENT_BAD_FUZZINESS);
    for (double v : {std::nan(""), HUGE_VAL, -2e300}) {
        f64[5 * x + 3] = v;
        EXPECT_EQ(run64(1.0), QENT_BAD_PIXEL_VALUE) << v;
        std::FILE* f = std::tmpfile();
        EXPECT_EQ(write_window_features_with(f, f64.data(), mask.data(), x, y, 6, 6, 4, 1, &o64, 1,
                                             nullptr, nullptr),
                  QENT_BAD_PIXEL_VALUE);
        EXPECT_EQ(std::ftell(f), 0);
        std::fclose(f);
        // Mask classes alone do not read the band.
        std::vector<int> classes(4);
        EXPECT_EQ(compute_window_features_real(f64.data(), mask.data(), x, y, 6, 6, 4, 1.0, &o64, 0,
                                               1, nullptr, classes.data(), 1, nullptr, 0, nullptr),
                  0);
    }
    // Rows the scan does not read are not tested: window row 1 of a grid of
    // step 4 starts at image row 4.
    f64[5 * x + 3] = 1.0;
    f64[1 * x + 3] = std::nan("");
    EXPECT_EQ(compute_window_features_real(f64.data(), nullptr, x, y, 6, 6, 4, 1.0, &o64, 1, 1,
                                           h.data(), nullptr, 1, nullptr, 0, nullptr),
              0);
    f32[7] = -INFINITY;
    EXPECT_EQ(compute_window_features_real(f32.data(), nullptr, x, y, 6, 6, 4, 1.0, &o32, 0, 1,
                                           h.data(), nullptr, 1, nullptr, 0, nullptr),
              QENT_BAD_PIXEL_VALUE);
}

TEST(RealPixels, SmoothingIsTheFilteredImagesScanForAnyRowsAndThreads) {
    const int x = 41, y = 33, window = 12, step = 5;
    const Image im = integer_image(x, y, 8);
    std::vector<std::uint8_t> u8(im.u16.begin(), im.u16.end());
    for (auto& v : u8) v = static_cast<std::uint8_t>(v % 251);
    long long columns, rows;
    ASSERT_EQ(window_grid_size(x, y, window, window, step, &columns, &rows), 0);
    struct Ring {
        int radius, sampling, points, mapping;
    };
    const Ring rings[] = {{1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE},
                          {2, QENT_SAMPLING_CIRCLE, 16, RIU2}};
    for (double sigma : {0.3, 1.5, 5.0})
        for (const Ring& r : rings)
            for (double t : {0.0, 0.75, 4.0}) {
                // The whole image filtered at once, then scanned as doubles.
                std::vector<double> filtered(static_cast<std::size_t>(x) * y);
                ASSERT_EQ(qent_base::gaussian_filter_rows_u8(u8.data(), x, y, sigma, 0, y, filtered.data()), 0);
                const PatternOptions plain = options_of(QENT_PIXEL_F64, r.radius, r.sampling, r.points, r.mapping);
                PatternOptions smoothed = options_of(QENT_PIXEL_U8, r.radius, r.sampling, r.points, r.mapping);
                smoothed.smoothing = sigma;
                const int bins = pattern_bin_count(&plain);
                const std::size_t n = static_cast<std::size_t>(columns * rows);
                std::vector<double> want(n * bins), got(n * bins);
                std::vector<int> want_classes(n), got_classes(n);
                ASSERT_EQ(compute_window_features_real(filtered.data(), im.mask.data(), x, y, window, window,
                                                       step, t, &plain, 0, rows, want.data(),
                                                       want_classes.data(), 1, nullptr, 0, nullptr),
                          0);
                // Bands of window rows, on several threads: each filters its own rows.
                for (int threads : {1, 3})
                    for (long long band : {1LL, 2LL, rows}) {
                        std::fill(got.begin(), got.end(), -1.0);
                        long long done = 0;
                        for (long long first = 0; first < rows; first += band) {
                            const long long count = std::min(band, rows - first);
                            ASSERT_EQ(compute_window_features_real(
                                          u8.data(), im.mask.data(), x, y, window, window, step, t,
                                          &smoothed, first, count, &got[first * columns * bins],
                                          &got_classes[first * columns], threads, nullptr, 0, &done),
                                      0);
                        }
                        EXPECT_EQ(done, rows * columns);
                        EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0)
                            << "sigma " << sigma << " P " << r.points << " T " << t << " band " << band;
                        EXPECT_EQ(want_classes, got_classes);
                    }
            }
    // The window lines of a smoothed image are those of the filtered one.
    std::vector<double> filtered(static_cast<std::size_t>(x) * y);
    ASSERT_EQ(qent_base::gaussian_filter_rows_u16(im.u16.data(), x, y, 1.5, 0, y, filtered.data()), 0);
    const PatternOptions plain = options_of(QENT_PIXEL_F64, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE);
    PatternOptions smoothed = options_of(QENT_PIXEL_U16, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE);
    smoothed.smoothing = 1.5;
    EXPECT_EQ(lines_of(filtered.data(), im.mask.data(), x, y, window, step, 2, plain, 1),
              lines_of(im.u16.data(), im.mask.data(), x, y, window, step, 2, smoothed, 3));
}

TEST(RealPixels, TheFilterOfAScanIsSmoothImage) {
    const Image im = integer_image(13, 9, 4);
    std::vector<double> want(13 * 9), got(13 * 9, -1.0);
    ASSERT_EQ(qent_base::gaussian_filter_rows_f32(im.f32.data(), 13, 9, 2.5, 0, 9, want.data()), 0);
    ASSERT_EQ(smooth_image(im.f32.data(), QENT_PIXEL_F32, 13, 9, 2.5, got.data()), 0);
    EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0);
    ASSERT_EQ(smooth_image(im.u16.data(), QENT_PIXEL_U16, 13, 9, 0.0, got.data()), 0);
    EXPECT_EQ(got, im.f64);  // sigma 0: the pixels as they are
    EXPECT_EQ(smoothing_reach(0.0), 0);
    EXPECT_EQ(smoothing_reach(1.1), 4);  // 4.4 to the nearest pixel
    for (double sigma : {-1.0, std::nan(""), 1e5}) {
        EXPECT_EQ(smoothing_reach(sigma), QENT_BAD_SMOOTHING);
        EXPECT_EQ(smooth_image(im.u16.data(), QENT_PIXEL_U16, 13, 9, sigma, got.data()),
                  QENT_BAD_SMOOTHING);
    }
    EXPECT_EQ(smooth_image(im.u16.data(), QENT_PIXEL_U16, 0, 9, 1.0, got.data()), QENT_BAD_IMAGE_SIZE);
    EXPECT_EQ(smooth_image(im.u16.data(), 7, 13, 9, 1.0, got.data()), QENT_BAD_PIXEL_TYPE);
    EXPECT_EQ(smooth_image(nullptr, QENT_PIXEL_U16, 13, 9, 1.0, got.data()), QENT_NULL_POINTER);
}

// A scan's cancel flag reaches its filter and the test of its real values:
// set before the call, every front end returns QENT_CANCELLED at once, with
// nothing written, even where the filter alone would take seconds (sigma
// 10000 reads 80001 rows and columns per pixel).  smooth_image_cancellable
// likewise; with a clear flag it is smooth_image, bit for bit.
TEST(RealPixels, ACancelFlagStopsTheFilterAndTheValuesTest) {
    const int x = 400, y = 300, window = 40, step = 20;
    const Image im = integer_image(x, y, 12);
    long long columns, rows;
    ASSERT_EQ(window_grid_size(x, y, window, window, step, &columns, &rows), 0);
    const int set = 1, clear = 0;
    struct Scan {
        int type;
        const void* band;
        double sigma;
        int mapping;
    };
    const Scan scans[] = {
        {QENT_PIXEL_U16, im.u16.data(), 10000.0, QENT_MAPPING_NONE},
        {QENT_PIXEL_U16, im.u16.data(), 300.0, RIU2},
        {QENT_PIXEL_F32, im.f32.data(), 10000.0, QENT_MAPPING_NONE},
        {QENT_PIXEL_F64, im.f64.data(), 0.0, QENT_MAPPING_NONE},  // the values' test alone
    };
    for (const Scan& s : scans) {
        SCOPED_TRACE(::testing::Message() << "type " << s.type << " sigma " << s.sigma);
        PatternOptions o = options_of(s.type, 1, QENT_SAMPLING_SQUARE, 8, s.mapping);
        o.smoothing = s.sigma;
        const int bins = pattern_bin_count(&o);
        std::vector<double> h(static_cast<std::size_t>(columns * rows * bins), -7.0);
        std::vector<int> classes(static_cast<std::size_t>(columns * rows), -7);
        long long done = 0;
        for (const int six_decimals : {0, 1})
            EXPECT_EQ(compute_window_features_real(s.band, im.mask.data(), x, y, window, window,
                                                   step, 1.5, &o, 0, rows, h.data(),
                                                   classes.data(), 2, &set, six_decimals, &done),
                      QENT_CANCELLED);
        EXPECT_EQ(done, 0);
        EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](double v) { return v == -7.0; }));
        if (s.mapping == QENT_MAPPING_NONE) {
            std::FILE* f = std::tmpfile();
            EXPECT_EQ(write_window_features_real(f, s.band, im.mask.data(), x, y, window, window,
                                                 step, 1.5, &o, 2, nullptr, nullptr, &set),
                      QENT_CANCELLED);
            EXPECT_EQ(std::ftell(f), 0);
            std::fclose(f);
        }
        std::vector<double> out(static_cast<std::size_t>(x) * y, -7.0);
        EXPECT_EQ(smooth_image_cancellable(s.band, s.type, x, y, s.sigma, out.data(), &set),
                  QENT_CANCELLED);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -7.0; }));
    }
    // A clear flag is read and changes nothing.
    std::vector<double> want(13 * 9), got(13 * 9, -1.0);
    ASSERT_EQ(smooth_image(im.u16.data(), QENT_PIXEL_U16, 13, 9, 2.5, want.data()), 0);
    ASSERT_EQ(smooth_image_cancellable(im.u16.data(), QENT_PIXEL_U16, 13, 9, 2.5, got.data(),
                                       &clear),
              0);
    EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0);
    // The argument checks come before the flag.
    EXPECT_EQ(smooth_image_cancellable(im.u16.data(), QENT_PIXEL_U16, 13, 9, -1.0, got.data(), &set),
              QENT_BAD_SMOOTHING);
}

}  // namespace
