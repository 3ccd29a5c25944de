// The separable Gaussian filter (gaussian.h): one template over the pixel
// types, each output row made from scratch in two passes over one padded
// row of doubles.
//
// Per output row y: the padded row's middle (x_size doubles, r on each side)
// is set to 0.0, then for k = 0 .. 2r the source row reflect(y + k - r) is
// added in with weight w[k], all of x at once; the 2 r pad values are then
// copied from the middle by reflection; the output row is set to 0.0 and for
// k = 0 .. 2r the padded row shifted by k is added in with weight w[k].  Each
// inner loop runs over x with one multiply and one add per element into an
// element of its own, so each value sees the sequence of operations the
// header writes out, in that order, however many lanes the compiler gives
// the loop: without -ffast-math the compiler keeps each element's additions
// in program order, and -ffp-contract=off keeps multiply and add apart.  The
// tests hold both passes to a per-value reference loop, bit for bit, on many
// sizes, reaches and pixel types.  Nothing carries from one output row to
// the next, which makes a band the whole image's rows.  The cancel flag is
// read between those inner loops, never within one: it changes no value.
#include "gaussian.h"
#include "thread_pool.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace qent_base {

namespace {

// i reflected into [0, n), with period 2 n (gaussian.h).
std::int64_t reflect(std::int64_t i, std::int64_t n) {
    const std::int64_t period = 2 * n;
    std::int64_t m = i % period;
    if (m < 0) m += period;
    return m < n ? m : period - 1 - m;
}

template <typename T>
int filter_rows(const T* image, std::int64_t x_size, std::int64_t y_size, double sigma,
                std::int64_t y_first, std::int64_t y_count, double* out, const int* cancel) {
    const int reach = gaussian_reach(sigma);
    if (reach < 0) return GAUSSIAN_BAD_SIGMA;
    if (!image || !out) return GAUSSIAN_NULL_POINTER;
    if (x_size < 1 || y_size < 1 || x_size > std::numeric_limits<std::int64_t>::max() / y_size) {
        return GAUSSIAN_BAD_SIZE;
    }
    if (y_first < 0 || y_count < 0 || y_first > y_size || y_count > y_size - y_first) {
        return GAUSSIAN_BAD_ROWS;
    }
    if (y_count == 0) return GAUSSIAN_OK;

    // The weights, then the padded row: x_size + 2 r doubles.
    const std::int64_t taps = 2 * static_cast<std::int64_t>(reach) + 1;
    const std::int64_t most = static_cast<std::int64_t>(PTRDIFF_MAX / sizeof(double));
    if (x_size > most - 2 * taps) return GAUSSIAN_NO_MEMORY;
    const std::int64_t doubles = taps + x_size + 2 * static_cast<std::int64_t>(reach);
    std::unique_ptr<double[]> buffer(new (std::nothrow) double[static_cast<std::size_t>(doubles)]);
    if (!buffer) return GAUSSIAN_NO_MEMORY;
    double* const w = buffer.get();
    gaussian_weights(sigma, w);
    double* const padded = w + taps;
    double* const middle = padded + reach;

    for (std::int64_t y = y_first; y < y_first + y_count; ++y) {
        // Vertical pass into the middle of the padded row.
        std::fill(middle, middle + x_size, 0.0);
        for (std::int64_t k = 0; k < taps; ++k) {
            if (stop_requested(cancel)) return GAUSSIAN_CANCELLED;
            const T* const source = image + reflect(y + k - reach, y_size) * x_size;
            const double weight = w[k];
            for (std::int64_t x = 0; x < x_size; ++x) {
                middle[x] += weight * static_cast<double>(source[x]);
            }
        }
        // The pads, read from the middle only.
        for (std::int64_t i = 1; i <= reach; ++i) {
            middle[-i] = middle[reflect(-i, x_size)];
            middle[x_size - 1 + i] = middle[reflect(x_size - 1 + i, x_size)];
        }
        // Horizontal pass into the output row: out(y, x) takes padded[x + k].
        double* const row = out + (y - y_first) * x_size;
        std::fill(row, row + x_size, 0.0);
        for (std::int64_t k = 0; k < taps; ++k) {
            if (stop_requested(cancel)) return GAUSSIAN_CANCELLED;
            const double* const shifted = padded + k;
            const double weight = w[k];
            for (std::int64_t x = 0; x < x_size; ++x) {
                row[x] += weight * shifted[x];
            }
        }
    }
    return GAUSSIAN_OK;
}

}  // namespace

int gaussian_reach(double sigma) {
    // 4.0 * sigma is exact (a power of two) unless it overflows, which the
    // comparison below catches along with NaN and infinity.
    if (!(sigma > 0.0)) return -1;
    // Rounded to the nearest pixel, halves down (truncation of a positive value).
    const double reach = std::floor(4.0 * sigma + 0.5);
    if (!(reach <= static_cast<double>(GAUSSIAN_MAX_REACH))) return -1;
    return static_cast<int>(reach);
}

int gaussian_weights(double sigma, double* weights) {
    const int reach = gaussian_reach(sigma);
    if (reach < 0) return -1;
    const std::int64_t taps = 2 * static_cast<std::int64_t>(reach) + 1;
    const double d = 2.0 * sigma * sigma;
    double sum = 0.0;
    for (std::int64_t k = 0; k < taps; ++k) {
        const double x = static_cast<double>(k - reach);
        weights[k] = x == 0.0 ? 1.0 : std::exp(-(x * x) / d);
        sum += weights[k];
    }
    for (std::int64_t k = 0; k < taps; ++k) weights[k] /= sum;
    return reach;
}

int gaussian_filter_rows_u8(const std::uint8_t* image, std::int64_t x_size, std::int64_t y_size,
                            double sigma, std::int64_t y_first, std::int64_t y_count, double* out,
                            const int* cancel) {
    return filter_rows(image, x_size, y_size, sigma, y_first, y_count, out, cancel);
}

int gaussian_filter_rows_u16(const std::uint16_t* image, std::int64_t x_size, std::int64_t y_size,
                             double sigma, std::int64_t y_first, std::int64_t y_count, double* out,
                             const int* cancel) {
    return filter_rows(image, x_size, y_size, sigma, y_first, y_count, out, cancel);
}

int gaussian_filter_rows_i16(const std::int16_t* image, std::int64_t x_size, std::int64_t y_size,
                             double sigma, std::int64_t y_first, std::int64_t y_count, double* out,
                             const int* cancel) {
    return filter_rows(image, x_size, y_size, sigma, y_first, y_count, out, cancel);
}

int gaussian_filter_rows_f32(const float* image, std::int64_t x_size, std::int64_t y_size,
                             double sigma, std::int64_t y_first, std::int64_t y_count, double* out,
                             const int* cancel) {
    return filter_rows(image, x_size, y_size, sigma, y_first, y_count, out, cancel);
}

int gaussian_filter_rows_f64(const double* image, std::int64_t x_size, std::int64_t y_size,
                             double sigma, std::int64_t y_first, std::int64_t y_count, double* out,
                             const int* cancel) {
    return filter_rows(image, x_size, y_size, sigma, y_first, y_count, out, cancel);
}

}  // namespace qent_base
