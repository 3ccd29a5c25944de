// The per-pixel pattern-code kernel of the reference chain: a pixel's code
// distribution from its neighbourhood, and the memberships of a difference
// (the rule of pattern_rules.h).
#include "features.h"
#include "pattern_rules.h"

#include <cstdint>

void pattern_memberships(int d, int fuzzification, double* m0, double* m1) {
    // d and T are exact doubles, and T - d, T + d (below 2^33 in
    // magnitude) and 2T (formed in 64 bits) exact too: each membership is
    // one division of two exact integers.
    qent_rules::memberships(static_cast<double>(d), static_cast<double>(fuzzification),
                            qent_rules::two_t_of(fuzzification), m0, m1);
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
