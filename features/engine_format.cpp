// A short exact path for the six-decimal text of histogram values.
//
// A histogram value is finite, at least +0.0 and, in practice, below 2^32.
// Such a value is m * 2^-s exactly, with m an integer below 2^53 and s >= 21,
// and its six-decimal text is that of n = round(m * 10^6 / 2^s), halfway
// up, found exactly in 128-bit integers (see put_small): the integer part
// n / 10^6 and the decimals n mod 10^6.  This is the arithmetic of
// format_f64 with its 128-bit division replaced by a shift.  Values from 2^32
// to 2^52 split off the integer part first (m >> s) and round the fraction
// alone; everything else goes to format_f64.
#include "engine_internal.h"

#include <cstring>

#include "raster.h"

namespace qent_engine {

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

namespace {

// Below 2^32 (the sign bit clear, a biased exponent below 1055), value is
// m * 2^-s with s >= 21, and round(value * 10^6) is at most 2^52: it is
// floor((m * 10^6 + 2^(s - 1)) / 2^s) exactly (halfway rounds up, away from
// zero), which is floor((floor(m * 10^6 / 2^(s - 1)) + 1) / 2), and 0 from
// s = 75 on, where m * 10^6 < 2^73 falls short of half of 2^s.
// Writes the integer part at `out` (up to 4 bytes beyond it may be
// scribbled on) and returns its length; *tail gets the next 8 bytes: the
// point, the six decimals and a space, in memory order.
__attribute__((always_inline)) inline int put_small(uint64_t bits, char* out, uint64_t* tail) {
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
    // Little-endian byte order: the first character is the lowest byte.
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
        char text[F64_TEXT_SIZE];
        const int len = format_f64(value, text);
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

int format_histogram_value(double value, char* out) {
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

int format_histogram_line(const double* values, char* out) {
    char* p = out;
    for (int c = 0; c < PATTERN_CODES; ++c) {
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

}  // namespace qent_engine
