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

// Rows y_first to y_first + y_count - 1 of an image of `pixel_type`,
// filtered over the whole image: the ground floor's filter of that type.
int filter_rows(const void* image, int pixel_type, int64_t x_size, int64_t y_size, double sigma,
                int64_t y_first, int64_t y_count, double* out) {
    switch (pixel_type) {
    case QENT_PIXEL_U16:
        return qent_base::gaussian_filter_rows_u16(static_cast<const uint16_t*>(image), x_size,
                                                   y_size, sigma, y_first, y_count, out);
    case QENT_PIXEL_I16:
        return qent_base::gaussian_filter_rows_i16(static_cast<const int16_t*>(image), x_size,
                                                   y_size, sigma, y_first, y_count, out);
    case QENT_PIXEL_F32:
        return qent_base::gaussian_filter_rows_f32(static_cast<const float*>(image), x_size,
                                                   y_size, sigma, y_first, y_count, out);
    case QENT_PIXEL_F64:
        return qent_base::gaussian_filter_rows_f64(static_cast<const double*>(image), x_size,
                                                   y_size, sigma, y_first, y_count, out);
    default:
        return qent_base::gaussian_filter_rows_u8(static_cast<const uint8_t*>(image), x_size,
                                                  y_size, sigma, y_first, y_count, out);
    }
}

}  // namespace

int prepare_real_band(const Grid& g, const PatternOptions& options, int64_t first_row,
                      int64_t row_count, RealBand* band) {
    const bool smoothing = g.smoothing > 0.0;
    if (!g.real_pixels && !smoothing) return 0;
    // The image rows the windows cover.
    const int64_t y0 = first_row * g.step;
    const int64_t y1 = (first_row + row_count - 1) * g.step + g.window_y;
    if (g.real_pixels) {
        const int64_t reach = smoothing ? qent_base::gaussian_reach(g.smoothing) : 0;
        const int64_t from = std::max<int64_t>(0, y0 - reach);
        const int64_t to = std::min<int64_t>(g.y_size, y1 + reach);
        const bool ok = g.ring.pixels == Pixels::f32
                            ? rows_in_range(static_cast<const float*>(g.band), g.x_size, from, to)
                            : rows_in_range(static_cast<const double*>(g.band), g.x_size, from, to);
        if (!ok) return QENT_BAD_PIXEL_VALUE;
    }
    // Windows without interior pixels have zeros, filtered or not.
    if (!smoothing || g.interior_x <= 0 || g.interior_y <= 0) return 0;
    band->rows.reset(new (std::nothrow) double[(y1 - y0) * g.x_size]);
    if (!band->rows) return QENT_NO_MEMORY;
    if (filter_rows(g.band, options.pixel_type, g.x_size, g.y_size, g.smoothing, y0, y1 - y0,
                    band->rows.get()) != 0) {
        band->rows.reset();
        return QENT_NO_MEMORY;  // the filter's own row; the sigma was checked
    }
    band->y0 = y0;
    band->y_size = static_cast<int>(y1 - y0);
    band->options = options;
    band->options.pixel_type = QENT_PIXEL_F64;
    band->options.smoothing = 0.0;
    return 0;
}

}  // namespace qent_engine

extern "C" {

int smoothing_reach(double sigma) {
    if (!(sigma >= 0.0 && sigma <= qent_rules::largest_smoothing)) return QENT_BAD_SMOOTHING;
    return sigma > 0.0 ? qent_base::gaussian_reach(sigma) : 0;
}

int smooth_image(const void* image, int pixel_type, int x_size, int y_size, double sigma,
                 double* out) {
    if (x_size < 1 || y_size < 1) return QENT_BAD_IMAGE_SIZE;
    if (pixel_type < QENT_PIXEL_U8 || pixel_type > QENT_PIXEL_F64) return QENT_BAD_PIXEL_TYPE;
    if (smoothing_reach(sigma) < 0) return QENT_BAD_SMOOTHING;
    if (!image || !out) return QENT_NULL_POINTER;
    const int64_t pixels = static_cast<int64_t>(x_size) * y_size;
    if (sigma == 0.0) {
        for (int64_t i = 0; i < pixels; ++i) out[i] = qent_rules::pixel_value(image, pixel_type, i);
        return 0;
    }
    return qent_engine::filter_rows(image, pixel_type, x_size, y_size, sigma, 0, y_size, out) == 0
               ? 0
               : QENT_NO_MEMORY;
}

}  // extern "C"
