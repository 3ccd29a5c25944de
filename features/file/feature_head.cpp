// The feature file's head as the reference chain and the tool write it: the
// window and value counts (write_feature_header) and the label line
// (write_feature_labels), with their checks and messages (features.h).  The
// counts go through write_feature_head, the values per line through
// feature_line_values, as every writer of the file's head does.
#include <cstdint>
#include <cstdio>

#include "feature_checks.h"
#include "feature_file.h"
#include "features.h"
#include "status.h"

int write_feature_header(std::FILE* file, int /*mode*/, int x_size, int y_size, int window_x,
                         int window_y, int bins, int step, int mask_switch, int levels,
                         int contrast_switch) {
    if (const int status = report_image_and_window(x_size, y_size, window_x, window_y))
        return status;
    if ((mask_switch != 0 && mask_switch != 1) || (contrast_switch != 0 && contrast_switch != 1))
        return report_status(QENT_BAD_FLAG, -2);
    if (bins < 2) return report_status(QENT_BAD_BINS, -4);
    if (step < 1) return report_status(QENT_BAD_STEP, -5);
    // 64-bit: a window count or value count beyond the int range still prints
    // its true value.
    const long long columns = grid_positions(x_size, window_x, step);
    const long long rows = grid_positions(y_size, window_y, step);
    const long long values = feature_line_values(
        static_cast<long long>(bins) * (contrast_switch + 1) * (3LL * levels + 1), mask_switch == 1);
    write_feature_head(file, columns * rows, values);
    return 0;
}

int write_feature_labels(std::FILE* file, int /*mode*/, int bins, int levels, int contrast_switch) {
    if (bins < 2) return report_status(QENT_BAD_BINS, -1);
    if (levels == 0) {
        const int width = 256 / bins;
        for (int i = 0; i < bins; ++i)
            std::fprintf(file, "LBP%d-%d ", i * width, (i + 1) * width - 1);
        if (contrast_switch == 1)
            for (int i = 0; i < bins; ++i)
                std::fprintf(file, "Contrast%d-%d ", i * width, (i + 1) * width - 1);
    }
    std::fprintf(file, "\n");
    return 0;
}
