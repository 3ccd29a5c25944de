// The ring of a pixel as the engine reads it: for each pixel type, radius
// and sampling, the eight factor pairs of a pixel (the product tree's input,
// kernels.cpp) and its hard pattern code (hard_counts.cpp).  The engine picks
// the reader once per column or unit (visit_ring) and the kernels are
// compiled once per reader, so the 8-bit 3x3 loop stays what it was.
//
// Why no reader can change a bit:
//
// * 8-bit pixels, square ring (any R): the factors come from the membership
//   table, which holds pattern_memberships of every difference -255 to 255,
//   at the offsets R times those of the 3x3 ring.  Only the offsets differ
//   from the 3x3 case.
//
// * 16-bit pixels, square ring: a table indexed by the difference would span
//   -65535 to 65535 (and grow with the image's range), so the table holds
//   pattern_memberships of the differences -1024 to 1024 only (the wide
//   table), and larger ones are computed where they are needed, with
//   qent_rules::memberships on the exact difference as a double.  For such a
//   d (|d| < 2^17) and any int T, T - d and T + d are exact in doubles and
//   2T is formed in 64 bits, so each membership is the one division of two
//   exact integers that pattern_memberships performs: the same doubles.  An
//   8-bit image in a 16-bit array therefore gives exactly the 8-bit
//   table's factors.
//
// * Circle: the axis neighbours as in the square; each diagonal one is
//   interpolated by qent_rules::interpolate from the four pixels that the
//   reference (ring_pattern.cpp) takes, with the same fraction and the same
//   order of operations, then differenced and given memberships by the same
//   function: the same doubles.
//
// * Real pixels (float, double): every difference is (double)neighbour -
//   (double)centre, or the interpolation's v - centre, given memberships by
//   qent_rules::memberships with the real T: the reference's operations.
//   An image of integer values in a real array has exact differences, and
//   the table's entries are those very memberships, so it gives its
//   integer image's doubles.  A real T on integer pixels takes its table
//   from the formula too (make_membership_table), and the square's hard
//   bits compare the integer d with ceil(T), which sets the same bits.
//
// * Hard codes (T <= 0): bit k is set where d >= T (qent_rules::sets_bit,
//   the test the memberships open with), the integer comparison for the
//   square and the real one for a circle's diagonals, which is where the
//   memberships give m1 = 1 (and m0 = 0) and nowhere else.
//
// * Runs left: a hard neighbour among bits 5 to 7 has a factor of exactly
//   0.0, and every product that takes it is +0.0 (the others are finite and
//   not negative: every factor is in [0, 1], a rounded (T - d) / 2T with
//   0 < T - d < 2T included); the reader reports the runs of 32 codes that
//   can hold anything else.  Graded factors are never 0.0, so the hard state
//   is read from the factors themselves, as the table's hard entries are.
#ifndef QENT_ENGINE_NEIGHBOURS_H
#define QENT_ENGINE_NEIGHBOURS_H

#include "engine_internal.h"
#include "pattern_rules.h"

#include <type_traits>

namespace qent_engine {

// Per bit 5, 6, 7 and its state (graded, hard 1, hard 0): the runs left.
inline unsigned runs_left(const uint8_t* hard) {
    static constexpr uint8_t left[3][3] = {
        {0xFF, 0xAA, 0x55}, {0xFF, 0xCC, 0x33}, {0xFF, 0xF0, 0x0F}};
    return left[0][hard[5]] & left[1][hard[6]] & left[2][hard[7]];
}

inline uint8_t hard_state(double m0, double m1) { return m0 == 0.0 ? 1 : m1 == 0.0 ? 2 : 0; }

// 8-bit pixels, square ring: the membership table.  The offsets are held
// by value, and the kernels take their reader by value: a copy that no
// pointer reaches, so the byte stores of codes and run masks, which may alias
// anything, do not make the compiler read the offsets again for every pixel.
struct TableReader {
    const uint8_t* band;
    int64_t x_size;
    int64_t offset[8];
    const MembershipTable* table;
    int fuzzification;

    unsigned factors(int64_t x, int64_t y, double* f0, double* f1) const {
        const uint8_t* centre = band + y * x_size + x;
        // The tables from difference -c on: entry v is that of neighbour value v.
        const int shift = 255 - *centre;
        const double* m0 = table->m0 + shift;
        const double* m1 = table->m1 + shift;
        const uint8_t* hard = table->hard + shift;
        uint8_t state[8];
        for (int k = 0; k < 8; ++k) {
            const uint8_t v = centre[offset[k]];
            f0[k] = m0[v];
            f1[k] = m1[v];
            state[k] = hard[v];
        }
        return runs_left(state);
    }
    int code(int64_t x, int64_t y) const {
        const uint8_t* q = band + y * x_size + x;
        const int c = *q;
        unsigned bits = 0;
        for (int k = 0; k < 8; ++k)
            bits |= static_cast<unsigned>(qent_rules::sets_bit(q[offset[k]] - c, fuzzification)) << k;
        return static_cast<int>(bits);
    }
};

// Any pixel type, memberships computed; `circle` interpolates the diagonals.
template <class P, bool circle>
struct DirectReader {
    const P* band;
    int64_t x_size;
    const Ring* ring;
    const MembershipTable* table;

    // The difference of bit k to the centre value c, as a double.
    double difference(const P* centre, int k, double c) const {
        const P* a = centre + ring->offset[k];
        if (circle && qent_rules::diagonal(k)) {
            const int64_t bx = ring->along_x[k], cy = ring->along_y[k];
            const double v = qent_rules::interpolate(a[0], a[bx], a[cy], a[bx + cy], ring->fraction);
            return v - c;
        }
        return static_cast<double>(*a) - c;
    }
    unsigned factors(int64_t x, int64_t y, double* f0, double* f1) const {
        const P* centre = band + y * x_size + x;
        const double c = *centre;
        constexpr int wide = MembershipTable::WIDE;
        uint8_t state[8];
        for (int k = 0; k < 8; ++k) {
            if constexpr (std::is_floating_point_v<P>) {
                qent_rules::memberships(difference(centre, k, c), ring->t, ring->two_t, &f0[k],
                                        &f1[k]);
                state[k] = hard_state(f0[k], f1[k]);
                continue;
            }
            const int d = static_cast<int>(centre[ring->offset[k]]) - static_cast<int>(*centre);
            if ((!circle || !qent_rules::diagonal(k)) && d >= -wide && d <= wide) {
                f0[k] = table->wide_m0[d + wide];
                f1[k] = table->wide_m1[d + wide];
            } else {
                qent_rules::memberships(difference(centre, k, c), ring->t, ring->two_t, &f0[k],
                                       &f1[k]);
            }
            state[k] = hard_state(f0[k], f1[k]);
        }
        return runs_left(state);
    }
    int code(int64_t x, int64_t y) const {
        const P* centre = band + y * x_size + x;
        const double c = *centre;
        unsigned bits = 0;
        for (int k = 0; k < 8; ++k)
            bits |= static_cast<unsigned>(qent_rules::sets_bit(difference(centre, k, c), ring->t)) << k;
        return static_cast<int>(bits);
    }
};

// Calls visit(reader) with the DirectReader of pixels P, circle or square.
template <class P, class Visit>
inline void visit_direct(const Ring& r, const MembershipTable& table, Visit& visit) {
    const P* band = static_cast<const P*>(r.band);
    if (r.circle)
        visit(DirectReader<P, true>{band, r.x_size, &r, &table});
    else
        visit(DirectReader<P, false>{band, r.x_size, &r, &table});
}

// Calls visit(reader) with the reader of the ring.
template <class Visit>
inline void visit_ring(const Ring& r, const MembershipTable& table, Visit visit) {
    switch (r.pixels) {
    case Pixels::u8:
        if (r.circle)
            visit_direct<uint8_t>(r, table, visit);
        else
            visit(TableReader{static_cast<const uint8_t*>(r.band), r.x_size,
                              {r.offset[0], r.offset[1], r.offset[2], r.offset[3], r.offset[4],
                               r.offset[5], r.offset[6], r.offset[7]},
                              &table, r.fuzzification});
        break;
    case Pixels::u16: visit_direct<uint16_t>(r, table, visit); break;
    case Pixels::i16: visit_direct<int16_t>(r, table, visit); break;
    case Pixels::f32: visit_direct<float>(r, table, visit); break;
    case Pixels::f64: visit_direct<double>(r, table, visit); break;
    }
}

}  // namespace qent_engine

#endif
