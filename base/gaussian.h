// The separable Gaussian filter, on the ground floor: an image of any of the
// engine's pixel types (and float or double) smoothed in double, one band of
// rows at a time, so that callers can cut an image into bands of output rows
// (each with its halo of source rows) and get the rows of the whole image,
// bit for bit.  Plain functions over caller buffers; working memory is the
// weights and one padded row of doubles.
//
// The filter, exactly (every product and every sum a separate IEEE double
// operation rounded to nearest, no fused multiply-add, no reassociation):
//
//   Reach.  r = floor(4.0 * sigma + 0.5) (4 sigma to the nearest pixel,
//   halves down: the reach of scipy's truncate=4.0), for sigma finite and
//   above 0 (gaussian_reach); a sigma below 1/8 has r = 0, the identity.
//
//   Weights.  d = (2.0 * sigma) * sigma; for k = 0 .. 2r, with x = k - r as a
//   double, e[k] = 1.0 when x is 0, otherwise std::exp(-(x * x) / d) (so a
//   sigma whose d underflows to 0 gives e[k] = 0 off the centre, never NaN);
//   s = (((0.0 + e[0]) + e[1]) + ...) + e[2r]; w[k] = e[k] / s.  The weights
//   are symmetric to the bit (e[k] and e[2r - k] are the same expression)
//   and add up to 1 within rounding.  They depend on the C library's exp.
//
//   Reflection.  reflect(i, n) = m when m < n, else 2n - 1 - m, where
//   m = i mod 2n in [0, 2n): the edge pixel repeated, then the image mirrored
//   (d c b a | a b c d | d c b a), index -1 reading 0, -2 reading 1, n
//   reading n - 1, and, where the reach exceeds the image, the same pattern
//   repeated with period 2n.
//
//   Vertical pass (rows, axis 0, first).  With I(y, x) the source pixel
//   converted to double,
//     v(y, x) = (((0.0 + w[0] * I(reflect(y - r, y_size), x))
//                      + w[1] * I(reflect(y - r + 1, y_size), x)) + ...)
//                      + w[2r] * I(reflect(y + r, y_size), x).
//
//   Horizontal pass (columns, axis 1, second), on the rows of v:
//     out(y, x) = (((0.0 + w[0] * v(y, reflect(x - r, x_size)))
//                        + w[1] * v(y, reflect(x - r + 1, x_size))) + ...)
//                        + w[2r] * v(y, reflect(x + r, x_size)).
//
// Each output value's sums run in that order whatever else the code does: the
// vertical pass adds one weighted source row at a time into a row of
// accumulators and the horizontal pass one weighted shift of the padded row
// at a time into the output row, so that a vector of lanes across x holds
// separate sums, each taken in the order above.  A band's rows are
// computed from the same source rows with the same weights in the same
// order as the whole image's, and so are the same bits.
//
// This is scipy.ndimage.gaussian_filter(image.astype(numpy.float64), sigma,
// mode="reflect", truncate=4.0) up to rounding: the same reach, weights and
// reflection, with its sums in an order of its own, so the two agree within
// rounding, not to the bit.
#ifndef QENT_GAUSSIAN_H
#define QENT_GAUSSIAN_H

#include <cstdint>

namespace qent_base {

// The statuses of the filter: 0, or one negative value per cause, which the
// caller turns into its own message.  The checks run in this order.
enum {
    GAUSSIAN_OK = 0,
    GAUSSIAN_BAD_SIGMA = -1,     // sigma not finite and above 0, or its reach above GAUSSIAN_MAX_REACH
    GAUSSIAN_NULL_POINTER = -2,  // image or out is NULL
    GAUSSIAN_BAD_SIZE = -3,      // x_size or y_size below 1, or x_size * y_size beyond int64_t
    GAUSSIAN_BAD_ROWS = -4,      // y_first or y_count negative, or the band leaves the image
    GAUSSIAN_NO_MEMORY = -5,     // the weights and the padded row cannot be allocated
    GAUSSIAN_CANCELLED = -6,     // the caller's cancel flag was set during the call
};

// The largest reach taken: 2 r + 1 weights still count in an int.
inline constexpr int GAUSSIAN_MAX_REACH = (1 << 30) - 1;

// The reach r = floor(4 sigma + 0.5) in pixels, the rows (and columns) a band needs
// on each side; -1 when sigma is not finite and above 0 or r would exceed
// GAUSSIAN_MAX_REACH.
int gaussian_reach(double sigma);

// The 2 r + 1 weights w[0 .. 2r] into `weights` (room for
// 2 * gaussian_reach(sigma) + 1 doubles); returns r, or -1 (nothing written)
// when gaussian_reach does.
int gaussian_weights(double sigma, double* weights);

// Rows y_first .. y_first + y_count - 1 of the filtered image into `out`
// (y_count rows of x_size doubles, row by row).  `image` is the whole
// x_size by y_size source, row by row with x_size pixels per row; the band
// reads the source rows within the reach of its own, reflected at the
// image's first and last rows only.  y_count 0 writes nothing.  Returns
// GAUSSIAN_OK or a status above; on a status of the checks `out` is
// untouched.  `out` must not overlap `image`.
//
// `cancel` (NULL: never) is read as qent_base::stop_requested reads it
// (thread_pool.h), before each of the 2 r + 1 source rows a row's vertical
// pass adds and each of the shifts its horizontal pass adds: at least once
// every x_size multiply-adds, so that a large sigma stops as soon as a small
// one.  Once it reads non-zero the call returns GAUSSIAN_CANCELLED, `out`
// partly written (its content undefined); a flag set before the call leaves
// `out` untouched.
int gaussian_filter_rows_u8(const std::uint8_t* image, std::int64_t x_size, std::int64_t y_size,
                            double sigma, std::int64_t y_first, std::int64_t y_count, double* out,
                            const int* cancel = nullptr);
int gaussian_filter_rows_u16(const std::uint16_t* image, std::int64_t x_size, std::int64_t y_size,
                             double sigma, std::int64_t y_first, std::int64_t y_count, double* out,
                             const int* cancel = nullptr);
int gaussian_filter_rows_i16(const std::int16_t* image, std::int64_t x_size, std::int64_t y_size,
                             double sigma, std::int64_t y_first, std::int64_t y_count, double* out,
                             const int* cancel = nullptr);
int gaussian_filter_rows_f32(const float* image, std::int64_t x_size, std::int64_t y_size,
                             double sigma, std::int64_t y_first, std::int64_t y_count, double* out,
                             const int* cancel = nullptr);
int gaussian_filter_rows_f64(const double* image, std::int64_t x_size, std::int64_t y_size,
                             double sigma, std::int64_t y_first, std::int64_t y_count, double* out,
                             const int* cancel = nullptr);

}  // namespace qent_base

#endif
