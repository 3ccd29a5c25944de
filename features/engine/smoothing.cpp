// Real pixels and smoothing: the test of a real band's values before a scan
// reads them, and the rows a scan with smoothing takes its patterns from.
//
// A scan with smoothing filters the rows its windows cover once (not once
// per window), reading the filter's reach of rows above and below them from
// the whole image, and then scans those rows as a double image: the window
// grid of rows y0 = first_row * step onwards is that of grid rows first_row
// onwards, and every filtered pixel depends on the image alone (the filter
// reflects at the image's own edges), so a window's values are the same for
// every band of rows, every thread count and every cut of the image.
#include "engine_internal.h"
#include "gaussian.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace qent_engine {

void window_rows(const Grid& g, int64_t first_row, int64_t row_count, int64_t* y0, int64_t* y1) {
    *y0 = first_row * g.step;
    *y1 = (first_row + row_count - 1) * g.step + g.window_y;
}

namespace {

template <class P>
bool rows_in_range(const P* band, int64_t x_size, int64_t y0, int64_t y1) {
    // One comparison pair per value: NaN fails both.
    const P* p = band + y0 * x_size;
    const P* end = band + y1 * x_size;
    bool in_range = true;
    for (; p < end; ++p) {
        const double v = *p;
        in_range &= v >= -qent_rules::largest_real && v <= qent_rules::largest_real;
    }
    return in_range;
}

}  // namespace

int check_real_rows(const Grid& g, int64_t y0, int64_t y1) {
    if (!g.real_pixels) return 0;
    if (g.smoothing > 0.0) {
        const int64_t reach = qent_base::gaussian_reach(g.smoothing);
        y0 = std::max<int64_t>(0, y0 - reach);
        y1 = std::min<int64_t>(g.y_size, y1 + reach);
    }
    const bool ok = g.ring.pixels == Pixels::f32
                        ? rows_in_range(static_cast<const float*>(g.band), g.x_size, y0, y1)
                        : rows_in_range(static_cast<const double*>(g.band), g.x_size, y0, y1);
    return ok ? 0 : QENT_BAD_PIXEL_VALUE;
}

std::unique_ptr<double[]> smoothed_rows(const Grid& g, int pixel_type, int64_t y0, int64_t y1) {
    std::unique_ptr<double[]> rows(new (std::nothrow) double[(y1 - y0) * g.x_size]);
    if (!rows) return rows;
    const double sigma = g.smoothing;
    int status = -1;
    switch (pixel_type) {
    case QENT_PIXEL_U16:
        status = qent_base::gaussian_filter_rows_u16(static_cast<const uint16_t*>(g.band), g.x_size,
                                                 g.y_size, sigma, y0, y1 - y0, rows.get());
        break;
    case QENT_PIXEL_I16:
        status = qent_base::gaussian_filter_rows_i16(static_cast<const int16_t*>(g.band), g.x_size,
                                                 g.y_size, sigma, y0, y1 - y0, rows.get());
        break;
    case QENT_PIXEL_F32:
        status = qent_base::gaussian_filter_rows_f32(static_cast<const float*>(g.band), g.x_size,
                                                 g.y_size, sigma, y0, y1 - y0, rows.get());
        break;
    case QENT_PIXEL_F64:
        status = qent_base::gaussian_filter_rows_f64(static_cast<const double*>(g.band), g.x_size,
                                                 g.y_size, sigma, y0, y1 - y0, rows.get());
        break;
    default:
        status = qent_base::gaussian_filter_rows_u8(static_cast<const uint8_t*>(g.band), g.x_size,
                                                g.y_size, sigma, y0, y1 - y0, rows.get());
        break;
    }
    if (status != 0) rows.reset();
    return rows;
}

}  // namespace qent_engine
