// The mask classes: the most frequent mask value of each window, the
// smallest among equally frequent ones, from counts that slide along a
// window row (sliding_counts.h).
#include "sliding_counts.h"

#include <cstring>

namespace qent_engine {

int window_mask_class(const Grid& g, int64_t row, int64_t column, SlidingCounts* sc) {
    const uint8_t* mask = g.mask;
    const int64_t xs = g.x_size;
    const int64_t x0 = column * g.step;
    const int64_t y0 = row * g.step;
    const int w = g.window_x;
    auto count_all = [&](int64_t* counts) {
        // The run of one value that starts a row of the window is counted at
        // once: class masks are mostly regions of one value.  The rest of a
        // row goes to four tables, by column modulo 4, so that runs of one
        // value do not chain every increment on the one before; they are
        // cleared and merged only for windows that need them.
        std::memset(counts, 0, PATTERN_CODES * sizeof(int64_t));
        int64_t* tables = sc->tables;
        bool tables_used = false;
        for (int64_t y = y0; y < y0 + g.window_y; ++y) {
            const uint8_t* p = mask + y * xs + x0;
            const uint64_t same = uint64_t{p[0]} * 0x0101010101010101u;
            int x = 0;
            for (; x + 8 <= w; x += 8) {
                uint64_t eight;
                std::memcpy(&eight, p + x, 8);
                if (eight != same) break;
            }
            while (x < w && p[x] == p[0]) ++x;
            counts[p[0]] += x;
            if (x == w) continue;
            if (!tables_used) {
                std::memset(tables, 0, sizeof sc->tables);
                tables_used = true;
            }
            for (; x + 4 <= w; x += 4) {
                ++tables[p[x]];
                ++tables[PATTERN_CODES + p[x + 1]];
                ++tables[2 * PATTERN_CODES + p[x + 2]];
                ++tables[3 * PATTERN_CODES + p[x + 3]];
            }
            for (; x < w; ++x) ++tables[p[x]];
        }
        if (tables_used) merge_tables(tables, counts);
        for (uint64_t& word : sc->present) word = 0;
        for (int v = 0; v < PATTERN_CODES; ++v)
            if (counts[v] > 0) sc->present[v / 64] |= uint64_t{1} << (v % 64);
    };
    count_window<true>(sc, row, column, x0, y0, w, g.window_y, g.step,
                       [mask, xs](int64_t x, int64_t y) { return static_cast<int>(mask[y * xs + x]); },
                       count_all);
    // The values present in ascending order; strictly greater: the smallest
    // value wins a tie.  (No value present cannot happen: a window holds a
    // pixel at least.)
    int best = 0;
    int64_t best_count = -1;
    for (int word = 0; word < PATTERN_CODES / 64; ++word)
        for (uint64_t bits = sc->present[word]; bits != 0; bits &= bits - 1) {
            const int v = 64 * word + __builtin_ctzll(bits);
            if (sc->counts[v] > best_count) {
                best = v;
                best_count = sc->counts[v];
            }
        }
    return best;
}

}  // namespace qent_engine
