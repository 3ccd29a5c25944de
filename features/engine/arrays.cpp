// The arrays front end (compute_window_features_u8): the units of a band
// of window rows, computed on the threads of the pool, their histograms and
// classes stored at their windows' places in the caller's arrays.  Units
// are taken in order as threads come free (in a chained plan a stretch of
// units at a time); a window's values do not depend
// on which thread computes it, so the arrays are the same for every thread
// count.
//
// Six-decimal arrays (compute_window_features_six_decimals) run the text's
// plan, its units and its fixed-point sums as the writer does (text.cpp),
// and store feature_value_six_decimals of each value the unit hands on.
// That is the reader's double for the window's text: fixed_unit hands on
// values whose six-decimal text is that of the ordered sums, process_unit
// the ordered sums themselves, and feature_value_six_decimals is a function
// of the text alone (the reader's parse of format_feature_value's text).
// The plan's units depend on the band of rows and the thread count, the text
// does not (fixed_sums.cpp), so neither do these arrays.
//
// A float array takes each window's values as they come, cast to float one
// by one after the six decimals where they are asked for: the floats of the
// double array, with no double array of the grid in between.
#include "engine_internal.h"
#include "six_decimals.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qent_engine {

void HistogramArray::store(int64_t at, const double* values, int count,
                           bool six_decimals) const {
    if (doubles) {
        if (six_decimals)
            qent_base::six_decimals_best(values, doubles + at, count);
        else
            std::memcpy(doubles + at, values, count * sizeof(double));
        return;
    }
    // A row of many values (the components' joint bins) a part at a time.
    double six[PATTERN_CODES];
    for (int from = 0; from < count; from += PATTERN_CODES) {
        const int part = std::min(count - from, int{PATTERN_CODES});
        const double* v = values + from;
        if (six_decimals) {
            qent_base::six_decimals_best(v, six, part);
            v = six;
        }
        for (int i = 0; i < part; ++i) floats[at + from + i] = static_cast<float>(v[i]);
    }
}

void HistogramArray::zero(int64_t count) const {
    if (doubles) std::fill_n(doubles, count, 0.0);
    if (floats) std::fill_n(floats, count, 0.0f);
}

namespace {

struct ArrayOutput {
    const Grid* grid;
    int64_t first_row;
    HistogramArray histograms;
    int* mask_classes;
    SlidingCounts* counts;  // one per window row of a unit
    bool six_decimals;
};

void array_sink(void* context, int unit_row, int64_t row, int64_t column,
                const double* histogram) {
    auto* out = static_cast<ArrayOutput*>(context);
    const int64_t index = (row - out->first_row) * out->grid->columns + column;
    if (out->histograms)
        out->histograms.store(index * PATTERN_CODES, histogram, PATTERN_CODES,
                              out->six_decimals);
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

int compute_window_features(const Tuning& tuning, const void* band, const uint8_t* mask,
                            int x_size, int y_size, int window_x, int window_y, int step,
                            double t, long long first_row, long long row_count,
                            HistogramArray histograms, int* mask_classes, int threads,
                            const int* cancel, const PatternOptions* options,
                            bool six_decimals, long long* windows_done) {
    Grid g;
    PatternOptions o = options ? *options : tool_patterns;
    const int status = make_grid(band, mask, x_size, y_size, window_x, window_y, step, t, o, &g);
    if (status != 0) return status;
    if ((histograms && !band) || (mask_classes && !mask)) return QENT_NULL_POINTER;
    if (first_row < 0 || row_count < 0 || first_row > g.rows || row_count > g.rows - first_row)
        return QENT_BAD_ROWS;
    if (threads < 0) return QENT_BAD_THREADS;
    if (row_count == 0 || (!histograms && !mask_classes)) {
        if (windows_done) __atomic_fetch_add(windows_done, row_count * g.columns, __ATOMIC_RELAXED);
        return 0;
    }
    if (histograms && qent_rules::with_components(o) && !o.components.given_thresholds) {
        // The image's thresholds, from all of it, before any rows are cut.
        double magnitude = 0.0, centre = 0.0;
        if (const int s = image_thresholds(band, x_size, y_size, o, threads, cancel, &magnitude,
                                           &centre))
            return s;
        o.components.given_thresholds = 1;
        o.components.magnitude_threshold = magnitude;
        o.components.centre_threshold = centre;
        options = &o;
    }
    if (histograms) {
        RealBand real;
        if (const int s = prepare_real_band(g, o, first_row, row_count, cancel, &real)) return s;
        if (real.rows)
            return compute_window_features(tuning, real.rows.get(),
                                           mask ? mask + real.y0 * g.x_size : nullptr, x_size,
                                           real.y_size, window_x, window_y, step, t, 0, row_count,
                                           histograms, mask_classes, threads, cancel,
                                           &real.options, six_decimals, windows_done);
    }
    if (histograms && options && (qent_rules::mapped(*options) || qent_rules::with_components(*options))) {
        // The mask classes as for the 256 codes, then the mapped bins or
        // the components.
        if (mask_classes) {
            PatternOptions codes = *options;
            codes.points = 8;
            codes.mapping = QENT_MAPPING_NONE;
            codes.components = ComponentOptions{};
            if (const int s = compute_window_features(tuning, band, mask, x_size, y_size, window_x,
                                                      window_y, step, t, first_row,
                                                      row_count, nullptr, mask_classes, threads,
                                                      cancel, &codes))
                return s;
        }
        if (sign_apart(*options))
            return compute_component_features(tuning, g, *options, first_row, row_count,
                                              histograms, threads, cancel, six_decimals,
                                              windows_done);
        return compute_mapped_features(tuning.kernel, g, *options, first_row, row_count,
                                       histograms, threads, cancel, six_decimals, windows_done);
    }

    MembershipTable table;
    make_membership_table(t, &table);
    const Partition part =
        make_plan(g, tuning, table, first_row, row_count, threads == 0 ? allowed_cpus() : threads,
                  !histograms ? Output::classes
                  : six_decimals ? Output::text
                                 : Output::histograms);

    std::atomic<int64_t> next{0};  // the next unit, or in a chained plan the next stretch
    std::atomic<bool> cancelled{false};
    auto go_on = [&] {
        if (stop_requested(cancel)) cancelled = true;
        return !cancelled;
    };
    auto work = [&](Workspace* ws) {
        ws->cancel = cancel;
        ArrayOutput out{&g, first_row, histograms, mask_classes, ws->mask_counts, six_decimals};
        auto run = [&](int64_t unit) {
            if (histograms && part.fixed.use)
                fixed_unit(g, part, tuning, table, unit, ws, array_sink, &out);
            else if (histograms)
                process_unit(g, part, tuning, table, unit, ws, array_sink, &out);
            else
                classes_only(g, part, unit, &out);
            if (ws->stopped) {
                cancelled = true;  // its windows unfinished
            } else if (windows_done) {
                // One addition per unit of thousands of windows: nothing
                // beside its work.
                const UnitBounds b = unit_bounds(part, unit);
                __atomic_fetch_add(windows_done, static_cast<long long>(b.rows) * (b.col1 - b.col0),
                                   __ATOMIC_RELAXED);
            }
        };
        if (part.chained) {
            // A stretch at a time, down all its units, so that each unit's
            // sums go on from the one above.
            for (int64_t stretch = next++; stretch < part.stretches && go_on(); stretch = next++)
                for (int64_t unit = stretch; unit < part.units && go_on(); unit += part.stretches)
                    run(unit);
        } else {
            for (int64_t unit = next++; unit < part.units && go_on(); unit = next++) run(unit);
        }
    };

    // The calling thread works too; helpers that cannot start, or cannot get
    // their buffers, leave their share to the others.  Every helper has
    // returned before the call does, a cancelled call's too: each reads the
    // flag before every unit, and within a unit (see unit_stops).
    Workspace own;
    if (!allocate_workspace(part, tuning, &own)) return QENT_NO_MEMORY;
    ParallelRun helpers;
    helpers.start(part.threads - 1, [&](int) {
        Workspace ws;
        if (allocate_workspace(part, tuning, &ws)) work(&ws);
    });
    work(&own);
    helpers.wait();
    return cancelled ? QENT_CANCELLED : 0;
}

}  // namespace qent_engine
