/* A C program that uses the installed library through its public headers:
 * among other things it writes a feature file and reads it back.  It also
 * includes the C library's own <features.h>: the installed <qent/features.h>
 * must not stand in its way.
 *
 * usage: consumer_c [FEATURE_FILE]   (default: consumer_c_features.txt) */
#include <features.h>
#include <qent/feature_file.h>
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

/* Writes a file of three windows through a results file and reads it back:
 * the same doubles, the same classes, the tool's text. */
static void feature_file_round_trip(const char* path) {
    double histograms[3 * PATTERN_CODES];
    int classes[3] = {0, 7, 255};
    double back[3 * PATTERN_CODES];
    int classes_back[3] = {-1, -1, -1};
    FeatureFile* file = NULL;
    FeatureReader* reader = NULL;
    FeatureReadError error;
    char line[FEATURE_LINE_TEXT_SIZE];
    int i, n, same = 1;

    for (i = 0; i < 3 * PATTERN_CODES; ++i) histograms[i] = (i % 129) / 128.0;
    n = format_feature_line(histograms, &classes[0], line);
    check(n > 9 && memcmp(line, "0.000000 0.007813 ", 18) == 0 &&
              memcmp(line + n - 4, " 0 \n", 4) == 0,
          "format_feature_line");

    check(feature_file_open(path, &file) == 0, "feature_file_open");
    if (!file) return;
    check(write_feature_head(feature_file_stream(file), 3, 257) == 0, "write_feature_head");
    check(feature_file_write_lines(file, histograms, classes, 3, NULL) == 0,
          "feature_file_write_lines");
    check(feature_file_finish(file) == 0, "feature_file_finish");

    check(feature_reader_open(path, NULL, &reader, &error) == 0, "feature_reader_open");
    if (!reader) return;
    check(feature_reader_windows(reader) == 3 && feature_reader_values(reader) == 257,
          "the head read back");
    check(feature_reader_read(reader, back, classes_back, 0, NULL, &error) == 0,
          "feature_reader_read");
    feature_reader_close(reader);
    /* Six decimals do not hold all of 1/128: each value read back is the
     * double nearest to its text. */
    for (i = 0; i < 3 * PATTERN_CODES; ++i) {
        char text[FEATURE_VALUE_TEXT_SIZE + 1];
        double nearest;
        text[format_feature_value(histograms[i], text)] = '\0';
        sscanf(text, "%lf", &nearest);
        if (back[i] != nearest) same = 0;
    }
    check(same && classes_back[0] == 0 && classes_back[1] == 7 && classes_back[2] == 255,
          "the lines read back");
    check(strcmp(status_message(QENT_BAD_STEP), "Invalid window step value.") == 0,
          "status_message");
}

int main(int argc, char** argv) {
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

    feature_file_round_trip(argc > 1 ? argv[1] : "consumer_c_features.txt");

    if (failures == 0) printf("C consumer: ok\n");
    return failures == 0 ? 0 : 1;
}
