// The C functions of features.h that the engine answers: the check of a
// scan's settings and the window grid's size (both make_grid's tests), the
// arrays (of doubles or floats) and the text (of the tool's patterns and of
// any pixel type, radius and sampling) and the CPUs the process may use.
// Each only forwards to the engine with its default tuning.
#include "engine_internal.h"

extern "C" {

int window_grid_size(int x_size, int y_size, int window_x, int window_y, int step,
                     long long* columns, long long* rows) {
    qent_engine::Grid g;
    const int status =
        qent_engine::make_grid(nullptr, nullptr, x_size, y_size, window_x, window_y, step, 0, &g);
    if (status != 0) return status;
    if (!columns || !rows) return QENT_NULL_POINTER;
    *columns = g.columns;
    *rows = g.rows;
    return 0;
}

int check_window_settings(int x_size, int y_size, int window_x, int window_y, int step,
                          const PatternOptions* options) {
    qent_engine::Grid g;
    return qent_engine::make_grid(nullptr, nullptr, x_size, y_size, window_x, window_y, step, 0,
                                  options ? *options : qent_engine::tool_patterns, &g);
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

int write_window_features_u8(FILE* file, const uint8_t* band, const uint8_t* mask, int x_size,
                             int y_size, int window_x, int window_y, int step, int fuzzification,
                             int threads, feature_progress_fn progress, void* progress_context) {
    return qent_engine::write_window_features(qent_engine::default_tuning(), file, band, mask,
                                              x_size, y_size, window_x, window_y, step,
                                              fuzzification, threads, progress, progress_context);
}

int compute_window_features_with(const void* band, const uint8_t* mask, int x_size, int y_size,
                                 int window_x, int window_y, int step, int fuzzification,
                                 const PatternOptions* options, long long first_row,
                                 long long row_count, double* histograms, int* mask_classes,
                                 int threads, const int* cancel) {
    return qent_engine::compute_window_features(qent_engine::default_tuning(), band, mask, x_size,
                                                y_size, window_x, window_y, step, fuzzification,
                                                first_row, row_count, histograms, mask_classes,
                                                threads, cancel, options);
}

int compute_window_features_six_decimals(const void* band, const uint8_t* mask, int x_size,
                                         int y_size, int window_x, int window_y, int step,
                                         int fuzzification, const PatternOptions* options,
                                         long long first_row, long long row_count,
                                         double* histograms, int* mask_classes, int threads,
                                         const int* cancel) {
    return qent_engine::compute_window_features(qent_engine::default_tuning(), band, mask, x_size,
                                                y_size, window_x, window_y, step, fuzzification,
                                                first_row, row_count, histograms, mask_classes,
                                                threads, cancel, options, true);
}

int compute_window_features_counted(const void* band, const uint8_t* mask, int x_size,
                                    int y_size, int window_x, int window_y, int step,
                                    int fuzzification, const PatternOptions* options,
                                    long long first_row, long long row_count, double* histograms,
                                    int* mask_classes, int threads, const int* cancel,
                                    int six_decimals, long long* windows_done) {
    return qent_engine::compute_window_features(qent_engine::default_tuning(), band, mask, x_size,
                                                y_size, window_x, window_y, step, fuzzification,
                                                first_row, row_count, histograms, mask_classes,
                                                threads, cancel, options, six_decimals != 0,
                                                windows_done);
}

int write_window_features_with(FILE* file, const void* band, const uint8_t* mask, int x_size,
                               int y_size, int window_x, int window_y, int step,
                               int fuzzification, const PatternOptions* options, int threads,
                               feature_progress_fn progress, void* progress_context) {
    return qent_engine::write_window_features(qent_engine::default_tuning(), file, band, mask,
                                              x_size, y_size, window_x, window_y, step,
                                              fuzzification, threads, progress, progress_context,
                                              options);
}

int write_window_features_cancellable(FILE* file, const void* band, const uint8_t* mask,
                                      int x_size, int y_size, int window_x, int window_y,
                                      int step, int fuzzification, const PatternOptions* options,
                                      int threads, feature_progress_fn progress,
                                      void* progress_context, const int* cancel) {
    return qent_engine::write_window_features(qent_engine::default_tuning(), file, band, mask,
                                              x_size, y_size, window_x, window_y, step,
                                              fuzzification, threads, progress, progress_context,
                                              options, cancel);
}

int compute_window_features_real(const void* band, const uint8_t* mask, int x_size, int y_size,
                                 int window_x, int window_y, int step, double fuzziness,
                                 const PatternOptions* options, long long first_row,
                                 long long row_count, double* histograms, int* mask_classes,
                                 int threads, const int* cancel, int six_decimals,
                                 long long* windows_done) {
    return qent_engine::compute_window_features(qent_engine::default_tuning(), band, mask, x_size,
                                                y_size, window_x, window_y, step, fuzziness,
                                                first_row, row_count, histograms, mask_classes,
                                                threads, cancel, options, six_decimals != 0,
                                                windows_done);
}

int compute_window_features_float(const void* band, const uint8_t* mask, int x_size, int y_size,
                                  int window_x, int window_y, int step, double fuzziness,
                                  const PatternOptions* options, long long first_row,
                                  long long row_count, float* histograms, int* mask_classes,
                                  int threads, const int* cancel, int six_decimals,
                                  long long* windows_done) {
    return qent_engine::compute_window_features(qent_engine::default_tuning(), band, mask, x_size,
                                                y_size, window_x, window_y, step, fuzziness,
                                                first_row, row_count, histograms, mask_classes,
                                                threads, cancel, options, six_decimals != 0,
                                                windows_done);
}

int write_window_features_real(FILE* file, const void* band, const uint8_t* mask, int x_size,
                               int y_size, int window_x, int window_y, int step,
                               double fuzziness, const PatternOptions* options, int threads,
                               feature_progress_fn progress, void* progress_context,
                               const int* cancel) {
    return qent_engine::write_window_features(qent_engine::default_tuning(), file, band, mask,
                                              x_size, y_size, window_x, window_y, step,
                                              fuzziness, threads, progress, progress_context,
                                              options, cancel);
}

int allowed_cpu_count(void) { return qent_engine::allowed_cpus(); }

}  // extern "C"
