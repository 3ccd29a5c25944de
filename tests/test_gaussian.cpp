// The separable Gaussian filter (gaussian.h): its weights; every pixel type
// bit for bit a plain per-axis reference written here (a loop per output
// value, reflection by repeated bouncing off the edges), which a direct 2-D
// sum over the product of the weights confirms up to rounding; images
// narrower and lower than the reach; every band of rows the whole image's
// rows; constant images kept; each bad argument's status; and a cancel
// flag that stops the filter before it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "gaussian.h"

namespace {

using namespace qent_base;

// i bounced off the edges of [0, n) until it lands inside: -1 reads 0, n
// reads n - 1 (the edge pixel repeated, then mirrored).
std::int64_t bounce(std::int64_t i, std::int64_t n) {
    while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
    return i;
}

std::vector<double> weights_of(double sigma) {
    const int r = gaussian_reach(sigma);
    std::vector<double> w(2 * static_cast<std::size_t>(r) + 1);
    EXPECT_EQ(gaussian_weights(sigma, w.data()), r);
    return w;
}

// The filter as the header writes it out: one output value at a time, rows
// first, each sum from 0.0 in increasing k.
std::vector<double> reference(const std::vector<double>& image, std::int64_t x_size,
                              std::int64_t y_size, double sigma) {
    const std::vector<double> w = weights_of(sigma);
    const std::int64_t r = gaussian_reach(sigma);
    std::vector<double> v(image.size()), out(image.size());
    for (std::int64_t y = 0; y < y_size; ++y) {
        for (std::int64_t x = 0; x < x_size; ++x) {
            double s = 0.0;
            for (std::int64_t k = 0; k <= 2 * r; ++k) s += w[k] * image[bounce(y + k - r, y_size) * x_size + x];
            v[y * x_size + x] = s;
        }
    }
    for (std::int64_t y = 0; y < y_size; ++y) {
        for (std::int64_t x = 0; x < x_size; ++x) {
            double s = 0.0;
            for (std::int64_t k = 0; k <= 2 * r; ++k) s += w[k] * v[y * x_size + bounce(x + k - r, x_size)];
            out[y * x_size + x] = s;
        }
    }
    return out;
}

// The same filter as one 2-D sum over w[a] w[b]: equal up to rounding only.
std::vector<double> direct_2d(const std::vector<double>& image, std::int64_t x_size,
                              std::int64_t y_size, double sigma) {
    const std::vector<double> w = weights_of(sigma);
    const std::int64_t r = gaussian_reach(sigma);
    std::vector<double> out(image.size());
    for (std::int64_t y = 0; y < y_size; ++y) {
        for (std::int64_t x = 0; x < x_size; ++x) {
            double s = 0.0;
            for (std::int64_t a = 0; a <= 2 * r; ++a) {
                for (std::int64_t b = 0; b <= 2 * r; ++b) {
                    s += w[a] * w[b] * image[bounce(y + a - r, y_size) * x_size + bounce(x + b - r, x_size)];
                }
            }
            out[y * x_size + x] = s;
        }
    }
    return out;
}

enum class Type { u8, u16, i16, f32, f64 };
const Type all_types[] = {Type::u8, Type::u16, Type::i16, Type::f32, Type::f64};

// The image (given as doubles that the type holds exactly) filtered by the
// type's function, band y_first .. y_first + y_count - 1.
int filter_as(Type type, const std::vector<double>& image, std::int64_t x_size,
              std::int64_t y_size, double sigma, std::int64_t y_first, std::int64_t y_count,
              double* out, const int* cancel = nullptr) {
    auto run = [&](auto pixel, auto function) {
        std::vector<decltype(pixel)> typed(image.size());
        for (std::size_t i = 0; i < image.size(); ++i) typed[i] = static_cast<decltype(pixel)>(image[i]);
        return function(typed.data(), x_size, y_size, sigma, y_first, y_count, out, cancel);
    };
    switch (type) {
    case Type::u8: return run(std::uint8_t{}, gaussian_filter_rows_u8);
    case Type::u16: return run(std::uint16_t{}, gaussian_filter_rows_u16);
    case Type::i16: return run(std::int16_t{}, gaussian_filter_rows_i16);
    case Type::f32: return run(float{}, gaussian_filter_rows_f32);
    case Type::f64: return run(double{}, gaussian_filter_rows_f64);
    }
    return -100;
}

// Seeded integers in [low, high].
std::vector<double> random_image(std::int64_t count, int low, int high, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(low, high);
    std::vector<double> image(count);
    for (double& p : image) p = value(rng);
    return image;
}

bool same_bits(const double* a, const double* b, std::int64_t count) {
    return std::memcmp(a, b, count * sizeof(double)) == 0;
}

TEST(Gaussian, ReachAndWeights) {
    // int(4 sigma + 0.5), including where 4 sigma + 0.5 is an integer and
    // just above one, and a sigma too small to reach a neighbour.
    const struct { double sigma; int reach; } reaches[] = {
        {1e-300, 0}, {0.1, 0}, {0.125, 1}, {0.25, 1}, {0.3, 1}, {0.5, 2}, {1.0, 4}, {1.1, 4},
        {1.5, 6}, {std::nextafter(1.625, 2.0), 7}, {1.625, 7}, {2.7, 11}, {5.0, 20}, {12.3, 49},
    };
    for (const auto& c : reaches) {
        SCOPED_TRACE(c.sigma);
        EXPECT_EQ(gaussian_reach(c.sigma), c.reach);
        const std::vector<double> w = weights_of(c.sigma);
        ASSERT_EQ(w.size(), 2 * static_cast<std::size_t>(c.reach) + 1);
        double sum = 0.0;
        for (double x : w) sum += x;
        EXPECT_NEAR(sum, 1.0, 1e-15);
        for (int k = 0; k <= 2 * c.reach; ++k) {
            EXPECT_EQ(w[k], w[2 * c.reach - k]) << k;
            // The Gaussian's shape, falling away from the centre.
            const double x = k - c.reach;
            const double shape = x == 0 ? 1.0 : std::exp(-x * x / (2 * c.sigma * c.sigma));
            EXPECT_NEAR(w[k] / w[c.reach], shape, 1e-15) << k;
            if (k < c.reach) {
                EXPECT_LE(w[k], w[k + 1]) << k;
            }
        }
    }
    // sigma 1: the centre weight is about 1 / sqrt(2 pi).
    EXPECT_NEAR(weights_of(1.0)[4], 0.3989422804, 2e-4);

    const double bad[] = {0.0, -0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), 1e300,
                          (GAUSSIAN_MAX_REACH + 1.0) / 4.0};
    for (double sigma : bad) {
        SCOPED_TRACE(sigma);
        EXPECT_EQ(gaussian_reach(sigma), -1);
        double untouched = 7.0;
        EXPECT_EQ(gaussian_weights(sigma, &untouched), -1);
        EXPECT_EQ(untouched, 7.0);
    }
    EXPECT_EQ(gaussian_reach(GAUSSIAN_MAX_REACH / 4.0), GAUSSIAN_MAX_REACH);
}

TEST(Gaussian, ReferenceReflection) {
    // The reference's reflection, which the filter's is tested against:
    // (d c b a | a b c d | d c b a), repeating where the reach exceeds n.
    const std::int64_t n3[] = {0, 0, 1, 2, 2, 1, 0, 0, 1, 2, 2, 1, 0, 0, 1, 2, 2};  // i = -7 .. 9
    for (std::int64_t i = -7; i <= 9; ++i) EXPECT_EQ(bounce(i, 3), n3[i + 7]) << i;
    for (std::int64_t i = -5; i <= 5; ++i) EXPECT_EQ(bounce(i, 1), 0) << i;
    const std::int64_t n2[] = {1, 1, 0, 0, 1, 1, 0, 0};  // i = -3 .. 4
    for (std::int64_t i = -3; i <= 4; ++i) EXPECT_EQ(bounce(i, 2), n2[i + 3]) << i;
}

struct Case {
    std::int64_t x, y;
    double sigma;
};

// Wide and narrow, low and high, reaches within and beyond the image.
const Case cases[] = {
    {1, 1, 1.5}, {3, 2, 5.0}, {2, 3, 5.0}, {1, 17, 2.0}, {17, 1, 2.0}, {5, 4, 0.4},
    {37, 29, 0.7}, {64, 48, 1.5}, {100, 5, 2.2}, {5, 100, 2.2}, {33, 31, 3.3}, {8, 9, 1e-20},
};

TEST(Gaussian, EveryTypeIsTheReference) {
    // Integers that all five types hold, in the narrowest type's range, and
    // in the wider types' own ranges; the float types also take fractions.
    const struct { int low, high; std::vector<Type> types; } ranges[] = {
        {0, 255, {Type::u8, Type::u16, Type::i16, Type::f32, Type::f64}},
        {0, 65535, {Type::u16, Type::f32, Type::f64}},
        {-32768, 32767, {Type::i16, Type::f32, Type::f64}},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        for (const auto& range : ranges) {
            SCOPED_TRACE(::testing::Message() << c.x << " x " << c.y << " sigma " << c.sigma
                                              << " values " << range.low << ".." << range.high);
            const std::vector<double> image = random_image(c.x * c.y, range.low, range.high, seed++);
            const std::vector<double> expected = reference(image, c.x, c.y, c.sigma);
            for (Type type : range.types) {
                std::vector<double> out(image.size(), -1.0);
                ASSERT_EQ(filter_as(type, image, c.x, c.y, c.sigma, 0, c.y, out.data()), GAUSSIAN_OK);
                EXPECT_TRUE(same_bits(out.data(), expected.data(), c.x * c.y)) << static_cast<int>(type);
            }
            // The order of the sums aside, this is the 2-D Gaussian sum.
            const std::vector<double> product = direct_2d(image, c.x, c.y, c.sigma);
            const double tolerance = 1e-12 * (range.high - range.low);
            for (std::size_t i = 0; i < image.size(); ++i) ASSERT_NEAR(expected[i], product[i], tolerance) << i;
        }
        // Fractional floats and doubles, negative values among them.
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
        std::vector<double> image(c.x * c.y);
        for (double& p : image) p = value(rng);
        const std::vector<double> expected = reference(image, c.x, c.y, c.sigma);
        for (Type type : {Type::f32, Type::f64}) {
            std::vector<double> out(image.size());
            ASSERT_EQ(filter_as(type, image, c.x, c.y, c.sigma, 0, c.y, out.data()), GAUSSIAN_OK);
            EXPECT_TRUE(same_bits(out.data(), expected.data(), c.x * c.y));
        }
    }
}

TEST(Gaussian, BandsAreTheWholeImage) {
    // Every band of every length, at both edges and single rows among them,
    // in every type; nothing written past the band.
    const Case band_cases[] = {{3, 2, 5.0}, {13, 20, 1.5}, {1, 9, 2.0}, {31, 7, 0.8}, {6, 40, 3.0}};
    unsigned seed = 100;
    for (const Case& c : band_cases) {
        const std::vector<double> image = random_image(c.x * c.y, 0, 255, seed++);
        for (Type type : all_types) {
            SCOPED_TRACE(::testing::Message() << c.x << " x " << c.y << " sigma " << c.sigma
                                              << " type " << static_cast<int>(type));
            std::vector<double> whole(image.size());
            ASSERT_EQ(filter_as(type, image, c.x, c.y, c.sigma, 0, c.y, whole.data()), GAUSSIAN_OK);
            for (std::int64_t first = 0; first < c.y; ++first) {
                for (std::int64_t count = 1; first + count <= c.y; ++count) {
                    std::vector<double> band((count + 1) * c.x, -7.0);
                    ASSERT_EQ(filter_as(type, image, c.x, c.y, c.sigma, first, count, band.data()), GAUSSIAN_OK);
                    EXPECT_TRUE(same_bits(band.data(), whole.data() + first * c.x, count * c.x))
                        << "rows " << first << " + " << count;
                    for (std::int64_t i = count * c.x; i < (count + 1) * c.x; ++i) ASSERT_EQ(band[i], -7.0);
                }
            }
        }
    }
}

TEST(Gaussian, ConstantImageStaysConstant) {
    const struct { Type type; double value; } constants[] = {
        {Type::u8, 0}, {Type::u8, 255}, {Type::u16, 65535}, {Type::i16, -32768}, {Type::i16, 1},
        {Type::f32, 0.1f}, {Type::f32, -3.75e30f}, {Type::f64, -3.7}, {Type::f64, 1e300},
    };
    const Case sizes[] = {{1, 1, 0.5}, {3, 2, 5.0}, {40, 30, 1.5}, {7, 50, 9.9}};
    for (const auto& k : constants) {
        for (const Case& c : sizes) {
            SCOPED_TRACE(::testing::Message() << k.value << " in " << c.x << " x " << c.y << " sigma " << c.sigma);
            const std::vector<double> image(c.x * c.y, k.value);
            std::vector<double> out(image.size());
            ASSERT_EQ(filter_as(k.type, image, c.x, c.y, c.sigma, 0, c.y, out.data()), GAUSSIAN_OK);
            for (double v : out) ASSERT_NEAR(v, k.value, 1e-12 * std::fabs(k.value)) << v;
        }
    }
}

TEST(Gaussian, BadArguments) {
    const std::vector<std::uint8_t> image(12, 9);  // 4 x 3
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    const struct {
        const std::uint8_t* image;
        std::int64_t x, y;
        double sigma;
        std::int64_t first, count;
        bool out;
        int status;
    } bad[] = {
        {image.data(), 4, 3, 0.0, 0, 3, true, GAUSSIAN_BAD_SIGMA},
        {image.data(), 4, 3, -2.0, 0, 3, true, GAUSSIAN_BAD_SIGMA},
        {image.data(), 4, 3, nan, 0, 3, true, GAUSSIAN_BAD_SIGMA},
        {nullptr, 4, 3, 1.0, 0, 3, true, GAUSSIAN_NULL_POINTER},
        {image.data(), 4, 3, 1.0, 0, 3, false, GAUSSIAN_NULL_POINTER},
        {nullptr, 4, 3, 0.0, 0, 3, false, GAUSSIAN_BAD_SIGMA},  // sigma is checked first
        {image.data(), 0, 3, 1.0, 0, 3, true, GAUSSIAN_BAD_SIZE},
        {image.data(), 4, -1, 1.0, 0, 0, true, GAUSSIAN_BAD_SIZE},
        {image.data(), huge, 2, 1.0, 0, 1, true, GAUSSIAN_BAD_SIZE},
        {image.data(), 4, 3, 1.0, -1, 2, true, GAUSSIAN_BAD_ROWS},
        {image.data(), 4, 3, 1.0, 0, -1, true, GAUSSIAN_BAD_ROWS},
        {image.data(), 4, 3, 1.0, 2, 2, true, GAUSSIAN_BAD_ROWS},
        {image.data(), 4, 3, 1.0, 4, 0, true, GAUSSIAN_BAD_ROWS},
        {image.data(), 4, 3, 1.0, 1, huge, true, GAUSSIAN_BAD_ROWS},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(::testing::Message() << c.x << " x " << c.y << " sigma " << c.sigma << " rows "
                                          << c.first << " + " << c.count);
        std::vector<double> out(12, -7.0);
        EXPECT_EQ(gaussian_filter_rows_u8(c.image, c.x, c.y, c.sigma, c.first, c.count,
                                          c.out ? out.data() : nullptr),
                  c.status);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -7.0; }));
    }
    // An empty band, at either end, writes nothing and succeeds.
    for (std::int64_t first : {0, 3}) {
        double untouched = -7.0;
        EXPECT_EQ(gaussian_filter_rows_u8(image.data(), 4, 3, 1.0, first, 0, &untouched), GAUSSIAN_OK);
        EXPECT_EQ(untouched, -7.0);
    }
}

// A set cancel flag stops the filter before it writes a value, in every type
// and for any reach (sigma 10000 takes 80001 source rows per output row); a
// clear one changes no bit.  The argument checks come first.
TEST(Gaussian, ACancelFlagStopsTheFilter) {
    const Case cancel_cases[] = {{1, 1, 0.1}, {13, 20, 1.5}, {6, 40, 3.0}, {9, 5, 10000.0}};
    const int set = 1, clear = 0;
    unsigned seed = 300;
    for (const Case& c : cancel_cases) {
        const std::vector<double> image = random_image(c.x * c.y, 0, 255, seed++);
        for (Type type : all_types) {
            SCOPED_TRACE(::testing::Message() << c.x << " x " << c.y << " sigma " << c.sigma
                                              << " type " << static_cast<int>(type));
            std::vector<double> whole(image.size()), kept(image.size(), -7.0);
            ASSERT_EQ(filter_as(type, image, c.x, c.y, c.sigma, 0, c.y, whole.data()), GAUSSIAN_OK);
            EXPECT_EQ(filter_as(type, image, c.x, c.y, c.sigma, 0, c.y, kept.data(), &set),
                      GAUSSIAN_CANCELLED);
            EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](double v) { return v == -7.0; }));
            const std::int64_t first = c.y / 2, count = c.y - first;
            EXPECT_EQ(filter_as(type, image, c.x, c.y, c.sigma, first, count, kept.data(), &set),
                      GAUSSIAN_CANCELLED);
            EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](double v) { return v == -7.0; }));
            std::vector<double> read(image.size(), -7.0);
            ASSERT_EQ(filter_as(type, image, c.x, c.y, c.sigma, 0, c.y, read.data(), &clear),
                      GAUSSIAN_OK);
            EXPECT_TRUE(same_bits(read.data(), whole.data(), c.x * c.y));
        }
    }
    const std::vector<std::uint8_t> image(12, 9);
    double out = -7.0;
    EXPECT_EQ(gaussian_filter_rows_u8(image.data(), 4, 3, -1.0, 0, 3, &out, &set), GAUSSIAN_BAD_SIGMA);
    EXPECT_EQ(gaussian_filter_rows_u8(image.data(), 4, 3, 1.0, 0, 0, &out, &set), GAUSSIAN_OK);
    EXPECT_EQ(out, -7.0);
}

}  // namespace
