// Wavelet analysis: a one-dimensional analysis filter bank (symmetric
// extension, full linear convolution, central crop, decimation by two and the
// analysis pair that splits a signal into a low band and a high band) and one
// level of separable two-dimensional decomposition of a double raster.
//
// A signal is a contiguous array of doubles with its sample count as an int; a
// filter is an array of L >= 1 taps applied by convolution (tap 0 meets the
// latest sample).  No coefficients are built in: every filter is an argument.
// The caller allocates every output from the lengths given below; outputs
// must not overlap inputs.  Sample arithmetic is IEEE double with every
// product and sum rounded, sums starting from +0.0 in increasing tap order;
// the build must not contract multiply-adds.
//
// Statuses, shared by every function here so that a status passed up from a
// callee keeps its meaning:
//    0  success
//   -1  crop asked to keep more samples than its input has
//   -2  negative odd decimation parity
//   -3  a filter of fewer than 1 tap
//   -4  boundary mode other than 0 or 1
//   -5  extension longer than the signal it mirrors
//   -6  a negative sample count, extension, keep count or raster size
//   -7  a resulting length would not fit an int
//   -8  a temporary buffer could not be allocated
// On every failure except -8 nothing is written to the output arrays; on -8
// they may have been partly written.  Where a function has count or size
// outs, a failure sets them to 0.  When several failures apply, the status is
// that of the first check in the order listed next to the function.
#ifndef QENT_WAVELET_H
#define QENT_WAVELET_H

#ifdef __cplusplus
extern "C" {
#endif

// ---- One-dimensional filter bank -------------------------------------------

// Mirrors `a` samples at each end of `signal` (n samples) into `out` (n + 2a
// samples): the first a samples reversed, the signal, the last a samples
// reversed, so the end samples repeat (x0 x1 x2 extended by 2 gives
// x1 x0 x0 x1 x2 x2 x1).  An extension of 0 copies the signal.
// *count_out = n + 2a.
// Statuses, in check order: -6 for n < 0 or a < 0; -5 for a > n; -7 when
// n + 2a exceeds INT_MAX; otherwise 0.
int extend_symmetric_f64(const double* signal, int n, double* out, int* count_out, int a);

// Full linear convolution of `signal` (n samples) with `filter` (len taps)
// into `out` (n + len - 1 samples): out[j] is the sum, from +0.0 and for
// i = 0 ... len - 1 in this order, of filter[i] * signal[j - i] over the taps
// with 0 <= j - i < n; taps that fall outside the signal form no product.
// *count_out = n + len - 1.
// Statuses, in check order: -3 for len < 1; -6 for n < 0; -7 when n + len - 1
// exceeds INT_MAX; otherwise 0.
int convolve_full_f64(const double* signal, int n, const double* filter, int len, double* out,
                      int* count_out);

// Copies the k central samples of `signal` (n samples) into `out` (k
// samples), starting at (n - k) / 2 rounded down, so that for an odd n - k
// the end loses one sample more than the beginning.
// Statuses, in check order: -6 for n < 0 or k < 0; -1 for n < k (out
// untouched); otherwise 0.
int central_crop_f64(const double* signal, int n, int k, double* out);

// Decimation by two of `signal` (n samples) into `out`.  An even parity keeps
// the odd indices 1, 3, 5, ... (n / 2 samples); a positive odd parity keeps
// the even indices 0, 2, 4, ... ((n + 1) / 2 samples).  Both rounded down;
// *count_out receives the number kept.
// Statuses, in check order: -6 for n < 0; -2 for a negative odd parity;
// otherwise 0.  On failure *count_out = 0 and out is untouched.
int decimate_f64(const double* signal, int n, int* count_out, double* out, int parity);

// Convolves `signal` (n samples) with `filter` (len taps) in full, crops the k
// central samples of the result and decimates them by `parity` into `out`;
// *count_out is the decimation's count (k / 2 for an even parity, (k + 1) / 2
// for a positive odd one).
// Statuses, in check order: -3 for len < 1; -6 for n < 0 or k < 0; -7 when
// n + len - 1 exceeds INT_MAX; -2 for a negative odd parity; -1, the crop's
// refusal, when k exceeds n + len - 1 (tested before anything is allocated);
// -8 when a temporary cannot be allocated; otherwise 0.
int filter_decimate_f64(const double* signal, int n, const double* filter, int len, int k,
                        int parity, double* out, int* count_out);

// Splits `signal` (n samples) into a low band (filter `lo`, len_lo taps) and a
// high band (filter `hi`, len_hi taps), each decimated by two with parity 0.
// Boundary mode 1 first extends the signal symmetrically by e = len_lo - 1
// samples at each end; mode 0 uses the signal as it is (e = 0).  Each band
// receives (n + e) / 2 samples, rounded down, and both counts are set to that.
// Statuses, in check order: -4 for a mode other than 0 or 1; -3 for len_lo < 1
// or len_hi < 1; -6 for n < 0; -5 in mode 1 for len_lo - 1 > n; -7 when an
// intermediate length exceeds INT_MAX; -8 when a temporary cannot be
// allocated; otherwise 0.
int analysis_pair_f64(const double* signal, int n, const double* lo, int len_lo, const double* hi,
                      int len_hi, double* lo_out, int* lo_count, double* hi_out, int* hi_count,
                      int mode);

// ---- Two-dimensional level -------------------------------------------------

// One level of separable analysis of a double raster (x_size by y_size,
// row-major): analysis_pair_f64 along every row, then along every column of
// the row result, with the filters `lo` and `hi` (both len taps) and the same
// boundary mode in both directions.  With K(s) = (s + len - 1) / 2 in mode 1
// and s / 2 in mode 0 (rounded down), each of the four outputs receives
// K(x_size) by K(y_size) values, row-major, named by the filter along x first
// and along y second: ll (low, low), hl (high, low), lh (low, high), hh (high,
// high).  *sub_x_size = K(x_size), *sub_y_size = K(y_size).  Sizes at which a
// subband comes out empty (x_size 1 in mode 0, for one) return 0 with those
// sizes, one of them 0, and write nothing.
// Statuses, in check order: -4 for a mode other than 0 or 1; -3 for len < 1;
// -6 for a negative x_size or y_size; -5 in mode 1 for len - 1 greater than
// x_size or y_size; -7 when a row or column intermediate length exceeds
// INT_MAX; -8 when a temporary cannot be allocated (outputs untouched);
// otherwise 0.
int dwt2_level_f64(const double* raster, int x_size, int y_size, const double* lo, int len,
                   const double* hi, double* ll, double* hl, double* lh, double* hh,
                   int* sub_x_size, int* sub_y_size, int mode);

#ifdef __cplusplus
}
#endif

#endif
