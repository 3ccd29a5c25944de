#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "raster.h"

namespace {

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// A value no copy produces by accident: a quiet NaN with a payload.
const double kSentinel = from_bits(0x7ff8'0000'dead'beefULL);

std::vector<std::uint64_t> bits_of(const std::vector<double>& v) {
    std::vector<std::uint64_t> b;
    for (double d : v) b.push_back(bits_of(d));
    return b;
}

}  // namespace

// ---- Rectangle copies -------------------------------------------------------

TEST(RectF64, ExtractTakesRowsThenColumnsOfTheRectangle) {
    std::vector<double> raster(5 * 4);
    for (int i = 0; i < 20; ++i) raster[i] = i;
    std::vector<double> block(9, kSentinel);
    ASSERT_EQ(extract_rect_f64(raster.data(), block.data(), 5, 4, 1, 1, 3, 3), 0);
    EXPECT_EQ(block, (std::vector<double>{6, 7, 8, 11, 12, 13, 16, 17, 18}));
}

TEST(RectF64, InsertThenExtractRoundTripsBitForBitAndLeavesTheRestAlone) {
    // Payload NaNs (quiet and signalling), both zeros, an infinity and a
    // subnormal: anything that goes through a floating-point operation or a
    // value comparison would lose one of them.
    const std::vector<double> block = {
        from_bits(0x7ff8'0000'0000'1234ULL), -0.0, 0.0,
        from_bits(0x7ff0'0000'0000'0001ULL), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::denorm_min()};
    const int x_size = 5, y_size = 4, col = 2, row = 1, w = 3, h = 2;
    std::vector<double> raster(x_size * y_size, kSentinel);
    ASSERT_EQ(insert_rect_f64(block.data(), raster.data(), x_size, y_size, col, row, w, h), 0);

    for (int y = 0; y < y_size; ++y)
        for (int x = 0; x < x_size; ++x) {
            bool inside = x >= col && x < col + w && y >= row && y < row + h;
            std::uint64_t want = inside ? bits_of(block[(y - row) * w + (x - col)]) : bits_of(kSentinel);
            EXPECT_EQ(bits_of(raster[y * x_size + x]), want) << "x " << x << " y " << y;
        }

    std::vector<double> back(block.size(), 1.0);
    ASSERT_EQ(extract_rect_f64(raster.data(), back.data(), x_size, y_size, col, row, w, h), 0);
    EXPECT_EQ(bits_of(back), bits_of(block));
}

TEST(RectF64, BoundsOfBothCopies) {
    struct Case {
        int col, row, w, h, status;
    };
    // A raster of 4 by 3.
    const Case cases[] = {
        {1, 1, 3, 2, 0},         // ends exactly on the last column and row
        {0, 0, 4, 3, 0},         // the whole raster
        {4, 0, 0, 3, 0},         // width 0 at column offset x-size copies nothing
        {0, 3, 4, 0, 0},         // height 0 at row offset y-size copies nothing
        {2, 1, 3, 2, -1},        // one column too far
        {1, 2, 3, 2, -1},        // one row too far
        {5, 0, 0, 1, -1},        // empty but past the last column
        {-1, 0, 2, 1, -1},       // negative offsets, widths and heights are refused
        {0, -1, 1, 2, -1},
        {2, 0, -1, 1, -1},
        {0, 2, 1, -1, -1},
        {INT_MAX, 0, 1, 1, -1},  // the sum must not wrap round past the test
        {0, INT_MAX, 1, 1, -1},
        {1, 0, INT_MAX, 1, -1},
    };
    const std::vector<double> raster(12, 3.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.col << "," << c.row << " " << c.w << "x" << c.h);
        const std::size_t n = c.status == 0 ? static_cast<std::size_t>(c.w) * c.h : 0;

        std::vector<double> block(n + 1, kSentinel);
        EXPECT_EQ(extract_rect_f64(raster.data(), block.data(), 4, 3, c.col, c.row, c.w, c.h), c.status);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(block[i], 3.0);
        EXPECT_EQ(bits_of(block[n]), bits_of(kSentinel));

        std::vector<double> dst(12, kSentinel);
        const std::vector<double> src(n + 1, 7.0);
        EXPECT_EQ(insert_rect_f64(src.data(), dst.data(), 4, 3, c.col, c.row, c.w, c.h), c.status);
        int changed = 0;
        for (double d : dst) changed += bits_of(d) != bits_of(kSentinel);
        EXPECT_EQ(changed, static_cast<int>(n));
    }
}

// ---- Conversions and fills ----------------------------------------------------

TEST(F64ToU8, TruncatesToInt64AndKeepsTheLowByte) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double in;
        int out;
    } table[] = {
        {12.9, 12}, {255.99, 255}, {-0.7, 0}, {-1.0, 255}, {-1.5, 255}, {256.0, 0},
        {300.5, 44}, {-300.2, 212}, {65535.9, 255}, {4294967301.0, 5}, {-4294967301.0, 251},
        {1e30, 0}, {-1e30, 0}, {inf, 0}, {-inf, 0}, {std::nan(""), 0},
        // The edges of the signed 64-bit range: -2^63 converts, 2^63 and the
        // next double below -2^63 do not (the sanitizer build checks the cast).
        {-9223372036854775808.0, 0}, {9223372036854775808.0, 0}, {-9223372036854777856.0, 0},
    };
    for (const auto& row : table) {
        std::uint8_t out = 77;
        EXPECT_EQ(f64_to_u8(&row.in, &out, 1), 0);
        EXPECT_EQ(out, row.out) << row.in;
    }
}

TEST(F64ToU8, CountOfZeroOrLessWritesNothing) {
    const double src[1] = {5.0};
    std::uint8_t dst[1] = {9};
    EXPECT_EQ(f64_to_u8(src, dst, 0), 0);
    EXPECT_EQ(f64_to_u8(src, dst, -3), 0);
    EXPECT_EQ(dst[0], 9);
}

TEST(CopyU8, CopiesForwardOneByteAtATime) {
    std::uint8_t plain[4] = {};
    const std::uint8_t src[4] = {1, 2, 3, 4};
    EXPECT_EQ(copy_u8(src, plain, 4), 0);
    EXPECT_EQ(std::memcmp(plain, src, 4), 0);

    // Destination one ahead of the source: the first byte is smeared forward,
    // unlike memmove.
    std::uint8_t ahead[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_EQ(copy_u8(ahead, ahead + 1, 5), 0);
    EXPECT_EQ(std::string(ahead, ahead + 6), "aaaaaa");

    std::uint8_t behind[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_EQ(copy_u8(behind + 1, behind, 5), 0);
    EXPECT_EQ(std::string(behind, behind + 6), "bcdeff");

    EXPECT_EQ(copy_u8(src, plain, 0), 0);
    EXPECT_EQ(copy_u8(src + 1, plain, -1), 0);
    EXPECT_EQ(std::memcmp(plain, src, 4), 0);
}

TEST(FillProductPattern, ElementIsColumnTimesRow) {
    std::vector<double> small(6, kSentinel);
    EXPECT_EQ(fill_product_pattern_f64(small.data(), 3, 2), 0);
    EXPECT_EQ(small, (std::vector<double>{0, 0, 0, 0, 1, 2}));

    std::vector<double> wide(7 * 4, kSentinel);
    EXPECT_EQ(fill_product_pattern_f64(wide.data(), 7, 4), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_EQ(wide[y * 7 + x], x * y) << x << "," << y;
}

// ---- Console dumps ------------------------------------------------------------

namespace {

template <typename F>
std::string captured(F print) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(print(), 0);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Dumps, DoubleRasterPrintsSixDecimalsRoundedHalfAway) {
    const double row[2] = {1.5, -2.0};
    EXPECT_EQ(captured([&] { return print_f64_matrix(row, 2, 1); }), "1.500000 -2.000000 \n");

    const double grid[6] = {0.0078125, 0.0234375, -0.0078125, 0.0, 1e-7, 2.25};
    EXPECT_EQ(captured([&] { return print_f64_matrix(grid, 3, 2); }),
              "0.007813 0.023438 -0.007813 \n0.000000 0.000000 2.250000 \n");
}

TEST(Dumps, ByteRasterPrintsUnsignedValues) {
    const std::uint8_t row[2] = {0, 255};
    EXPECT_EQ(captured([&] { return print_u8_matrix(row, 2, 1); }), "0 255 \n");

    const std::uint8_t grid[4] = {7, 128, 10, 1};
    EXPECT_EQ(captured([&] { return print_u8_matrix(grid, 2, 2); }), "7 128 \n10 1 \n");
}

TEST(Dumps, EmptyRowsAndNoRows) {
    const double d[1] = {1.0};
    const std::uint8_t b[1] = {1};
    EXPECT_EQ(captured([&] { return print_f64_matrix(d, 0, 3); }), "\n\n\n");
    EXPECT_EQ(captured([&] { return print_u8_matrix(b, 0, 3); }), "\n\n\n");
    EXPECT_EQ(captured([&] { return print_f64_matrix(d, 1, 0); }), "");
    EXPECT_EQ(captured([&] { return print_u8_matrix(b, 1, 0); }), "");
}
