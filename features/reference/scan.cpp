// The reference chain's window scan (features.h): every window of the grid
// cut out, its histogram written by window_pattern_histogram and its mask
// class through the feature file's text.  The engine's writer is tested
// against it byte for byte.
#include <cstdint>
#include <cstdio>

#include "feature_checks.h"
#include "feature_file.h"
#include "features.h"
#include "status.h"
#include "raster.h"

#include <memory>
#include <new>

int most_frequent_value(const double* samples, int count) {
    long long counters[256] = {};
    for (int i = 0; i < count; ++i) {
        const double v = samples[i];
        // Range test before the conversion: truncating an out-of-range value
        // (or NaN) to int is undefined.
        if (!(v > -1.0 && v < 256.0)) continue;
        ++counters[static_cast<int>(v)];
    }
    int best = 0;
    for (int v = 0; v < 256; ++v)
        if (counters[v] > counters[best]) best = v;
    return best;
}

namespace {

// The class of a mask window whose sample count does not fit an int: the same
// rule as most_frequent_value, counted on the bytes directly.
int most_frequent_byte(const std::uint8_t* bytes, std::size_t count) {
    unsigned long long counters[256] = {};
    for (std::size_t i = 0; i < count; ++i) ++counters[bytes[i]];
    int best = 0;
    for (int v = 0; v < 256; ++v)
        if (counters[v] > counters[best]) best = v;
    return best;
}

}  // namespace

int scan_windows(std::FILE* file, int mode, int x_size, int y_size, int window_x, int window_y,
                 int step, int bins, int neighbourhood, const std::uint8_t* const* bands,
                 const std::uint8_t* mask, int mask_switch, int /*levels*/, int contrast_switch,
                 int fuzzification) {
    if (const int status = report_image_and_window(x_size, y_size, window_x, window_y))
        return status;
    if (mode < 0 || mode > 2) return report_status(QENT_BAD_MODE, -4);
    if (mask_switch != 0 && mask_switch != 1) return report_status(QENT_BAD_FLAG, -2);
    if (step < 1) return report_status(QENT_BAD_STEP, -5);

    const long long columns = grid_positions(x_size, window_x, step);
    const long long rows = grid_positions(y_size, window_y, step);
    // A window below 1 pixel in either direction holds nothing (the histogram
    // step reports it); its buffers are empty.
    const std::size_t window_bytes =
        (window_x > 0 && window_y > 0) ? static_cast<std::size_t>(window_x) * window_y : 0;
    std::unique_ptr<std::uint8_t[]> band_window(new (std::nothrow) std::uint8_t[window_bytes + 1]);
    std::unique_ptr<std::uint8_t[]> mask_window(new (std::nothrow) std::uint8_t[window_bytes + 1]);
    if (!band_window || !mask_window) return report_status(QENT_NO_MEMORY, -8);
    const std::uint8_t* band_windows[1] = {band_window.get()};

    for (long long r = 0; r < rows; ++r) {
        for (long long c = 0; c < columns; ++c) {
            const int col_off = static_cast<int>(c * step);
            const int row_off = static_cast<int>(r * step);
            extract_rect_u8(bands[0], band_window.get(), x_size, y_size, col_off, row_off,
                            window_x, window_y);
            extract_rect_u8(mask, mask_window.get(), x_size, y_size, col_off, row_off,
                            window_x, window_y);
            window_pattern_histogram(file, mode, window_x, window_y, bins, neighbourhood,
                                     band_windows, contrast_switch, fuzzification);
            if (mask_switch == 1) {
                // The samples are widened to doubles as the class rule defines
                // them; a window too large for that is counted on its bytes.
                std::unique_ptr<double[]> samples;
                if (window_bytes <= static_cast<std::size_t>(INT32_MAX))
                    samples.reset(new (std::nothrow) double[window_bytes + 1]);
                int mask_class;
                if (samples) {
                    const int count = static_cast<int>(window_bytes);
                    u8_to_f64(mask_window.get(), samples.get(), count);
                    mask_class = most_frequent_value(samples.get(), count);
                } else {
                    mask_class = most_frequent_byte(mask_window.get(), window_bytes);
                }
                char text[FEATURE_VALUE_TEXT_SIZE];
                const int n = format_feature_class(mask_class, text);
                text[n] = ' ';
                std::fwrite(text, 1, static_cast<std::size_t>(n) + 1, file);
            }
            std::fputc('\n', file);
        }
    }
    return 0;
}
