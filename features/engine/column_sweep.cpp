// The unit for graded memberships (T >= 1): the column sweep, whose window
// histograms are the very doubles the reference chain sums.
//
// Why each shortcut cannot change a bit:
//
// * A pixel's code distribution depends on its ring alone (its 3x3
//   neighbourhood, or its (2R+1) x (2R+1) block at a radius R), not on the
//   window that contains it.  A unit sweeps the columns its windows
//   cover, left to right; for each column it computes the distributions of
//   the pixels that its window rows need, a block of rows at a time, and
//   adds them to every window whose interior contains that column.  So every
//   distribution is computed once per unit instead of once per window, with
//   the same operations (see column_distributions); the last two multiplies
//   of each value are done where the value is added (see the block form in
//   engine_internal.h), again the same operations.  The windows of one window
//   row that hold a column take the same rows of it, so each value, once
//   loaded and formed, goes to several of them; where each window row has
//   few windows per column, so do the windows of the window rows that share
//   those rows.
//
// * Each window keeps its own 256 running sums, started from 0.0.  It
//   receives its interior columns in order, left to right, and within a
//   column its rows top to bottom: exactly the order in which
//   window_pattern_histogram adds them, one rounding per addition.  Windows
//   never share partial sums, since double addition is not associative.
//
// * Every value is a product of factors in [0, 1], so every value and every
//   running sum is +0.0 or more (no -0.0 arises), and adding +0.0 to such a
//   sum leaves it as it is.  Where a pixel serves many windows, the sums
//   leave out the runs of 32 codes that a hard neighbour makes all +0.0 (the
//   plan decides, plan.cpp); elsewhere they add the zeros, which is cheaper.
//
// Window histograms never slide (add the entering column, take away the
// leaving one) for T >= 1: that is exact only where every partial sum is
// representable, which the graded memberships (divisions by 2T) rule out
// except for a few powers of two, and none of the measured workloads.  The
// text slides exact fixed-point sums instead, and adds a value in order
// only where they cannot tell its six decimals (fixed_sums.cpp).
#include "engine_internal.h"

#include <algorithm>
#include <cstring>

namespace qent_engine {

void sweep_unit(const Grid& g, const Partition& part, const Tuning& tuning,
                const MembershipTable& table, const UnitBounds& b, Workspace* ws,
                window_sink sink, void* context) {
    const int64_t s = g.step;
    const int64_t ix = g.interior_x;
    const int64_t iy = g.interior_y;
    const int64_t open = part.open_windows;
    const int block = block_rows(tuning);
    auto acc = [&](int i, int64_t col) {
        return ws->accumulators + (i * open + col % open) * PATTERN_CODES;
    };

    // Interior rows of window row i: top(i) to top(i) + iy - 1, a border of
    // R pixels (the ring's radius) below the window's top.
    const int64_t border = g.border;
    auto top = [&](int i) { return (b.row0 + i) * s + border; };

    // Where window rows overlap and each holds fewer than four windows of a
    // column, the rows they share go to all their windows at once, so that
    // each value loaded serves more windows; not where the sums leave out
    // zero runs.  The rule follows measurements (bench/README.md).
    const bool shared = tuning.shared_rows >= 0
                            ? tuning.shared_rows > 0
                            : b.rows > 1 && s < iy && open < 4 && !part.skip_zero_runs;
    const int64_t x_first = b.col0 * s + border;
    const int64_t x_last = (b.col1 - 1) * s + border - 1 + ix;
    for (int64_t x = x_first; x <= x_last; ++x) {
        if (unit_stops(ws)) return;
        // Windows whose interior holds column x: col * s + R <= x <= col * s +
        // R - 1 + ix, that is col * s <= xi <= col * s + ix - 1 for xi = x - R.
        const int64_t xi = x - border;
        const int64_t hi = std::min(b.col1 - 1, xi / s);
        const int64_t lo = std::max(b.col0, xi + 1 - ix <= 0 ? 0 : (xi - ix + s) / s);
        if (lo > hi) continue;  // a gap between windows (step beyond the interior)
        if (hi * s == xi)
            for (int i = 0; i < b.rows; ++i) std::memset(acc(i, hi), 0, PATTERN_CODES * sizeof(double));

        // The rows of the unit's window rows, merged into runs, a block at a time.
        int i_run = 0;
        while (i_run < b.rows) {
            const int64_t run_first = top(i_run);
            int64_t run_end = run_first + iy;
            int i_next = i_run + 1;
            while (i_next < b.rows && top(i_next) <= run_end) run_end = top(i_next++) + iy;
            for (int64_t y = run_first; y < run_end; y += block) {
                const int n = static_cast<int>(std::min<int64_t>(block, run_end - y));
                column_distributions(tuning.kernel, g.ring, table, static_cast<int>(x), y, n,
                                     ws->distributions, ws->masks);
                const RowRuns* runs = nullptr;
                if (part.skip_zero_runs) {
                    index_runs(ws->masks, n, ws->runs);
                    runs = ws->runs;
                }
                if (shared) {
                    // The block in pieces cut where window rows start and
                    // end, in row order; each piece goes at once to the
                    // windows of every window row that holds it, rows ia to
                    // ib - 1 (their tops and ends both increase with i).
                    int ia = i_run, ib = i_run;
                    for (int64_t from = y; from < y + n;) {
                        while (ia < i_next && top(ia) + iy <= from) ++ia;
                        while (ib < i_next && top(ib) <= from) ++ib;
                        int64_t to = y + n;
                        if (ib < i_next) to = std::min(to, top(ib));
                        if (ia < ib) {
                            to = std::min(to, top(ia) + iy);
                            int windows = 0;
                            for (int i = ia; i < ib; ++i)
                                for (int64_t col = lo; col <= hi; ++col)
                                    ws->window_sums[windows++] = acc(i, col);
                            // Two windows of one window row, and the next
                            // window row's two join them at `to` for the
                            // next piece while these go on: both pieces in
                            // one pass.
                            if (!runs && windows == 2 && ib - ia == 1 && ib < i_next &&
                                to == top(ib) && to < y + n) {
                                const int64_t end =
                                    std::min({y + n, top(ia) + iy, ib + 1 < i_next ? top(ib + 1) : y + n});
                                ws->window_sums[2] = acc(ib, lo);
                                ws->window_sums[3] = acc(ib, hi);
                                accumulate_rows_joined(tuning.kernel, ws->window_sums,
                                                       ws->distributions,
                                                       static_cast<int>(from - y),
                                                       static_cast<int>(to - y),
                                                       static_cast<int>(end - y));
                                from = end;
                                continue;
                            }
                            accumulate_rows(tuning.kernel, ws->window_sums, windows,
                                            ws->distributions, runs, static_cast<int>(from - y),
                                            static_cast<int>(to - y));
                        }
                        from = to;
                    }
                    continue;
                }
                // The windows of one window row that hold column x take the
                // same rows: each value, once loaded, goes to all of them.
                for (int i = i_run; i < i_next; ++i) {
                    const int64_t from = std::max(y, top(i));
                    const int64_t to = std::min(y + n, top(i) + iy);
                    if (from >= to) continue;
                    for (int64_t col = lo; col <= hi; ++col) ws->window_sums[col - lo] = acc(i, col);
                    accumulate_rows(tuning.kernel, ws->window_sums, static_cast<int>(hi - lo + 1),
                                    ws->distributions, runs, static_cast<int>(from - y),
                                    static_cast<int>(to - y));
                }
            }
            i_run = i_next;
        }

        if (lo * s + ix - 1 == xi)
            for (int i = 0; i < b.rows; ++i) sink(context, i, b.row0 + i, lo, acc(i, lo));
    }
}


}  // namespace qent_engine
