// The tests and the grid arithmetic that the feature file's header writer and
// the window scan share, so that the header's window count always matches
// the lines the scan writes.
#ifndef QENT_FEATURE_CHECKS_H
#define QENT_FEATURE_CHECKS_H

#include "pattern_rules.h"
#include "status.h"

// Prints the table's message of `status` and returns the chain's number for
// it, which its contract in features.h gives.
inline int report_status(int status, int chain_number) {
    print_status_error(status);
    return chain_number;
}

// Image sizes below 1 (-1), then a window larger than the image (-3): prints
// the message of the first failing test and returns its status, or 0.  (The
// chain's numbers for these two are the table's.)
inline int report_image_and_window(int x_size, int y_size, int window_x, int window_y) {
    if (x_size < 1 || y_size < 1) return report_status(QENT_BAD_IMAGE_SIZE, -1);
    if (window_x > x_size || window_y > y_size) return report_status(QENT_WINDOW_TOO_LARGE, -3);
    return 0;
}

using qent_rules::grid_positions;

#endif
