#include <cstdint>
#include <cstdio>

#include "raster.h"

#include <cstring>

int extract_rect_f64(const double* raster, double* block, int x_size, int y_size,
                     int col_off, int row_off, int width, int height) {
    if (!rect_fits(x_size, y_size, col_off, row_off, width, height)) return -1;
    for (std::int64_t r = 0; r < height; ++r) {
        const double* src = raster + (row_off + r) * x_size + col_off;
        double* dst = block + r * width;
        // memcpy moves the bit pattern; a load and store through a floating
        // register is not guaranteed to keep a signalling NaN's payload.
        for (std::int64_t c = 0; c < width; ++c) std::memcpy(dst + c, src + c, sizeof(double));
    }
    return 0;
}

int insert_rect_f64(const double* block, double* raster, int x_size, int y_size,
                    int col_off, int row_off, int width, int height) {
    if (!rect_fits(x_size, y_size, col_off, row_off, width, height)) return -1;
    for (std::int64_t r = 0; r < height; ++r) {
        const double* src = block + r * width;
        double* dst = raster + (row_off + r) * x_size + col_off;
        for (std::int64_t c = 0; c < width; ++c) std::memcpy(dst + c, src + c, sizeof(double));
    }
    return 0;
}

int f64_to_u8(const double* src, std::uint8_t* dst, int count) {
    // Truncation toward zero stays inside the signed 64-bit range exactly for
    // -2^63 <= v < 2^63 (both bounds are doubles).  The test must come before
    // the conversion, which is undefined outside that range; NaN fails it too.
    constexpr double lo = -9223372036854775808.0;
    constexpr double hi = 9223372036854775808.0;
    for (int i = 0; i < count; ++i) {
        double v = src[i];
        if (v >= lo && v < hi) {
            auto t = static_cast<std::int64_t>(v);
            dst[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(t) & 0xFFu);
        } else {
            dst[i] = 0;
        }
    }
    return 0;
}

int copy_u8(const std::uint8_t* src, std::uint8_t* dst, int count) {
    // Deliberately a forward byte loop and not memcpy/memmove: with dst ahead
    // of src inside the same buffer the copy propagates the leading bytes.
    for (int i = 0; i < count; ++i) dst[i] = src[i];
    return 0;
}

int fill_product_pattern_f64(double* raster, int x_size, int y_size) {
    // Products are formed in 64 bits: for any raster whose element count fits
    // an int they equal the 32-bit product, and beyond that they stay exact
    // instead of overflowing.
    for (std::int64_t y = 0; y < y_size; ++y)
        for (std::int64_t x = 0; x < x_size; ++x) raster[y * x_size + x] = static_cast<double>(x * y);
    return 0;
}
