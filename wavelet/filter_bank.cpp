#include "wavelet.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <new>

namespace {

// Temporaries come from nothrow new so that an allocation failure becomes a
// status instead of an exception or a terminated process.  A count of 0 still
// yields a valid (empty) buffer.
std::unique_ptr<double[]> alloc_f64(std::int64_t count) {
    return std::unique_ptr<double[]>(new (std::nothrow) double[static_cast<std::size_t>(count)]);
}

bool fits_int(std::int64_t v) { return v <= INT_MAX; }

}  // namespace

int extend_symmetric_f64(const double* signal, int n, double* out, int* count_out, int a) {
    *count_out = 0;
    if (n < 0 || a < 0) return -6;
    if (a > n) return -5;  // the mirror would run past the far end of the signal
    if (!fits_int(static_cast<std::int64_t>(n) + 2 * static_cast<std::int64_t>(a))) return -7;
    for (int i = 0; i < a; ++i) out[i] = signal[a - 1 - i];
    for (int i = 0; i < n; ++i) out[a + i] = signal[i];
    for (int i = 0; i < a; ++i) out[a + n + i] = signal[n - 1 - i];
    *count_out = n + 2 * a;
    return 0;
}

int convolve_full_f64(const double* signal, int n, const double* filter, int len, double* out,
                      int* count_out) {
    *count_out = 0;
    if (len < 1) return -3;
    if (n < 0) return -6;
    if (!fits_int(static_cast<std::int64_t>(n) + len - 1)) return -7;
    const int total = n + len - 1;
    for (int j = 0; j < total; ++j) {
        // Only the taps i with 0 <= j - i < n meet a sample.  Walking exactly
        // that range in increasing i keeps the summation order the header
        // promises and forms no product with the samples beyond the ends,
        // which matters when a tap is infinite or NaN.
        const int i_first = j - n + 1 > 0 ? j - n + 1 : 0;
        const int i_last = j < len - 1 ? j : len - 1;
        double sum = +0.0;
        for (int i = i_first; i <= i_last; ++i) sum += filter[i] * signal[j - i];
        out[j] = sum;
    }
    *count_out = total;
    return 0;
}

int central_crop_f64(const double* signal, int n, int k, double* out) {
    if (n < 0 || k < 0) return -6;
    if (n < k) return -1;
    const int start = (n - k) / 2;
    for (int i = 0; i < k; ++i) out[i] = signal[start + i];
    return 0;
}

int decimate_f64(const double* signal, int n, int* count_out, double* out, int parity) {
    *count_out = 0;
    if (n < 0) return -6;
    const int r = parity % 2;  // takes the sign of parity
    if (r < 0) return -2;
    if (r == 0) {
        const int kept = n / 2;
        for (int q = 0; q < kept; ++q) out[q] = signal[2 * q + 1];
        *count_out = kept;
    } else {
        const int kept = n / 2 + n % 2;  // (n + 1) / 2 without overflowing at INT_MAX
        for (int q = 0; q < kept; ++q) out[q] = signal[2 * q];
        *count_out = kept;
    }
    return 0;
}

int filter_decimate_f64(const double* signal, int n, const double* filter, int len, int k,
                        int parity, double* out, int* count_out) {
    *count_out = 0;
    if (len < 1) return -3;
    if (n < 0 || k < 0) return -6;
    const std::int64_t total = static_cast<std::int64_t>(n) + len - 1;
    if (!fits_int(total)) return -7;
    if (parity % 2 < 0) return -2;
    // The crop would refuse; deciding it here saves allocating for nothing
    // and keeps the decimation away from a crop buffer nobody has written.
    if (k > total) return -1;

    std::unique_ptr<double[]> full = alloc_f64(total);
    std::unique_ptr<double[]> kept = alloc_f64(k);
    if (!full || !kept) return -8;

    int full_count = 0;
    convolve_full_f64(signal, n, filter, len, full.get(), &full_count);
    central_crop_f64(full.get(), full_count, k, kept.get());
    return decimate_f64(kept.get(), k, count_out, out, parity);
}

int analysis_pair_f64(const double* signal, int n, const double* lo, int len_lo, const double* hi,
                      int len_hi, double* lo_out, int* lo_count, double* hi_out, int* hi_count,
                      int mode) {
    *lo_count = 0;
    *hi_count = 0;
    if (mode != 0 && mode != 1) return -4;
    if (len_lo < 1 || len_hi < 1) return -3;
    if (n < 0) return -6;
    const int e = mode == 1 ? len_lo - 1 : 0;
    if (e > n) return -5;
    // The longest intermediate is the convolution of the extended signal with
    // the longer filter.
    const int len_max = len_lo > len_hi ? len_lo : len_hi;
    if (!fits_int(static_cast<std::int64_t>(n) + 2 * static_cast<std::int64_t>(e) + len_max - 1))
        return -7;

    std::unique_ptr<double[]> ext = alloc_f64(static_cast<std::int64_t>(n) + 2 * e);
    if (!ext) return -8;
    int ext_count = 0;
    extend_symmetric_f64(signal, n, ext.get(), &ext_count, e);

    // Keeping n + e samples of a convolution of n + 2e + L - 1 never asks the
    // crop for more than it has, for either filter.
    int low = 0;
    int status = filter_decimate_f64(ext.get(), ext_count, lo, len_lo, n + e, 0, lo_out, &low);
    if (status != 0) return status;
    int high = 0;
    status = filter_decimate_f64(ext.get(), ext_count, hi, len_hi, n + e, 0, hi_out, &high);
    if (status != 0) return status;
    *lo_count = low;
    *hi_count = high;
    return 0;
}
