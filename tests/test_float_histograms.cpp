// The arrays front end into floats: every value the float nearest to the
// double the double arrays hold for it, bit for bit, on every path of the
// engine (the column sweep, the hard counts, the six decimals' fixed-point
// sums, the mapped bins, real pixels, smoothing, windows without interior),
// for any band of rows and thread count, with the same mask classes and
// the same count of windows done.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "features.h"
#include "status.h"

namespace {

constexpr int SQUARE = QENT_SAMPLING_SQUARE, CIRCLE = QENT_SAMPLING_CIRCLE;
constexpr int NONE = QENT_MAPPING_NONE, UNIFORM = QENT_MAPPING_UNIFORM,
              RI = QENT_MAPPING_ROTATION_INVARIANT, RIU2 = QENT_MAPPING_ROTATION_INVARIANT_UNIFORM;

// A band of x by y pixels of one type: a slope with small noise and the odd
// far value, so that every T meets graded and hard neighbours; real types
// get fractions.
std::vector<unsigned char> make_band(int type, int x, int y, unsigned seed) {
    std::mt19937 rng(seed);
    const std::size_t n = static_cast<std::size_t>(x) * y;
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int col = static_cast<int>(i % x), row = static_cast<int>(i / x);
        v[i] = (col * 3 + row * 2) % 60 + static_cast<int>(rng() % 7) +
               (rng() % 11 == 0 ? static_cast<int>(rng() % 150) : 0);
    }
    auto bytes_of = [&](auto zero) {
        using T = decltype(zero);
        std::vector<unsigned char> out(n * sizeof(T));
        for (std::size_t i = 0; i < n; ++i) {
            T p;
            if constexpr (std::is_floating_point_v<T>)
                p = static_cast<T>(v[i] * 0.37 + (rng() % 1000) / 997.0);
            else if constexpr (std::is_signed_v<T>)
                p = static_cast<T>(v[i] * 13 - 900);
            else
                p = static_cast<T>(sizeof(T) == 1 ? v[i] : v[i] * 29);
            std::memcpy(out.data() + i * sizeof(T), &p, sizeof(T));
        }
        return out;
    };
    switch (type) {
    case QENT_PIXEL_U8: return bytes_of(std::uint8_t{});
    case QENT_PIXEL_U16: return bytes_of(std::uint16_t{});
    case QENT_PIXEL_I16: return bytes_of(std::int16_t{});
    case QENT_PIXEL_F32: return bytes_of(float{});
    default: return bytes_of(double{});
    }
}

struct Case {
    int type, radius, sampling, points, mapping;
    double t, smoothing;
    int six;
    int x, y, wx, wy, step;
    int threads;
    long long first_row, row_count;  // row_count -1: to the grid's last row
};

const Case cases[] = {
    // The tool's patterns: the column sweep, the hard counts, the fixed-point sums.
    {QENT_PIXEL_U8, 1, SQUARE, 8, NONE, 1, 0, 0, 41, 37, 9, 9, 3, 1, 0, -1},
    {QENT_PIXEL_U8, 1, SQUARE, 8, NONE, 5, 0, 1, 41, 37, 9, 9, 1, 3, 0, -1},
    {QENT_PIXEL_U8, 1, SQUARE, 8, NONE, 5, 0, 1, 41, 37, 9, 9, 2, 0, 3, 11},
    {QENT_PIXEL_U8, 1, SQUARE, 8, NONE, 0, 0, 0, 40, 33, 8, 6, 2, 2, 0, -1},
    {QENT_PIXEL_U8, 1, SQUARE, 8, NONE, -2, 0, 1, 33, 40, 6, 8, 3, 1, 1, 5},
    // Other types, radii and samplings.
    {QENT_PIXEL_U16, 2, CIRCLE, 8, NONE, 40, 0, 0, 37, 29, 11, 11, 3, 3, 0, -1},
    {QENT_PIXEL_U16, 2, CIRCLE, 8, NONE, 40, 0, 1, 37, 29, 11, 11, 1, 4, 0, -1},
    {QENT_PIXEL_I16, 3, SQUARE, 8, NONE, 25, 0, 0, 31, 27, 13, 7, 4, 2, 0, -1},
    {QENT_PIXEL_F32, 1, CIRCLE, 8, NONE, 2.5, 0, 1, 35, 31, 10, 10, 2, 3, 0, -1},
    {QENT_PIXEL_F64, 2, SQUARE, 8, NONE, 0.75, 0, 0, 35, 31, 10, 12, 3, 1, 2, 4},
    // Mapped bins: 8 points under each mapping, rings of more points, hard ones.
    {QENT_PIXEL_U8, 1, SQUARE, 8, UNIFORM, 3, 0, 0, 39, 35, 9, 9, 2, 2, 0, -1},
    {QENT_PIXEL_U8, 1, SQUARE, 8, RI, 3, 0, 1, 39, 35, 9, 9, 2, 4, 0, -1},
    {QENT_PIXEL_U8, 1, SQUARE, 8, RIU2, 0, 0, 0, 39, 35, 9, 9, 3, 2, 0, -1},
    {QENT_PIXEL_U16, 2, CIRCLE, 16, RIU2, 40, 0, 1, 37, 33, 12, 12, 3, 3, 1, 6},
    {QENT_PIXEL_I16, 3, SQUARE, 24, RIU2, 30, 0, 0, 37, 33, 13, 11, 4, 2, 0, -1},
    {QENT_PIXEL_F32, 3, CIRCLE, 24, RIU2, 1.5, 0, 1, 37, 33, 13, 13, 3, 1, 0, -1},
    // Smoothing: the filtered rows of any band, the 256 codes and mapped bins.
    {QENT_PIXEL_U8, 1, SQUARE, 8, NONE, 2, 1.2, 0, 41, 37, 9, 9, 2, 3, 0, -1},
    {QENT_PIXEL_U16, 1, SQUARE, 8, NONE, 20, 2.0, 1, 41, 37, 9, 9, 3, 2, 2, 3},
    {QENT_PIXEL_F64, 2, CIRCLE, 16, RIU2, 0.5, 0.8, 0, 41, 37, 11, 11, 3, 2, 0, -1},
    // Windows without interior pixels: zeros.
    {QENT_PIXEL_U8, 3, SQUARE, 8, NONE, 2, 0, 0, 21, 19, 5, 5, 2, 2, 0, -1},
    {QENT_PIXEL_U8, 3, CIRCLE, 24, RIU2, 2, 0, 1, 21, 19, 5, 6, 2, 2, 0, -1},
};

TEST(FloatHistograms, EachValueIsTheFloatOfTheDoubleArrays) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " R " << c.radius << " P "
                                        << c.points << " mapping " << c.mapping << " T " << c.t
                                        << " sigma " << c.smoothing << " six " << c.six << " "
                                        << c.x << "x" << c.y << " window " << c.wx << "x" << c.wy
                                        << " step " << c.step << " threads " << c.threads);
        const PatternOptions o{c.type, c.radius, c.sampling, c.points, c.mapping, c.smoothing, {}};
        const int bins = pattern_bin_count(&o);
        ASSERT_GT(bins, 0);
        const std::vector<unsigned char> band =
            make_band(c.type, c.x, c.y, static_cast<unsigned>(c.x * 131 + c.radius));
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(c.x) * c.y);
        std::mt19937 rng(7);
        for (auto& m : mask) m = static_cast<std::uint8_t>(rng() % 4);
        long long columns, rows;
        ASSERT_EQ(window_grid_size(c.x, c.y, c.wx, c.wy, c.step, &columns, &rows), 0);
        const long long count = c.row_count < 0 ? rows - c.first_row : c.row_count;
        const std::size_t n = static_cast<std::size_t>(count * columns);
        std::vector<double> doubles(n * bins);
        std::vector<int> want_classes(n);
        long long want_done = 0;
        ASSERT_EQ(compute_window_features_real(band.data(), mask.data(), c.x, c.y, c.wx, c.wy,
                                               c.step, c.t, &o, c.first_row, count,
                                               doubles.data(), want_classes.data(), c.threads,
                                               nullptr, c.six, &want_done),
                  0);
        std::vector<float> want(doubles.size());
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<float>(doubles[i]);
        // Every value written: none keeps the NaN it starts from.
        std::vector<float> got(doubles.size(), std::nanf(""));
        std::vector<int> got_classes(n, -1);
        long long got_done = 0;
        ASSERT_EQ(compute_window_features_float(band.data(), mask.data(), c.x, c.y, c.wx, c.wy,
                                                c.step, c.t, &o, c.first_row, count, got.data(),
                                                got_classes.data(), c.threads, nullptr, c.six,
                                                &got_done),
                  0);
        EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(float)), 0);
        EXPECT_EQ(want_classes, got_classes);
        EXPECT_EQ(got_done, count * columns);
        // The values alone, without the classes.
        std::vector<float> alone(doubles.size(), std::nanf(""));
        ASSERT_EQ(compute_window_features_float(band.data(), nullptr, c.x, c.y, c.wx, c.wy,
                                                c.step, c.t, &o, c.first_row, count,
                                                alone.data(), nullptr, c.threads, nullptr, c.six,
                                                nullptr),
                  0);
        EXPECT_EQ(std::memcmp(want.data(), alone.data(), want.size() * sizeof(float)), 0);
    }
}

TEST(FloatHistograms, RefusesAsTheDoubleArraysDo) {
    std::vector<std::uint8_t> band(20 * 20, 9), mask(20 * 20, 1);
    std::vector<float> h(256 * 9);
    const PatternOptions o{QENT_PIXEL_U8, 1, SQUARE, 8, NONE, 0.0, {}};
    EXPECT_EQ(compute_window_features_float(nullptr, mask.data(), 20, 20, 8, 8, 6, 1, &o, 0, 3,
                                            h.data(), nullptr, 1, nullptr, 0, nullptr),
              QENT_NULL_POINTER);
    EXPECT_EQ(compute_window_features_float(band.data(), mask.data(), 20, 20, 8, 8, 6, 1, &o, 2, 2,
                                            h.data(), nullptr, 1, nullptr, 0, nullptr),
              QENT_BAD_ROWS);
    EXPECT_EQ(compute_window_features_float(band.data(), mask.data(), 20, 20, 8, 8, 6, NAN, &o, 0,
                                            3, h.data(), nullptr, 1, nullptr, 0, nullptr),
              QENT_BAD_FUZZINESS);
    // Classes alone need no band.
    std::vector<int> classes(9, -1);
    EXPECT_EQ(compute_window_features_float(nullptr, mask.data(), 20, 20, 8, 8, 6, 1, &o, 0, 3,
                                            nullptr, classes.data(), 1, nullptr, 0, nullptr),
              0);
    EXPECT_EQ(classes, std::vector<int>(9, 1));
}

}  // namespace
