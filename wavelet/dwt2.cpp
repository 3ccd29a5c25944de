#include "wavelet.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <new>

namespace {

std::unique_ptr<double[]> alloc_f64(std::int64_t count) {
    return std::unique_ptr<double[]>(new (std::nothrow) double[static_cast<std::size_t>(count)]);
}

// Whether every intermediate length of the pair on a line of `size` samples,
// extended by e, fits an int.
bool line_fits(int size, int e, int len) {
    return static_cast<std::int64_t>(size) + 2 * static_cast<std::int64_t>(e) + len - 1 <= INT_MAX;
}

// Length of each band of a line of `size` samples.
int band_length(int size, int len, int mode) {
    return mode == 1 ? static_cast<int>((static_cast<std::int64_t>(size) + len - 1) / 2) : size / 2;
}

}  // namespace

int dwt2_level_f64(const double* raster, int x_size, int y_size, const double* lo, int len,
                   const double* hi, double* ll, double* hl, double* lh, double* hh,
                   int* sub_x_size, int* sub_y_size, int mode) {
    *sub_x_size = 0;
    *sub_y_size = 0;
    if (mode != 0 && mode != 1) return -4;
    if (len < 1) return -3;
    if (x_size < 0 || y_size < 0) return -6;
    // The refusals analysis_pair_f64 would make for the rows and the columns,
    // decided once before anything is allocated, so that a raster with no
    // rows or no columns is refused like any other.
    const int e = mode == 1 ? len - 1 : 0;
    if (e > x_size || e > y_size) return -5;
    if (!line_fits(x_size, e, len) || !line_fits(y_size, e, len)) return -7;

    const int kx = band_length(x_size, len, mode);
    const int ky = band_length(y_size, len, mode);
    if (kx == 0 || ky == 0) {
        // Every subband is empty: report the sizes and write nothing.
        *sub_x_size = kx;
        *sub_y_size = ky;
        return 0;
    }
    const std::int64_t w = 2 * static_cast<std::int64_t>(kx);  // coefficient raster width
    const std::int64_t h = 2 * static_cast<std::int64_t>(ky);  // coefficient raster height

    // The outputs are filled only from the finished coefficient raster, so a
    // failure part-way leaves them as the caller handed them over.
    std::unique_ptr<double[]> rows = alloc_f64(w * y_size);  // after the row pass
    std::unique_ptr<double[]> coef = alloc_f64(w * h);       // after the column pass
    std::unique_ptr<double[]> line = alloc_f64(y_size);
    std::unique_ptr<double[]> band = alloc_f64(h);  // low band then high band of a column
    if (!rows || !coef || !line || !band) return -8;

    // Row pass.  A row is contiguous and only read, so it is handed to the
    // pair in place; its two bands land side by side in the row of `rows`.
    for (std::int64_t y = 0; y < y_size; ++y) {
        double* dst = rows.get() + y * w;
        int low = 0;
        int high = 0;
        int status = analysis_pair_f64(raster + y * x_size, x_size, lo, len, hi, len, dst, &low,
                                   dst + kx, &high, mode);
        if (status != 0) return status;
    }

    // Column pass over the row result, one column at a time, top to bottom.
    for (std::int64_t c = 0; c < w; ++c) {
        for (std::int64_t y = 0; y < y_size; ++y) line[y] = rows[y * w + c];
        int low = 0;
        int high = 0;
        int status = analysis_pair_f64(line.get(), y_size, lo, len, hi, len, band.get(), &low,
                                   band.get() + ky, &high, mode);
        if (status != 0) return status;
        for (std::int64_t r = 0; r < h; ++r) coef[r * w + c] = band[r];
    }

    // Split into quadrants: columns 0 .. kx - 1 carry the low band along x,
    // rows 0 .. ky - 1 the low band along y.
    for (std::int64_t r = 0; r < ky; ++r) {
        const double* top = coef.get() + r * w;
        const double* bottom = coef.get() + (r + ky) * w;
        for (std::int64_t c = 0; c < kx; ++c) {
            ll[r * kx + c] = top[c];
            hl[r * kx + c] = top[kx + c];
            lh[r * kx + c] = bottom[c];
            hh[r * kx + c] = bottom[kx + c];
        }
    }
    *sub_x_size = kx;
    *sub_y_size = ky;
    return 0;
}
