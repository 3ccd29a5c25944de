// The arithmetic of a pattern ring at radius R that the straightforward
// reference (ring_pattern.cpp) and the feature engine share, so that both
// take a neighbour's value and memberships through the very same operations
// (features.h states them): where a circle's diagonal points lie, their
// bilinear interpolation, and the memberships of a real difference.
// Internal: not installed.
#ifndef QENT_RING_SAMPLING_H
#define QENT_RING_SAMPLING_H

#include <cmath>
#include <cstdint>

#include "features.h"

namespace qent_ring {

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

// The memberships of a difference d (an integer or a real one) with
// t = (double)T and two_t = (double)(2T, formed in 64 bits): d >= T gives
// (0, 1), d > -T ((T - d) / 2T, (T + d) / 2T), otherwise (1, 0).  For an
// integer d of 16 bits or fewer T - d and T + d are exact, so these are the
// doubles pattern_memberships gives.
inline void memberships(double d, double t, double two_t, double* m0, double* m1) {
    if (d >= t) {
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

inline double two_t_of(int fuzzification) {
    return static_cast<double>(2 * static_cast<std::int64_t>(fuzzification));
}

}  // namespace qent_ring

#endif
