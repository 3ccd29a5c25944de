// Rings of P points and mapped bins: the engine's windows and pixel weights
// held against the enumeration of every code (P up to 16) and the uniform
// codes taken whole (any P), the P 8 mappings against the 256 codes summed
// by bin, the contract of the weights, and the same values for every thread
// count and every cut of the grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "feature_file.h"
#include "features.h"
#include "pattern_rules.h"

namespace {

constexpr int RIU2 = QENT_MAPPING_ROTATION_INVARIANT_UNIFORM;

struct Scan {
    int type;
    int radius;
    int sampling;
    int points;
    int mapping;
};

// An image of `type` whose values lie close together (many graded points at
// T 5) with a few far off (hard ones), as bytes of its pixel type.
std::vector<unsigned char> image_of(int type, int x, int y, std::mt19937& rng) {
    const int size = type == QENT_PIXEL_U8 ? 1 : 2;
    std::vector<unsigned char> bytes(static_cast<size_t>(x) * y * size);
    for (int i = 0; i < x * y; ++i) {
        int v = static_cast<int>(rng() % 9) + (rng() % 5 == 0 ? static_cast<int>(rng() % 200) : 0);
        if (type == QENT_PIXEL_U8) {
            bytes[i] = static_cast<unsigned char>(v);
        } else if (type == QENT_PIXEL_U16) {
            const auto u = static_cast<std::uint16_t>(v * 300);
            std::memcpy(&bytes[2 * i], &u, 2);
        } else {
            const auto s = static_cast<std::int16_t>(v * 150 - 20000);
            std::memcpy(&bytes[2 * i], &s, 2);
        }
    }
    return bytes;
}

// The window at (column x0, row y0) of an image, as its own image.
std::vector<unsigned char> crop(const std::vector<unsigned char>& image, int type, int x_size,
                                int x0, int y0, int wx, int wy) {
    const int size = type == QENT_PIXEL_U8 ? 1 : 2;
    std::vector<unsigned char> out(static_cast<size_t>(wx) * wy * size);
    for (int r = 0; r < wy; ++r)
        std::memcpy(&out[static_cast<size_t>(r) * wx * size],
                    &image[(static_cast<size_t>(y0 + r) * x_size + x0) * size],
                    static_cast<size_t>(wx) * size);
    return out;
}

const Scan scans[] = {
    {QENT_PIXEL_U8, 1, QENT_SAMPLING_CIRCLE, 4, RIU2},
    {QENT_PIXEL_U8, 1, QENT_SAMPLING_SQUARE, 8, RIU2},
    {QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 8, RIU2},
    {QENT_PIXEL_U16, 2, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_UNIFORM},
    {QENT_PIXEL_I16, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_ROTATION_INVARIANT},
    {QENT_PIXEL_U8, 3, QENT_SAMPLING_CIRCLE, 0, QENT_MAPPING_UNIFORM},
    {QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 6, RIU2},
    {QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 12, RIU2},
    {QENT_PIXEL_U16, 2, QENT_SAMPLING_CIRCLE, 16, RIU2},
    {QENT_PIXEL_U8, 2, QENT_SAMPLING_SQUARE, 16, RIU2},
    {QENT_PIXEL_I16, 3, QENT_SAMPLING_CIRCLE, 11, RIU2},
    {QENT_PIXEL_U8, 3, QENT_SAMPLING_CIRCLE, 24, RIU2},
    {QENT_PIXEL_U16, 3, QENT_SAMPLING_SQUARE, 24, RIU2},
    {QENT_PIXEL_U8, 4, QENT_SAMPLING_CIRCLE, 32, RIU2},
};
const int parameters[] = {-3, 0, 1, 5, 40};

PatternOptions options_of(const Scan& s) {
    return {s.type, s.radius, s.sampling, s.points, s.mapping, 0.0, {}};
}

TEST(PointBins, BinCountsOfEveryMapping) {
    struct Case {
        PatternOptions options;
        int bins;
    };
    const Case cases[] = {
        {{QENT_PIXEL_U8, 1, QENT_SAMPLING_SQUARE, 0, QENT_MAPPING_NONE, 0.0, {}}, 256},
        {{QENT_PIXEL_U8, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_UNIFORM, 0.0, {}}, 59},
        {{QENT_PIXEL_U8, 1, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_ROTATION_INVARIANT, 0.0, {}}, 36},
        {{QENT_PIXEL_U8, 1, QENT_SAMPLING_CIRCLE, 8, RIU2, 0.0, {}}, 10},
        {{QENT_PIXEL_U8, 3, QENT_SAMPLING_CIRCLE, 24, RIU2, 0.0, {}}, 26},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_SQUARE, 16, RIU2, 0.0, {}}, 18},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_SQUARE, 24, RIU2, 0.0, {}}, QENT_BAD_POINTS},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 24, QENT_MAPPING_UNIFORM, 0.0, {}}, QENT_BAD_MAPPING},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 2, RIU2, 0.0, {}}, QENT_BAD_POINTS},
    };
    for (const Case& c : cases) EXPECT_EQ(pattern_bin_count(&c.options), c.bins);
    EXPECT_EQ(pattern_bin_count(nullptr), 256);
}

// Each mapping's table against its definitions: the bin sizes and the
// codes all set and all clear.
TEST(PointBins, EightPointTablesHoldTheirBins) {
    struct Case {
        int mapping;
        int bins;
        int last_alone;  // code 255's bin holds it alone (-1: not checked)
    };
    for (const Case c : {Case{QENT_MAPPING_UNIFORM, 59, 57}, Case{QENT_MAPPING_ROTATION_INVARIANT, 36, 35},
                         Case{RIU2, 10, 8}}) {
        int table[PATTERN_CODES];
        qent_rules::mapping_table8(c.mapping, table);
        std::vector<int> sizes(c.bins, 0);
        for (int code = 0; code < PATTERN_CODES; ++code) {
            ASSERT_GE(table[code], 0);
            ASSERT_LT(table[code], c.bins);
            ++sizes[table[code]];
        }
        EXPECT_EQ(table[0], 0) << c.mapping;
        EXPECT_EQ(table[255], c.last_alone) << c.mapping;
        for (int b = 0; b < c.bins; ++b) EXPECT_GT(sizes[b], 0) << c.mapping << " bin " << b;
    }
    int riu2[PATTERN_CODES];
    qent_rules::mapping_table8(RIU2, riu2);
    for (std::uint32_t code = 0; code < 256; ++code) {
        // Read around the ring of points, the bin is the ring's.
        std::uint32_t ring = 0;
        for (int p = 0; p < 8; ++p) ring |= ((code >> qent_rules::point_bit8[p]) & 1u) << p;
        EXPECT_EQ(riu2[code], qent_rules::uniform_bin(ring, 8)) << code;
    }
}

// The engine's weights of single pixels against both references: within
// 1e-12 (exactly at T <= 0), adding up to 1, none negative.
TEST(PointBins, PixelWeightsAgreeWithTheReferences) {
    std::mt19937 rng(5);
    for (const Scan& s : scans) {
        const PatternOptions o = options_of(s);
        const int side = 2 * s.radius + 1;
        const int bins = pattern_bin_count(&o);
        const int points = qent_rules::points_of(o);
        for (int n = 0; n < 60; ++n) {
            const std::vector<unsigned char> block = image_of(s.type, side, side, rng);
            for (const int t : parameters) {
                std::vector<double> engine(bins), enumerated(bins), runs(bins);
                ASSERT_EQ(ring_bin_distribution(block.data(), &o, t, engine.data()), 0);
                double sum = 0.0;
                for (int b = 0; b < bins; ++b) {
                    EXPECT_GE(engine[b], 0.0);
                    sum += engine[b];
                }
                EXPECT_NEAR(sum, 1.0, 1e-12);
                if (points <= 16) {
                    ASSERT_EQ(ring_bins_enumerated(block.data(), &o, t, enumerated.data()), 0);
                    for (int b = 0; b < bins; ++b) {
                        if (t <= 0)
                            EXPECT_EQ(engine[b], enumerated[b]) << points << " T " << t << " bin " << b;
                        else
                            EXPECT_NEAR(engine[b], enumerated[b], 1e-12) << points << " T " << t;
                    }
                }
                if (s.mapping == RIU2) {
                    ASSERT_EQ(ring_bins_by_runs(block.data(), &o, t, runs.data()), 0);
                    for (int b = 0; b < bins; ++b)
                        EXPECT_NEAR(engine[b], runs[b], 1e-12) << points << " T " << t;
                }
            }
        }
    }
}

// The enumeration and the runs, which share nothing but the memberships,
// agree for every P they both take.
TEST(PointBins, TheTwoReferencesAgree) {
    std::mt19937 rng(9);
    for (int points = 4; points <= 16; ++points) {
        const PatternOptions o{QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, points, RIU2, 0.0, {}};
        for (int n = 0; n < 20; ++n) {
            const std::vector<unsigned char> block = image_of(QENT_PIXEL_U8, 5, 5, rng);
            std::vector<double> a(points + 2), b(points + 2);
            ASSERT_EQ(ring_bins_enumerated(block.data(), &o, 5, a.data()), 0);
            ASSERT_EQ(ring_bins_by_runs(block.data(), &o, 5, b.data()), 0);
            for (int k = 0; k < points + 2; ++k) EXPECT_NEAR(a[k], b[k], 1e-12) << points;
        }
    }
    const PatternOptions o24{QENT_PIXEL_U8, 3, QENT_SAMPLING_CIRCLE, 24, RIU2, 0.0, {}};
    double d[26];
    EXPECT_EQ(ring_bins_enumerated(std::vector<unsigned char>(49).data(), &o24, 1, d),
              QENT_BAD_POINTS);
}

// Whole scans: every window against the reference's window, every thread
// count and every band of rows the same.
TEST(PointBins, WindowsAgreeWithTheReferenceForAnyThreadsAndRows) {
    std::mt19937 rng(11);
    int n = 0;
    for (const Scan& s : scans) {
        const PatternOptions o = options_of(s);
        const int bins = pattern_bin_count(&o);
        const int side = 2 * s.radius + 1;
        for (const int t : parameters) {
            const int x = side + static_cast<int>(rng() % 20), y = side + static_cast<int>(rng() % 16);
            const int wx = 1 + static_cast<int>(rng() % x), wy = 1 + static_cast<int>(rng() % y);
            const int step = 1 + static_cast<int>(rng() % 4);
            const std::vector<unsigned char> image = image_of(s.type, x, y, rng);
            long long columns = 0, rows = 0;
            ASSERT_EQ(window_grid_size(x, y, wx, wy, step, &columns, &rows), 0);
            const size_t values = static_cast<size_t>(rows * columns * bins);
            std::vector<double> one(values), many(values, -1.0), banded(values, -1.0);
            ASSERT_EQ(compute_window_features_with(image.data(), nullptr, x, y, wx, wy, step, t, &o,
                                                   0, rows, one.data(), nullptr, 1, nullptr),
                      0);
            ASSERT_EQ(compute_window_features_with(image.data(), nullptr, x, y, wx, wy, step, t, &o,
                                                   0, rows, many.data(), nullptr, 4, nullptr),
                      0);
            for (long long r = 0; r < rows; ++r)
                ASSERT_EQ(compute_window_features_with(image.data(), nullptr, x, y, wx, wy, step, t,
                                                       &o, r, 1, banded.data() + r * columns * bins,
                                                       nullptr, 2, nullptr),
                          0);
            EXPECT_EQ(one, many) << n;
            EXPECT_EQ(one, banded) << n;
            std::vector<double> reference(bins);
            for (long long r = 0; r < rows; ++r)
                for (long long c = 0; c < columns; ++c) {
                    const auto window = crop(image, s.type, x, static_cast<int>(c * step),
                                             static_cast<int>(r * step), wx, wy);
                    ASSERT_EQ(ring_window_bins(window.data(), wx, wy, &o, t, reference.data()), 0);
                    // A window cut out alone gives its values bit for bit (any chunking).
                    std::vector<double> alone(bins, 0.0);
                    if (wx >= side && wy >= side) {
                        ASSERT_EQ(compute_window_features_with(window.data(), nullptr, wx, wy, wx,
                                                               wy, 1, t, &o, 0, 1, alone.data(),
                                                               nullptr, 1, nullptr),
                                  0);
                    }
                    const double* engine = one.data() + (r * columns + c) * bins;
                    const double pixels = std::max(0, wx - 2 * s.radius) * std::max(0, wy - 2 * s.radius);
                    for (int b = 0; b < bins; ++b) {
                        EXPECT_EQ(alone[b], engine[b]);
                        if (t <= 0)
                            EXPECT_EQ(engine[b], reference[b]) << n << " bin " << b;
                        else
                            EXPECT_NEAR(engine[b], reference[b], 1e-12 * pixels) << n << " bin " << b;
                    }
                }
            ++n;
        }
    }
}

// For P 8 the mapped bins are the 256 codes' histograms summed by bin:
// within 1e-12 of the window's pixels, exactly at T <= 0.
TEST(PointBins, EightPointMappingsAreTheCodesSummedByBin) {
    std::mt19937 rng(13);
    for (const int mapping : {int{QENT_MAPPING_UNIFORM}, int{QENT_MAPPING_ROTATION_INVARIANT}, RIU2}) {
        int table[PATTERN_CODES];
        qent_rules::mapping_table8(mapping, table);
        for (const int sampling : {QENT_SAMPLING_SQUARE, QENT_SAMPLING_CIRCLE})
            for (const int radius : {1, 2, 3})
                for (const int t : parameters) {
                    const int x = 40, y = 30, w = 16, step = 7;
                    const std::vector<unsigned char> image = image_of(QENT_PIXEL_U8, x, y, rng);
                    const PatternOptions codes{QENT_PIXEL_U8, radius, sampling, 8, QENT_MAPPING_NONE, 0.0, {}};
                    const PatternOptions mapped{QENT_PIXEL_U8, radius, sampling, 8, mapping, 0.0, {}};
                    const int bins = pattern_bin_count(&mapped);
                    long long columns = 0, rows = 0;
                    ASSERT_EQ(window_grid_size(x, y, w, w, step, &columns, &rows), 0);
                    std::vector<double> h256(rows * columns * 256), h(rows * columns * bins);
                    ASSERT_EQ(compute_window_features_with(image.data(), nullptr, x, y, w, w, step,
                                                           t, &codes, 0, rows, h256.data(), nullptr,
                                                           2, nullptr),
                              0);
                    ASSERT_EQ(compute_window_features_with(image.data(), nullptr, x, y, w, w, step,
                                                           t, &mapped, 0, rows, h.data(), nullptr, 2,
                                                           nullptr),
                              0);
                    const double pixels = (w - 2.0 * radius) * (w - 2.0 * radius);
                    for (long long i = 0; i < rows * columns; ++i) {
                        std::vector<double> summed(bins, 0.0);
                        for (int c = 0; c < 256; ++c) summed[table[c]] += h256[i * 256 + c];
                        for (int b = 0; b < bins; ++b) {
                            if (t <= 0)
                                EXPECT_EQ(h[i * bins + b], summed[b]);
                            else
                                EXPECT_NEAR(h[i * bins + b], summed[b], 1e-12 * pixels);
                        }
                    }
                }
    }
}

// Hard patterns count: every value an integer, each window's values adding
// up to its interior pixels; the mask classes are the 256 codes' scan's.
TEST(PointBins, HardPatternsAreCountsAndClassesStay) {
    std::mt19937 rng(17);
    const int x = 50, y = 37, w = 20, step = 5;
    const std::vector<unsigned char> image = image_of(QENT_PIXEL_U8, x, y, rng);
    std::vector<std::uint8_t> mask(x * y);
    for (auto& m : mask) m = static_cast<std::uint8_t>(rng() % 4);
    const PatternOptions o{QENT_PIXEL_U8, 3, QENT_SAMPLING_CIRCLE, 24, RIU2, 0.0, {}};
    const PatternOptions codes{QENT_PIXEL_U8, 3, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE, 0.0, {}};
    long long columns = 0, rows = 0;
    ASSERT_EQ(window_grid_size(x, y, w, w, step, &columns, &rows), 0);
    std::vector<double> h(rows * columns * 26), h256(rows * columns * 256);
    std::vector<int> classes(rows * columns), classes256(rows * columns);
    ASSERT_EQ(compute_window_features_with(image.data(), mask.data(), x, y, w, w, step, 0, &o, 0,
                                           rows, h.data(), classes.data(), 3, nullptr),
              0);
    ASSERT_EQ(compute_window_features_with(image.data(), mask.data(), x, y, w, w, step, 0, &codes,
                                           0, rows, h256.data(), classes256.data(), 3, nullptr),
              0);
    EXPECT_EQ(classes, classes256);
    for (long long i = 0; i < rows * columns; ++i) {
        double sum = 0.0;
        for (int b = 0; b < 26; ++b) {
            EXPECT_EQ(h[i * 26 + b], std::floor(h[i * 26 + b]));
            sum += h[i * 26 + b];
        }
        EXPECT_EQ(sum, (w - 6.0) * (w - 6.0));
    }
    // The six-decimal arrays are the values' six decimals.
    std::vector<double> six(h.size());
    ASSERT_EQ(compute_window_features_six_decimals(image.data(), nullptr, x, y, w, w, step, 5, &o,
                                                   0, rows, six.data(), nullptr, 2, nullptr),
              0);
    ASSERT_EQ(compute_window_features_with(image.data(), nullptr, x, y, w, w, step, 5, &o, 0, rows,
                                           h.data(), nullptr, 2, nullptr),
              0);
    for (size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(six[i], h[i], 5e-7);
}

// The ring's geometry: P 8 on the circle is the eight neighbours' ring, the
// quarter turns lie on the axes, the square's 8R pixels go once round.
TEST(PointBins, PointsLieWhereTheRingPutsThem) {
    for (const int radius : {1, 2, 3, 5}) {
        const qent_rules::Diagonal d = qent_rules::diagonal_of(radius);
        for (int p = 0; p < 8; ++p) {
            const qent_rules::Point q = qent_rules::point_of(8, radius, QENT_SAMPLING_CIRCLE, p);
            const int bit = qent_rules::point_bit8[p];
            if (qent_rules::diagonal(bit)) {
                EXPECT_FALSE(q.exact);
                EXPECT_EQ(q.dx, qent_rules::dx[bit] * d.whole);
                EXPECT_EQ(q.dy, qent_rules::dy[bit] * d.whole);
                EXPECT_EQ(q.fx, d.fraction);
                EXPECT_EQ(q.fy, d.fraction);
            } else {
                EXPECT_TRUE(q.exact);
                EXPECT_EQ(q.dx, qent_rules::dx[bit] * radius);
                EXPECT_EQ(q.dy, qent_rules::dy[bit] * radius);
            }
        }
        for (const int points : {4, 12, 16, 24, 32}) {
            for (int p = 0; p < points; p += points / 4) {
                const qent_rules::Point q = qent_rules::point_of(points, radius, QENT_SAMPLING_CIRCLE, p);
                EXPECT_TRUE(q.exact);
                EXPECT_EQ(std::abs(q.dx) + std::abs(q.dy), radius);
            }
        }
        std::vector<int> seen((2 * radius + 1) * (2 * radius + 1), 0);
        int last_x = radius, last_y = 1;
        for (int p = 0; p < 8 * radius; ++p) {
            const qent_rules::Point q = qent_rules::point_of(8 * radius, radius, QENT_SAMPLING_SQUARE, p);
            EXPECT_EQ(std::max(std::abs(q.dx), std::abs(q.dy)), radius);
            EXPECT_EQ(std::max(std::abs(q.dx - last_x), std::abs(q.dy - last_y)), 1);  // a step round
            last_x = q.dx;
            last_y = q.dy;
            ++seen[(q.dy + radius) * (2 * radius + 1) + q.dx + radius];
        }
        for (int i = 0; i < static_cast<int>(seen.size()); ++i) {
            const int cx = i % (2 * radius + 1) - radius, cy = i / (2 * radius + 1) - radius;
            EXPECT_EQ(seen[i], std::max(std::abs(cx), std::abs(cy)) == radius ? 1 : 0);
        }
    }
}

// The square's 8R points up to the most a ring holds (R 4, P 32) are
// computed, the reference's values; past it (R 5 and beyond, up to the
// largest R an int's P can be 8 times) every function refuses them with
// QENT_BAD_POINTS, before it reads a pixel.  P 40 once ran past the ring's
// arrays of 32 points.
TEST(PointBins, TheSquareTakes8RPointsUpTo32AndRefusesMore) {
    struct Case {
        int radius;
        int points;
        int mapping;
        int status;
    };
    const Case cases[] = {
        {4, 32, RIU2, 0},
        {5, 40, RIU2, QENT_BAD_POINTS},
        {5, 40, QENT_MAPPING_NONE, QENT_BAD_POINTS},  // the points before the mapping
        {6, 48, RIU2, QENT_BAD_POINTS},
        {10, 80, RIU2, QENT_BAD_POINTS},
        {12, 96, RIU2, QENT_BAD_POINTS},
    };
    std::mt19937 rng(37);
    for (const Case& c : cases) {
        SCOPED_TRACE("R " + std::to_string(c.radius) + " P " + std::to_string(c.points));
        for (const int type : {QENT_PIXEL_U8, QENT_PIXEL_U16}) {
            const PatternOptions o{type, c.radius, QENT_SAMPLING_SQUARE, c.points, c.mapping, 0.0, {}};
            const int side = 2 * c.radius + 1, x = side + 3, y = side + 2;
            const std::vector<unsigned char> image = image_of(type, x, y, rng);
            const std::vector<std::uint8_t> mask(static_cast<size_t>(x) * y, 1);
            EXPECT_EQ(check_pattern_options(&o, x, y), c.status);
            EXPECT_EQ(check_window_settings(x, y, side, side, 1, &o), c.status);
            EXPECT_EQ(pattern_bin_count(&o), c.status == 0 ? c.points + 2 : c.status);
            // Room for the bins of the largest P asked for, so that a
            // refusal that fails shows as wrong values, not a wild write.
            const int room = 4 * 3 * (c.points + 2);
            for (const int t : {0, 5}) {
                std::vector<double> windows(room, -1.0), reference(room, -1.0), real(room, -1.0);
                std::vector<int> classes(12, -1);
                EXPECT_EQ(compute_window_features_with(image.data(), mask.data(), x, y, side, side,
                                                       1, t, &o, 0, 3, windows.data(),
                                                       classes.data(), 1, nullptr),
                          c.status);
                EXPECT_EQ(compute_window_features_real(image.data(), mask.data(), x, y, side,
                                                       side, 1, t + 0.5, &o, 0, 3, real.data(),
                                                       classes.data(), 0, nullptr, 1, nullptr),
                          c.status);
                std::vector<double> pixel(c.points + 2, -1.0), runs(c.points + 2, -1.0);
                EXPECT_EQ(ring_bin_distribution(image.data(), &o, t, pixel.data()), c.status);
                EXPECT_EQ(ring_bin_distribution_real(image.data(), &o, t + 0.5, pixel.data()),
                          c.status);
                EXPECT_EQ(ring_bins_by_runs(image.data(), &o, t, runs.data()), c.status);
                EXPECT_EQ(ring_bins_enumerated(image.data(), &o, t, runs.data()), QENT_BAD_POINTS);
                std::FILE* f = std::tmpfile();
                EXPECT_EQ(write_window_features_with(f, image.data(), mask.data(), x, y, side, side,
                                                     1, t, &o, 1, nullptr, nullptr),
                          c.status == 0 ? QENT_BAD_MAPPING : c.status);
                EXPECT_EQ(std::ftell(f), 0);
                std::fclose(f);
                if (c.status != 0) continue;
                // The windows of 3 rows by 4 columns, each the reference's.
                for (int row = 0; row < 3; ++row)
                    for (int col = 0; col < 4; ++col) {
                        const std::vector<unsigned char> w =
                            crop(image, type, x, col, row, side, side);
                        const int at = (row * 4 + col) * (c.points + 2);
                        ASSERT_EQ(ring_window_bins(w.data(), side, side, &o, t, &reference[at]), 0);
                        for (int b = 0; b < c.points + 2; ++b)
                            EXPECT_NEAR(windows[at + b], reference[at + b], 1e-12)
                                << "window " << row << ", " << col << " bin " << b;
                    }
            }
        }
    }
    // The largest R whose 8R an int holds, on an image the ring fits: still
    // refused by the checks every door calls first.
    const int largest = INT32_MAX / 8;
    const PatternOptions o{QENT_PIXEL_U8, largest, QENT_SAMPLING_SQUARE, 8 * largest, RIU2, 0.0, {}};
    EXPECT_EQ(check_pattern_options(&o, INT32_MAX, INT32_MAX), QENT_BAD_POINTS);
    EXPECT_EQ(check_window_settings(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 1, &o),
              QENT_BAD_POINTS);
    EXPECT_EQ(pattern_bin_count(&o), QENT_BAD_POINTS);
    // The circle's bound is the same 32.
    const PatternOptions circle{QENT_PIXEL_U8, 5, QENT_SAMPLING_CIRCLE, 40, RIU2, 0.0, {}};
    EXPECT_EQ(check_pattern_options(&circle, 11, 11), QENT_BAD_POINTS);
    EXPECT_EQ(qent_rules::most_points, 32);
}

// The text of the feature file holds the 256 codes: mapped options are refused there.
TEST(PointBins, TheWindowLinesRefuseMappedBins) {
    const std::vector<std::uint8_t> band(16 * 12, 7), mask(16 * 12, 1);
    const PatternOptions o{QENT_PIXEL_U8, 1, QENT_SAMPLING_SQUARE, 8, RIU2, 0.0, {}};
    std::FILE* f = std::tmpfile();
    EXPECT_EQ(write_window_features_with(f, band.data(), mask.data(), 16, 12, 12, 12, 4, 1, &o, 1,
                                         nullptr, nullptr),
              QENT_BAD_MAPPING);
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
}

}  // namespace

namespace {

// Mapped bins in a feature file: the head counts their values, the reader
// finds whether the lines end in a class and gives the six-decimal values.
TEST(PointBins, FilesOfMappedBinsReadBack) {
    std::mt19937 rng(19);
    const std::vector<unsigned char> image = image_of(QENT_PIXEL_U8, 30, 26, rng);
    std::vector<std::uint8_t> mask(30 * 26);
    for (auto& m : mask) m = static_cast<std::uint8_t>(rng() % 3);
    struct Case {
        PatternOptions options;
        bool with_classes;
    };
    const Case cases[] = {
        {{QENT_PIXEL_U8, 3, QENT_SAMPLING_CIRCLE, 24, RIU2, 0.0, {}}, true},
        {{QENT_PIXEL_U8, 3, QENT_SAMPLING_CIRCLE, 24, RIU2, 0.0, {}}, false},
        {{QENT_PIXEL_U8, 1, QENT_SAMPLING_SQUARE, 8, RIU2, 0.0, {}}, true},
        {{QENT_PIXEL_U8, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_UNIFORM, 0.0, {}}, true},
        {{QENT_PIXEL_U8, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_ROTATION_INVARIANT, 0.0, {}}, false},
        {{QENT_PIXEL_U8, 2, QENT_SAMPLING_CIRCLE, 4, RIU2, 0.0, {}}, false},
    };
    const std::string path = testing::TempDir() + "qent_mapped_bins.txt";
    for (const Case& c : cases) {
        const int bins = pattern_bin_count(&c.options);
        long long columns = 0, rows = 0;
        ASSERT_EQ(window_grid_size(30, 26, 12, 10, 3, &columns, &rows), 0);
        const long long windows = rows * columns;
        std::vector<double> h(windows * bins), six(windows * bins);
        std::vector<int> classes(windows);
        ASSERT_EQ(compute_window_features_with(image.data(), mask.data(), 30, 26, 12, 10, 3, 4,
                                               &c.options, 0, rows, h.data(), classes.data(), 2,
                                               nullptr),
                  0);
        feature_values_six_decimals(h.data(), six.data(), windows * bins);
        ASSERT_EQ(feature_file_write_bin_arrays(path.c_str(), h.data(), bins,
                                                c.with_classes ? classes.data() : nullptr, windows,
                                                nullptr),
                  0);
        FeatureReader* reader = nullptr;
        ASSERT_EQ(feature_reader_open(path.c_str(), nullptr, &reader, nullptr), 0);
        EXPECT_EQ(feature_reader_windows(reader), windows);
        EXPECT_EQ(feature_reader_values(reader), bins + (c.with_classes ? 1 : 0));
        EXPECT_EQ(feature_reader_bins(reader), bins);
        std::vector<double> back(windows * bins);
        std::vector<int> back_classes(windows, -1);
        ASSERT_EQ(feature_reader_read(reader, back.data(),
                                      c.with_classes ? back_classes.data() : nullptr, 1, nullptr,
                                      nullptr),
                  0);
        feature_reader_close(reader);
        EXPECT_EQ(back, six);
        if (c.with_classes) {
            EXPECT_EQ(back_classes, classes);
        }
    }
    // Counts no reader takes are refused before anything is written.
    const double one = 1.0;
    EXPECT_EQ(feature_file_write_bin_arrays(path.c_str(), &one, 3, nullptr, 1, nullptr),
              QENT_BAD_VALUE_COUNT);
    std::remove(path.c_str());
}

}  // namespace

namespace {

// The runs of a ring with hard points, taken only where they can weigh
// anything, against every run: the same bits, for every mix of hard ones,
// hard zeros and graded points and for products that underflow.
TEST(PointBins, SparseRunsAreEveryRunBitForBit) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int compared = 0;
    for (int n = 0; n < 20000; ++n) {
        const int points = 4 + static_cast<int>(rng() % 29);
        double m0[32], m1[32];
        const int hard_share = static_cast<int>(rng() % 4);  // 0: none .. 3: most
        for (int p = 0; p < points; ++p) {
            const unsigned kind = rng() % 8;
            if (static_cast<int>(kind) < 2 * hard_share) {
                const bool one = rng() % 2 == 0;
                m0[p] = one ? 0.0 : 1.0;
                m1[p] = one ? 1.0 : 0.0;
            } else {
                // Now and then a membership far below 1, so that products underflow.
                const double v = rng() % 16 == 0 ? std::ldexp(unit(rng), -300) : unit(rng);
                m0[p] = v;
                m1[p] = 1.0 - v;
            }
        }
        double sparse[34], all[34];
        qent_engine::uniform_run_weights(m0, m1, points, sparse);
        qent_engine::uniform_run_weights_all(m0, m1, points, all);
        for (int b = 0; b < points + 2; ++b) {
            ASSERT_EQ(std::memcmp(&sparse[b], &all[b], sizeof(double)), 0)
                << "P " << points << " bin " << b << ": " << sparse[b] << " " << all[b];
        }
        ++compared;
    }
    EXPECT_EQ(compared, 20000);
}

// The AVX2 form on the same kinds of memberships: the pixels in vector
// lanes (four at a time, the last lanes of a group left over), and its
// sparse runs, against every run, bit for bit.
TEST(PointBins, LanesAndSparseRunsOfTheAvx2FormAreEveryRunBitForBit) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double probe[3] = {};
    if (!qent_engine::uniform_run_weights_avx2(probe, probe, 1, 0, 1, probe))
        GTEST_SKIP() << "no AVX2 form here";
    for (int n = 0; n < 3000; ++n) {
        const int points = 4 + static_cast<int>(rng() % 29);
        const int count = 1 + static_cast<int>(rng() % 11);
        std::vector<double> m0(count * points), m1(count * points);
        for (int i = 0; i < count * points; ++i) {
            const int hard_share = static_cast<int>(rng() % 4);
            if (static_cast<int>(rng() % 8) < 2 * hard_share) {
                const bool one = rng() % 2 == 0;
                m0[i] = one ? 0.0 : 1.0;
                m1[i] = one ? 1.0 : 0.0;
            } else {
                const double v = rng() % 16 == 0 ? std::ldexp(unit(rng), -300) : unit(rng);
                m0[i] = v;
                m1[i] = 1.0 - v;
            }
        }
        std::vector<double> all(count * (points + 2));
        for (int i = 0; i < count; ++i)
            qent_engine::uniform_run_weights_all(&m0[i * points], &m1[i * points], points,
                                                 &all[i * (points + 2)]);
        // Every pixel in the lanes, none, and the engine's split.
        for (const int lanes_from : {0, points + 1, points / 3}) {
            std::vector<double> avx2(count * (points + 2), -1.0);
            ASSERT_TRUE(qent_engine::uniform_run_weights_avx2(m0.data(), m1.data(), points, count,
                                                              lanes_from, avx2.data()));
            ASSERT_EQ(std::memcmp(avx2.data(), all.data(), sizeof(double) * all.size()), 0)
                << "P " << points << ", " << count << " pixels, lanes from " << lanes_from;
        }
    }
}

// Whole scans in every form of the kernels this machine runs against the
// scalar form, bit for bit: the AVX2 form's lanes, sparse runs and hard
// pixels on flat images (every point graded), rough ones (most points
// hard) and mixed ones, of every pixel type, circles of P 4 to 32 and
// squares, R 1 to 3, T 1 to 300, on one thread and on three.
TEST(PointBins, EveryFormOfTheKernelsGivesTheScalarFormsBits) {
    using qent_engine::Kernel;
    std::mt19937 rng(31);
    const int types[] = {QENT_PIXEL_U8, QENT_PIXEL_U16, QENT_PIXEL_I16, QENT_PIXEL_F32,
                         QENT_PIXEL_F64};
    // Real T too, and real pixels (the integers' values times 0.37).
    const double ts[] = {1, 2, 5, 13, 40, 300, 2.5, 0.7};
    const int spreads[] = {0, 1, 3, 12, 80};
    for (int n = 0; n < 150; ++n) {
        const int type = types[n % 5];
        const int sampling = n % 4 == 3 ? QENT_SAMPLING_SQUARE : QENT_SAMPLING_CIRCLE;
        const int radius = 1 + static_cast<int>(rng() % 3);
        const int points = sampling == QENT_SAMPLING_SQUARE ? (rng() % 2 ? 8 : 8 * radius)
                                                            : 4 + static_cast<int>(rng() % 29);
        const double t = ts[rng() % 8];
        const int spread = spreads[rng() % 5];
        const int side = 2 * radius + 1;
        const int x = side + static_cast<int>(rng() % 40), y = side + static_cast<int>(rng() % 12);
        const int wx = 1 + static_cast<int>(rng() % x), wy = 1 + static_cast<int>(rng() % y);
        const int step = 1 + static_cast<int>(rng() % 3);
        // Values about a level, `spread` apart, now and then one far off.
        const int size = qent_rules::pixel_bytes(type);
        std::vector<unsigned char> image(static_cast<size_t>(x) * y * size);
        for (int i = 0; i < x * y; ++i) {
            int v = 100 + static_cast<int>(rng() % (spread + 1)) +
                    (rng() % 13 == 0 ? static_cast<int>(rng() % 150) : 0);
            if (type == QENT_PIXEL_U8) {
                image[i] = static_cast<unsigned char>(v);
            } else if (type == QENT_PIXEL_F32) {
                const float f = static_cast<float>(v * 0.37);
                std::memcpy(&image[4 * i], &f, 4);
            } else if (type == QENT_PIXEL_F64) {
                const double f = v * 0.37;
                std::memcpy(&image[8 * i], &f, 8);
            } else {
                const auto u =
                    static_cast<std::uint16_t>(type == QENT_PIXEL_U16 ? v * 7 : v * 5 - 900);
                std::memcpy(&image[2 * i], &u, 2);
            }
        }
        const PatternOptions o = options_of({type, radius, sampling, points, RIU2});
        const int bins = pattern_bin_count(&o);
        long long columns = 0, rows = 0;
        ASSERT_EQ(window_grid_size(x, y, wx, wy, step, &columns, &rows), 0);
        qent_engine::Tuning tuning = qent_engine::default_tuning();
        tuning.kernel = Kernel::scalar;
        std::vector<double> scalar(static_cast<size_t>(rows * columns * bins));
        ASSERT_EQ(qent_engine::compute_window_features(tuning, image.data(), nullptr, x, y, wx, wy,
                                                       step, t, 0, rows, scalar.data(), nullptr, 1,
                                                       nullptr, &o),
                  0);
        for (const Kernel k : {Kernel::vector, Kernel::vector_avx2}) {
            if (!qent_engine::kernel_available(k)) continue;
            tuning.kernel = k;
            for (const int threads : {1, 3}) {
                std::vector<double> form(scalar.size(), -1.0);
                ASSERT_EQ(qent_engine::compute_window_features(tuning, image.data(), nullptr, x, y,
                                                               wx, wy, step, t, 0, rows,
                                                               form.data(), nullptr, threads,
                                                               nullptr, &o),
                          0);
                ASSERT_EQ(
                    std::memcmp(form.data(), scalar.data(), sizeof(double) * scalar.size()), 0)
                    << n << ": kernel " << static_cast<int>(k) << ", P " << points << ", R "
                    << radius << ", T " << t << ", spread " << spread;
            }
        }
    }
}

}  // namespace
