#include "features.h"

#include <cstdint>

void pattern_memberships(int d, int fuzzification, double* m0, double* m1) {
    // 64-bit arithmetic: T - d, T + d and 2T stay exact for every int T.
    const std::int64_t t = fuzzification;
    const std::int64_t dd = d;
    if (dd >= t) {
        *m0 = 0.0;
        *m1 = 1.0;
    } else if (dd > -t) {
        *m0 = static_cast<double>(t - dd) / static_cast<double>(2 * t);
        *m1 = static_cast<double>(t + dd) / static_cast<double>(2 * t);
    } else {
        *m0 = 1.0;
        *m1 = 0.0;
    }
}

void pixel_code_distribution(const std::uint8_t* neighbourhood, int size, double* distribution,
                             int fuzzification) {
    for (int c = 0; c < PATTERN_CODES; ++c) distribution[c] = 0.0;
    if (size < 1) {
        distribution[0] = 1.0;  // no neighbours: the empty product, code 0
        return;
    }

    const std::int64_t cells = static_cast<std::int64_t>(size) * size;
    const int centre_rc = (size - 1) / 2;
    const std::int64_t centre = static_cast<std::int64_t>(centre_rc) * size + centre_rc;
    const int centre_value = neighbourhood[centre];

    // The eight positions that carry a bit, then the factor that every later
    // position contributes to the final counter state of each code: its m1.
    double m0[8];
    double m1[8];
    int bits = 0;
    std::int64_t pos = 0;
    for (; pos < cells && bits < 8; ++pos) {
        if (pos == centre) continue;
        pattern_memberships(neighbourhood[pos] - centre_value, fuzzification, &m0[bits], &m1[bits]);
        ++bits;
    }

    const int states = 1 << bits;
    for (int c = 0; c < states; ++c) {
        double v = 1.0;
        for (int k = 0; k < bits; ++k) v = v * (((c >> k) & 1) ? m1[k] : m0[k]);
        for (std::int64_t p = pos; p < cells; ++p) {
            if (p == centre) continue;
            double u0, u1;
            pattern_memberships(neighbourhood[p] - centre_value, fuzzification, &u0, &u1);
            v = v * u1;
        }
        distribution[c] = v;
    }
}
