// The feature engine: the window histograms and mask classes of a scan,
// computed per unit of work (a block of window rows, or a stretch of one)
// and handed to a sink, and its array front end.
//
// How a unit is computed, and why each shortcut cannot change a bit:
//
// * A pixel's code distribution depends on its 3x3 neighbourhood alone, not
//   on the window that contains it.  A unit sweeps the columns its windows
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
//   leave out the runs of 32 codes that a hard neighbour makes all +0.0
//   (choose_zero_skipping); elsewhere they add the zeros, which is cheaper.
//
// * With T <= 0 every membership is a hard 0 or 1, so each pixel adds 1.0 to
//   the one code whose bits are "neighbour - centre >= T" and +0.0 to all
//   others.  The running sums are then integers below 2^53, every addition
//   is exact and the order is irrelevant: the engine counts codes in
//   integers and converts each count to a double.  Along a window row the
//   counts slide (the columns a window leaves are taken away, those it
//   enters added), as the mask counts for the classes do, and where windows
//   overlap each pixel's code is computed once per unit.
//
// * Windows without interior pixels (fewer than 3 columns or rows) have 256
//   zeros.
//
// Window histograms never slide (add the entering column, take away the
// leaving one) for T >= 1: that is exact only where every partial sum is
// representable, which the graded memberships (divisions by 2T) rule out
// except for a few powers of two, and none of the measured workloads.  The
// text path slides exact fixed-point sums instead, and adds a value in order
// only where they cannot tell its six decimals (engine_fixed_sums.cpp).
#include "engine_internal.h"
#include "feature_file.h"
#include "../feature_checks.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace qent_engine {

Tuning default_tuning() {
    Tuning t;
    t.kernel = best_kernel();
    t.unit_text_bytes = int64_t{16} << 20;
    t.unit_windows = 4096;
    t.unit_rows = 16;
    t.parallel_unit_rows = 4;
    t.parallel_unit_text_bytes = int64_t{1} << 19;
    t.block_rows = 64;
    t.skip_zero_runs = -1;
    t.shared_rows = -1;
    t.fixed_sums = -1;
    t.fixed_scale = 0;
    t.fixed_pass_bytes = int64_t{32} << 20;
    t.fixed_ring = -1;
    t.fixed_lanes = 0;
    return t;
}

int64_t working_budget(const Grid& g) {
    return std::max(int64_t{32} << 20, 48 * g.x_size * g.y_size);
}

int make_grid(const uint8_t* band, const uint8_t* mask, int x_size, int y_size, int window_x,
              int window_y, int step, int fuzzification, Grid* grid) {
    if (x_size < 1 || y_size < 1) return FEATURE_ENGINE_BAD_IMAGE_SIZE;
    if (window_x < 1 || window_y < 1) return FEATURE_ENGINE_BAD_WINDOW_SIZE;
    if (window_x > x_size || window_y > y_size) return FEATURE_ENGINE_WINDOW_TOO_LARGE;
    if (step < 1) return FEATURE_ENGINE_BAD_STEP;
    Grid g;
    g.band = band;
    g.mask = mask;
    g.x_size = x_size;
    g.y_size = y_size;
    g.window_x = window_x;
    g.window_y = window_y;
    g.step = step;
    g.fuzzification = fuzzification;
    g.columns = grid_positions(x_size, window_x, step);
    g.rows = grid_positions(y_size, window_y, step);
    g.interior_x = window_x - 2;
    g.interior_y = window_y - 2;
    *grid = g;
    return 0;
}

namespace {

// Windows one window row keeps open at once while its columns are swept:
// those whose interiors overlap one column.
int64_t sweep_reach(const Grid& g) {
    if (g.interior_x <= 0 || g.interior_y <= 0 || g.fuzzification <= 0) return 0;
    return (g.interior_x - 1) / g.step + 1;
}

// Units per thread a partition for several threads aims at: with units
// taken in order as threads come free, the last round leaves at most one
// unit's time idle on the others (less with the small units at the end).
constexpr int64_t units_per_thread = 8;

}  // namespace

Partition make_partition(const Grid& g, const Tuning& t, int64_t first_row, int64_t row_count,
                         int threads, bool text) {
    Partition p;
    p.first_row = first_row;
    p.row_count = row_count;
    p.columns = g.columns;

    const int64_t pixels =
        (g.interior_x > 0 && g.interior_y > 0) ? int64_t{g.interior_x} * g.interior_y : 0;
    p.line_bytes = feature_line_bytes(pixels);

    // Working memory beyond the rasters: 48 bytes per image pixel, at least
    // 32 MiB.  Two thirds go to the texts in flight (two units per thread),
    // one third to the accumulators of the threads.
    const int64_t budget = working_budget(g);
    const int64_t workers = std::max(1, threads);
    const int64_t unit_text = std::min(t.unit_text_bytes, budget * 2 / 3 / (2 * workers));
    const int64_t unit_windows = std::min(
        t.unit_windows, budget / 3 / (workers * PATTERN_CODES * int64_t{sizeof(double)}));

    const int64_t reach = sweep_reach(g);
    int64_t stretch = g.columns;
    if (text && g.columns * p.line_bytes > unit_text)
        stretch = std::max<int64_t>(1, unit_text / p.line_bytes);
    if (std::min(reach, stretch) > unit_windows)
        stretch = std::min(stretch, std::max<int64_t>(1, unit_windows));
    p.open_windows = static_cast<int>(std::min(reach, stretch));
    p.stretch_columns = stretch;

    int64_t k = 1;
    if (stretch < g.columns) {
        p.stretches = (g.columns + stretch - 1) / stretch;
    } else {
        const int rows_wanted = threads > 1 ? std::min(t.unit_rows, t.parallel_unit_rows) : t.unit_rows;
        const int64_t most_rows = std::max<int64_t>(1, std::min<int64_t>(rows_wanted, row_count));
        int64_t cuts = 1;
        if (threads > 1) {
            // Enough units to keep every thread busy to the end, and texts
            // small enough for all those in flight to stay in the caches:
            // first by cutting each block of window rows into stretches of
            // columns, which repeats only the columns where neighbouring
            // stretches overlap, then (below) by fewer window rows per unit,
            // which repeats the pixel rows where neighbouring blocks overlap.
            // At most one stretch per thread, so that the texts of a whole
            // block fit in the two per thread in flight (see the writer).
            const int64_t blocks = (row_count + most_rows - 1) / most_rows;
            int64_t wanted = (units_per_thread * int64_t{threads} + blocks - 1) / blocks;
            if (text) {
                const int64_t block_text = most_rows * g.columns * p.line_bytes;
                const int64_t cap = std::max<int64_t>(1, t.parallel_unit_text_bytes);
                wanted = std::max(wanted, (block_text + cap - 1) / cap);
            }
            cuts = std::min({wanted, int64_t{threads}, g.columns});
        }
        stretch = (g.columns + cuts - 1) / cuts;
        p.stretch_columns = stretch;
        p.stretches = (g.columns + stretch - 1) / stretch;
        p.open_windows = static_cast<int>(std::min(reach, stretch));
        k = most_rows;
        if (text) k = std::min(k, std::max<int64_t>(1, unit_text / (stretch * p.line_bytes)));
        if (p.open_windows > 0) k = std::min(k, std::max<int64_t>(1, unit_windows / p.open_windows));
        if (threads > 1 && (row_count + k - 1) / k * p.stretches < units_per_thread * int64_t{threads})
            k = std::min(k, std::max<int64_t>(1, row_count * p.stretches / (units_per_thread * int64_t{threads})));
    }
    p.unit_rows = static_cast<int>(k);
    p.tail_rows = p.unit_rows;
    p.full_blocks = row_count / k;
    if (threads > 1 && k > 1) {
        // Threads come free spread over about one unit's time; blocks of one
        // row for about k units per thread at the end fill that spread.
        const int64_t tail = std::min(row_count, (int64_t{threads} * k + p.stretches - 1) / p.stretches);
        p.full_blocks = (row_count - tail) / k;
        p.tail_rows = 1;
    }
    const int64_t tail_blocks = (row_count - p.full_blocks * k + p.tail_rows - 1) / p.tail_rows;
    p.units = p.stretches * (p.full_blocks + tail_blocks);
    p.skip_zero_runs = false;

    // Hard memberships: a code image per unit where it saves computing codes
    // (each window computes 2 s iy of them when it slides, ix iy when not),
    // within the accumulators' share of the budget, which these scans leave
    // unused.
    p.code_bytes = 0;
    if (g.fuzzification <= 0 && g.interior_x > 0 && g.interior_y > 0) {
        const int64_t s = g.step, ix = g.interior_x, iy = g.interior_y;
        const int64_t cols = std::min(p.stretch_columns, g.columns);
        const int64_t rows = std::min<int64_t>(k, row_count);
        // Within the image: at most x_size * y_size.
        const int64_t image = ((cols - 1) * s + ix) * ((rows - 1) * s + iy);
        // In floating point: the count of codes computed window by window
        // can exceed 64 bits on absurd sizes.
        const double per_window = 2 * s < ix ? 2.0 * s * iy : static_cast<double>(ix) * iy;
        const double direct = static_cast<double>(rows) * static_cast<double>(cols) * per_window;
        if (2.0 * static_cast<double>(image) <= direct && image <= budget / 3 / workers)
            p.code_bytes = image;
    }

    return p;
}

void choose_zero_skipping(const Grid& g, const Tuning& t, const MembershipTable& table,
                          Partition* p) {
    if (t.skip_zero_runs >= 0 || sweep_reach(g) == 0) {
        p->skip_zero_runs = t.skip_zero_runs > 0;
        return;
    }
    // Additions per distribution: a unit of k window rows and c windows
    // computes about ((c - 1) s + ix) columns of ((k - 1) s + iy) rows, and
    // adds k c ix iy of them.
    auto span = [&](double n, double inner) {
        return g.step < inner ? (n - 1) * g.step + inner : n * inner;
    };
    const double k = static_cast<double>(std::min<int64_t>(p->unit_rows, p->row_count));
    const double c = static_cast<double>(std::min(p->stretch_columns, g.columns));
    const double ix = g.interior_x, iy = g.interior_y;
    const double reuse = k * c * ix * iy / (span(c, ix) * span(k, iy));
    // The zero runs among up to 64 x 64 pixels spread over the band.
    const int64_t nx = std::min<int64_t>(64, g.x_size - 2), ny = std::min<int64_t>(64, g.y_size - 2);
    int64_t zero = 0, total = 0;
    for (int64_t j = 0; j < ny; ++j)
        for (int64_t i = 0; i < nx; ++i) {
            const int64_t x = 1 + i * (g.x_size - 2) / nx, y = 1 + j * (g.y_size - 2) / ny;
            const uint8_t* centre = g.band + y * g.x_size + x;
            // Each hard neighbour among bits 5 to 7 halves the runs left.
            int left = 8;
            for (int k = 5; k < 8; ++k)
                if (table.hard[centre[neighbour_dy[k] * g.x_size + neighbour_dx[k]] - *centre + 255])
                    left /= 2;
            zero += 8 - left;
            total += 8;
        }
    const double zero_share = total > 0 ? static_cast<double>(zero) / static_cast<double>(total) : 0.0;
    // Measured on this code with the mosaic: zero shares of 0.66 (step 16,
    // T 3, reuse 3.3) and 0.58 (step 4, T 5, reuse 38) gain a sixth to a
    // fifth; 0.16 (step 8, T 40, reuse 12) and 0.13 (step 16, T 40, reuse
    // 3.3) lose a tenth.
    p->skip_zero_runs = zero_share >= 0.35 && reuse >= 2.0;
}

UnitBounds unit_bounds(const Partition& p, int64_t unit) {
    UnitBounds b;
    const int64_t block = unit / p.stretches;
    const int64_t stretch = unit % p.stretches;
    if (block < p.full_blocks) {
        b.row0 = p.first_row + block * p.unit_rows;
        b.rows = p.unit_rows;
    } else {
        b.row0 = p.first_row + p.full_blocks * p.unit_rows + (block - p.full_blocks) * p.tail_rows;
        b.rows = static_cast<int>(std::min<int64_t>(p.tail_rows, p.first_row + p.row_count - b.row0));
    }
    b.col0 = stretch * p.stretch_columns;
    b.col1 = std::min(b.col0 + p.stretch_columns, p.columns);
    return b;
}

namespace {

template <class T>
T* allocate_aligned(int64_t count) {
    return static_cast<T*>(::operator new[](static_cast<std::size_t>(count) * sizeof(T),
                                            std::align_val_t{64}, std::nothrow));
}

void release_aligned(void* p) { ::operator delete[](p, std::align_val_t{64}); }

}  // namespace

Workspace::~Workspace() {
    release_aligned(distributions);
    release_aligned(masks);
    release_aligned(runs);
    release_aligned(accumulators);
    release_aligned(window_sums);
    release_aligned(histogram);
    delete[] mask_counts;
    delete[] code_counts;
    release_aligned(codes);
    release_fixed_workspace(fixed);
}

namespace {

int block_rows(const Tuning& tuning) { return std::clamp(tuning.block_rows, 1, int{MAX_BLOCK_ROWS}); }

}  // namespace

bool allocate_workspace(const Partition& part, const Tuning& tuning, Workspace* ws) {
    const int64_t block = block_rows(tuning);
    ws->distributions = allocate_aligned<double>(block * BLOCK_ROW_STRIDE);
    ws->masks = allocate_aligned<uint8_t>(block);
    ws->runs = allocate_aligned<RowRuns>(1);
    ws->accumulators = allocate_aligned<double>(
        std::max<int64_t>(1, int64_t{part.unit_rows} * part.open_windows) * PATTERN_CODES);
    ws->window_sums = allocate_aligned<double*>(
        std::max<int64_t>(1, int64_t{part.unit_rows} * part.open_windows));
    ws->histogram = allocate_aligned<double>(PATTERN_CODES);
    ws->mask_counts = new (std::nothrow) SlidingCounts[static_cast<std::size_t>(std::max(1, part.unit_rows))];
    ws->code_counts = new (std::nothrow) SlidingCounts[1];
    if (part.code_bytes > 0) ws->codes = allocate_aligned<uint8_t>(part.code_bytes);
    if (part.fixed.use) ws->fixed = allocate_fixed_workspace(part.fixed);
    return ws->distributions && ws->masks && ws->runs && ws->accumulators && ws->window_sums &&
           ws->histogram && ws->mask_counts && ws->code_counts &&
           (part.code_bytes == 0 || ws->codes) && (!part.fixed.use || ws->fixed);
}

namespace {

// Counts value(x, y) over columns x0 to x0 + width - 1 and rows y0 to
// y0 + height - 1 into `sc`, for window (row, column) of a grid whose
// windows lie `step` columns apart: by sliding the counts of the previous
// window of the row where that is shorter, else by `count_all(counts)`.
// With `runs` (the mask counts), a row of the columns slid in or out that
// holds one value is counted at once, and a slide keeps `present` up to date
// (count_all must set it).
template <bool runs, class Value, class CountAll>
void count_window(SlidingCounts* sc, int64_t row, int64_t column, int64_t x0, int64_t y0,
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
void merge_tables(const int64_t* tables, int64_t* counts) {
    for (int v = 0; v < PATTERN_CODES; ++v)
        counts[v] += tables[v] + tables[PATTERN_CODES + v] + tables[2 * PATTERN_CODES + v] +
                     tables[3 * PATTERN_CODES + v];
}

}  // namespace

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

namespace {

// Whether the caller of the array front end asked the work to stop (a
// cancel flag of features.h, or NULL: never).
bool stop_requested(const int* cancel) {
    return cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
}

// The same within a unit, which then stops with its windows unfinished: the
// workspace keeps that it did.
bool unit_stops(Workspace* ws) {
    if (stop_requested(ws->cancel)) ws->stopped = true;
    return ws->stopped;
}

// Hard memberships only (T <= 0): code counts per window, slid along each
// window row like the mask counts.  With a code image, every interior pixel
// the unit covers gets its code once, up front.
void count_unit(const Grid& g, const UnitBounds& b, Workspace* ws, window_sink sink,
                void* context) {
    int64_t offset[8];
    for (int k = 0; k < 8; ++k) offset[k] = neighbour_dy[k] * g.x_size + neighbour_dx[k];
    const int t = g.fuzzification;
    const uint8_t* band = g.band;
    const int64_t xs = g.x_size;
    auto pixel_code = [&](int64_t x, int64_t y) {
        const uint8_t* q = band + y * xs + x;
        const int c = *q;
        unsigned bits = 0;
        for (int k = 0; k < 8; ++k) bits |= static_cast<unsigned>(q[offset[k]] - c >= t) << k;
        return static_cast<int>(bits);
    };
    // The image covers the interiors of the unit's windows: columns cx0 to
    // cx0 + width - 1, rows cy0 to cy0 + height - 1.
    const int64_t cx0 = b.col0 * g.step + 1, cy0 = b.row0 * g.step + 1;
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
            const int64_t x0 = col * g.step + 1, y0 = row * g.step + 1;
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

// Graded memberships (T >= 1): the column sweep.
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

    // Interior rows of window row i: top(i) to top(i) + iy - 1.
    auto top = [&](int i) { return (b.row0 + i) * s + 1; };

    // Where window rows overlap and each holds fewer than four windows of a
    // column, the rows they share go to all their windows at once, so that
    // each value loaded serves more windows.  Measured: a twentieth to a
    // tenth faster with one to three windows per column when the sums add
    // every run; slower with four or more, and with zero runs left out.
    const bool shared = tuning.shared_rows >= 0
                            ? tuning.shared_rows > 0
                            : b.rows > 1 && s < iy && open < 4 && !part.skip_zero_runs;
    const int64_t x_first = b.col0 * s + 1;
    const int64_t x_last = (b.col1 - 1) * s + ix;
    for (int64_t x = x_first; x <= x_last; ++x) {
        if (unit_stops(ws)) return;
        // Windows whose interior holds column x: col * s + 1 <= x <= col * s + ix.
        const int64_t hi = std::min(b.col1 - 1, (x - 1) / s);
        const int64_t lo = std::max(b.col0, x - ix <= 0 ? 0 : (x - ix + s - 1) / s);
        if (lo > hi) continue;  // a gap between windows (step beyond the interior)
        if (hi * s + 1 == x)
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
                column_distributions(tuning.kernel, g.band, g.x_size, static_cast<int>(x), y, n,
                                     table, ws->distributions, ws->masks);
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

        if (lo * s + ix == x)
            for (int i = 0; i < b.rows; ++i) sink(context, i, b.row0 + i, lo, acc(i, lo));
    }
}

}  // namespace

void process_unit(const Grid& g, const Partition& part, const Tuning& tuning,
                  const MembershipTable& table, int64_t unit, Workspace* ws, window_sink sink,
                  void* context) {
    const UnitBounds b = unit_bounds(part, unit);
    if (g.interior_x <= 0 || g.interior_y <= 0) {
        std::memset(ws->histogram, 0, PATTERN_CODES * sizeof(double));
        for (int i = 0; i < b.rows; ++i)
            for (int64_t col = b.col0; col < b.col1; ++col)
                sink(context, i, b.row0 + i, col, ws->histogram);
    } else if (g.fuzzification <= 0) {
        count_unit(g, b, ws, sink, context);
    } else {
        sweep_unit(g, part, tuning, table, b, ws, sink, context);
    }
}

int allowed_cpus() {
#if defined(__linux__)
    // The affinity mask (taskset, cgroup cpusets, a batch system's binding).
    // It may be wider than a cpu_set_t on very large machines.
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return std::max(1, count);
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
#endif
    // Elsewhere (macOS has no affinity masks), or where the mask cannot be
    // read: the processors the system reports.
    return std::max(1u, std::thread::hardware_concurrency());
}

// ---- Array front end ---------------------------------------------------------------

namespace {

struct ArrayOutput {
    const Grid* grid;
    int64_t first_row;
    double* histograms;
    int* mask_classes;
    SlidingCounts* counts;  // one per window row of a unit
};

void array_sink(void* context, int unit_row, int64_t row, int64_t column,
                const double* histogram) {
    auto* out = static_cast<ArrayOutput*>(context);
    const int64_t index = (row - out->first_row) * out->grid->columns + column;
    if (out->histograms)
        std::memcpy(out->histograms + index * PATTERN_CODES, histogram,
                    PATTERN_CODES * sizeof(double));
    if (out->mask_classes)
        out->mask_classes[index] =
            window_mask_class(*out->grid, row, column, out->counts + unit_row);
}

void classes_only(const Grid& g, const Partition& part, int64_t unit, ArrayOutput* out) {
    const UnitBounds b = unit_bounds(part, unit);
    for (int i = 0; i < b.rows; ++i)
        for (int64_t col = b.col0; col < b.col1; ++col) {
            const int64_t index = (b.row0 + i - out->first_row) * g.columns + col;
            out->mask_classes[index] = window_mask_class(g, b.row0 + i, col, out->counts + i);
        }
}

}  // namespace

int compute_window_features(const Tuning& tuning, const uint8_t* band, const uint8_t* mask,
                            int x_size, int y_size, int window_x, int window_y, int step,
                            int fuzzification, long long first_row, long long row_count,
                            double* histograms, int* mask_classes, int threads,
                            const int* cancel) {
    Grid g;
    const int status =
        make_grid(band, mask, x_size, y_size, window_x, window_y, step, fuzzification, &g);
    if (status != 0) return status;
    if ((histograms && !band) || (mask_classes && !mask)) return FEATURE_ENGINE_NULL_POINTER;
    if (first_row < 0 || row_count < 0 || first_row > g.rows || row_count > g.rows - first_row)
        return FEATURE_ENGINE_BAD_ROWS;
    if (threads < 0) return FEATURE_ENGINE_BAD_THREADS;
    if (row_count == 0 || (!histograms && !mask_classes)) return 0;

    int wanted = threads == 0 ? allowed_cpus() : threads;
    Partition part = make_partition(g, tuning, first_row, row_count, wanted, false);
    wanted = static_cast<int>(std::min<int64_t>(wanted, part.units));
    MembershipTable table;
    make_membership_table(fuzzification, &table);
    if (histograms) choose_zero_skipping(g, tuning, table, &part);

    std::atomic<int64_t> next{0};
    std::atomic<bool> cancelled{false};
    auto go_on = [&] {
        if (stop_requested(cancel)) cancelled = true;
        return !cancelled;
    };
    auto work = [&](Workspace* ws) {
        ws->cancel = cancel;
        ArrayOutput out{&g, first_row, histograms, mask_classes, ws->mask_counts};
        for (int64_t unit = next++; unit < part.units && go_on(); unit = next++) {
            if (histograms)
                process_unit(g, part, tuning, table, unit, ws, array_sink, &out);
            else
                classes_only(g, part, unit, &out);
            if (ws->stopped) cancelled = true;  // its windows unfinished
        }
    };

    // The calling thread works too; helpers that cannot start, or cannot get
    // their buffers, leave their share to the others.
    Workspace own;
    if (!allocate_workspace(part, tuning, &own)) return FEATURE_ENGINE_NO_MEMORY;
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(static_cast<std::size_t>(wanted - 1));
        for (int i = 1; i < wanted; ++i)
            helpers.emplace_back([&] {
                Workspace ws;
                if (allocate_workspace(part, tuning, &ws)) work(&ws);
            });
    } catch (...) {
        // std::system_error or std::bad_alloc: carry on with the threads we have.
    }
    work(&own);
    for (std::thread& t : helpers) t.join();
    return cancelled ? FEATURE_ENGINE_CANCELLED : 0;
}

}  // namespace qent_engine

extern "C" {

int window_grid_size(int x_size, int y_size, int window_x, int window_y, int step,
                     long long* columns, long long* rows) {
    qent_engine::Grid g;
    const int status =
        qent_engine::make_grid(nullptr, nullptr, x_size, y_size, window_x, window_y, step, 0, &g);
    if (status != 0) return status;
    if (!columns || !rows) return FEATURE_ENGINE_NULL_POINTER;
    *columns = g.columns;
    *rows = g.rows;
    return 0;
}

int compute_window_features_u8(const uint8_t* band, const uint8_t* mask, int x_size, int y_size,
                               int window_x, int window_y, int step, int fuzzification,
                               long long first_row, long long row_count, double* histograms,
                               int* mask_classes, int threads) {
    return qent_engine::compute_window_features(qent_engine::default_tuning(), band, mask, x_size,
                                                y_size, window_x, window_y, step, fuzzification,
                                                first_row, row_count, histograms, mask_classes,
                                                threads);
}

int compute_window_features_cancellable_u8(const uint8_t* band, const uint8_t* mask, int x_size,
                                           int y_size, int window_x, int window_y, int step,
                                           int fuzzification, long long first_row,
                                           long long row_count, double* histograms,
                                           int* mask_classes, int threads, const int* cancel) {
    return qent_engine::compute_window_features(qent_engine::default_tuning(), band, mask, x_size,
                                                y_size, window_x, window_y, step, fuzzification,
                                                first_row, row_count, histograms, mask_classes,
                                                threads, cancel);
}

int allowed_cpu_count(void) { return qent_engine::allowed_cpus(); }

}  // extern "C"
