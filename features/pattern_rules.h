// The rules of a pattern, each written once, that the reference chain
// (features/reference/), the feature engine and the checks of the public
// functions share, so that every path takes a neighbour's value, its bit and
// its memberships, the window grid and the ring's size through the very same
// operations (features.h states them): where a circle's diagonal points
// lie and their bilinear interpolation, the memberships of a difference (d
// at least T sets the bit; the division by 2T), hard-only T, the ring that
// is too large for an image, and the window positions along an axis.  The
// engine's fixed-point proofs (plan.cpp, fixed_sums.cpp) rest on the
// membership rule as written here.
// Internal: not installed.
#ifndef QENT_PATTERN_RULES_H
#define QENT_PATTERN_RULES_H

#include <cmath>
#include <cstdint>

#include "features.h"

namespace qent_rules {

// The 3x3 offsets of the eight bits, (column, row) from the centre.
inline constexpr int dx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
inline constexpr int dy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

// Whether bit k is a diagonal neighbour (interpolated in the circle).
inline constexpr bool diagonal(int k) { return dx[k] != 0 && dy[k] != 0; }

// A circle's diagonal distance r = R / sqrt(2) along each axis, as its whole
// pixels i = floor(r) and the exact fraction f = r - i.
struct Diagonal {
    int whole;
    double fraction;
};
inline Diagonal diagonal_of(int radius) {
    const double r = static_cast<double>(radius) / std::sqrt(2.0);
    const double whole = std::floor(r);
    return {static_cast<int>(whole), r - whole};
}

// The interpolated value of a diagonal point from the pixel a nearest the
// centre, b one further along x, c one further along y and e one further
// along both: each step one rounding, in this order.
inline double interpolate(double a, double b, double c, double e, double f) {
    const double top = a + f * (b - a);
    const double bottom = c + f * (e - c);
    return top + f * (bottom - top);
}

// Whether a neighbour's difference d to the centre sets its bit: d at
// least T, an integer comparison for integer differences and a real one for
// a circle's diagonals.  The hard codes (T <= 0) are this bit alone, and
// it is where the memberships give m1 = 1 (and m0 = 0).
template <class D, class T>
inline bool sets_bit(D d, T t) {
    return d >= t;
}

// Whether T gives hard memberships only (T of 0 or less): every
// difference is then at least T or at most -T, and the codes are counted
// in integers.
inline bool hard_only(int fuzzification) { return fuzzification <= 0; }

// 2T as a double, formed in 64 bits so that it is exact for every int T.
inline double two_t_of(int fuzzification) {
    return static_cast<double>(2 * static_cast<std::int64_t>(fuzzification));
}

// The memberships of a difference d (an integer or a real one) with
// t = (double)T and two_t = two_t_of(T): d >= T gives (0, 1), d > -T
// ((T - d) / 2T, (T + d) / 2T), otherwise (1, 0).  For an integer d of 32
// bits or fewer and an int T, T - d and T + d are exact in doubles, so each
// membership is the one division of two exact integers that
// pattern_memberships states.
inline void memberships(double d, double t, double two_t, double* m0, double* m1) {
    if (sets_bit(d, t)) {
        *m0 = 0.0;
        *m1 = 1.0;
    } else if (d > -t) {
        *m0 = (t - d) / two_t;
        *m1 = (t + d) / two_t;
    } else {
        *m0 = 1.0;
        *m1 = 0.0;
    }
}

// The side of the (2R+1) x (2R+1) block of a ring of radius R, in 64 bits.
inline std::int64_t ring_side(int radius) { return 2 * static_cast<std::int64_t>(radius) + 1; }

// Whether a ring of radius R is too large for an image of x_size by y_size
// pixels (QENT_RING_TOO_LARGE): R above 1 and 2R + 1 above either size.
// Radius 1 keeps the tool's rule: an image narrower or lower than its ring
// is taken, and its windows have no interior.
inline bool ring_too_large(int radius, std::int64_t x_size, std::int64_t y_size) {
    return radius > 1 && (ring_side(radius) > x_size || ring_side(radius) > y_size);
}

// Window positions along one axis, in 64 bits: (size - window) / step + 1
// with division truncating toward zero; step is 1 or more.
inline long long grid_positions(int size, int window, int step) {
    return (static_cast<long long>(size) - window) / step + 1;
}

}  // namespace qent_rules

#endif
