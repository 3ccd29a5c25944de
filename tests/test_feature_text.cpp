// The feature file's text: every value as format_f64 writes it, in every
// form of the line writer; classes as "%d" writes them; whole lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "feature_text.h"
#include "raster.h"

namespace {

using qent_engine::Kernel;

std::string general(double v) {
    char t[F64_TEXT_SIZE];
    format_f64(v, t);
    return t;
}

std::string fast(double v) {
    char t[F64_TEXT_SIZE];
    const int n = format_feature_value(v, t);
    return std::string(t, static_cast<std::size_t>(n));
}

TEST(HistogramValueWriter, MatchesFormatF64) {
    std::vector<double> values = {0.0, -0.0, 1.0, 900.0, 0.5, 0.0000005, 0.0000015, 0.9999995,
                                  0.99999949999999997, 4503599627370495.5, 4503599627370496.0,
                                  9007199254740991.0, 9007199254740992.0, 1e300, -1.5,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(), HUGE_VAL, -HUGE_VAL, NAN};
    // Whole numbers (the counts of hard patterns) and their neighbours, up to
    // and past 2^32.
    for (double base : {0.0, 4294967296.0 - 50000.0}) {
        for (int k = 0; k < 100000; ++k) {
            const double v = base + k;
            values.push_back(v);
            values.push_back(std::nextafter(v, 0.0));
            values.push_back(std::nextafter(v, HUGE_VAL));
        }
    }
    // Every odd multiple of 1/128 up to 2^13, the halfway cases of histograms.
    for (int odd = 1; odd < (1 << 20); odd += 2) values.push_back(odd / 128.0);
    // Each side of every rounding boundary k / 10^6 + 1 / (2 * 10^6), near 0,
    // 1 and large sums.
    for (double base : {0.0, 1.0, 255.0, 899.0, 65535.0, 1048575.0}) {
        for (int k = 0; k < 20000; ++k) {
            const double mid = base + (k + 0.5) / 1e6;
            double v = mid;
            for (int i = 0; i < 3; ++i) v = std::nextafter(v, 0.0);
            for (int i = 0; i < 7; ++i, v = std::nextafter(v, HUGE_VAL)) values.push_back(v);
        }
    }
    // Products and sums of memberships like the engine's, and random bits.
    std::mt19937_64 rng(123);
    for (int i = 0; i < 200000; ++i) {
        const int t = 1 + static_cast<int>(rng() % 60);
        double p = 1.0;
        for (int k = 0; k < 8; ++k) p = p * (static_cast<double>(rng() % (2 * t)) + 1) / (2.0 * t);
        values.push_back(p);
        values.push_back(p * static_cast<double>(rng() % 5000));
        std::uint64_t bits = rng() >> 1;  // any non-negative double, NaN included
        double r;
        std::memcpy(&r, &bits, sizeof r);
        values.push_back(r);
    }
    for (double v : values) ASSERT_EQ(fast(v), general(v)) << std::hexfloat << v;

    // Whole lines, in the scalar form and four values at a time: each value's
    // text and a space, whatever path it takes.  The values above come in
    // lines of one kind (the four-value form takes groups below 2^12) and,
    // shuffled, in lines that mix the kinds within groups of four.
    std::vector<double> mixed = values;
    std::shuffle(mixed.begin(), mixed.end(), rng);
    std::vector<char> line(256 * (F64_TEXT_SIZE + 1));
    for (const std::vector<double>* set : {&values, &mixed}) {
        for (std::size_t start = 0; start + 256 <= set->size(); start += 256) {
            const double* v = set->data() + start;
            std::string expect;
            for (int i = 0; i < 256; ++i) expect += general(v[i]) + " ";
            for (Kernel k : {Kernel::scalar, Kernel::vector_avx2}) {
                if (!qent_engine::kernel_available(k)) continue;
                const int n = qent_file::format_values(v, line.data(), k);
                ASSERT_EQ(std::string(line.data(), static_cast<std::size_t>(n)), expect)
                    << "from " << start << " kernel " << static_cast<int>(k);
            }
        }
    }
}

TEST(FeatureText, ClassesAndLines) {
    for (int v : {0, 7, 99, 100, 255, 999, 1000, 65535, -1, -999, INT_MAX, INT_MIN}) {
        char text[FEATURE_VALUE_TEXT_SIZE], expect[32];
        const int n = format_feature_class(v, text);
        std::snprintf(expect, sizeof expect, "%d", v);
        EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), expect);
    }
    std::vector<double> h(256, 0.0);
    h[0] = 0.0078125;
    h[255] = 900.0;
    std::vector<char> line(FEATURE_LINE_TEXT_SIZE);
    std::string values = "0.007813 ";
    for (int i = 1; i < 255; ++i) values += "0.000000 ";
    values += "900.000000 ";
    const int with_class = 17;
    int n = format_feature_line(h.data(), &with_class, line.data());
    EXPECT_EQ(std::string(line.data(), static_cast<std::size_t>(n)), values + "17 \n");
    n = format_feature_line(h.data(), nullptr, line.data());
    EXPECT_EQ(std::string(line.data(), static_cast<std::size_t>(n)), values + "\n");
    // The bound on a line's length holds for the longest such line.
    std::fill(h.begin(), h.end(), 899.9999996);
    n = format_feature_line(h.data(), &with_class, line.data());
    EXPECT_LE(n, feature_line_bytes(900));
}

}  // namespace
