#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "raster.h"

namespace {

std::string fmt(double v) {
    char text[F64_TEXT_SIZE];
    const int len = format_f64(v, text);
    EXPECT_EQ(len, static_cast<int>(std::string(text).size()));
    return text;
}

std::string libc_fmt(double v) {
    char text[F64_TEXT_SIZE];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

TEST(FormatF64, HalfwayValuesRoundAwayFromZero) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0078125, "0.007813"},   // 1/128: the C library would print 0.007812
        {0.0234375, "0.023438"},   // 3/128
        {0.0390625, "0.039063"},   // 5/128
        {-0.0078125, "-0.007813"},
        {900.0078125, "900.007813"},
        {17592186044416.0078125, "17592186044416.007813"},  // 2^44 + 1/128
        {0.00390625, "0.003906"},  // 1/256 is not halfway: 0.00390625 rounds down
        {0.0000005, "0.000000"},   // the nearest double lies below the halfway point
        {0.0000015, "0.000002"},   // ... and this one above it
    };
    for (const Case& c : cases) EXPECT_EQ(fmt(c.value), c.text) << c.value;
}

TEST(FormatF64, OrdinaryAndSpecialValues) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.000000"},
        {-0.0, "-0.000000"},
        {1.5, "1.500000"},
        {-2.0, "-2.000000"},
        {900.0, "900.000000"},
        {-1e-9, "-0.000000"},
        {0.9999994, "0.999999"},
        {0.9999996, "1.000000"},
        {123456789.123456789, "123456789.123457"},
        {9007199254740993.0, "9007199254740992.000000"},
        {std::numeric_limits<double>::denorm_min(), "0.000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt(c.value), c.text) << c.value;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double v : {inf, -inf, nan, -nan, 1e300, -1e22}) EXPECT_EQ(fmt(v), libc_fmt(v));
    EXPECT_EQ(fmt(-std::numeric_limits<double>::max()).size(), 309u + 8u);
}

// Away from exact halfway points the C library's correctly rounded output is
// the reference.  Below 2^33 a double with a fraction has at least 20 binary
// places, so random values are (almost surely) not halfway; larger ones are
// multiples of coarse powers of two and often are.
TEST(FormatF64, AgreesWithCorrectRoundingOffHalfwayPoints) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> exponent(-12.0, 10.0);
    for (int i = 0; i < 200000; ++i) {
        double v = std::pow(10.0, exponent(rng)) * ((rng() & 1) ? 1.0 : -1.0);
        if (i % 4 == 0) v = std::floor(v * 1e6) / 1e6;  // near the rounding boundaries
        ASSERT_EQ(fmt(v), libc_fmt(v)) << std::hexfloat << v;
    }
}

// Every exact halfway value is an odd multiple of 1/128.
TEST(FormatF64, AllOddMultiplesOfOneOver128) {
    for (int odd = 1; odd < 200000; odd += 2) {
        const double v = odd / 128.0;
        const long long micro = (static_cast<long long>(odd) * 1000000 + 64) / 128;  // away from zero
        char expect[64];
        std::snprintf(expect, sizeof expect, "%lld.%06lld", micro / 1000000, micro % 1000000);
        ASSERT_EQ(fmt(v), expect) << odd;
        ASSERT_EQ(fmt(-v), std::string("-") + expect) << odd;
    }
}

TEST(FormatF64, StreamWriter) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fprint_f64(f, 0.0234375), 0);
    std::rewind(f);
    char buf[32] = {};
    ASSERT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 8u);
    EXPECT_STREQ(buf, "0.023438");
    std::fclose(f);
}

}  // namespace
