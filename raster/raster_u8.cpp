#include <cstdint>
#include <cstdio>

#include "raster.h"

int rect_fits(int x_size, int y_size, int col_off, int row_off, int width, int height) {
    if (x_size < 0 || y_size < 0 || col_off < 0 || row_off < 0 || width < 0 || height < 0)
        return false;
    return static_cast<long long>(col_off) + width <= x_size &&
           static_cast<long long>(row_off) + height <= y_size;
}

int read_raw_counted(const char* path, std::uint8_t* raster, int x_size, int y_size,
                     std::int64_t* bytes_read) {
    *bytes_read = 0;
    if (x_size < 0 || y_size < 0) return -2;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    const auto want = static_cast<std::size_t>(x_size) * static_cast<std::size_t>(y_size);
    std::size_t got = 0;
    // fread loops over short reads itself; one call reads what the file holds.
    if (want > 0) got = std::fread(raster, 1, want, f);
    std::fclose(f);
    *bytes_read = static_cast<std::int64_t>(got);
    return 0;
}

int read_raw(const char* path, std::uint8_t* raster, int x_size, int y_size) {
    std::int64_t ignored = 0;
    return read_raw_counted(path, raster, x_size, y_size, &ignored);
}

int write_raw(const char* path, const std::uint8_t* raster, int x_size, int y_size) {
    if (x_size < 0 || y_size < 0) return -2;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return -1;
    const auto count = static_cast<std::size_t>(x_size) * static_cast<std::size_t>(y_size);
    if (count > 0) std::fwrite(raster, 1, count, f);
    std::fclose(f);
    return 0;
}

int extract_rect_u8(const std::uint8_t* raster, std::uint8_t* block, int x_size, int y_size,
                    int col_off, int row_off, int width, int height) {
    if (!rect_fits(x_size, y_size, col_off, row_off, width, height)) return -1;
    for (int r = 0; r < height; ++r) {
        const std::uint8_t* src =
            raster + (static_cast<std::size_t>(row_off) + r) * static_cast<std::size_t>(x_size) + col_off;
        std::uint8_t* dst = block + static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
        for (int c = 0; c < width; ++c) dst[c] = src[c];
    }
    return 0;
}

int u8_to_f64(const std::uint8_t* src, double* dst, int count) {
    for (int i = 0; i < count; ++i) dst[i] = static_cast<double>(src[i]);
    return 0;
}
