#include <cstdint>
#include <cstdio>

#include "raster.h"

#include <cmath>
#include <cstring>

namespace {

// Digits of an unsigned integer, most significant first; returns the count.
int put_unsigned(unsigned long long v, char* out) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

}  // namespace

int format_f64(double value, char* out) {
    if (!std::isfinite(value)) return std::snprintf(out, F64_TEXT_SIZE, "%f", value);

    double mag = std::fabs(value);
    // From 2^53 on every double is an integer: the C library prints it exactly
    // and there is nothing to round.
    if (mag >= 9007199254740992.0) return std::snprintf(out, F64_TEXT_SIZE, "%f", value);

    // mag = m * 2^e exactly, with m an integer below 2^53.  mag * 10^6 is then
    // m * 10^6 * 2^e, and m * 10^6 < 2^73 fits 128 bits, so the rounding to
    // millionths is done in exact integer arithmetic.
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
    p += put_unsigned(whole, p);
    *p++ = '.';
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + micro % 10);
        micro /= 10;
    }
    p += 6;
    *p = '\0';
    return static_cast<int>(p - out);
}

int fprint_f64(std::FILE* file, double value) {
    char text[F64_TEXT_SIZE];
    int len = format_f64(value, text);
    return std::fwrite(text, 1, static_cast<size_t>(len), file) == static_cast<size_t>(len) ? 0 : -1;
}
