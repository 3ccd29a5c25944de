// Exact sums of doubles and their correctly rounded means.
//
// A sum is a two's complement integer of exact_words 64-bit words, least
// significant first, in units of 2^-1074, the spacing of the smallest
// doubles: every finite double is a whole number of units (below 2^2098 of
// them), so adding one is an integer addition, exact, and sums of any parts
// in any order are the same bits.  2^63 values of the largest magnitude
// stay below 2^2162 units, within the 2176 bits of the words with their
// sign.  A mean is the double nearest (halfway to even) to the exact
// quotient of such a sum by a count: a long division by the count, then
// one rounding.
//
// Internal: not installed.  The ground floor's: it knows nothing of what
// is summed.
#ifndef QENT_EXACT_SUM_H
#define QENT_EXACT_SUM_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qent_base {

inline constexpr int exact_words = 34;

namespace exact_detail {

// Adds (or, with `negative`, subtracts) the value hi 2^64 + lo placed at
// word i (hi below 2^63) to the words, carrying (borrowing) upward; a carry
// out of the top word is dropped, as two's complement wraps.
inline void add_at(std::uint64_t* w, int i, std::uint64_t lo, std::uint64_t hi, bool negative) {
    if (!negative) {
        const std::uint64_t a = w[i] + lo;
        std::uint64_t carry = a < lo;
        w[i] = a;
        if (i + 1 >= exact_words) return;
        const std::uint64_t add = hi + carry;  // hi below 2^63: no wrap
        const std::uint64_t b = w[i + 1] + add;
        carry = b < add;
        w[i + 1] = b;
        for (int k = i + 2; carry && k < exact_words; ++k) carry = ++w[k] == 0;
    } else {
        const std::uint64_t a = w[i];
        std::uint64_t borrow = a < lo;
        w[i] = a - lo;
        if (i + 1 >= exact_words) return;
        const std::uint64_t sub = hi + borrow;
        const std::uint64_t b = w[i + 1];
        borrow = b < sub;
        w[i + 1] = b - sub;
        for (int k = i + 2; borrow && k < exact_words; ++k) borrow = w[k]-- == 0;
    }
}

}  // namespace exact_detail

// words += x, exactly; x finite.
inline void exact_add(std::uint64_t* words, double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    if (exponent == 0 && m == 0) return;  // +0.0 and -0.0
    // |x| = m 2^(exponent - 1075) for a normal x (the hidden bit set), m
    // 2^-1074 for a subnormal one: m units at position `at`.
    int at = 0;
    if (exponent != 0) {
        m |= std::uint64_t{1} << 52;
        at = exponent - 1;
    }
    const int i = at / 64, s = at % 64;
    const std::uint64_t lo = m << s, hi = s ? m >> (64 - s) : 0;
    exact_detail::add_at(words, i, lo, hi, (bits >> 63) != 0);
}

// words += v (a whole number: v 2^1074 units), exactly.
inline void exact_add_integer(std::uint64_t* words, std::int64_t v) {
    if (v == 0) return;
    // The magnitude as unsigned, INT64_MIN included.
    const std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    // 2^1074 is bit 50 of word 16.
    exact_detail::add_at(words, 16, m << 50, m >> 14, v < 0);
}

// words += more, exactly (mod 2^2176, which no sum reaches).
inline void exact_add_sum(std::uint64_t* words, const std::uint64_t* more) {
    std::uint64_t carry = 0;
    for (int k = 0; k < exact_words; ++k) {
        const std::uint64_t a = words[k] + carry;
        const std::uint64_t c1 = a < carry;
        const std::uint64_t b = a + more[k];
        carry = c1 | (b < a);
        words[k] = b;
    }
}

// An exact sum of many doubles, fast: each value's significand is added,
// as a signed integer, to a bucket of its exponent (a plain 64-bit
// addition), and the buckets touched are added into the words every 1024
// values per bucket (1024 significands below 2^53 stay below 2^63) and at
// the end.  Each exponent has `sets` buckets, the values taking them in
// turn, so that values of one exponent in a row do not each wait for the
// previous one's addition.  The words are then exact_add's of every value,
// the same bits.
class ExactBuckets {
public:
    static constexpr int sets = 4;
    // The buckets of a sum kept in `words` (exact_words of them).
    explicit ExactBuckets(std::uint64_t* words) : into_(words) {}
    ExactBuckets(const ExactBuckets&) = delete;
    ExactBuckets& operator=(const ExactBuckets&) = delete;
    ~ExactBuckets() { flush(); }
    // Adds x[0] to x[count - 1] (finite), as add does one by one, four at a
    // time where the turn of the buckets allows: the four values' buckets and
    // the ranges they widen apart, so that no value waits for another's.
    void add(const double* x, long long count) {
        long long i = 0;
        for (; i < count && pending_ % sets != 0; ++i) add(x[i]);
        while (count - i >= sets) {
            // Whole fours up to the next flush: value j of a four takes set j.
            const long long fours = std::min<long long>((count - i) / sets,
                                                        (1024 * sets - pending_) / sets);
            int low[sets], high[sets];
            for (int j = 0; j < sets; ++j) {
                low[j] = low_;
                high[j] = high_;
            }
            for (long long k = 0; k < fours; ++k, i += sets) {
                for (int j = 0; j < sets; ++j) {
                    std::uint64_t bits;
                    std::memcpy(&bits, &x[i + j], sizeof bits);
                    const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
                    std::int64_t m =
                        static_cast<std::int64_t>(bits & ((std::uint64_t{1} << 52) - 1));
                    if (exponent != 0) m |= std::int64_t{1} << 52;
                    bucket_[exponent][j] += (bits >> 63) ? -m : m;
                    low[j] = m != 0 && exponent < low[j] ? exponent : low[j];
                    high[j] = exponent > high[j] ? exponent : high[j];
                }
            }
            for (int j = 0; j < sets; ++j) {
                low_ = low[j] < low_ ? low[j] : low_;
                high_ = high[j] > high_ ? high[j] : high_;
            }
            pending_ += static_cast<int>(fours * sets);
            if (pending_ == 1024 * sets) flush();
        }
        for (; i < count; ++i) add(x[i]);
    }
    // Adds x (finite).
    void add(double x) {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
        std::int64_t m = static_cast<std::int64_t>(bits & ((std::uint64_t{1} << 52) - 1));
        if (exponent != 0) m |= std::int64_t{1} << 52;
        bucket_[exponent][pending_ % sets] += (bits >> 63) ? -m : m;
        // A zero (m 0) adds nothing and widens no range the flush goes over.
        const int lowest = m != 0 && exponent < low_ ? exponent : low_;
        low_ = lowest;
        high_ = exponent > high_ ? exponent : high_;
        if (++pending_ == 1024 * sets) flush();
    }
    // Adds the buckets into the words and clears them (as the destructor does).
    void flush() {
        for (int e = low_; e <= high_; ++e) {
            for (int k = 0; k < sets; ++k) {
                const std::int64_t v = bucket_[e][k];
                if (v == 0) continue;
                bucket_[e][k] = 0;
                // The significand's units are 2^(max(e, 1) - 1) of 2^-1074.
                const int at = e == 0 ? 0 : e - 1;
                const std::uint64_t magnitude =
                    v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
                const int i = at / 64, s = at % 64;
                exact_detail::add_at(into_, i, magnitude << s, s ? magnitude >> (64 - s) : 0,
                                     v < 0);
            }
        }
        low_ = 2048;
        high_ = -1;
        pending_ = 0;
    }

private:
    std::int64_t bucket_[2048][sets] = {};
    int low_ = 2048, high_ = -1, pending_ = 0;
    std::uint64_t* into_ = nullptr;
};

// The double nearest (halfway to even) to sum / count, count 1 or more.
inline double exact_mean(const std::uint64_t* words, long long count) {
    std::uint64_t q[exact_words];
    std::memcpy(q, words, sizeof q);
    const bool negative = (q[exact_words - 1] >> 63) != 0;
    if (negative) {  // the magnitude: invert and add 1
        std::uint64_t carry = 1;
        for (int k = 0; k < exact_words; ++k) {
            q[k] = ~q[k] + carry;
            carry = carry && q[k] == 0;
        }
    }
    // Long division by the count, top word first.
    const auto n = static_cast<std::uint64_t>(count);
    std::uint64_t rem = 0;
    for (int k = exact_words - 1; k >= 0; --k) {
        const unsigned __int128 cur = (static_cast<unsigned __int128>(rem) << 64) | q[k];
        q[k] = static_cast<std::uint64_t>(cur / n);
        rem = static_cast<std::uint64_t>(cur % n);
    }
    int top = exact_words - 1;
    while (top > 0 && q[top] == 0) --top;
    const int length = q[top] ? 64 * top + 64 - __builtin_clzll(q[top]) : 0;  // bits of q
    auto bit = [&](int i) { return (q[i / 64] >> (i % 64)) & 1u; };
    double value;
    if (length <= 53) {
        // A whole number of units, rounded by the remainder: above half a
        // unit up, at half to even.
        std::uint64_t v = q[0];
        const unsigned __int128 twice = static_cast<unsigned __int128>(rem) * 2;
        if (twice > n || (twice == n && (v & 1u))) ++v;
        value = std::ldexp(static_cast<double>(v), -1074);
    } else {
        // The top 53 bits from bit k on, rounded by bit k - 1 and the rest
        // (the lower bits and the remainder).
        const int k = length - 53;
        std::uint64_t m = 0;
        for (int i = length - 1; i >= k; --i) m = (m << 1) | bit(i);
        const bool half = bit(k - 1);
        bool rest = rem != 0;
        for (int i = 0; i < k - 1 && !rest; ++i) rest = bit(i);
        if (half && (rest || (m & 1u))) ++m;  // m 2^53 is a double too
        value = std::ldexp(static_cast<double>(m), k - 1074);
    }
    return negative ? -value : value;
}

}  // namespace qent_base

#endif
