#include <cstdint>
#include <cstdio>

#include "raster.h"

// Console dumps for looking at rasters by eye.  Output errors are ignored:
// these are diagnostics, not a file format.

int print_f64_matrix(const double* raster, int x_size, int y_size) {
    for (std::int64_t y = 0; y < y_size; ++y) {
        for (std::int64_t x = 0; x < x_size; ++x) {
            fprint_f64(stdout, raster[y * x_size + x]);
            std::fputc(' ', stdout);
        }
        std::fputc('\n', stdout);
    }
    return 0;
}

int print_u8_matrix(const std::uint8_t* raster, int x_size, int y_size) {
    for (std::int64_t y = 0; y < y_size; ++y) {
        for (std::int64_t x = 0; x < x_size; ++x)
            std::printf("%d ", static_cast<int>(raster[y * x_size + x]));
        std::fputc('\n', stdout);
    }
    return 0;
}
