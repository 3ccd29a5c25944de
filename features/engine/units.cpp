// One unit of work (a block of window rows, or a stretch of one): the
// buffers a thread computes units in, the cancel flag as a unit reads it,
// and which unit computes a unit's windows.  Every unit hands its windows to
// a sink, so that the same units serve the arrays and the text.
//
// Windows without interior pixels (fewer than 2R + 1 columns or rows, 3 for
// the tool's ring) have 256 zeros, as the reference chain's empty sums are.
#include "engine_internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qent_engine {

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

int block_rows(const Tuning& tuning) { return std::clamp(tuning.block_rows, 1, int{MAX_BLOCK_ROWS}); }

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

void process_unit(const Grid& g, const Partition& part, const Tuning& tuning,
                  const MembershipTable& table, int64_t unit, Workspace* ws, window_sink sink,
                  void* context) {
    const UnitBounds b = unit_bounds(part, unit);
    if (g.interior_x <= 0 || g.interior_y <= 0) {
        std::memset(ws->histogram, 0, PATTERN_CODES * sizeof(double));
        for (int i = 0; i < b.rows; ++i)
            for (int64_t col = b.col0; col < b.col1; ++col)
                sink(context, i, b.row0 + i, col, ws->histogram);
    } else if (qent_rules::hard_only(g.fuzzification)) {
        count_unit(g, b, ws, sink, context);
    } else {
        sweep_unit(g, part, tuning, table, b, ws, sink, context);
    }
}

}  // namespace qent_engine
