// Counts of byte values over windows that slide along a window row, shared
// by the mask classes (mask_classes.cpp) and the hard counts
// (hard_counts.cpp).  Counts are integers: taking away the columns a window
// leaves and adding those it enters gives exactly the counts of the window
// counted afresh.
#ifndef QENT_ENGINE_SLIDING_COUNTS_H
#define QENT_ENGINE_SLIDING_COUNTS_H

#include "engine_internal.h"

namespace qent_engine {

// Counts value(x, y) over columns x0 to x0 + width - 1 and rows y0 to
// y0 + height - 1 into `sc`, for window (row, column) of a grid whose
// windows lie `step` columns apart: by sliding the counts of the previous
// window of the row where that is shorter, else by `count_all(counts)`.
// With `runs` (the mask counts), a row of the columns slid in or out that
// holds one value is counted at once, and a slide keeps `present` up to date
// (count_all must set it).
template <bool runs, class Value, class CountAll>
inline void count_window(SlidingCounts* sc, int64_t row, int64_t column, int64_t x0, int64_t y0,
                  int64_t width, int64_t height, int64_t step, Value value, CountAll count_all) {
    int64_t* counts = sc->counts;
    if (sc->row == row && sc->column == column - 1 && 2 * step < width) {
        // The previous window started `step` columns to the left: take away
        // the columns it leaves and add those it enters, row by row.  (Down
        // a column, rows whose distance is a power of two share a few cache
        // sets and evict each other.)
        auto add = [&](int v, int64_t n) {
            counts[v] += n;
            if (runs) {
                const uint64_t bit = uint64_t{1} << (v % 64);
                sc->present[v / 64] = counts[v] > 0 ? sc->present[v / 64] | bit
                                                    : sc->present[v / 64] & ~bit;
            }
        };
        // The stretch of `step` columns from x_first in row y.
        auto add_stretch = [&](int64_t x_first, int64_t y, int64_t sign) {
            const int first = value(x_first, y);
            int64_t x = x_first + 1;
            if (runs) {
                // In one value (mask regions mostly are): counted at once.
                while (x < x_first + step && value(x, y) == first) ++x;
                if (x == x_first + step) {
                    add(first, sign * step);
                    return;
                }
                x = x_first + 1;
            }
            add(first, sign);
            for (; x < x_first + step; ++x) add(value(x, y), sign);
        };
        for (int64_t y = y0; y < y0 + height; ++y) {
            add_stretch(x0 - step, y, -1);
            add_stretch(x0 + width - step, y, 1);
        }
    } else {
        count_all(counts);
    }
    sc->row = row;
    sc->column = column;
}

// Adds the four partial tables of `tables` (4 x 256) to `counts`.
inline void merge_tables(const int64_t* tables, int64_t* counts) {
    for (int v = 0; v < PATTERN_CODES; ++v)
        counts[v] += tables[v] + tables[PATTERN_CODES + v] + tables[2 * PATTERN_CODES + v] +
                     tables[3 * PATTERN_CODES + v];
}

}  // namespace qent_engine

#endif
