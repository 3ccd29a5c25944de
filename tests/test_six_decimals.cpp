// Six-decimal arrays (compute_window_features_six_decimals): bit for bit the
// ordered arrays formatted as the feature file prints them and parsed back,
// and the reader's doubles for the writer's file of the same scan, whichever
// sums (fixed-point or ordered) the plan runs, on any thread count and band
// of rows; and every many-value form of the conversion (four and eight
// lanes) bit for bit the scalar one.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "feature_file.h"
#include "six_decimals.h"
#include "features.h"

namespace {

using qent_engine::Tuning;

struct Scan {
    int x, y, wx, wy, step, t;
    PatternOptions options;
    std::vector<std::uint16_t> wide;  // 16-bit pixels
    std::vector<std::uint8_t> narrow, mask;
    const void* band() const {
        return options.pixel_type == QENT_PIXEL_U8 ? static_cast<const void*>(narrow.data())
                                                   : static_cast<const void*>(wide.data());
    }
    long long columns() const { return (x - wx) / step + 1; }
    long long rows() const { return (y - wy) / step + 1; }
};

// Grey levels base to base + spread - 1 at random (spread 4 about 100: the
// halfway points of T 1, 2 and 5), with a mask of a few classes.
Scan make_scan(std::mt19937& rng, int x, int y, int wx, int wy, int step, int t, int base,
               int spread, PatternOptions options) {
    Scan s{x, y, wx, wy, step, t, options, {}, {}, {}};
    const std::size_t n = static_cast<std::size_t>(x) * y;
    s.wide.resize(n);
    s.narrow.resize(n);
    s.mask.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        s.wide[i] = static_cast<std::uint16_t>(base + static_cast<int>(rng() % spread));
        s.narrow[i] = static_cast<std::uint8_t>(s.wide[i]);
        s.mask[i] = static_cast<std::uint8_t>(rng() % 3);
    }
    return s;
}

// The reader's double for the text of v: format, then std::from_chars.
double parsed_text(double v) {
    char text[FEATURE_VALUE_TEXT_SIZE];
    const int len = format_feature_value(v, text);
    double out = -1.0;
    std::from_chars(text, text + len, out);
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::vector<double> six_decimal_arrays(const Tuning& tuning, const Scan& s, long long first_row,
                                       long long row_count, int threads,
                                       std::vector<int>* classes) {
    std::vector<double> h(static_cast<std::size_t>(row_count * s.columns() * PATTERN_CODES), -1.0);
    classes->assign(static_cast<std::size_t>(row_count * s.columns()), -1);
    EXPECT_EQ(qent_engine::compute_window_features(tuning, s.band(), s.mask.data(), s.x, s.y, s.wx,
                                                   s.wy, s.step, s.t, first_row, row_count,
                                                   h.data(), classes->data(), threads, nullptr,
                                                   &s.options, true),
              0);
    return h;
}

// The feature file of the scan as the writer writes it, read back.
std::vector<double> read_back(const Scan& s, std::vector<int>* classes) {
    char path[] = "/tmp/qent_six_decimalsXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::FILE* file = fdopen(fd, "w");
    EXPECT_EQ(write_feature_head(file, s.rows() * s.columns(), 257), 0);
    EXPECT_EQ(write_window_features_with(file, s.band(), s.mask.data(), s.x, s.y, s.wx, s.wy,
                                         s.step, s.t, &s.options, 2, nullptr, nullptr),
              0);
    EXPECT_EQ(std::fclose(file), 0);
    FeatureReader* reader = nullptr;
    EXPECT_EQ(feature_reader_open(path, nullptr, &reader, nullptr), 0);
    std::vector<double> h(static_cast<std::size_t>(s.rows() * s.columns() * PATTERN_CODES));
    classes->assign(static_cast<std::size_t>(s.rows() * s.columns()), -1);
    EXPECT_EQ(feature_reader_read(reader, h.data(), classes->data(), 1, nullptr, nullptr), 0);
    feature_reader_close(reader);
    std::remove(path);
    return h;
}

// The default plan; the fixed-point sums forced, at their full scale, at 12
// binary digits (T 1's sums exact, T 2's no longer) and at 4 (most values
// from the ordered sums), in passes of one window and from the band.
std::vector<Tuning> six_decimal_tunings() {
    std::vector<Tuning> out{qent_engine::default_tuning()};
    for (int scale : {0, 12, 4}) {
        Tuning t = qent_engine::default_tuning();
        t.fixed_sums = 1;
        t.fixed_scale = scale;
        if (scale == 12) t.fixed_pass_bytes = 1;
        if (scale == 4) t.fixed_ring = 0;
        out.push_back(t);
    }
    Tuning none = qent_engine::default_tuning();
    none.fixed_sums = 0;
    out.push_back(none);
    return out;
}

constexpr PatternOptions u8_square = {QENT_PIXEL_U8, 1, QENT_SAMPLING_SQUARE, 8, QENT_MAPPING_NONE, 0.0, {}};
constexpr PatternOptions u16_circle = {QENT_PIXEL_U16, 2, QENT_SAMPLING_CIRCLE, 8, QENT_MAPPING_NONE, 0.0, {}};

TEST(SixDecimalArrays, TheParsedTextOfTheOrderedArraysAndOfTheFile) {
    struct Case {
        int x, y, wx, wy, step, t, base, spread;
        PatternOptions options;
    } cases[] = {
        // Random grey levels: T 0 (hard), exact binary fractions (1, 2, 4),
        // 5 and 40, a large T, windows of one row and steps beyond the window.
        {40, 30, 12, 10, 2, 0, 0, 256, u8_square},   {40, 30, 12, 10, 2, 1, 100, 4, u8_square},
        {40, 30, 12, 10, 2, 2, 100, 4, u8_square},   {40, 30, 12, 10, 2, 4, 90, 20, u8_square},
        {40, 30, 12, 10, 2, 5, 100, 4, u8_square},   {40, 30, 12, 10, 3, 40, 0, 256, u8_square},
        {33, 27, 11, 5, 20, 255, 0, 256, u8_square}, {29, 23, 9, 9, 1, 5, 0, 256, u8_square},
        {90, 40, 12, 10, 2, 5, 100, 4, u8_square},   {50, 20, 50, 3, 1, 3, 0, 256, u8_square},
        // 16-bit pixels on a circle of radius 2.
        {36, 30, 14, 12, 2, 40, 1000, 200, u16_circle},
        {36, 30, 14, 12, 2, 2, 1000, 6, u16_circle},
    };
    std::mt19937 rng(6);
    const std::vector<Tuning> tunings = six_decimal_tunings();
    int fixed_scans = 0;
    for (const Case& c : cases) {
        const Scan s = make_scan(rng, c.x, c.y, c.wx, c.wy, c.step, c.t, c.base, c.spread,
                                 c.options);
        const std::string name = "case " + std::to_string(&c - cases);
        const std::size_t windows = static_cast<std::size_t>(s.rows() * s.columns());
        std::vector<double> ordered(windows * PATTERN_CODES);
        std::vector<int> classes(windows);
        ASSERT_EQ(compute_window_features_with(s.band(), s.mask.data(), s.x, s.y, s.wx, s.wy,
                                               s.step, s.t, &s.options, 0, s.rows(),
                                               ordered.data(), classes.data(), 1, nullptr),
                  0);
        std::vector<double> expect(ordered.size());
        for (std::size_t i = 0; i < ordered.size(); ++i) expect[i] = parsed_text(ordered[i]);

        std::vector<int> file_classes;
        EXPECT_TRUE(same_bits(read_back(s, &file_classes), expect)) << name;
        EXPECT_EQ(file_classes, classes) << name;

        std::vector<double> via_c(ordered.size(), -1.0);
        ASSERT_EQ(compute_window_features_six_decimals(s.band(), s.mask.data(), s.x, s.y, s.wx,
                                                       s.wy, s.step, s.t, &s.options, 0, s.rows(),
                                                       via_c.data(), nullptr, 0, nullptr),
                  0);
        EXPECT_TRUE(same_bits(via_c, expect)) << name;

        for (std::size_t n = 0; n < tunings.size(); ++n) {
            qent_engine::Grid g;
            ASSERT_EQ(qent_engine::make_grid(s.band(), s.mask.data(), s.x, s.y, s.wx, s.wy, s.step,
                                             s.t, s.options, &g),
                      0);
            qent_engine::MembershipTable table;
            qent_engine::make_membership_table(s.t, &table);
            fixed_scans += qent_engine::make_plan(g, tunings[n], table, 0, g.rows, 1,
                                                  qent_engine::Output::text)
                               .fixed.use;
            for (int threads : {1, 3}) {
                std::vector<int> got_classes;
                EXPECT_TRUE(same_bits(six_decimal_arrays(tunings[n], s, 0, s.rows(), threads,
                                                         &got_classes),
                                      expect))
                    << name << " tuning " << n << " threads " << threads;
                EXPECT_EQ(got_classes, classes) << name << " tuning " << n;
            }
            // A band of rows: the rows' part of the whole.
            if (s.rows() > 2) {
                const long long first = 1, count = s.rows() - 2;
                const auto begin = static_cast<std::ptrdiff_t>(first * s.columns() * PATTERN_CODES);
                const std::vector<double> part(expect.begin() + begin,
                                               expect.begin() + begin +
                                                   static_cast<std::ptrdiff_t>(count * s.columns() * PATTERN_CODES));
                std::vector<int> got_classes;
                EXPECT_TRUE(same_bits(six_decimal_arrays(tunings[n], s, first, count, 2, &got_classes),
                                      part))
                    << name << " tuning " << n << " rows 1 to " << count;
            }
        }
    }
    // The fixed-point sums ran (the forced tunings on every graded scan).
    EXPECT_GE(fixed_scans, 30);
}

TEST(SixDecimalArrays, TheValueOfTheText) {
    // Halfway points and their neighbours, the ends of the short path, large,
    // negative and special values: the reader's parse of the text.
    const double values[] = {0.0, -0.0, 0.5e-6, std::nextafter(0.5e-6, 0.0), 1.5e-6, 2.5e-6,
                             0.0078125, 3.0000005, 123.4567895, 999999999.9999995, 4294967295.5,
                             4294967296.0, 1e15 + 0.25, 9007199254740993.0, 1e300, -1.25e-7,
                             -3.5, 5e-324, 1e-300};
    for (double v : values) {
        const double got = feature_value_six_decimals(v), want = parsed_text(v);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << v;
        const double next = std::nextafter(v, 1e308);
        const double got_next = feature_value_six_decimals(next), want_next = parsed_text(next);
        EXPECT_EQ(std::memcmp(&got_next, &want_next, sizeof got), 0) << next;
    }
    std::vector<double> many(std::begin(values), std::end(values)), each(many.size());
    feature_values_six_decimals(many.data(), each.data(), static_cast<long long>(many.size()));
    for (std::size_t i = 0; i < many.size(); ++i) {
        const double one = feature_value_six_decimals(many[i]);
        EXPECT_EQ(std::memcmp(&one, &each[i], sizeof one), 0) << many[i];
    }
    std::mt19937_64 rng(64);
    for (int i = 0; i < 100000; ++i) {
        // Uniform bits below 2^33, and multiples of 2^-7 near halfway points.
        double v;
        if (i % 2 == 0) {
            const uint64_t bits = rng() % (uint64_t{1056} << 52);
            std::memcpy(&v, &bits, sizeof v);
        } else {
            v = static_cast<double>(rng() % (uint64_t{1} << 40)) / 128.0;
        }
        const double got = feature_value_six_decimals(v), want = parsed_text(v);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << v;
    }
}

// Values for the many-value forms: each family in a run of its own (so that
// whole vector groups of it take the lanes) and all of them shuffled
// together (so that groups mix lanes with values sent one at a time).
std::vector<double> six_decimal_inputs() {
    std::vector<double> v;
    std::mt19937_64 rng(2024);
    auto from_bits = [](uint64_t bits) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    };
    // Random bits of every exponent below 2^32 (subnormals included), and
    // of any double at all: negative, large, infinite, NaN.
    for (int i = 0; i < 200000; ++i) v.push_back(from_bits(rng() % (uint64_t{1055} << 52)));
    for (int i = 0; i < 20000; ++i) v.push_back(from_bits(rng()));
    // Each exponent's first and last significands.
    for (uint64_t b = 0; b <= 1056; ++b)
        for (uint64_t low : {uint64_t{0}, uint64_t{1}, (uint64_t{1} << 52) - 1})
            v.push_back(from_bits((b << 52) | low));
    // A few ulps each side of halfway points (k + 1/2) 10^-6 above integer
    // parts small and large, up to the last ones below 2^32.
    for (double base : {0.0, 1.0, 7.0, 255.0, 899.0, 65535.0, 4194303.0, 4194304.0, 2147483648.0,
                        4294967294.0}) {
        for (int k = 0; k < 3000; ++k) {
            const int micro = k < 1500 ? k : 999999 - (k - 1500);
            double x = base + (micro + 0.5) / 1e6;
            for (int u = 0; u < 4; ++u) x = std::nextafter(x, 0.0);
            for (int u = 0; u < 9; ++u, x = std::nextafter(x, HUGE_VAL)) v.push_back(x);
        }
    }
    // Exact halfway values of histograms: multiples of 2^-7 and 2^-10.
    for (int i = 0; i < 50000; ++i) v.push_back(static_cast<double>(rng() % (1u << 27)) / 128.0);
    for (int i = 0; i < 50000; ++i) v.push_back(static_cast<double>(rng() % (1u << 30)) / 1024.0);
    // Ends and special values.
    const double two32 = 4294967296.0;
    for (double x : {0.0, -0.0, 5e-324, 1e-310, 2.2250738585072014e-308, 0.5e-6, 1.0, 900.0,
                     std::nextafter(two32, 0.0), two32, std::nextafter(two32, HUGE_VAL),
                     4503599627370496.0, 9007199254740992.0, 1e300, -1.0, -5e-324,
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()})
        for (int r = 0; r < 8; ++r) v.push_back(x);
    // What the engine hands on: T 40 and T 5 histograms of a small scan.
    std::mt19937 scan_rng(40);
    for (int t : {40, 5}) {
        const Scan s = make_scan(scan_rng, 64, 48, 16, 16, 4, t, 0, 256, u8_square);
        std::vector<double> h(static_cast<std::size_t>(s.rows() * s.columns() * PATTERN_CODES));
        EXPECT_EQ(compute_window_features_with(s.band(), s.mask.data(), s.x, s.y, s.wx, s.wy,
                                               s.step, s.t, &s.options, 0, s.rows(), h.data(),
                                               nullptr, 1, nullptr),
                  0);
        v.insert(v.end(), h.begin(), h.end());
    }
    std::vector<double> mixed(v);
    std::shuffle(mixed.begin(), mixed.end(), rng);
    v.insert(v.end(), mixed.begin(), mixed.end());
    return v;
}

TEST(SixDecimalArrays, EveryManyValueFormIsTheScalarFunction) {
    const std::vector<double> in = six_decimal_inputs();
    std::vector<double> want(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) want[i] = feature_value_six_decimals(in[i]);
    // The scalar function is the reader's parse of the text (sampled).
    for (std::size_t i = 0; i < in.size(); i += 7) {
        const double text = parsed_text(in[i]);
        if (!std::isnan(in[i])) {
            ASSERT_EQ(std::memcmp(&text, &want[i], sizeof text), 0) << std::hexfloat << in[i];
        }
    }
    int forms = 0;
    for (int lanes : {1, 4, 8}) {
        if (!qent_base::six_decimals_form_available(lanes)) continue;
        ++forms;
        std::vector<double> got(in.size(), -1.0);
        qent_base::six_decimals_many(in.data(), got.data(), static_cast<long long>(in.size()),
                                     lanes);
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof got[i]), 0)
                << lanes << " lanes, value " << i << " " << std::hexfloat << in[i];
        // Every start and length of a short run: whole groups and the rest
        // one at a time, nothing written beyond the run.
        for (std::size_t start = 0; start < 9; ++start) {
            for (long long count = 0; count < 20; ++count) {
                std::vector<double> part(static_cast<std::size_t>(count) + 1, -1.0);
                qent_base::six_decimals_many(in.data() + 200000 - 5 + start, part.data(), count,
                                             lanes);
                for (long long k = 0; k < count; ++k)
                    ASSERT_EQ(std::memcmp(&part[k], &want[200000 - 5 + start + k], sizeof part[k]), 0)
                        << lanes << " lanes, start " << start << " count " << count;
                ASSERT_EQ(part[count], -1.0) << lanes << " lanes, count " << count;
            }
        }
    }
    std::vector<double> got(in.size());
    feature_values_six_decimals(in.data(), got.data(), static_cast<long long>(in.size()));
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
    EXPECT_GE(forms, 1);
}

}  // namespace
