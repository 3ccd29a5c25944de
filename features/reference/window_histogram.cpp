// The reference chain's window histogram (features.h): the code
// distributions of the window's interior pixels summed column by column, in
// order, and written in the feature file's text (format_feature_value).
#include <cstdint>
#include <cstdio>

#include "feature_checks.h"
#include "feature_file.h"
#include "features.h"
#include "status.h"
#include "raster.h"

#include <algorithm>
#include <memory>
#include <new>

int window_pattern_histogram(std::FILE* file, int mode, int window_x, int window_y, int bins,
                             int neighbourhood, const std::uint8_t* const* band_windows,
                             int contrast_switch, int fuzzification) {
    if (window_x < 1 || window_y < 1) return report_status(QENT_BAD_IMAGE_SIZE, -1);
    if (mode < 0 || mode > 2) return report_status(QENT_BAD_MODE, -3);
    if (contrast_switch != 0 && contrast_switch != 1)
        return report_status(QENT_BAD_CONTRAST, -4);
    if (neighbourhood < 1) return report_status(QENT_BAD_NEIGHBOURHOOD, -5);

    const int half = neighbourhood / 2;
    const int interior_columns = window_x - 2 * half;
    const int interior_rows = window_y - 2 * half;
    double histogram[PATTERN_CODES] = {};
    if (mode != 0) return 0;

    if (interior_columns > 0 && interior_rows > 0) {
        // Interior pixels exist only when the neighbourhood fits the window.
        const auto cells = static_cast<std::size_t>(neighbourhood) * neighbourhood;
        std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[cells]);
        if (!block) return report_status(QENT_NO_MEMORY, -8);
        double distribution[PATTERN_CODES];
        for (int c = 0; c < interior_columns; ++c) {
            for (int r = 0; r < interior_rows; ++r) {
                extract_rect_u8(band_windows[0], block.get(), window_x, window_y, c, r,
                                neighbourhood, neighbourhood);
                pixel_code_distribution(block.get(), neighbourhood, distribution, fuzzification);
                for (int k = 0; k < PATTERN_CODES; ++k) histogram[k] = histogram[k] + distribution[k];
            }
        }
    }

    const int written = std::min(bins, static_cast<int>(PATTERN_CODES));
    char text[FEATURE_VALUE_TEXT_SIZE + 1];
    for (int k = 0; k < written; ++k) {
        const int n = format_feature_value(histogram[k], text);
        text[n] = ' ';
        std::fwrite(text, 1, static_cast<std::size_t>(n) + 1, file);
    }
    if (contrast_switch == 1) {
        // No contrast measure is defined: zeros, in the file's text.
        const int n = format_feature_value(0.0, text);
        text[n] = ' ';
        for (int k = 0; k < written; ++k) std::fwrite(text, 1, static_cast<std::size_t>(n) + 1, file);
    }
    return 0;
}
