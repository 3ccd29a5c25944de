/*
 * Exercises the routines of wavelet.h from the smallest step upward: mirroring, full convolution,
 * cropping and decimation, then their combination for one filter, the low and high pair on a line,
 * and one two-dimensional level. Accepted inputs are compared exactly with hand-worked vectors or
 * with a reference computed in the test. Refused inputs must return their own negative status and
 * leave the outputs alone. To see that, most output buffers start filled with a marker NaN and
 * many have a spare slot at the end. The filters and helpers in the unnamed namespaces hold no
 * changing state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "wavelet.h"

namespace {

using Vec = std::vector<double>;

// Marks output slots nothing may write: a payload NaN compares unequal to any
// computed value, so untouched slots are checked by bit pattern.
constexpr std::uint64_t kUnwrittenBits = 0x7ff8'0000'0bad'f00dULL;

// The bits are copied with memcpy because converting the integer to double would give a large
// ordinary number instead of the NaN with this payload.
double unwritten() {
    double v;
    std::memcpy(&v, &kUnwrittenBits, sizeof v);
    return v;
}

// Compares bits because a NaN is unequal even to itself, so == could not recognise the marker. An
// empty vector counts as untouched, so a check has force only if the buffer has at least one slot
// under test.
bool untouched(const Vec& v) {
    for (double d : v) {
        std::uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        if (b != kUnwrittenBits) return false;
    }
    return true;
}

// With first = 0 each value equals its own index, so an expected vector reads directly as the list
// of samples selected. n must not be negative, as it becomes the vector's size.
Vec ramp(int n, double first = 0.0) {
    Vec v(n);
    for (int i = 0; i < n; ++i) v[i] = first + i;
    return v;
}

// The delay pair moves samples without arithmetic, so the bands show exactly
// which (extended) input sample each output comes from.
const Vec kDelayLow = {0, 0, 0, 1};
// A single one at tap t puts sample j - t into slot j of the convolution: the low filter delays by
// three samples and this one by none.
const Vec kDelayHigh = {1, 0, 0, 0};
// Halves are exact in binary, so averages and half differences of small integers come out without
// rounding and can be compared with ==.
const Vec kHaarLow = {0.5, 0.5};
const Vec kHaarHigh = {0.5, -0.5};

}  // namespace

// ---- Symmetric extension ------------------------------------------------------

TEST(ExtendSymmetric, MirrorsWithTheEndSamplesRepeated) {
    // With a = 3 the front takes samples 2, 1, 0 and the back 4, 3, 2, giving 5 + 2 * 3 = 11
    // values. The twelfth slot is there to show a write past the end.
    const Vec x = ramp(5);
    Vec out(12, unwritten());
    int count = -1;
    ASSERT_EQ(extend_symmetric_f64(x.data(), 5, out.data(), &count, 3), 0);
    EXPECT_EQ(count, 11);
    EXPECT_EQ(Vec(out.begin(), out.begin() + 11), (Vec{2, 1, 0, 0, 1, 2, 3, 4, 4, 3, 2}));
    EXPECT_TRUE(untouched(Vec(out.begin() + 11, out.end())));

    // Extension by the whole length, and by nothing.
    Vec full(15);
    ASSERT_EQ(extend_symmetric_f64(x.data(), 5, full.data(), &count, 5), 0);
    EXPECT_EQ(count, 15);
    EXPECT_EQ(full, (Vec{4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 4, 3, 2, 1, 0}));
    // With a = 0 neither mirror loop runs and the call is a plain copy.
    Vec copy(5);
    ASSERT_EQ(extend_symmetric_f64(x.data(), 5, copy.data(), &count, 0), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(copy, x);
}

TEST(ExtendSymmetric, RefusesExtensionsItCannotMirror) {
    const Vec x = ramp(3);
    Vec out(16, unwritten());
    int count = -1;
    EXPECT_EQ(extend_symmetric_f64(x.data(), 3, out.data(), &count, 4), -5);
    EXPECT_EQ(count, 0);
    // Reset so that the zero checked next must have been stored by the following call and is not
    // left from the previous one.
    count = -1;
    EXPECT_EQ(extend_symmetric_f64(x.data(), 3, out.data(), &count, -1), -6);
    EXPECT_EQ(count, 0);
    // Here a > n holds too (0 > -1), so getting -6 rather than -5 fixes that the sign checks come
    // first.
    EXPECT_EQ(extend_symmetric_f64(x.data(), -1, out.data(), &count, 0), -6);
    EXPECT_TRUE(untouched(out));
}

// ---- Full convolution -----------------------------------------------------------

TEST(ConvolveFull, WorkedExample) {
    // Slot j sums f[i] * x[j - i]: 1, then 2 + 1, then 3 + 2, then 3 alone, which makes 3 + 2 - 1
    // = 4 values.
    const Vec x = {1, 2, 3}, f = {1, 1};
    Vec out(4);
    int count = -1;
    ASSERT_EQ(convolve_full_f64(x.data(), 3, f.data(), 2, out.data(), &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(out, (Vec{1, 3, 5, 3}));
}

TEST(ConvolveFull, SumsFromPositiveZeroInIncreasingTapOrder) {
    int count = 0;
    // out[2] = ((+0 + 1e16) + -1e16) + 1 = 1; summed from the last tap it
    // would be (1 + -1e16) + 1e16 = 0, since 1 is below half an ulp of 1e16.
    const Vec x = {1, -1e16, 1e16}, ones = {1, 1, 1};
    // Slot 2 is the one where all three taps meet a sample. Taps 0, 1 and 2 take x[2], x[1] and
    // x[0], so the terms arrive as 1e16, -1e16 and 1.
    Vec out(5);
    ASSERT_EQ(convolve_full_f64(x.data(), 3, ones.data(), 3, out.data(), &count), 0);
    EXPECT_EQ(out[2], 1.0);

    // +0.0 + -0.0 is +0.0: a sum seeded with its first product would keep -0.
    const Vec neg_zero = {-0.0}, one = {1};
    Vec z(1);
    ASSERT_EQ(convolve_full_f64(neg_zero.data(), 1, one.data(), 1, z.data(), &count), 0);
    // The sign bit has to be read directly, since -0.0 == 0.0 is true and an equality check would
    // pass either way.
    EXPECT_FALSE(std::signbit(z[0]));

    // Taps beyond the signal form no product: an infinite tap times an
    // implicit zero sample would give NaN.
    const double inf = std::numeric_limits<double>::infinity();
    // For slot 1 the range of taps starts at i = 1 - 1 + 1 = 1, so the infinite tap 0 is skipped
    // and the slot is just 1 * 1.
    const Vec f = {inf, 1}, s = {1};
    Vec e(2);
    ASSERT_EQ(convolve_full_f64(s.data(), 1, f.data(), 2, e.data(), &count), 0);
    EXPECT_EQ(e, (Vec{inf, 1}));
}

TEST(ConvolveFull, Refusals) {
    const Vec x = {1, 2}, f = {1};
    Vec out(4, unwritten());
    int count = -1;
    EXPECT_EQ(convolve_full_f64(x.data(), 2, f.data(), 0, out.data(), &count), -3);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(convolve_full_f64(x.data(), -1, f.data(), 1, out.data(), &count), -6);
    EXPECT_TRUE(untouched(out));
}

// ---- Central crop -----------------------------------------------------------------

TEST(CentralCrop, KeepsTheMiddleAndLosesTheExtraSampleAtTheEnd) {
    // The values are 10 to 16 and the crop starts at (7 - 4) / 2 = 1. One sample goes at the front
    // and two at the end, because the division rounds down.
    const Vec x = ramp(7, 10);
    Vec out(4);
    ASSERT_EQ(central_crop_f64(x.data(), 7, 4, out.data()), 0);
    EXPECT_EQ(out, (Vec{11, 12, 13, 14}));

    Vec all(7);
    ASSERT_EQ(central_crop_f64(x.data(), 7, 7, all.data()), 0);
    EXPECT_EQ(all, x);
}

TEST(CentralCrop, Refusals) {
    const Vec x = ramp(3);
    Vec out(4, unwritten());
    EXPECT_EQ(central_crop_f64(x.data(), 3, 4, out.data()), -1);
    // The length test n < k does not catch a negative k, and the copy loop would simply do nothing
    // and report success, so the sign check needs its own case.
    EXPECT_EQ(central_crop_f64(x.data(), 3, -1, out.data()), -6);
    EXPECT_TRUE(untouched(out));
}

// ---- Decimation -------------------------------------------------------------------

TEST(Decimate, ParitySelectsOddOrEvenIndices) {
    // Only parity % 2 matters: 0 keeps the odd indices, n / 2 of them, and 1 keeps the even ones,
    // one more when n is odd. So -2 acts like 0 and 3 like 1, and a single sample survives only
    // under odd parity.
    const struct {
        int n, parity;
        Vec want;
    } cases[] = {
        {7, 0, {1, 3, 5}},    {7, 1, {0, 2, 4, 6}}, {6, 0, {1, 3, 5}}, {6, 1, {0, 2, 4}},
        {7, 2, {1, 3, 5}},    {7, -2, {1, 3, 5}},   {7, 3, {0, 2, 4, 6}},
        {1, 0, {}},           {1, 1, {0}},          {0, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " parity " << c.parity);
        const Vec x = ramp(c.n);
        // One slot more than wanted shows an overrun and keeps the buffer non-empty for the cases
        // that expect no output.
        Vec out(c.want.size() + 1, unwritten());
        int count = -1;
        ASSERT_EQ(decimate_f64(x.data(), c.n, &count, out.data(), c.parity), 0);
        // This must stop the test on a mismatch, because the slices below use count as an offset
        // into out.
        ASSERT_EQ(count, static_cast<int>(c.want.size()));
        EXPECT_EQ(Vec(out.begin(), out.begin() + count), c.want);
        EXPECT_TRUE(untouched(Vec(out.begin() + count, out.end())));
    }
}

TEST(Decimate, RefusesNegativeOddParityAndNegativeLength) {
    const Vec x = ramp(6);
    Vec out(4, unwritten());
    // In C++ the remainder takes the sign of the dividend, so -1 % 2 and -3 % 2 are both -1 and
    // match neither selection. Negative even parities leave 0 and are accepted, as the case of -2
    // above shows.
    for (int parity : {-1, -3}) {
        int count = -1;
        EXPECT_EQ(decimate_f64(x.data(), 6, &count, out.data(), parity), -2);
        EXPECT_EQ(count, 0);
    }
    int count = -1;
    // Without the sign check, n / 2 = -1 would write nothing yet be reported as a count of -1 with
    // status 0.
    EXPECT_EQ(decimate_f64(x.data(), -2, &count, out.data(), 0), -6);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(untouched(out));
}

// ---- Filter and decimate ------------------------------------------------------------

TEST(FilterDecimate, ConvolvesCropsAndDecimates) {
    // (1, 2, 3) * (1, 1) = (1, 3, 5, 3); the central 3 are (1, 3, 5) (the end
    // loses the extra sample); parity 0 keeps (3), parity 1 keeps (1, 5).
    const Vec x = {1, 2, 3}, f = {1, 1};
    Vec out(2);
    int count = -1;
    ASSERT_EQ(filter_decimate_f64(x.data(), 3, f.data(), 2, 3, 0, out.data(), &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(out[0], 3);
    ASSERT_EQ(filter_decimate_f64(x.data(), 3, f.data(), 2, 3, 1, out.data(), &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(out, (Vec{1, 5}));
    // Keeping all n + L - 1 samples is allowed.
    ASSERT_EQ(filter_decimate_f64(x.data(), 3, f.data(), 2, 4, 0, out.data(), &count), 0);
    // With k = 4 the crop starts at 0, and indices 1 and 3 of (1, 3, 5, 3) both hold 3.
    EXPECT_EQ(out, (Vec{3, 3}));
}

TEST(FilterDecimate, Refusals) {
    const Vec x = {1, 2, 3}, f = {1, 1};
    // Each row breaks one rule and keeps the others, so the status names the check that fired. In
    // the row with n = -1 the full length is -1 + 2 - 1 = 0 and k is 0, so only the sign check can
    // refuse it.
    const struct {
        int n, len, k, parity, status;
    } cases[] = {
        {3, 2, 5, 0, -1},   // more than the 4 samples of the convolution
        {3, 2, 2, -1, -2},  // negative odd parity
        {3, 0, 2, 0, -3},   // no taps
        {-1, 2, 0, 0, -6},
        {3, 2, -2, 0, -6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " L " << c.len << " k " << c.k
                                        << " parity " << c.parity);
        Vec out(4, unwritten());
        int count = -1;
        EXPECT_EQ(filter_decimate_f64(x.data(), c.n, f.data(), c.len, c.k, c.parity, out.data(),
                                      &count),
                  c.status);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(untouched(out));
    }
}

// ---- Analysis pair ------------------------------------------------------------------

TEST(AnalysisPair, WorkedExamples) {
    // First case traced: e = 3 extends 1..8 to 3 2 1 1 2 3 4 5 6 7 8 8 7 6. Its convolution has 17
    // values, the central 11 start at slot 3, and decimation keeps slots 4, 6, 8, 10 and 12. The
    // low filter reads three places earlier, giving 2 1 3 5 7, and the high filter reads in place,
    // giving 2 4 6 8 7.
    const struct {
        const char* name;
        Vec x, lo, hi;
        int mode;
        Vec want_lo, want_hi;
    } cases[] = {
        // Mode 1 shows mirrored samples at both ends; mode 0 zeros.
        {"delay, mode 1", ramp(8, 1), kDelayLow, kDelayHigh, 1, {2, 1, 3, 5, 7}, {2, 4, 6, 8, 7}},
        {"delay, mode 0", ramp(8, 1), kDelayLow, kDelayHigh, 0, {0, 2, 4, 6}, {3, 5, 7, 0}},
        {"haar, mode 1", ramp(8), kHaarLow, kHaarHigh, 1, {0.5, 2.5, 4.5, 6.5}, {0.5, 0.5, 0.5, 0.5}},
        {"haar, mode 0", ramp(8), kHaarLow, kHaarHigh, 0, {0.5, 2.5, 4.5, 6.5}, {0.5, 0.5, 0.5, 0.5}},
        // Band lengths follow the low-pass length and the boundary mode.
        {"7 samples, mode 1", ramp(7, 1), kDelayLow, kDelayHigh, 1, {2, 1, 3, 5, 7}, {2, 4, 6, 7, 5}},
        {"7 samples, mode 0", ramp(7, 1), kDelayLow, kDelayHigh, 0, {0, 2, 4}, {3, 5, 7}},
        // A high-pass filter of another length: mode 0 centres each filter by
        // its own length.
        {"unequal lengths", ramp(8, 1), kDelayLow, {1}, 0, {0, 2, 4, 6}, {2, 4, 6, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.x.size());
        // One length serves both bands even when the filters differ, because each convolution is
        // cropped to n + e samples and e depends on the low-pass length alone.
        const std::size_t k = c.want_lo.size();
        Vec lo(k + 1, unwritten()), hi(k + 1, unwritten());
        int lo_count = -1, hi_count = -1;
        ASSERT_EQ(analysis_pair_f64(c.x.data(), n, c.lo.data(), static_cast<int>(c.lo.size()),
                                    c.hi.data(), static_cast<int>(c.hi.size()), lo.data(),
                                    &lo_count, hi.data(), &hi_count, c.mode),
                  0);
        EXPECT_EQ(lo_count, static_cast<int>(k));
        EXPECT_EQ(hi_count, static_cast<int>(k));
        EXPECT_EQ(Vec(lo.begin(), lo.begin() + k), c.want_lo);
        EXPECT_EQ(Vec(hi.begin(), hi.begin() + k), c.want_hi);
        EXPECT_TRUE(untouched({lo[k], hi[k]}));
    }
}

TEST(AnalysisPair, MatchesTheMirroredSumsInBothModes) {
    // Cross-check against the closed form: with the signal mirrored at both
    // ends (X), mode 1 band sample q sums h[i] * X(2q + 1 - i); mode 0 sums
    // h[i] * x[s + 2q + 1 - i] over the taps inside the signal, s = (L - 1) / 2.
    const Vec x = {0.3, -1.7, 2.9, 0.1, 5.5, -3.3, 0.77, 1.0 / 3, 9.25};
    const Vec lo = {0.48296291314453416, 0.83651630373780794, 0.22414386804201339,
                    -0.12940952255126037};
    const Vec hi = {-0.12940952255126037, -0.22414386804201339, 0.83651630373780794,
                    -0.48296291314453416};
    const int n = static_cast<int>(x.size()), len = 4;
    // Index -1 maps to x[0] and n to x[n - 1], so the end samples repeat. In mode 1 the indices
    // used run from -2 to 11, and 11 maps to x[18 - 1 - 11] = x[6].
    auto mirrored = [&](int m) { return m < 0 ? x[-1 - m] : m >= n ? x[2 * n - 1 - m] : x[m]; };

    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        // For 9 samples and 4 taps this gives 12 / 2 = 6 values in mode 1 and 9 / 2 = 4 in mode 0.
        const int k = mode == 1 ? (n + len - 1) / 2 : n / 2;
        Vec got_lo(k), got_hi(k);
        int lo_count = -1, hi_count = -1;
        ASSERT_EQ(analysis_pair_f64(x.data(), n, lo.data(), len, hi.data(), len, got_lo.data(),
                                    &lo_count, got_hi.data(), &hi_count, mode),
                  0);
        ASSERT_EQ(lo_count, k);
        ASSERT_EQ(hi_count, k);
        for (int q = 0; q < k; ++q) {
            // The reference starts from zero and adds in increasing tap order, as
            // convolve_full_f64 does. The exact comparisons below depend on that: another order
            // could change the last bits.
            double want_lo = 0.0, want_hi = 0.0;
            for (int i = 0; i < len; ++i) {
                if (mode == 1) {
                    want_lo += lo[i] * mirrored(2 * q + 1 - i);
                    want_hi += hi[i] * mirrored(2 * q + 1 - i);
                } else {
                    // The crop drops (len - 1) / 2 = 1 leading value, which shifts the index by
                    // one. For q = 0 the taps meet x[2], x[1], x[0] and then -1, which is skipped
                    // because mode 0 has no samples outside the signal.
                    const int m = (len - 1) / 2 + 2 * q + 1 - i;
                    if (m < 0 || m >= n) continue;
                    want_lo += lo[i] * x[m];
                    want_hi += hi[i] * x[m];
                }
            }
            EXPECT_EQ(got_lo[q], want_lo) << "q " << q;
            EXPECT_EQ(got_hi[q], want_hi) << "q " << q;
        }
    }
}

TEST(AnalysisPair, Refusals) {
    const Vec x = ramp(2);
    const Vec f5 = {1, 0, 0, 0, 0};
    // The extension is len_lo - 1, so the last row is refused for its low-pass length although its
    // high-pass filter has only two taps. Lengths may go up to five, the number of taps in f5.
    const struct {
        const char* name;
        int n, len_lo, len_hi, mode, status;
    } cases[] = {
        {"mode 2", 2, 2, 2, 2, -4},
        {"mode -1", 2, 2, 2, -1, -4},
        {"low-pass without taps", 2, 0, 2, 1, -3},
        {"high-pass without taps", 2, 2, 0, 0, -3},
        {"negative length", -1, 2, 2, 0, -6},
        {"extension of 4 on 2 samples", 2, 5, 5, 1, -5},
        {"extension of 3 on 2 samples", 2, 4, 2, 1, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vec lo(8, unwritten()), hi(8, unwritten());
        int lo_count = -1, hi_count = -1;
        EXPECT_EQ(analysis_pair_f64(x.data(), c.n, f5.data(), c.len_lo, f5.data(), c.len_hi,
                                    lo.data(), &lo_count, hi.data(), &hi_count, c.mode),
                  c.status);
        EXPECT_EQ(lo_count, 0);
        EXPECT_EQ(hi_count, 0);
        EXPECT_TRUE(untouched(lo));
        EXPECT_TRUE(untouched(hi));
    }

    // The largest extension mode 1 accepts is the whole signal (L_lo = n + 1).
    Vec lo(2), hi(2);
    // Three taps on two samples need an extension of 2, exactly n, and give (2 + 3 - 1) / 2 = 2
    // values per band.
    int lo_count = -1, hi_count = -1;
    const Vec f3 = {0, 0, 1};
    EXPECT_EQ(analysis_pair_f64(x.data(), 2, f3.data(), 3, f3.data(), 3, lo.data(), &lo_count,
                                hi.data(), &hi_count, 1),
              0);
    EXPECT_EQ(lo_count, 2);
}

// ---- Two-dimensional level ------------------------------------------------------------

namespace {

// The sizes start at -1, which is no valid size, so a zero seen later was stored by the call.
struct Subbands {
    int status = 0, kx = -1, ky = -1;
    Vec ll, hl, lh, hh;
};

// Runs one level with outputs sized `cap` values each, pre-filled with the
// unwritten marker.
Subbands level(const Vec& raster, int x_size, int y_size, const Vec& lo, const Vec& hi, int mode,
               std::size_t cap) {
    Subbands s;
    s.ll = s.hl = s.lh = s.hh = Vec(cap, unwritten());
    // The routine takes one length for both filters and no buffer capacity. So hi must have as
    // many taps as lo, and cap must be at least kx * ky for input that is accepted.
    s.status = dwt2_level_f64(raster.data(), x_size, y_size, lo.data(), static_cast<int>(lo.size()),
                              hi.data(), s.ll.data(), s.hl.data(), s.lh.data(), s.hh.data(), &s.kx,
                              &s.ky, mode);
    return s;
}

// Rows are stored one after another, x running fastest, which is the layout dwt2_level_f64 reads.
// value is a plain function pointer, so a lambda passed here cannot capture anything.
Vec raster_of(int x_size, int y_size, double (*value)(int x, int y)) {
    Vec r(static_cast<std::size_t>(x_size) * y_size);
    for (int y = 0; y < y_size; ++y)
        for (int x = 0; x < x_size; ++x) r[y * x_size + x] = value(x, y);
    return r;
}

}  // namespace

TEST(Dwt2Level, RampsSeparateIntoTheRightQuadrants) {
    const Vec x_ramp = raster_of(8, 6, [](int x, int) { return double(x); });
    const Vec y_ramp = raster_of(8, 6, [](int, int y) { return double(y); });
    // A ramp along x rises by 1 per sample, so its high band along x is 0.5 everywhere and lands
    // in hl. All rows are alike, so the high band along y vanishes and lh and hh are zero. The
    // ramp along y swaps the roles of hl and lh.
    const Vec ll_x = {0.5, 2.5, 4.5, 6.5, 0.5, 2.5, 4.5, 6.5, 0.5, 2.5, 4.5, 6.5};
    const Vec ll_y = {0.5, 0.5, 0.5, 0.5, 2.5, 2.5, 2.5, 2.5, 4.5, 4.5, 4.5, 4.5};
    const Vec halves(12, 0.5), zeros(12, 0.0);

    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Subbands s = level(x_ramp, 8, 6, kHaarLow, kHaarHigh, mode, 12);
        ASSERT_EQ(s.status, 0);
        EXPECT_EQ(s.kx, 4);
        EXPECT_EQ(s.ky, 3);
        EXPECT_EQ(s.ll, ll_x);
        EXPECT_EQ(s.hl, halves);
        EXPECT_EQ(s.lh, zeros);
        EXPECT_EQ(s.hh, zeros);

        s = level(y_ramp, 8, 6, kHaarLow, kHaarHigh, mode, 12);
        ASSERT_EQ(s.status, 0);
        EXPECT_EQ(s.ll, ll_y);
        EXPECT_EQ(s.hl, zeros);
        EXPECT_EQ(s.lh, halves);
        EXPECT_EQ(s.hh, zeros);
    }
}

TEST(Dwt2Level, SubbandSizes) {
    // With 4 taps mode 1 gives (8 + 3) / 2 = 5 and (100 + 3) / 2 = 51, and mode 0 gives 7 / 2 = 3.
    // The long shape appears both ways round so that exchanged axes would show.
    const struct {
        int x_size, y_size, mode, kx, ky;
    } cases[] = {
        {8, 8, 1, 5, 5}, {8, 8, 0, 4, 4}, {7, 6, 0, 3, 3}, {8, 100, 1, 5, 51}, {100, 8, 1, 51, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x_size << " by " << c.y_size << " mode " << c.mode);
        const Vec r = raster_of(c.x_size, c.y_size, [](int x, int y) { return double(x + 3 * y); });
        const std::size_t n = static_cast<std::size_t>(c.kx) * c.ky;
        Subbands s = level(r, c.x_size, c.y_size, kDelayLow, kDelayHigh, c.mode, n + 1);
        ASSERT_EQ(s.status, 0);
        EXPECT_EQ(s.kx, c.kx);
        EXPECT_EQ(s.ky, c.ky);
        // Exactly K(x) * K(y) values land in each subband.
        for (const Vec* band : {&s.ll, &s.hl, &s.lh, &s.hh}) {
            EXPECT_FALSE(untouched({(*band)[n - 1]}));
            EXPECT_TRUE(untouched({(*band)[n]}));
        }
    }
}

TEST(Dwt2Level, FiltersRowsBeforeColumns) {
    // Reference: the pair along every row, then along every column of the
    // row result, quadrants cut from the coefficient raster.  Inexact filter
    // taps make a columns-first order differ in the last bits.
    const int xs = 7, ys = 5, len = 4;
    const Vec lo = {0.48296291314453416, 0.83651630373780794, 0.22414386804201339,
                    -0.12940952255126037};
    const Vec hi = {-0.12940952255126037, -0.22414386804201339, 0.83651630373780794,
                    -0.48296291314453416};
    const Vec r = raster_of(xs, ys, [](int x, int y) { return std::sin(1.3 * x + 0.7 * y * y) * 100; });

    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        const int kx = mode == 1 ? (xs + len - 1) / 2 : xs / 2;
        const int ky = mode == 1 ? (ys + len - 1) / 2 : ys / 2;
        // The coefficient raster need not match the input's size: 7 by 5 becomes 10 by 8 in mode 1
        // and 6 by 4 in mode 0.
        const int w = 2 * kx, h = 2 * ky;
        Vec rows(static_cast<std::size_t>(w) * ys), coef(static_cast<std::size_t>(w) * h);
        int c1, c2;
        for (int y = 0; y < ys; ++y)
            analysis_pair_f64(&r[y * xs], xs, lo.data(), len, hi.data(), len, &rows[y * w], &c1,
                              &rows[y * w + kx], &c2, mode);
        for (int c = 0; c < w; ++c) {
            // A column is not contiguous in rows, so it is gathered into line first. band receives
            // the low half from 0 and the high half from ky, which puts the high coefficients in
            // the lower rows of coef.
            Vec line(ys), band(h);
            for (int y = 0; y < ys; ++y) line[y] = rows[y * w + c];
            analysis_pair_f64(line.data(), ys, lo.data(), len, hi.data(), len, band.data(), &c1,
                              band.data() + ky, &c2, mode);
            for (int y = 0; y < h; ++y) coef[y * w + c] = band[y];
        }

        Subbands s = level(r, xs, ys, lo, hi, mode, static_cast<std::size_t>(kx) * ky);
        ASSERT_EQ(s.status, 0);
        ASSERT_EQ(s.kx, kx);
        ASSERT_EQ(s.ky, ky);
        for (int y = 0; y < ky; ++y)
            for (int x = 0; x < kx; ++x) {
                // In mode 1, with kx = 5, ky = 4 and w = 10, the first values of ll, hl, lh and hh
                // sit at coef[0], coef[5], coef[40] and coef[45].
                EXPECT_EQ(s.ll[y * kx + x], coef[y * w + x]);
                EXPECT_EQ(s.hl[y * kx + x], coef[y * w + kx + x]);
                EXPECT_EQ(s.lh[y * kx + x], coef[(y + ky) * w + x]);
                EXPECT_EQ(s.hh[y * kx + x], coef[(y + ky) * w + kx + x]);
            }
    }
}

TEST(Dwt2Level, EmptyBandsReturnTheirSizesAndWriteNothing) {
    // Either size can be zero while the other is not: 1 by 6 in mode 0 gives 1 / 2 = 0 and 6 / 2 =
    // 3, and both are still reported with status 0.
    const struct {
        int x_size, y_size, kx, ky;
    } cases[] = {{1, 6, 0, 3}, {6, 1, 3, 0}, {1, 1, 0, 0}, {0, 4, 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x_size << " by " << c.y_size);
        // The extra element keeps the input buffer non-empty for the raster with no columns.
        const Vec r(static_cast<std::size_t>(c.x_size) * c.y_size + 1, 1.0);
        Subbands s = level(r, c.x_size, c.y_size, kHaarLow, kHaarHigh, 0, 4);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.kx, c.kx);
        EXPECT_EQ(s.ky, c.ky);
        for (const Vec* band : {&s.ll, &s.hl, &s.lh, &s.hh}) EXPECT_TRUE(untouched(*band));
    }
}

TEST(Dwt2Level, PassesTheRefusalsOfThePairOn) {
    const Vec r(64, 1.0);
    const Vec f5 = {1, 0, 0, 0, 0};
    // The extension is checked against both axes before the case of empty bands. So 8 by 0 with 5
    // taps gets -5, since 4 > 0, and not an empty success.
    const struct {
        const char* name;
        int x_size, y_size, len, mode, status;
    } cases[] = {
        {"mode 2", 8, 8, 4, 2, -4},
        {"no taps", 8, 8, 0, 0, -3},
        {"negative x-size", -8, 8, 4, 0, -6},
        {"negative y-size", 8, -1, 4, 0, -6},
        {"extension past the rows", 3, 8, 5, 1, -5},
        {"extension past the columns", 8, 3, 5, 1, -5},
        {"extension with no rows at all", 8, 0, 5, 1, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Subbands s;
        // The call is made directly rather than through level, which takes the tap count from the
        // filter's size. Here c.len must vary while the same f5 is passed.
        s.ll = s.hl = s.lh = s.hh = Vec(40, unwritten());
        s.status = dwt2_level_f64(r.data(), c.x_size, c.y_size, f5.data(), c.len, f5.data(),
                                  s.ll.data(), s.hl.data(), s.lh.data(), s.hh.data(), &s.kx, &s.ky,
                                  c.mode);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.kx, 0);
        EXPECT_EQ(s.ky, 0);
        for (const Vec* band : {&s.ll, &s.hl, &s.lh, &s.hh}) EXPECT_TRUE(untouched(*band));
    }
}
