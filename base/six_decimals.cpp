// The six-decimal text of doubles (six_decimals.h): values as "%f" writes
// them but with halfway values rounded away from zero, the classes and whole
// window lines, and the doubles nearest to such texts.  Pure functions over
// caller buffers: the feature file's module, the engine's text front end and
// the raster dumps all take their digits from here.
//
// Any double (format_fixed_f64): m * 2^e exactly, with m an integer below
// 2^53, so value * 10^6 is m * 10^6 * 2^e, and m * 10^6 < 2^73 fits 128
// bits: the rounding to millionths is exact integer arithmetic.
//
// A histogram value is finite, at least +0.0 and, in practice, below 2^32.
// Such a value is m * 2^-s exactly, with m an integer below 2^53 and s >= 21,
// and its six-decimal text is that of n = round(m * 10^6 / 2^s), halfway
// up, found exactly in 128-bit integers (see put_small): the integer part
// n / 10^6 and the decimals n mod 10^6.  This is the arithmetic of
// format_fixed_f64 with its 128-bit division replaced by a shift.  Values from 2^32
// to 2^52 split off the integer part first (m >> s) and round the fraction
// alone; everything else goes to format_fixed_f64.  On x86-64 a histogram line
// takes its values four at a time on AVX2 or eight on AVX-512F, where the
// table of forms (processor.h) chooses them, with the same integer arithmetic in vector
// lanes (see line_avx2 and line_avx512).  The six-decimal values of many doubles
// (six_decimals_many) take four lanes on AVX2 or eight on
// AVX-512F, where the table of forms (processor.h) chooses them, with the same integer n
// and the same division (see six_decimals_avx2); the scalar loop elsewhere.
#include "six_decimals.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "processor.h"

#if QENT_X86_64
#include <immintrin.h>
#endif

namespace qent_base {

namespace {

const char digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits of v, most significant first; returns the count.
int put_u64(uint64_t v, char* out) {
    char tmp[20];
    int n = 20;
    while (v >= 100) {
        const unsigned pair = static_cast<unsigned>(v % 100);
        v /= 100;
        n -= 2;
        std::memcpy(tmp + n, digit_pairs + 2 * pair, 2);
    }
    if (v >= 10) {
        n -= 2;
        std::memcpy(tmp + n, digit_pairs + 2 * v, 2);
    } else {
        tmp[--n] = static_cast<char>('0' + v);
    }
    std::memcpy(out, tmp + n, static_cast<std::size_t>(20 - n));
    return 20 - n;
}

// Six digits of v < 10^6, leading zeros included.
void put_micro(unsigned v, char* out) {
    const unsigned hi = v / 10000;
    const unsigned rest = v - hi * 10000;
    const unsigned mid = rest / 100;
    const unsigned lo = rest - mid * 100;
    std::memcpy(out, digit_pairs + 2 * hi, 2);
    std::memcpy(out + 2, digit_pairs + 2 * mid, 2);
    std::memcpy(out + 4, digit_pairs + 2 * lo, 2);
}

// The digits of 0 to 999, left-aligned in four bytes, and their counts.
struct SmallNumbers {
    char text[1000][4];
    uint8_t length[1000];
    constexpr SmallNumbers() : text(), length() {
        for (int v = 0; v < 1000; ++v) {
            int n = 0;
            if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
            if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
            text[v][n++] = static_cast<char>('0' + v % 10);
            length[v] = static_cast<uint8_t>(n);
        }
    }
};
constexpr SmallNumbers small_numbers;

}  // namespace

int format_fixed_f64(double value, char* out) {
    if (!std::isfinite(value)) return std::snprintf(out, VALUE_TEXT_SIZE, "%f", value);

    double mag = std::fabs(value);
    // From 2^53 on every double is an integer: the C library prints it exactly
    // and there is nothing to round.
    if (mag >= 9007199254740992.0) return std::snprintf(out, VALUE_TEXT_SIZE, "%f", value);

    // mag = m * 2^e exactly, with m an integer below 2^53 (see the top).
    int exp2 = 0;
    double frac = std::frexp(mag, &exp2);  // mag = frac * 2^exp2, 0.5 <= frac < 1
    auto m = static_cast<unsigned long long>(std::ldexp(frac, 53));
    int e = exp2 - 53;
    unsigned __int128 n = static_cast<unsigned __int128>(m) * 1000000u;
    unsigned __int128 q;
    if (e >= 0) {
        q = n << e;  // mag < 2^53, so e <= 0 here except for m == 0; kept for safety
    } else if (-e >= 100) {
        q = 0;  // n < 2^73: the value is far below half a millionth
    } else {
        int s = -e;
        q = n >> s;
        unsigned __int128 rem = n - (q << s);
        unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
        if (rem >= half) ++q;  // halfway rounds away from zero
    }

    char* p = out;
    if (std::signbit(value)) *p++ = '-';
    auto whole = static_cast<unsigned long long>(q / 1000000u);
    auto micro = static_cast<unsigned>(q % 1000000u);
    p += put_u64(whole, p);
    *p++ = '.';
    put_micro(micro, p);
    p += 6;
    *p = '\0';
    return static_cast<int>(p - out);
}

namespace {

// Below 2^32 (the sign bit clear, a biased exponent below 1055), value is
// m * 2^-s with s >= 21, and round(value * 10^6) is at most 2^52: it is
// floor((m * 10^6 + 2^(s - 1)) / 2^s) exactly (halfway rounds up, away from
// zero), which is floor((floor(m * 10^6 / 2^(s - 1)) + 1) / 2), and 0 from
// s = 75 on, where m * 10^6 < 2^73 falls short of half of 2^s.
// Writes the integer part at `out` (up to 4 bytes beyond it may be
// scribbled on) and returns its length; *tail gets the next 8 bytes: the
// point, the six decimals and a space, in memory order.
// The integer n = round(value * 10^6), halfway up, of such a value: its
// text is n / 10^6, the point and the six digits of n mod 10^6.
__attribute__((always_inline)) inline uint64_t small_micros(uint64_t bits) {
    const unsigned biased = static_cast<unsigned>(bits >> 52);
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    int shift = 1074;
    if (biased != 0) {
        m |= uint64_t{1} << 52;
        shift = 1075 - static_cast<int>(biased);
    }
    // floor(x / 2^(s - 1)) for x = m * 10^6 < 2^73 is t >> (s - 21) with
    // t = x >> 20 < 2^53, and the rounded quotient is half of one more.
    uint64_t n = 0;
    if (shift <= 84) {
        const unsigned __int128 x = static_cast<unsigned __int128>(m) * 1000000u;
        const auto t = static_cast<uint64_t>(x >> 20);
        n = ((t >> (shift - 21)) + 1) >> 1;
    }
    return n;
}

__attribute__((always_inline)) inline int put_small(uint64_t bits, char* out, uint64_t* tail) {
    const uint64_t n = small_micros(bits);
    const uint64_t whole = n / 1000000u;
    const auto micro = static_cast<unsigned>(n - whole * 1000000u);
    int len;
    if (__builtin_expect(whole < 1000, 1)) {
        std::memcpy(out, small_numbers.text[whole], 4);
        len = small_numbers.length[whole];
    } else {
        len = put_u64(whole, out);
    }
    const unsigned hi = micro / 10000;
    const unsigned rest = micro - hi * 10000;
    const unsigned mid = rest / 100;
    const unsigned lo = rest - mid * 100;
    uint16_t h, md, l;
    std::memcpy(&h, digit_pairs + 2 * hi, 2);
    std::memcpy(&md, digit_pairs + 2 * mid, 2);
    std::memcpy(&l, digit_pairs + 2 * lo, 2);
    // Byte copies in memory order (the same on any byte order): the point,
    // the six digits, the space.
    unsigned char t[8] = {'.', 0, 0, 0, 0, 0, 0, ' '};
    std::memcpy(t + 1, &h, 2);
    std::memcpy(t + 3, &md, 2);
    std::memcpy(t + 5, &l, 2);
    std::memcpy(tail, t, 8);
    return len;
}

// The text of a value from 2^32 on, or negative, -0.0, infinite or NaN;
// returns its length.  Rare in histograms, so kept out of the hot loop.
__attribute__((noinline)) int put_large(double value, uint64_t bits, char* out) {
    const unsigned biased = static_cast<unsigned>(bits >> 52);  // sign bit included
    if (biased >= 1075) {
        // Negative values, -0.0, 2^52 and more, infinities and NaN.
        char text[VALUE_TEXT_SIZE];
        const int len = format_fixed_f64(value, text);
        std::memcpy(out, text, static_cast<std::size_t>(len));
        return len;
    }
    // 2^32 to 2^52: m * 2^-s with s from 1 to 20.  The integer part is
    // m >> s; the fraction f = m mod 2^s gives f * 10^6 < 2^40, whose quotient
    // by 2^s is rounded against half of 2^s, halfway away from zero, carrying
    // into the integer part at 10^6.
    const int s = 1075 - static_cast<int>(biased);
    const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    uint64_t whole = m >> s;
    const uint64_t scaled = (m & ((uint64_t{1} << s) - 1)) * 1000000u;
    auto micro = static_cast<unsigned>(scaled >> s);
    if ((scaled & ((uint64_t{1} << s) - 1)) >= (uint64_t{1} << (s - 1))) ++micro;
    if (micro == 1000000u) {
        micro = 0;
        ++whole;
    }
    const int len = put_u64(whole, out);
    out[len] = '.';
    put_micro(micro, out + len + 1);
    return len + 7;
}

}  // namespace

int format_value(double value, char* out) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (bits == 0) {
        std::memcpy(out, "0.000000", 8);
        return 8;
    }
    if ((bits >> 52) < 1055) {
        uint64_t tail;
        const int len = put_small(bits, out, &tail);
        std::memcpy(out + len, &tail, 7);  // without the space
        return len + 7;
    }
    return put_large(value, bits, out);
}

// The text "I.DDDDDD" of a value below 2^32 is the integer M = n <= 2^52
// (small_micros) over 10^6, and the reader reads it as (double)M / 1e6: M
// and 1e6 are exact doubles and the division rounds once, to the double
// nearest to the text, which std::from_chars gives as well.  Every other
// value takes its text and std::from_chars.
namespace {

__attribute__((noinline)) double large_six_decimals(double value, uint64_t bits) {
    char text[VALUE_TEXT_SIZE];
    const int len = put_large(value, bits, text);
    double parsed = 0.0;
    std::from_chars(text, text + len, parsed);
    return parsed;
}

__attribute__((always_inline)) inline double six_decimals_inline(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (__builtin_expect((bits >> 52) < 1055, 1))
        return static_cast<double>(small_micros(bits)) / 1e6;
    return large_six_decimals(value, bits);
}

}  // namespace

double six_decimals(double value) { return six_decimals_inline(value); }

// ---- Many values: the same function, four or eight lanes at a time --------------
//
// A group of values that are all below 2^32 (sign bit clear, biased exponent
// b below 1055) goes through vector lanes; a group with any other value (or
// -0.0) goes one value at a time through six_decimals_inline, as does the
// remainder of fewer values than lanes.  In a lane, with m the 53-bit
// significand with its leading bit set (whatever b is) and s = 1075 - b:
//
//  - small_micros's t = floor(m 10^6 / 2^20) comes from m = mh 2^26 + ml
//    (mh < 2^27, ml < 2^26) as (mh 10^6) 2^6 + floor(ml 10^6 / 2^20): the
//    first term of m 10^6 = mh 10^6 2^26 + ml 10^6 is a multiple of 2^20, so
//    the floor falls on the second alone.  Both products are below 2^47
//    (32-bit multiplies into 64-bit lanes) and t < 2^53.
//  - n = ((t >> (s - 21)) + 1) >> 1, the shift count 1054 - b >= 0 in a
//    variable shift, which gives 0 for counts of 64 or more: small_micros
//    gives n = 0 from s = 85 on, and so does the lane (t >> count is 0 from
//    count 54 on, then (0 + 1) >> 1 = 0).  +0.0 and subnormals (b = 0, whose
//    leading bit the lane sets falsely) have the count 1054 and get n = 0,
//    as small_micros gives them (its s is 1074, above 84).
//  - n <= round((2^32 - 2^-20) 10^6) < 2^52, so the double with the bits of
//    2^52 and n in its significand is 2^52 + n exactly, and subtracting 2^52
//    leaves n exactly (the difference is representable, so IEEE subtraction
//    returns it): the double that static_cast<double>(n) gives.
//  - the lane's division by 1e6 is the IEEE division of the same two
//    doubles in the same rounding mode as the scalar division, one rounding
//    of the same quotient.  Nothing is fused or reordered: there is no
//    multiply-add, and every integer step is exact.
//
// So every lane is bit for bit six_decimals_inline of its value.
namespace {

#if QENT_X86_64
__attribute__((target("avx2"))) void six_decimals_avx2(const double* values, double* out,
                                                        long long count) {
    const __m256i mantissa = _mm256_set1_epi64x((int64_t{1} << 52) - 1);
    const __m256i leading = _mm256_set1_epi64x(int64_t{1} << 52);
    const __m256i low26 = _mm256_set1_epi64x((int64_t{1} << 26) - 1);
    const __m256i million = _mm256_set1_epi64x(1000000);
    const __m256i limit = _mm256_set1_epi64x(1055);
    const __m256i shift_base = _mm256_set1_epi64x(1054);  // s - 21 = 1054 - b
    const __m256i one = _mm256_set1_epi64x(1);
    const __m256i two52_bits = _mm256_set1_epi64x(0x4330000000000000ll);  // 2^52
    const __m256d two52 = _mm256_castsi256_pd(two52_bits);
    const __m256d million_f64 = _mm256_set1_pd(1e6);
    long long i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        const __m256i biased = _mm256_srli_epi64(bits, 52);
        if (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(limit, biased))) != 15) {
            for (int k = 0; k < 4; ++k) out[i + k] = six_decimals_inline(values[i + k]);
            continue;
        }
        const __m256i m = _mm256_or_si256(_mm256_and_si256(bits, mantissa), leading);
        const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(m, 26), million);
        const __m256i low = _mm256_mul_epu32(_mm256_and_si256(m, low26), million);
        const __m256i t = _mm256_add_epi64(_mm256_slli_epi64(high, 6), _mm256_srli_epi64(low, 20));
        const __m256i n = _mm256_srli_epi64(
            _mm256_add_epi64(_mm256_srlv_epi64(t, _mm256_sub_epi64(shift_base, biased)), one), 1);
        const __m256d whole = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(n, two52_bits)), two52);
        _mm256_storeu_pd(out + i, _mm256_div_pd(whole, million_f64));
    }
    for (; i < count; ++i) out[i] = six_decimals_inline(values[i]);
}

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused merge
// source, which -Wmaybe-uninitialized reports in every caller.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC warning group; clang has no such name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) void six_decimals_avx512(const double* values, double* out,
                                                            long long count) {
    const __m512i mantissa = _mm512_set1_epi64((int64_t{1} << 52) - 1);
    const __m512i leading = _mm512_set1_epi64(int64_t{1} << 52);
    const __m512i low26 = _mm512_set1_epi64((int64_t{1} << 26) - 1);
    const __m512i million = _mm512_set1_epi64(1000000);
    const __m512i limit = _mm512_set1_epi64(1055);
    const __m512i shift_base = _mm512_set1_epi64(1054);
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i two52_bits = _mm512_set1_epi64(0x4330000000000000ll);
    const __m512d two52 = _mm512_castsi512_pd(two52_bits);
    const __m512d million_f64 = _mm512_set1_pd(1e6);
    long long i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m512i bits = _mm512_loadu_si512(values + i);
        const __m512i biased = _mm512_srli_epi64(bits, 52);
        if (_mm512_cmplt_epu64_mask(biased, limit) != 0xFF) {
            for (int k = 0; k < 8; ++k) out[i + k] = six_decimals_inline(values[i + k]);
            continue;
        }
        const __m512i m = _mm512_or_si512(_mm512_and_si512(bits, mantissa), leading);
        const __m512i high = _mm512_mul_epu32(_mm512_srli_epi64(m, 26), million);
        const __m512i low = _mm512_mul_epu32(_mm512_and_si512(m, low26), million);
        const __m512i t = _mm512_add_epi64(_mm512_slli_epi64(high, 6), _mm512_srli_epi64(low, 20));
        const __m512i n = _mm512_srli_epi64(
            _mm512_add_epi64(_mm512_srlv_epi64(t, _mm512_sub_epi64(shift_base, biased)), one), 1);
        const __m512d whole = _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(n, two52_bits)), two52);
        _mm512_storeu_pd(out + i, _mm512_div_pd(whole, million_f64));
    }
    for (; i < count; ++i) out[i] = six_decimals_inline(values[i]);
}
#pragma GCC diagnostic pop
#endif

void six_decimals_scalar(const double* values, double* out, long long count) {
    for (long long i = 0; i < count; ++i) out[i] = six_decimals_inline(values[i]);
}

}  // namespace

bool six_decimals_form_available(int lanes) { return lanes_available(lanes); }

void six_decimals_many(const double* values, double* out, long long count, int lanes) {
#if QENT_X86_64
    if (lanes == 8 && six_decimals_form_available(8)) return six_decimals_avx512(values, out, count);
    if (lanes == 4 && six_decimals_form_available(4)) return six_decimals_avx2(values, out, count);
#else
    (void)lanes;
#endif
    six_decimals_scalar(values, out, count);
}

int six_decimals_best_lanes() { return vector_forms().six_decimals_lanes; }

namespace {

// `count` values of a line one at a time.
int line_part(const double* values, int count, char* out) {
    char* p = out;
    for (int c = 0; c < count; ++c) {
        uint64_t bits;
        std::memcpy(&bits, &values[c], sizeof bits);
        if (bits == 0) {  // +0.0, the commonest value of sparse histograms
            std::memcpy(p, "0.000000 ", 9);
            p += 9;
        } else if ((bits >> 52) < 1055) {
            // The integer part, then the point, six decimals and the space
            // in one store.
            uint64_t tail;
            const int len = put_small(bits, p, &tail);
            std::memcpy(p + len, &tail, 8);
            p += len + 8;
        } else {
            p += put_large(values[c], bits, p);
            *p++ = ' ';
        }
    }
    return static_cast<int>(p - out);
}

#if QENT_X86_64
// The two digits of each lane's p < 100, tens in the low byte.
#define QENT_DIGIT_PAIR(v, out_pair)                                                              \
    do {                                                                                          \
        const __m256i tens_ = _mm256_srli_epi64(_mm256_mul_epu32(v, by_ten), 10);               \
        const __m256i ones_ = _mm256_sub_epi64(v, _mm256_mul_epu32(tens_, ten));                \
        out_pair = _mm256_or_si256(tens_, _mm256_slli_epi64(ones_, 8));                          \
    } while (0)

// The integer part and the tail of each lane's value (see put_small's *tail)
// from `lanes` lanes (four or eight), written one value after another.
__attribute__((always_inline)) inline char* put_lanes(const uint64_t* whole, const uint64_t* tail,
                                                      int lanes, char* p) {
#pragma GCC unroll 8
    for (int k = 0; k < lanes; ++k) {
        int len;
        if (__builtin_expect(whole[k] < 1000, 1)) {
            std::memcpy(p, small_numbers.text[whole[k]], 4);
            len = small_numbers.length[whole[k]];
        } else {
            len = put_u64(whole[k], p);
        }
        std::memcpy(p + len, &tail[k], 8);
        p += len + 8;
    }
    return p;
}

// Four values at a time, where all four are below 2^12 (a biased exponent
// below 1035, the sign bit clear), in 64-bit lanes; other groups of four go
// one value at a time.  The arithmetic of put_small, exactly, with its
// 128-bit product split: m = mh 2^26 + ml (mh < 2^27, ml < 2^26), and for
// S = s - 1 >= 26,
//   floor(m 10^6 / 2^S) = floor((mh 10^6 + floor(ml 10^6 / 2^26)) / 2^(S - 26)),
// every product below 2^47.  A shift by 64 or more gives 0, as the value's
// text needs from s = 75 on (and for +0.0 and subnormals, whose false
// leading bit it shifts out as well).  Then n = round(value 10^6) < 2^32,
// and the divisions by 10^6, 10^4, 100 and 10 are multiplications by
// rounded-up reciprocals 2^k / d, exact over these ranges (each
// reciprocal's excess over 2^k / d, times the largest dividend, stays below
// 2^k / d).
__attribute__((target("avx2"))) int line_avx2(const double* values, char* out) {
    const __m256i mantissa = _mm256_set1_epi64x((int64_t{1} << 52) - 1);
    const __m256i leading = _mm256_set1_epi64x(int64_t{1} << 52);
    const __m256i low26 = _mm256_set1_epi64x((int64_t{1} << 26) - 1);
    const __m256i million = _mm256_set1_epi64x(1000000);
    const __m256i limit = _mm256_set1_epi64x(1035);
    const __m256i shift_base = _mm256_set1_epi64x(1048);  // S - 26 = 1048 - biased
    const __m256i one = _mm256_set1_epi64x(1);
    const __m256i hundred = _mm256_set1_epi64x(100);
    const __m256i ten_thousand = _mm256_set1_epi64x(10000);
    const __m256i by_million = _mm256_set1_epi64x(1125899907);   // ceil(2^50 / 10^6)
    const __m256i by_ten_thousand = _mm256_set1_epi64x(109951163);  // ceil(2^40 / 10^4)
    const __m256i by_hundred = _mm256_set1_epi64x(5243);  // ceil(2^19 / 100)
    const __m256i by_ten = _mm256_set1_epi64x(103);       // ceil(2^10 / 10)
    const __m256i ten = _mm256_set1_epi64x(10);
    // '.', six '0's and ' ', first character lowest.
    const __m256i blank = _mm256_set1_epi64x(0x203030303030302Ell);
    char* p = out;
    for (int c = 0; c < LINE_VALUES; c += 4) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + c));
        const __m256i biased = _mm256_srli_epi64(bits, 52);
        if (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(limit, biased))) != 15) {
            p += line_part(values + c, 4, p);
            continue;
        }
        const __m256i m = _mm256_or_si256(_mm256_and_si256(bits, mantissa), leading);
        const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(m, 26), million);
        const __m256i low = _mm256_mul_epu32(_mm256_and_si256(m, low26), million);
        const __m256i q = _mm256_add_epi64(high, _mm256_srli_epi64(low, 26));
        const __m256i t = _mm256_srlv_epi64(q, _mm256_sub_epi64(shift_base, biased));
        const __m256i n = _mm256_srli_epi64(_mm256_add_epi64(t, one), 1);
        const __m256i whole = _mm256_srli_epi64(_mm256_mul_epu32(n, by_million), 50);
        const __m256i micro = _mm256_sub_epi64(n, _mm256_mul_epu32(whole, million));
        const __m256i d1 = _mm256_srli_epi64(_mm256_mul_epu32(micro, by_ten_thousand), 40);
        const __m256i rest = _mm256_sub_epi64(micro, _mm256_mul_epu32(d1, ten_thousand));
        const __m256i d2 = _mm256_srli_epi64(_mm256_mul_epu32(rest, by_hundred), 19);
        const __m256i d3 = _mm256_sub_epi64(rest, _mm256_mul_epu32(d2, hundred));
        __m256i p1, p2, p3;
        QENT_DIGIT_PAIR(d1, p1);
        QENT_DIGIT_PAIR(d2, p2);
        QENT_DIGIT_PAIR(d3, p3);
        const __m256i tail = _mm256_or_si256(
            blank, _mm256_or_si256(_mm256_slli_epi64(p1, 8),
                                   _mm256_or_si256(_mm256_slli_epi64(p2, 24),
                                                   _mm256_slli_epi64(p3, 40))));
        const __m128i w01 = _mm256_castsi256_si128(whole), w23 = _mm256_extracti128_si256(whole, 1);
        const __m128i t01 = _mm256_castsi256_si128(tail), t23 = _mm256_extracti128_si256(tail, 1);
        const uint64_t w[4] = {static_cast<uint64_t>(_mm_cvtsi128_si64(w01)),
                               static_cast<uint64_t>(_mm_extract_epi64(w01, 1)),
                               static_cast<uint64_t>(_mm_cvtsi128_si64(w23)),
                               static_cast<uint64_t>(_mm_extract_epi64(w23, 1))};
        const uint64_t tl[4] = {static_cast<uint64_t>(_mm_cvtsi128_si64(t01)),
                                static_cast<uint64_t>(_mm_extract_epi64(t01, 1)),
                                static_cast<uint64_t>(_mm_cvtsi128_si64(t23)),
                                static_cast<uint64_t>(_mm_extract_epi64(t23, 1))};
        p = put_lanes(w, tl, 4, p);
    }
    return static_cast<int>(p - out);
}

#undef QENT_DIGIT_PAIR


#define QENT_DIGIT_PAIR(v, out_pair)                                                              \
    do {                                                                                          \
        const __m512i tens_ = _mm512_srli_epi64(_mm512_mul_epu32(v, by_ten), 10);               \
        const __m512i ones_ = _mm512_sub_epi64(v, _mm512_mul_epu32(tens_, ten));                \
        out_pair = _mm512_or_si512(tens_, _mm512_slli_epi64(ones_, 8));                          \
    } while (0)

// Eight values at a time on AVX-512F, where all eight are below 2^12; other
// groups of eight go one value at a time through line_part, as line_avx2's
// groups of four do.  It is line_avx2 lane for lane, so its text is
// line_avx2's (and so put_small's) byte for byte:
//  - the group test is the same per value: the biased exponent with the
//    sign bit (bits >> 52) below 1035, compared unsigned here and signed
//    there, the same test for numbers below 2^12;
//  - every step is the same 64-bit lane operation as there, in its 512-bit
//    encoding, with the same constants: vpmuludq (the low 32 bits of each
//    lane times the low 32 bits of the other, unsigned, into 64 bits),
//    vpsrlvq (0 for counts of 64 or more in both), immediate shifts, adds,
//    subtractions and ors.  No lane depends on another, so eight lanes at
//    once compute what two groups of four would;
//  - the lanes' integer parts and tails are written by the same steps
//    (put_lanes, as in line_avx2), in lane order, which is the values'
//    order; except where all eight integer parts are below 10 (most groups
//    of histogram values), where those steps would write each value as
//    nine bytes, small_numbers' text of the integer part ('0' + whole, one
//    byte) and the tail's eight (ending in the space), at byte 9k of the
//    group's text for lane k: the group's 72
//    bytes are put together from those same bytes in 64-bit lanes (see
//    there) and stored at once, nothing written beyond them.
// Only which values fall back to line_part differs (a group of eight, not
// four), and line_part writes put_small's text as well.
// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused merge
// source, which -Wmaybe-uninitialized (or -Wuninitialized) reports in every
// caller.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC warning group; clang has no such name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) int line_avx512(const double* values, char* out) {
    const __m512i mantissa = _mm512_set1_epi64((int64_t{1} << 52) - 1);
    const __m512i leading = _mm512_set1_epi64(int64_t{1} << 52);
    const __m512i low26 = _mm512_set1_epi64((int64_t{1} << 26) - 1);
    const __m512i million = _mm512_set1_epi64(1000000);
    const __m512i limit = _mm512_set1_epi64(1035);
    const __m512i shift_base = _mm512_set1_epi64(1048);  // S - 26 = 1048 - biased
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i hundred = _mm512_set1_epi64(100);
    const __m512i ten_thousand = _mm512_set1_epi64(10000);
    const __m512i by_million = _mm512_set1_epi64(1125899907);     // ceil(2^50 / 10^6)
    const __m512i by_ten_thousand = _mm512_set1_epi64(109951163);  // ceil(2^40 / 10^4)
    const __m512i by_hundred = _mm512_set1_epi64(5243);           // ceil(2^19 / 100)
    const __m512i by_ten = _mm512_set1_epi64(103);                // ceil(2^10 / 10)
    const __m512i ten = _mm512_set1_epi64(10);
    const __m512i blank = _mm512_set1_epi64(0x203030303030302Ell);
    const __m512i zero_char = _mm512_set1_epi64('0');
    // Word j of eight one-digit values: h[j - 1] >> (72 - 8j) (a count of 64
    // or more gives 0), the space at byte j - 1, h[j] << 8j; lane j is word j.
    const __m512i from_before = _mm512_set_epi64(16, 24, 32, 40, 48, 56, 64, 72);
    const __m512i into_word = _mm512_set_epi64(56, 48, 40, 32, 24, 16, 8, 0);
    const __m512i spaces = _mm512_set_epi64(0x20ll << 48, 0x20ll << 40, 0x20ll << 32, 0x20ll << 24,
                                            0x20ll << 16, 0x20ll << 8, 0x20ll, 0);
    char* p = out;
    for (int c = 0; c < LINE_VALUES; c += 8) {
        const __m512i bits = _mm512_loadu_si512(values + c);
        const __m512i biased = _mm512_srli_epi64(bits, 52);
        if (_mm512_cmplt_epu64_mask(biased, limit) != 0xFF) {
            p += line_part(values + c, 8, p);
            continue;
        }
        const __m512i m = _mm512_or_si512(_mm512_and_si512(bits, mantissa), leading);
        const __m512i high = _mm512_mul_epu32(_mm512_srli_epi64(m, 26), million);
        const __m512i low = _mm512_mul_epu32(_mm512_and_si512(m, low26), million);
        const __m512i q = _mm512_add_epi64(high, _mm512_srli_epi64(low, 26));
        const __m512i t = _mm512_srlv_epi64(q, _mm512_sub_epi64(shift_base, biased));
        const __m512i n = _mm512_srli_epi64(_mm512_add_epi64(t, one), 1);
        const __m512i whole = _mm512_srli_epi64(_mm512_mul_epu32(n, by_million), 50);
        const __m512i micro = _mm512_sub_epi64(n, _mm512_mul_epu32(whole, million));
        const __m512i d1 = _mm512_srli_epi64(_mm512_mul_epu32(micro, by_ten_thousand), 40);
        const __m512i rest = _mm512_sub_epi64(micro, _mm512_mul_epu32(d1, ten_thousand));
        const __m512i d2 = _mm512_srli_epi64(_mm512_mul_epu32(rest, by_hundred), 19);
        const __m512i d3 = _mm512_sub_epi64(rest, _mm512_mul_epu32(d2, hundred));
        __m512i p1, p2, p3;
        QENT_DIGIT_PAIR(d1, p1);
        QENT_DIGIT_PAIR(d2, p2);
        QENT_DIGIT_PAIR(d3, p3);
        const __m512i tail = _mm512_or_si512(
            blank, _mm512_or_si512(_mm512_slli_epi64(p1, 8),
                                   _mm512_or_si512(_mm512_slli_epi64(p2, 24),
                                                   _mm512_slli_epi64(p3, 40))));
        if (_mm512_cmplt_epu64_mask(whole, ten) == 0xFF) {
            // Eight values of one digit before the point: nine bytes each,
            // the digit and the first seven bytes of the tail in h, then
            // the space.  Value k's text is bytes 9k to 9k + 8 of the 72,
            // so the 8-byte word j of them (j = 0 to 7) is the last j - 1
            // bytes of h[j - 1] and its space (none for j = 0), then the
            // first 8 - j bytes of h[j]; word 8 is the last seven bytes of
            // h[7] and its space.
            const __m512i h = _mm512_or_si512(_mm512_add_epi64(whole, zero_char),
                                              _mm512_slli_epi64(tail, 8));
            const __m512i before = _mm512_alignr_epi64(h, _mm512_setzero_si512(), 7);  // h[j - 1], 0
            const __m512i words = _mm512_or_si512(
                _mm512_or_si512(_mm512_srlv_epi64(before, from_before), spaces),
                _mm512_sllv_epi64(h, into_word));
            _mm512_storeu_si512(p, words);
            const auto last = static_cast<uint64_t>(
                _mm_cvtsi128_si64(_mm512_castsi512_si128(_mm512_alignr_epi64(h, h, 7))));
            const uint64_t word8 = (last >> 8) | (uint64_t{' '} << 56);
            std::memcpy(p + 64, &word8, 8);
            p += 72;
            continue;
        }
        alignas(64) uint64_t w[8], tl[8];
        _mm512_store_si512(w, whole);
        _mm512_store_si512(tl, tail);
        p = put_lanes(w, tl, 8, p);
    }
    return static_cast<int>(p - out);
}
#pragma GCC diagnostic pop

#undef QENT_DIGIT_PAIR
#endif

}  // namespace

bool line_form_available(int lanes) { return lanes_available(lanes); }

int format_values(const double* values, char* out, int lanes) {
#if QENT_X86_64
    if (lanes == 8 && line_form_available(8)) return line_avx512(values, out);
    if (lanes == 4 && line_form_available(4)) return line_avx2(values, out);
#else
    (void)lanes;
#endif
    return line_part(values, LINE_VALUES, out);
}

int line_best_lanes() { return vector_forms().line_lanes; }

void six_decimals_best(const double* values, double* out, long long count) {
    static const int lanes = six_decimals_best_lanes();
    six_decimals_many(values, out, count, lanes);
}

int format_class(int value, char* out) {
    // Classes are mask bytes (0 to 255) in the tool's files; any int is
    // written as "%d" writes it.
    if (value >= 0 && value < 1000) {
        std::memcpy(out, small_numbers.text[value], 4);
        return small_numbers.length[value];
    }
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    int n = 0;
    if (value < 0) out[n++] = '-';
    return n + put_u64(magnitude, out + n);
}

int format_line(const double* histogram, const int* mask_class, char* out) {
    static const int lanes = line_best_lanes();
    char* p = out + format_values(histogram, out, lanes);
    if (mask_class) {
        p += format_class(*mask_class, p);
        *p++ = ' ';
    }
    *p++ = '\n';
    return static_cast<int>(p - out);
}

long long line_bytes(long long terms) {
    // A value is at most `terms` (every product is at most 1, and rounding
    // cannot carry a sum of n such values past the integer n): its text is
    // that many digits, the point and six decimals, and a space.  A class is
    // at most 11 characters ("-2147483648"), then a space and the line end.
    int digits = 1;
    for (long long v = terms; v >= 10; v /= 10) ++digits;
    return 256LL * (digits + 8) + 13;
}

}  // namespace qent_base
