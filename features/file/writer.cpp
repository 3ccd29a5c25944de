// Results files as the library's callers see them (feature_file.h): the
// temporary-and-rename of results_file.h, and the window lines written into
// it from arrays or from the feature engine.
#include "feature_file.h"

#include <cstring>
#include <memory>
#include <new>

#include "thread_pool.h"
#include "results_file.h"

struct FeatureFile {
    ResultsFile results;
};

namespace {

// Whole lines are gathered up to about a MiB before each write.
constexpr std::size_t text_chunk = std::size_t{1} << 20;

}  // namespace

extern "C" {

int feature_file_open(const char* path, FeatureFile** file) {
    if (!path || !file) return QENT_NULL_POINTER;
    *file = nullptr;
    std::unique_ptr<FeatureFile> f(new (std::nothrow) FeatureFile);
    if (!f) return QENT_NO_MEMORY;
    if (open_results_file(path, &f->results) != 0) return QENT_CANNOT_OPEN_RESULTS;
    *file = f.release();
    return 0;
}

int feature_file_open_with_head(const char* path, long long windows, int values_per_line,
                                FeatureFile** file) {
    if (!file) return QENT_NULL_POINTER;
    *file = nullptr;
    int status = feature_file_open(path, file);
    if (status != 0) return status;
    status = write_feature_head((*file)->results.file, windows, values_per_line);
    if (status != 0) {
        feature_file_discard(*file);
        *file = nullptr;
    }
    return status;
}

FILE* feature_file_stream(FeatureFile* file) { return file ? file->results.file : nullptr; }

int feature_file_write_lines(FeatureFile* file, const double* histograms, const int* classes,
                             long long count, const int* cancel) {
    return feature_file_write_bins(file, histograms, PATTERN_CODES, classes, count, cancel);
}

int feature_file_write_bins(FeatureFile* file, const double* histograms, int bins,
                            const int* classes, long long count, const int* cancel) {
    if (!file || (count > 0 && !histograms)) return QENT_NULL_POINTER;
    if (bins < 1 || bins > PATTERN_CODES) return QENT_BAD_VALUE_COUNT;
    if (count <= 0) return 0;
    std::unique_ptr<char[]> text(new (std::nothrow) char[text_chunk + FEATURE_LINE_TEXT_SIZE]);
    if (!text) return QENT_NO_MEMORY;
    std::FILE* out = file->results.file;
    std::size_t used = 0;
    for (long long w = 0; w < count; ++w) {
        used += static_cast<std::size_t>(
            format_feature_values_line(histograms + w * bins, bins, classes ? classes + w : nullptr,
                                       text.get() + used));
        if (used >= text_chunk || w + 1 == count) {
            if (qent_base::stop_requested(cancel)) return QENT_CANCELLED;
            if (std::fwrite(text.get(), 1, used, out) != used) return QENT_WRITE_ERROR;
            used = 0;
        }
    }
    return std::ferror(out) == 0 ? 0 : QENT_WRITE_ERROR;
}

int feature_file_write_arrays(const char* path, const double* histograms, const int* classes,
                              long long windows, const int* cancel) {
    return feature_file_write_bin_arrays(path, histograms, PATTERN_CODES, classes, windows, cancel);
}

int feature_file_write_bin_arrays(const char* path, const double* histograms, int bins,
                                  const int* classes, long long windows, const int* cancel) {
    const long long values = feature_line_values(bins, classes != nullptr);
    if (!feature_value_count_known(values)) return QENT_BAD_VALUE_COUNT;
    FeatureFile* file = nullptr;
    int status = feature_file_open_with_head(path, windows, static_cast<int>(values), &file);
    if (status != 0) return status;
    status = feature_file_write_bins(file, histograms, bins, classes, windows, cancel);
    if (status == 0) return feature_file_finish(file);
    feature_file_discard(file);
    return status;
}

int feature_file_write_windows(FeatureFile* file, const WindowScan* scan,
                               feature_progress_fn progress, void* progress_context) {
    if (!file || !scan) return QENT_NULL_POINTER;
    return write_window_features_cancellable(file->results.file, scan->band, scan->mask,
                                             scan->x_size, scan->y_size, scan->window_x,
                                             scan->window_y, scan->step, scan->fuzzification,
                                             &scan->pattern, scan->threads, progress,
                                             progress_context, scan->cancel);
}

int feature_file_finish(FeatureFile* file) {
    if (!file) return QENT_NULL_POINTER;
    const int status = finish_results_file(&file->results) == 0 ? 0 : QENT_WRITE_ERROR;
    delete file;
    return status;
}

void feature_file_discard(FeatureFile* file) {
    if (!file) return;
    discard_results_file(&file->results);
    delete file;
}

}  // extern "C"
