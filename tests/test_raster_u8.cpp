#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "raster.h"
#include "test_util.h"

namespace {

using qent_test::ScratchDir;
using qent_test::write_file;

std::vector<std::uint8_t> ramp(std::size_t n, int start = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start + i);
    return v;
}

TEST(ReadRaw, FileLengthsAgainstTheRaster) {
    ScratchDir dir;
    struct Case {
        std::size_t file_bytes;
        std::int64_t expect_read;
    } cases[] = {{12, 12}, {20, 12}, {5, 5}, {0, 0}};
    for (const Case& c : cases) {
        const std::string path = dir.file("r.raw");
        write_file(path, ramp(c.file_bytes, 1));
        std::vector<std::uint8_t> buf(12, 0xEE);
        std::int64_t got = -1;
        ASSERT_EQ(read_raw_counted(path.c_str(), buf.data(), 4, 3, &got), 0);
        EXPECT_EQ(got, c.expect_read);
        for (std::size_t k = 0; k < buf.size(); ++k)
            EXPECT_EQ(buf[k], static_cast<std::int64_t>(k) < c.expect_read ? k + 1 : 0xEE)
                << "file " << c.file_bytes << " byte " << k;
        std::vector<std::uint8_t> plain(12, 0xEE);
        EXPECT_EQ(read_raw(path.c_str(), plain.data(), 4, 3), 0);
        EXPECT_EQ(plain, buf);
    }
}

TEST(ReadRaw, MissingFileAndBadSizes) {
    ScratchDir dir;
    std::vector<std::uint8_t> buf(4, 7);
    std::int64_t got = 99;
    EXPECT_EQ(read_raw_counted(dir.file("missing.raw").c_str(), buf.data(), 2, 2, &got), -1);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(read_raw("", buf.data(), 2, 2), -1);
    write_file(dir.file("a.raw"), ramp(4));
    EXPECT_EQ(read_raw(dir.file("a.raw").c_str(), buf.data(), -2, 2), -2);
    EXPECT_EQ(read_raw(dir.file("a.raw").c_str(), buf.data(), 0, 5), 0);  // opens, reads nothing
    EXPECT_EQ(buf, std::vector<std::uint8_t>(4, 7));
    EXPECT_EQ(read_raw(dir.file("missing.raw").c_str(), buf.data(), 0, 0), -1);
}

TEST(WriteRaw, RoundTripAndEmpty) {
    ScratchDir dir;
    const auto data = ramp(15, 100);
    ASSERT_EQ(write_raw(dir.file("w.raw").c_str(), data.data(), 5, 3), 0);
    std::vector<std::uint8_t> back(15);
    ASSERT_EQ(read_raw(dir.file("w.raw").c_str(), back.data(), 5, 3), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(write_raw(dir.file("w.raw").c_str(), data.data(), 0, 3), 0);
    EXPECT_EQ(qent_test::read_file(dir.file("w.raw")), "");
    EXPECT_EQ(write_raw(dir.path().c_str(), data.data(), 5, 3), -1);  // a directory
    EXPECT_EQ(write_raw(dir.file("n.raw").c_str(), data.data(), 5, -3), -2);
    EXPECT_FALSE(qent_test::file_exists(dir.file("n.raw")));
}

TEST(ExtractRectU8, CopiesTheRectangleInRowOrder) {
    const auto raster = ramp(20);  // 5 by 4
    std::vector<std::uint8_t> block(9);
    ASSERT_EQ(extract_rect_u8(raster.data(), block.data(), 5, 4, 1, 1, 3, 3), 0);
    EXPECT_EQ(block, (std::vector<std::uint8_t>{6, 7, 8, 11, 12, 13, 16, 17, 18}));
}

TEST(ExtractRectU8, Bounds) {
    const auto raster = ramp(20);  // 5 by 4
    struct Case {
        int col, row, width, height, status;
    } cases[] = {
        {2, 1, 3, 3, 0},    // ends on the last column and the last row
        {3, 1, 3, 3, -1},   // one column further
        {2, 2, 3, 3, -1},   // one row further
        {5, 0, 0, 4, 0},    // width 0 passes with any column offset up to x-size
        {6, 0, 0, 4, -1},
        {0, 4, 5, 0, 0},    // height 0 likewise for the row offset
        {-1, 0, 2, 2, -1},  // negative values are refused, whatever the sums say
        {2, 0, -1, 2, -1},
        {0, -2, 2, 3, -1},
        {0, 2, 2, -1, -1},
        {2147483647, 0, 1, 1, -1},  // no wrap-around in the sums
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> block(16, 0xAB);
        const int status =
            extract_rect_u8(raster.data(), block.data(), 5, 4, c.col, c.row, c.width, c.height);
        EXPECT_EQ(status, c.status) << c.col << "," << c.row << " " << c.width << "x" << c.height;
        if (c.status != 0 || c.width == 0 || c.height == 0) {
            EXPECT_EQ(block, std::vector<std::uint8_t>(16, 0xAB));
        }
    }
    std::vector<std::uint8_t> block(9);
    ASSERT_EQ(extract_rect_u8(raster.data(), block.data(), 5, 4, 2, 1, 3, 3), 0);
    EXPECT_EQ(block, (std::vector<std::uint8_t>{7, 8, 9, 12, 13, 14, 17, 18, 19}));
}

TEST(U8ToF64, BytesAreUnsigned) {
    const std::uint8_t src[] = {0, 1, 127, 128, 255};
    double dst[6] = {-1, -1, -1, -1, -1, -1};
    EXPECT_EQ(u8_to_f64(src, dst, 5), 0);
    EXPECT_EQ(dst[0], 0.0);
    EXPECT_EQ(dst[3], 128.0);
    EXPECT_EQ(dst[4], 255.0);
    EXPECT_EQ(dst[5], -1.0);
    EXPECT_EQ(u8_to_f64(src, dst, -3), 0);
}

}  // namespace
