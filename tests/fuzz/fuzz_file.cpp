// Fuzz target: a results file written, finished or discarded through the
// library's interface, then read back; and the reader on the input's own
// bytes as a feature file.
//
// Input layout (an input that ends early reads as zeros from there on):
//   byte 0        the head's window count: byte % 12 - 1, so -1 to 10
//   byte 1        bit 0: lines with a class (257 values), else 256; bit 1: a
//                 previous file at the path; bit 2: the caller writes the
//                 head on the stream (feature_file_open); bit 3: discard
//                 rather than finish; bit 4: a head of 258 values
//   then up to 12 writes, 3 bytes each, until one whose first byte is 0:
//     byte a      a % 4: 1 window lines from arrays, 2 the same with the
//                 cancel flag set, 3 a scan; bit 2: classes given (with
//                 1 and 2); bits 3-7: how many lines (a >> 3) % 6, or the
//                 scan's step ((a >> 3) % 4, 0 a bad one)
//     byte b      the value that one histogram value of each line takes
//                 (255 NaN, 254 an infinity, 253 -0.5, 252 -0.0, else b / 7)
//     byte c      its code; for a scan the image's size (c % 9 + 1 by
//                 c / 9 % 9 + 1 pixels, in windows of 3 by 2)
//   the rest      a feature file's bytes, read by the reader
//
// Besides the sanitizers' findings, a run that breaks the file module's
// promises aborts: a write after a failed one that does not return the
// failure, a success over a value no histogram holds, a finish that puts a
// file in place that is not whole (fewer lines than the head announces, or
// the reader refuses it, or its values are not those written), a failure or
// a discard that changes the previous file, a stray file; a reader that
// takes a head announcing more lines than its bytes can hold.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "feature_file.h"
#include "fuzz_scratch.h"

namespace {

using qent_fuzz::Reader;
using qent_fuzz::broken;
using qent_fuzz::read_all;
using qent_fuzz::write_bytes;

double chosen_value(std::uint8_t b) {
    switch (b) {
        case 255: return std::nan("");
        case 254: return HUGE_VAL;
        case 253: return -0.5;
        case 252: return -0.0;
        default: return b / 7.0;
    }
}

bool histogram_value(double v) { return v >= 0 && std::isfinite(v); }

// What the reader takes of `path`: the status of the open, then of the
// read; the arrays when both succeed.
struct Read {
    int status = 0;
    long long windows = 0;
    int values = 0;
    std::vector<double> histograms;
    std::vector<int> classes;
};

Read read_back(const std::string& path, std::size_t bytes) {
    Read r;
    FeatureReader* reader = nullptr;
    FeatureReadError error{};
    r.status = feature_reader_open(path.c_str(), nullptr, &reader, &error);
    if (r.status != 0) {
        if (r.status != QENT_MALFORMED && r.status != QENT_NO_MEMORY) broken("an unknown status at open");
        if (reader) broken("a reader after a failed open");
        if (std::memchr(error.message, '\0', sizeof error.message) == nullptr) broken("a message without its end");
        return r;
    }
    r.windows = feature_reader_windows(reader);
    r.values = feature_reader_values(reader);
    if (!feature_value_count_known(r.values)) broken("a value count the reader cannot have");
    // The files this target writes hold the 256 codes; a mapping's bins, or
    // a row of the completed patterns' components (up to 2 * 256 * 256
    // values), come only from a mutated file, which is read with its own
    // stride.
    const int bins = feature_reader_bins(reader);
    if (bins < 1 || bins > 2 * 256 * 256 || (r.values != bins && r.values != bins + 1))
        broken("a bin count the values do not give");
    // The reader's bound on what the caller allocates: a window line holds
    // at least 2 bytes a value.
    if (r.windows < 0 || static_cast<unsigned long long>(r.windows) * 2 * static_cast<unsigned>(r.values) > bytes)
        broken("a head taken that announces more lines than the file's bytes hold");
    r.histograms.assign(static_cast<std::size_t>(r.windows) * static_cast<std::size_t>(bins) + 1, -1.0);
    r.classes.assign(static_cast<std::size_t>(r.windows) + 1, -1);
    r.status = feature_reader_read(reader, r.histograms.data(), r.classes.data(), 2, nullptr, &error);
    feature_reader_close(reader);
    if (r.status != 0 && r.status != QENT_MALFORMED) broken("an unknown status of the read");
    if (r.status == 0) {
        for (long long i = 0; i < r.windows * bins; ++i)
            if (!histogram_value(r.histograms[static_cast<std::size_t>(i)])) broken("a value read that no histogram holds");
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string scratch = qent_fuzz::make_scratch("qent-fuzz-file");
    Reader in{data, size};
    const long long announced = in.byte() % 12 - 1;
    const std::uint8_t how = in.byte();
    const bool with_classes = how & 1;
    const bool had_previous = how & 2;
    const bool callers_head = how & 4;
    const bool discard = how & 8;
    const int values = how & 16 ? 258 : with_classes ? 257 : 256;

    const std::string out = scratch + "/out.txt";
    const std::string previous = "previous results\n";
    if (had_previous) write_bytes(out, previous.data(), previous.size());

    FeatureFile* file = nullptr;
    int status = callers_head ? feature_file_open(out.c_str(), &file)
                              : feature_file_open_with_head(out.c_str(), announced, values, &file);
    const bool opened = status == 0;
    if (!opened) {
        if (callers_head || file) broken("a refused open");
        if (announced >= 0 ? status != QENT_BAD_VALUE_COUNT : status != QENT_BAD_WINDOW_COUNT)
            broken("an open refused with another status");
    } else if (callers_head && announced >= 0 && values != 258) {
        if (write_feature_head(feature_file_stream(file), announced, values) != 0) broken("a head refused");
    }

    // The lines written, as the module was asked to write them.
    std::vector<double> histograms;
    std::vector<int> classes;
    long long written = 0;
    int failed = 0;
    bool bad_value = false;
    // Every line of the values the head says (the caller's head is not held
    // against the lines: a file of both kinds is the caller's fault).
    bool one_kind = true;
    const int set = 1;
    for (int op = 0; op < 12 && opened; ++op) {
        const std::uint8_t a = in.byte(), b = in.byte(), c = in.byte();
        if (a % 4 == 0) break;
        int got = 0;
        long long lines = 0;
        if (a % 4 == 3) {
            const int x_size = c % 9 + 1, y_size = c / 9 % 9 + 1;
            std::vector<std::uint8_t> band(static_cast<std::size_t>(x_size * y_size)), mask(band.size(), 1);
            for (std::size_t i = 0; i < band.size(); ++i) band[i] = static_cast<std::uint8_t>(i * b % 256);
            const WindowScan scan{band.data(), mask.data(), x_size, y_size, 3, 2, (a >> 3) % 4, 1, 1,
                                  QENT_TOOL_PATTERN_OPTIONS, nullptr, 0, 0.0};
            long long columns = 0, rows = 0;
            if (window_grid_size(x_size, y_size, 3, 2, scan.step, &columns, &rows) == 0) lines = columns * rows;
            got = feature_file_write_windows(file, &scan, nullptr, nullptr);
            if (got == 0 && lines > 0 && !with_classes) one_kind = false;
            if (got == 0) {
                // The scan's values are the engine's: read back below by
                // their count alone.
                histograms.insert(histograms.end(), static_cast<std::size_t>(lines) * 256, std::nan("scan"));
                classes.insert(classes.end(), static_cast<std::size_t>(lines), -1);
            }
        } else {
            lines = (a >> 3) % 6;
            const bool given = a & 4;
            std::vector<double> h(static_cast<std::size_t>(lines) * 256);
            std::vector<int> k(static_cast<std::size_t>(lines));
            bool bad = false;
            for (long long w = 0; w < lines; ++w) {
                for (int v = 0; v < 256; ++v)
                    h[static_cast<std::size_t>(w * 256 + v)] = static_cast<double>((w * 31 + v * 7 + b) % 1000) / 128.0;
                h[static_cast<std::size_t>(w * 256 + c)] = chosen_value(b);
                bad |= !histogram_value(chosen_value(b));
                k[static_cast<std::size_t>(w)] = b - 100 * static_cast<int>(w);
            }
            got = feature_file_write_lines(file, h.data(), given ? k.data() : nullptr, lines,
                                           a % 4 == 2 ? &set : nullptr);
            if (got == 0 && bad) bad_value = true;
            if (got == 0 && lines > 0 && given != with_classes) one_kind = false;
            if (got == 0) {
                histograms.insert(histograms.end(), h.begin(), h.end());
                classes.insert(classes.end(), k.begin(), k.end());
            }
        }
        if (failed != 0 && got != failed) broken("a write after a failed one that does not return its status");
        if (got == 0) written += lines;
        else if (failed == 0) failed = got;
    }
    if (bad_value) broken("a value that no histogram holds written");

    std::set<std::string> expected;
    if (opened) {
        if (discard) {
            feature_file_discard(file);
            status = -1;
        } else {
            status = feature_file_finish(file);
            if (failed != 0 && status != failed) broken("a finish after a failed write without its status");
            if (failed == 0 && !callers_head && (status == 0) != (written == announced))
                broken("a finish that does not hold the lines against the head");
        }
    }
    if (status == 0) {
        expected.insert("out.txt");
        const std::string text = read_all(out);
        const Read r = read_back(out, text.size());
        const bool whole = callers_head ? written == announced && values != 258 && one_kind : true;
        if (whole != (r.status == 0)) broken("a finished file that the reader does not take as written");
        if (r.status == 0) {
            if (r.windows != written || r.values != (with_classes ? 257 : 256)) broken("another head read back");
            for (std::size_t i = 0; i < histograms.size(); ++i)
                if (!std::isnan(histograms[i]) &&
                    std::memcmp(&r.histograms[i], &histograms[i], sizeof(double)) != 0 &&
                    r.histograms[i] != feature_value_six_decimals(histograms[i]))
                    broken("another value read back");
            for (std::size_t w = 0; with_classes && w < classes.size(); ++w)
                if (classes[w] != -1 && r.classes[w] != classes[w]) broken("another class read back");
        }
    } else if (had_previous) {
        if (read_all(out) != previous) broken("a failed or discarded file changed the previous one");
        expected.insert("out.txt");
    }
    if (qent_fuzz::names_in(scratch) != expected) broken("stray or missing files after the finish");
    unlink(out.c_str());

    // The reader on the rest of the input.
    const std::string mutated = scratch + "/in.txt";
    const std::size_t rest = in.pos < size ? size - in.pos : 0;
    write_bytes(mutated, data + (size - rest), rest);
    read_back(mutated, rest);
    unlink(mutated.c_str());
    rmdir(scratch.c_str());
    return 0;
}
