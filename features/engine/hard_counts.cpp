// The unit for hard memberships (T <= 0): integer counts of pattern codes.
//
// Why the counts cannot change a bit: with T <= 0 every membership is a hard
// 0 or 1, so each pixel adds 1.0 to the one code whose bits are "neighbour -
// centre >= T" and +0.0 to all others.  The running sums are then integers
// below 2^53, every addition is exact and the order is irrelevant: the unit
// counts codes in integers and converts each count to a double.  Along a
// window row the counts slide (the columns a window leaves are taken away,
// those it enters added), as the mask counts for the classes do, and where
// windows overlap each pixel's code is computed once per unit.  The codes
// come from the ring's reader (neighbours.h): bit k is set where d >= T, the
// memberships' hard 1, for every pixel type, radius and sampling.
#include "neighbours.h"
#include "sliding_counts.h"

#include <cstring>

namespace qent_engine {

namespace {

template <class Reader>
void count_with(const Reader reader, const Grid& g, const UnitBounds& b, Workspace* ws,
                window_sink sink, void* context) {
    auto pixel_code = [&](int64_t x, int64_t y) { return reader.code(x, y); };
    // The image covers the interiors of the unit's windows: columns cx0 to
    // cx0 + width - 1, rows cy0 to cy0 + height - 1.
    const int64_t cx0 = b.col0 * g.step + g.border, cy0 = b.row0 * g.step + g.border;
    const int64_t width = (b.col1 - 1 - b.col0) * g.step + g.interior_x;
    const int64_t height = int64_t{b.rows - 1} * g.step + g.interior_y;
    uint8_t* const codes = ws->codes;
    if (codes) {
        for (int64_t y = 0; y < height; ++y)
            for (int64_t x = 0; x < width; ++x)
                codes[y * width + x] = static_cast<uint8_t>(pixel_code(cx0 + x, cy0 + y));
    }
    auto code = [&](int64_t x, int64_t y) {
        if (codes) return static_cast<int>(codes[(y - cy0) * width + (x - cx0)]);
        return pixel_code(x, y);
    };
    // The counts left by the thread's previous unit may be of this unit's
    // left neighbour (a unit of one window row, cut into stretches), but
    // sliding them would read codes left of this unit's image: count the
    // first window of every unit afresh.
    SlidingCounts* sc = ws->code_counts;
    sc->row = -1;
    for (int i = 0; i < b.rows; ++i) {
        const int64_t row = b.row0 + i;
        for (int64_t col = b.col0; col < b.col1; ++col) {
            if (unit_stops(ws)) return;
            const int64_t x0 = col * g.step + g.border, y0 = row * g.step + g.border;
            auto count_all = [&](int64_t* counts) {
                // Four tables, by column modulo 4, as for the mask.
                int64_t* tables = sc->tables;
                std::memset(tables, 0, sizeof sc->tables);
                for (int64_t y = y0; y < y0 + g.interior_y; ++y)
                    for (int x = 0; x < g.interior_x; ++x)
                        ++tables[(x & 3) * PATTERN_CODES + code(x0 + x, y)];
                std::memset(counts, 0, PATTERN_CODES * sizeof(int64_t));
                merge_tables(tables, counts);
            };
            count_window<false>(sc, row, col, x0, y0, g.interior_x, g.interior_y, g.step, code,
                                count_all);
            for (int c = 0; c < PATTERN_CODES; ++c)
                ws->histogram[c] = static_cast<double>(sc->counts[c]);
            sink(context, i, row, col, ws->histogram);
        }
    }
}

}  // namespace

void count_unit(const Grid& g, const UnitBounds& b, Workspace* ws, window_sink sink,
                void* context) {
    // The table is not read for codes: an empty one serves.
    static const MembershipTable unused{};
    visit_ring(g.ring, unused, [&](const auto& reader) { count_with(reader, g, b, ws, sink, context); });
}


}  // namespace qent_engine
