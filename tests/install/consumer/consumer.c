/* A C program that uses the installed library through its public headers.
 * It also includes the C library's own <features.h>: the installed
 * <qent/features.h> must not stand in its way. */
#include <features.h>
#include <qent/features.h>
#include <qent/raster.h>
#include <qent/wavelet.h>

#include <stdio.h>
#include <string.h>

#ifndef __GLIBC__
#error "<features.h> is not the C library's"
#endif

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "consumer.c: %s failed\n", what);
        ++failures;
    }
}

int main(void) {
    /* A flat neighbourhood at T 0: every neighbour is at least as bright as
     * the centre, so all weight is in code 255. */
    uint8_t flat[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    double distribution[PATTERN_CODES];
    char text[F64_TEXT_SIZE];
    double signal[4] = {1.0, 2.0, 3.0, 4.0};
    double kept[2];
    int count = 0;

    pixel_code_distribution(flat, 3, distribution, 0);
    check(distribution[255] == 1.0 && distribution[0] == 0.0, "pixel_code_distribution");

    format_f64(0.0078125, text);
    check(strcmp(text, "0.007813") == 0, "format_f64 halfway rounding");

    check(rect_fits(64, 64, 32, 32, 32, 32) == 1 && rect_fits(64, 64, 33, 0, 32, 1) == 0,
          "rect_fits");

    check(decimate_f64(signal, 4, &count, kept, 0) == 0 && count == 2 && kept[0] == 2.0 &&
              kept[1] == 4.0,
          "decimate_f64");

    if (failures == 0) printf("C consumer: ok\n");
    return failures == 0 ? 0 : 1;
}
