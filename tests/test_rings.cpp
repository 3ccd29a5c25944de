// 16-bit pixels and rings at a radius: the straightforward reference
// (ring_code_distribution, ring_window_histogram) against the tool's chain,
// and the feature engine's arrays and text against the reference, bit for
// bit and byte for byte, on seeded random cases of every pixel type, radius,
// sampling, parameter, grid, thread count and plan of the work.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../features/engine/engine_internal.h"
#include "feature_file.h"
#include "features.h"
#include "status.h"

namespace {

using qent_engine::Kernel;
using qent_engine::Tuning;

int pixel_bytes(int type) { return type == QENT_PIXEL_U8 ? 1 : 2; }

// A band of any pixel type, kept as its bytes, and a mask.
struct Band {
    int type, x, y;
    std::vector<unsigned char> bytes;
    std::vector<std::uint8_t> mask;

    void set(std::int64_t i, int v) {
        if (type == QENT_PIXEL_U8) {
            bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(v);
        } else if (type == QENT_PIXEL_U16) {
            const auto u = static_cast<std::uint16_t>(v);
            std::memcpy(&bytes[static_cast<std::size_t>(2 * i)], &u, 2);
        } else {
            const auto s = static_cast<std::int16_t>(v);
            std::memcpy(&bytes[static_cast<std::size_t>(2 * i)], &s, 2);
        }
    }
    // Window (x0, y0) of wx by wy pixels, row by row, as its own array.
    std::vector<unsigned char> window(int x0, int y0, int wx, int wy) const {
        const int b = pixel_bytes(type);
        std::vector<unsigned char> out(static_cast<std::size_t>(wx) * wy * b);
        for (int j = 0; j < wy; ++j)
            std::memcpy(&out[static_cast<std::size_t>(j) * wx * b],
                        &bytes[(static_cast<std::size_t>(y0 + j) * x + x0) * b],
                        static_cast<std::size_t>(wx) * b);
        return out;
    }
};

// The range of a pixel type, and images of four kinds: every value of the
// range at random, its extremes (and the middle), a smooth ramp with small
// noise (so that small T grade some neighbours and leave others hard), flat.
void type_range(int type, int* lo, int* hi) {
    *lo = type == QENT_PIXEL_I16 ? -32768 : 0;
    *hi = type == QENT_PIXEL_U8 ? 255 : type == QENT_PIXEL_U16 ? 65535 : 32767;
}

Band make_band(std::mt19937& rng, int type, int x, int y, int kind) {
    Band b{type, x, y, std::vector<unsigned char>(static_cast<std::size_t>(x) * y * pixel_bytes(type)),
           std::vector<std::uint8_t>(static_cast<std::size_t>(x) * y)};
    int lo, hi;
    type_range(type, &lo, &hi);
    const int flat = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    const int extremes[] = {lo, hi, lo + (hi - lo) / 2, lo + 1, hi - 1};
    for (int j = 0; j < y; ++j)
        for (int i = 0; i < x; ++i) {
            int v = flat;
            if (kind == 0) v = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
            if (kind == 1) v = extremes[rng() % 5];
            if (kind == 2) v = std::min(hi, lo + (i * 37 + j * 23) % 600 + static_cast<int>(rng() % 9));
            b.set(static_cast<std::int64_t>(j) * x + i, v);
            b.mask[static_cast<std::size_t>(j) * x + i] =
                static_cast<std::uint8_t>((i / 5 + j / 4) % 3 == 0 ? rng() % 4 : (i + 3 * j) % 7);
        }
    return b;
}

// The reference's histograms of every window of the grid, and the classes
// by most_frequent_value of each window's mask.
struct Expected {
    long long columns = 0, rows = 0;
    std::vector<double> histograms;
    std::vector<int> classes;
};

Expected reference(const Band& b, int wx, int wy, int step, int t, const PatternOptions& o) {
    Expected e;
    EXPECT_EQ(window_grid_size(b.x, b.y, wx, wy, step, &e.columns, &e.rows), 0);
    for (long long r = 0; r < e.rows; ++r)
        for (long long c = 0; c < e.columns; ++c) {
            const int x0 = static_cast<int>(c * step), y0 = static_cast<int>(r * step);
            const auto w = b.window(x0, y0, wx, wy);
            double h[PATTERN_CODES];
            EXPECT_EQ(ring_window_histogram(w.data(), wx, wy, &o, t, h), 0);
            e.histograms.insert(e.histograms.end(), h, h + PATTERN_CODES);
            std::vector<double> samples;
            for (int j = 0; j < wy; ++j)
                for (int i = 0; i < wx; ++i)
                    samples.push_back(b.mask[static_cast<std::size_t>(y0 + j) * b.x + x0 + i]);
            e.classes.push_back(most_frequent_value(samples.data(), static_cast<int>(samples.size())));
        }
    return e;
}

std::string expected_text(const Expected& e) {
    std::string text;
    std::vector<char> line(FEATURE_LINE_TEXT_SIZE);
    for (std::size_t w = 0; w < e.classes.size(); ++w)
        text.append(line.data(), static_cast<std::size_t>(format_feature_line(
                                     &e.histograms[w * PATTERN_CODES], &e.classes[w], line.data())));
    return text;
}

std::string written_text(const Tuning& tuning, const Band& b, int wx, int wy, int step, int t,
                         const PatternOptions& o, int threads) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);
    EXPECT_EQ(qent_engine::write_window_features(tuning, f, b.bytes.data(), b.mask.data(), b.x, b.y,
                                                 wx, wy, step, t, threads, nullptr, nullptr, &o),
              0);
    std::fclose(f);
    std::string text(data, size);
    std::free(data);
    return text;
}

// Plans of the work, one row per variation: kernel, zero runs left out,
// rows shared between window rows, one window per unit, the text's
// fixed-point sums (forced, at a low scale so that many values take the
// ordered sums, read from the ring of products or from the band).
struct Plan {
    int skip_zero_runs, shared_rows, unit_text_bytes, block_rows, fixed_sums, fixed_scale, fixed_ring;
};
const Plan plans[] = {
    {-1, -1, 0, 0, -1, 0, -1},  // the default
    {1, 0, 1, 1, 0, 0, -1},     // one window per unit, blocks of one row, zero runs skipped
    {0, 1, 0, 5, 1, 0, 1},      // shared rows; fixed sums from a ring
    {1, -1, 6000, 3, 1, 12, 0}, // fixed sums at 12 digits, ordered sums from the band
};

std::vector<Tuning> tunings() {
    std::vector<Tuning> out;
    for (Kernel k : {Kernel::scalar, Kernel::vector, Kernel::vector_avx2}) {
        if (!qent_engine::kernel_available(k)) continue;
        for (const Plan& p : plans) {
            Tuning t = qent_engine::default_tuning();
            t.kernel = k;
            t.skip_zero_runs = p.skip_zero_runs;
            t.shared_rows = p.shared_rows;
            if (p.unit_text_bytes > 0) t.unit_text_bytes = p.unit_text_bytes;
            if (p.block_rows > 0) t.block_rows = p.block_rows;
            t.fixed_sums = p.fixed_sums;
            t.fixed_scale = p.fixed_scale;
            t.fixed_ring = p.fixed_ring;
            out.push_back(t);
        }
    }
    return out;
}

const int parameters[] = {0, 1, 5, 2, 32, 40, 640, 4096, 70000, -1, -7, -40000, INT_MAX, INT_MIN};
const int pixel_types[] = {QENT_PIXEL_U8, QENT_PIXEL_U16, QENT_PIXEL_I16};
const char* const type_names[] = {"uint8", "uint16", "int16"};

// ---- The reference -------------------------------------------------------------

TEST(RingReference, RadiusOneSquareIsThePixelKernel) {
    std::mt19937 rng(20);
    for (int n = 0; n < 400; ++n) {
        std::uint8_t block[9];
        for (auto& v : block) v = static_cast<std::uint8_t>(n % 3 == 0 ? 100 + rng() % 5 : rng() % 256);
        const int t = parameters[n % std::size(parameters)];
        double a[PATTERN_CODES], b[PATTERN_CODES];
        pixel_code_distribution(block, 3, a, t);
        ASSERT_EQ(ring_code_distribution(block, nullptr, t, b), 0);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "case " << n << " T " << t;
    }
}

TEST(RingReference, FlatPatchesInterpolateToTheirValue) {
    // Every pixel the same: the circle's diagonals are exactly that value,
    // so the circle gives the square's distribution, for every type and T.
    for (int type : pixel_types)
        for (int radius = 1; radius <= 6; ++radius)
            for (int t : {0, 1, 5, -3, INT_MAX}) {
                const int side = 2 * radius + 1;
                Band b{type, side, side, std::vector<unsigned char>(static_cast<std::size_t>(side) * side * pixel_bytes(type)), {}};
                for (int i = 0; i < side * side; ++i) b.set(i, type == QENT_PIXEL_I16 ? -1234 : 201);
                const PatternOptions square{type, radius, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, 0.0, {}};
                const PatternOptions circle{type, radius, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE, 0.0, {}};
                double a[PATTERN_CODES], c[PATTERN_CODES];
                ASSERT_EQ(ring_code_distribution(b.bytes.data(), &square, t, a), 0);
                ASSERT_EQ(ring_code_distribution(b.bytes.data(), &circle, t, c), 0);
                EXPECT_EQ(std::memcmp(a, c, sizeof a), 0) << type << " R " << radius << " T " << t;
            }
}

TEST(RingReference, CircleDiagonalsAreTheBilinearValue) {
    // Radius 2: r = 1.41421..., the diagonal points lie between the pixels
    // at distance 1 and 2 along each axis.  With T beyond every difference
    // each membership is (T + d) / 2T, so d can be read back from code 255's
    // factor of one neighbour: only the top-left one differs from the centre.
    const int side = 5;
    std::vector<unsigned char> block(side * side * 2, 0);
    auto put = [&](int x, int y, int v) {
        const auto u = static_cast<std::uint16_t>(v);
        std::memcpy(&block[static_cast<std::size_t>(2 * (y * side + x))], &u, 2);
    };
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) put(x, y, 1000);
    put(1, 1, 1000 + 64);  // a, one pixel from the centre along both axes
    put(0, 1, 1000 + 32);  // b, one further along x
    put(1, 0, 1000 + 16);  // c, one further along y
    put(0, 0, 1000 + 8);   // e, one further along both
    const PatternOptions circle{QENT_PIXEL_U16, 2, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE, 0.0, {}};
    const int t = 1 << 20;
    double d[PATTERN_CODES];
    ASSERT_EQ(ring_code_distribution(block.data(), &circle, t, d), 0);
    // Code 1 (bit 0 set, the rest clear) is m1(top-left) * m0^7 with the
    // other neighbours equal to the centre: m0 = 1/2 exactly.
    const double f = std::sqrt(2.0) - 1.0;
    const double v = 64 + f * (32 - 64) + f * ((16 + f * (8 - 16)) - (64 + f * (32 - 64)));
    const double m1 = (t + v) / (2.0 * t);
    EXPECT_NEAR(d[1], m1 * std::ldexp(1.0, -7), 1e-15);
    EXPECT_NEAR(d[0], (1.0 - m1) * std::ldexp(1.0, -7), 1e-15);
}

// ---- Bad input -----------------------------------------------------------------

TEST(RingOptions, RefusedWithTheirStatus) {
    const std::vector<std::uint16_t> band(16 * 12, 7);
    const std::vector<std::uint8_t> mask(16 * 12, 1);
    struct Case {
        PatternOptions options;
        int status;
    };
    const Case cases[] = {
        {{5, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, 0.0, {}}, QENT_BAD_PIXEL_TYPE},
        {{-1, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, 0.0, {}}, QENT_BAD_PIXEL_TYPE},
        {{QENT_PIXEL_U16, 0, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, 0.0, {}}, QENT_BAD_RADIUS},
        {{QENT_PIXEL_U16, INT_MIN, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE, 0.0, {}}, QENT_BAD_RADIUS},
        {{QENT_PIXEL_U16, 6, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, 0.0, {}}, QENT_RING_TOO_LARGE},  // 13 above 12 rows
        {{QENT_PIXEL_U16, INT_MAX, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, 0.0, {}}, QENT_RING_TOO_LARGE},
        {{QENT_PIXEL_U16, 1, 2, 8, QENT_MAPPING_NONE, 0.0, {}}, QENT_BAD_SAMPLING},
        {{QENT_PIXEL_U16, 1, -1, 8, QENT_MAPPING_NONE, 0.0, {}}, QENT_BAD_SAMPLING},
        {{QENT_PIXEL_U16, 5, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE, 0.0, {}}, 0},  // 11 fits 12 rows
        // Points and mappings, after the sampling (0 points stands for 8).
        {{QENT_PIXEL_U16, 1, 2, 3, 9, 0.0, {}}, QENT_BAD_SAMPLING},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 3, QENT_MAPPING_ROTATION_INVARIANT_UNIFORM, 0.0, {}}, QENT_BAD_POINTS},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 33, QENT_MAPPING_ROTATION_INVARIANT_UNIFORM, 0.0, {}}, QENT_BAD_POINTS},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_SQUARE, 12, QENT_MAPPING_ROTATION_INVARIANT_UNIFORM, 0.0, {}}, QENT_BAD_POINTS},
        {{QENT_PIXEL_U8, 3, QENT_SAMPLING_SQUARE, 16, QENT_MAPPING_ROTATION_INVARIANT_UNIFORM, 0.0, {}}, QENT_BAD_POINTS},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 16, QENT_MAPPING_NONE, 0.0, {}}, QENT_BAD_MAPPING},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 16, QENT_MAPPING_UNIFORM, 0.0, {}}, QENT_BAD_MAPPING},
        {{QENT_PIXEL_U8, 1, QENT_SAMPLING_SQUARE, 8, 4, 0.0, {}}, QENT_BAD_MAPPING},
        {{QENT_PIXEL_U8, 1, QENT_SAMPLING_SQUARE, 8, -1, 0.0, {}}, QENT_BAD_MAPPING},
        // Smoothing, last: NaN, below 0, infinite, beyond 10000.
        {{QENT_PIXEL_U16, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, std::nan(""), {}}, QENT_BAD_SMOOTHING},
        {{QENT_PIXEL_U16, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, -0.5, {}}, QENT_BAD_SMOOTHING},
        {{QENT_PIXEL_U16, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, HUGE_VAL, {}}, QENT_BAD_SMOOTHING},
        {{QENT_PIXEL_U16, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, 10000.5, {}}, QENT_BAD_SMOOTHING},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 16, QENT_MAPPING_UNIFORM, -1.0, {}}, QENT_BAD_MAPPING},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_pattern_options(&c.options, 16, 12), c.status);
        EXPECT_EQ(check_window_settings(16, 12, 12, 12, 4, &c.options), c.status);
        std::vector<double> h(4 * 256);
        std::vector<int> classes(4);
        EXPECT_EQ(compute_window_features_with(band.data(), mask.data(), 16, 12, 12, 12, 4, 1,
                                               &c.options, 0, 1, h.data(), classes.data(), 1,
                                               nullptr),
                  c.status);
        std::FILE* f = std::tmpfile();
        EXPECT_EQ(write_window_features_with(f, band.data(), mask.data(), 16, 12, 12, 12, 4, 1,
                                             &c.options, 1, nullptr, nullptr),
                  c.status);
        if (c.status != 0) {
            EXPECT_EQ(std::ftell(f), 0);  // nothing written
        }
        std::fclose(f);
        double d[PATTERN_CODES];
        if (c.status != QENT_RING_TOO_LARGE && c.status != 0) {
            EXPECT_EQ(ring_code_distribution(band.data(), &c.options, 1, d), c.status);
        }
    }
    // The size tests come first, as for the 8-bit functions.
    const PatternOptions bad{QENT_PIXEL_U16, 0, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, 0.0, {}};
    EXPECT_EQ(compute_window_features_with(band.data(), mask.data(), 16, 12, 17, 12, 4, 1, &bad, 0,
                                           1, nullptr, nullptr, 1, nullptr),
              QENT_WINDOW_TOO_LARGE);
    EXPECT_EQ(check_window_settings(16, 12, 17, 12, 4, &bad), QENT_WINDOW_TOO_LARGE);
    EXPECT_EQ(check_window_settings(16, 12, 12, 12, 0, &bad), QENT_BAD_STEP);
    EXPECT_EQ(check_window_settings(0, 12, 12, 12, 4, nullptr), QENT_BAD_IMAGE_SIZE);
    EXPECT_EQ(check_window_settings(2, 2, 2, 2, 1, nullptr), 0);
    // Radius 1 keeps the tool's rule: images below 3 pixels give zeros.
    const PatternOptions one{QENT_PIXEL_U16, 1, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE, 0.0, {}};
    std::vector<double> h(256, -1.0);
    ASSERT_EQ(compute_window_features_with(band.data(), mask.data(), 2, 2, 2, 2, 1, 1, &one, 0, 1,
                                           h.data(), nullptr, 1, nullptr),
              0);
    EXPECT_EQ(h, std::vector<double>(256, 0.0));
}

// ---- The engine against the reference ------------------------------------------

struct Case {
    int type, radius, sampling, x, y, wx, wy, step, t, threads, kind;
};

std::string describe(const Case& c) {
    char s[200];
    std::snprintf(s, sizeof s, "%s R %d %s image %dx%d window %dx%d step %d T %d threads %d kind %d",
                  type_names[c.type], c.radius, c.sampling ? "circle" : "square", c.x, c.y, c.wx,
                  c.wy, c.step, c.t, c.threads, c.kind);
    return s;
}

std::vector<Case> random_cases(unsigned seed, int count) {
    std::mt19937 rng(seed);
    std::vector<Case> out;
    for (int n = 0; n < count; ++n) {
        Case c;
        c.type = pixel_types[n % 3];
        c.radius = 1 + static_cast<int>(rng() % 5);
        c.sampling = (n / 3) % 2;
        const int side = 2 * c.radius + 1;
        c.x = side + static_cast<int>(rng() % 26);
        c.y = side + static_cast<int>(rng() % 22);
        // Mostly windows with an interior, now and then one without.
        const int least = rng() % 8 == 0 ? 1 : side;
        c.wx = least + static_cast<int>(rng() % (c.x - least + 1));
        c.wy = least + static_cast<int>(rng() % (c.y - least + 1));
        c.step = 1 + static_cast<int>(rng() % (n % 4 == 0 ? 11 : 5));
        c.t = parameters[rng() % std::size(parameters)];
        c.threads = n % 2 == 0 ? 1 : 3;
        c.kind = static_cast<int>(rng() % 4);
        out.push_back(c);
    }
    return out;
}

TEST(RingEngine, ArraysAndTextAreTheReferenceOnRandomCases) {
    std::mt19937 rng(2020);
    for (const Case& c : random_cases(120, 150)) {
        const Band b = make_band(rng, c.type, c.x, c.y, c.kind);
        const PatternOptions o{c.type, c.radius, c.sampling, 8, QENT_MAPPING_NONE, 0.0, {}};
        const Expected e = reference(b, c.wx, c.wy, c.step, c.t, o);
        const std::string text = expected_text(e);
        // The public functions.
        std::vector<double> h(e.histograms.size(), -1.0);
        std::vector<int> classes(e.classes.size(), -1);
        ASSERT_EQ(compute_window_features_with(b.bytes.data(), b.mask.data(), c.x, c.y, c.wx, c.wy,
                                               c.step, c.t, &o, 0, e.rows, h.data(),
                                               classes.data(), c.threads, nullptr),
                  0)
            << describe(c);
        ASSERT_EQ(std::memcmp(h.data(), e.histograms.data(), h.size() * sizeof(double)), 0)
            << describe(c);
        ASSERT_EQ(classes, e.classes) << describe(c);
        // Every plan of the work, arrays and text.
        for (const Tuning& tuning : tunings()) {
            std::fill(h.begin(), h.end(), -1.0);
            ASSERT_EQ(qent_engine::compute_window_features(tuning, b.bytes.data(), b.mask.data(),
                                                           c.x, c.y, c.wx, c.wy, c.step, c.t, 0,
                                                           e.rows, h.data(), nullptr, c.threads,
                                                           nullptr, &o),
                      0);
            ASSERT_EQ(std::memcmp(h.data(), e.histograms.data(), h.size() * sizeof(double)), 0)
                << describe(c) << " kernel " << static_cast<int>(tuning.kernel);
            ASSERT_EQ(written_text(tuning, b, c.wx, c.wy, c.step, c.t, o, c.threads), text)
                << describe(c) << " kernel " << static_cast<int>(tuning.kernel)
                << " fixed sums " << tuning.fixed_sums;
        }
    }
}

TEST(RingEngine, DenseGridsTakeTheFixedPointTextAndAgree) {
    // Overlapping windows at small steps, where the text's fixed-point sums
    // pay: the default plan takes them for T >= 1.
    std::mt19937 rng(77);
    for (int n = 0; n < 18; ++n) {
        const Case c{pixel_types[n % 3], 1 + n % 4, (n / 3) % 2, 48, 40, 21 + n % 3, 19 + n % 5, 1 + n % 3,
                     parameters[1 + n % 8], n % 2 ? 4 : 1, 2};
        const Band b = make_band(rng, c.type, c.x, c.y, c.kind);
        const PatternOptions o{c.type, c.radius, c.sampling, 8, QENT_MAPPING_NONE, 0.0, {}};
        const Expected e = reference(b, c.wx, c.wy, c.step, c.t, o);
        ASSERT_EQ(written_text(qent_engine::default_tuning(), b, c.wx, c.wy, c.step, c.t, o, c.threads),
                  expected_text(e))
            << describe(c);
    }
}

TEST(RingEngine, EightBitValuesInSixteenBitArraysGiveTheEightBitResult) {
    std::mt19937 rng(16);
    for (int n = 0; n < 40; ++n) {
        const int radius = 1 + n % 5, sampling = (n / 5) % 2, t = parameters[n % std::size(parameters)];
        const int x = 2 * radius + 1 + static_cast<int>(rng() % 30), y = 2 * radius + 1 + static_cast<int>(rng() % 30);
        const int wx = 1 + static_cast<int>(rng() % x), wy = 1 + static_cast<int>(rng() % y);
        const int step = 1 + static_cast<int>(rng() % 6);
        const Band b8 = make_band(rng, QENT_PIXEL_U8, x, y, n % 4);
        long long columns, rows;
        ASSERT_EQ(window_grid_size(x, y, wx, wy, step, &columns, &rows), 0);
        const std::size_t values = static_cast<std::size_t>(columns * rows * 256);
        std::vector<double> want(values), got(values);
        const PatternOptions o8{QENT_PIXEL_U8, radius, sampling, 8, QENT_MAPPING_NONE, 0.0, {}};
        ASSERT_EQ(compute_window_features_with(b8.bytes.data(), nullptr, x, y, wx, wy, step, t, &o8,
                                               0, rows, want.data(), nullptr, 2, nullptr),
                  0);
        if (radius == 1 && sampling == QENT_SAMPLING_SQUARE) {
            // The tool's patterns, through the 8-bit entry point.
            ASSERT_EQ(compute_window_features_u8(b8.bytes.data(), nullptr, x, y, wx, wy, step, t, 0,
                                                 rows, got.data(), nullptr, 2),
                      0);
            ASSERT_EQ(got, want);
        }
        for (int type : {QENT_PIXEL_U16, QENT_PIXEL_I16}) {
            Band wide{type, x, y, std::vector<unsigned char>(static_cast<std::size_t>(x) * y * 2), b8.mask};
            for (int i = 0; i < x * y; ++i) wide.set(i, b8.bytes[static_cast<std::size_t>(i)]);
            const PatternOptions o{type, radius, sampling, 8, QENT_MAPPING_NONE, 0.0, {}};
            ASSERT_EQ(compute_window_features_with(wide.bytes.data(), nullptr, x, y, wx, wy, step, t,
                                                   &o, 0, rows, got.data(), nullptr, 2, nullptr),
                      0);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), values * sizeof(double)), 0)
                << type_names[type] << " R " << radius << " sampling " << sampling << " T " << t;
        }
    }
}

}  // namespace
