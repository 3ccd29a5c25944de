// Results files through the library's interface: the head and the window
// lines from arrays, several files open at once on several threads, a signal
// that finds several pending, a cancelled write, and the finish that puts a
// file in place only when every line its head announces is written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "feature_file.h"
#include "test_util.h"

namespace {

using qent_test::list_dir;
using qent_test::Names;
using qent_test::read_file;
using qent_test::ScratchDir;
using qent_test::write_file;

// Histograms of sums of memberships (odd multiples of 1/128 among them) and
// classes, for `windows` lines.
struct Lines {
    std::vector<double> histograms;
    std::vector<int> classes;
};

Lines some_lines(int windows, unsigned seed) {
    std::mt19937 rng(seed);
    Lines l;
    for (int i = 0; i < windows * 256; ++i)
        l.histograms.push_back(static_cast<double>(rng() % 115200) / 128.0);
    for (int w = 0; w < windows; ++w) l.classes.push_back(static_cast<int>(rng() % 256));
    return l;
}

// The file as printf writes it, halfway values away from zero: the values
// above have at most seven binary fraction digits, so "%.7f" is exact and
// the sixth decimal is rounded by hand.
std::string expected_text(const Lines& l, bool with_classes) {
    const std::size_t windows = l.classes.size();
    std::string text = std::to_string(windows) + "\n" + (with_classes ? "257" : "256") + "\n";
    for (std::size_t w = 0; w < windows; ++w) {
        for (int k = 0; k < 256; ++k) {
            const long long scaled = static_cast<long long>(l.histograms[w * 256 + k] * 1e7);
            const long long micro = (scaled + 5) / 10;
            char value[64];
            std::snprintf(value, sizeof value, "%lld.%06lld ", micro / 1000000, micro % 1000000);
            text += value;
        }
        if (with_classes) text += std::to_string(l.classes[w]) + " ";
        text += "\n";
    }
    return text;
}

// "t<thread>-<index>", built by appending (g++ 12 warns, wrongly, of
// overlapping copies in a chain of string additions).
std::string file_name(int thread, int index) {
    std::string name = "t";
    name += std::to_string(thread);
    name += '-';
    name += std::to_string(index);
    return name;
}

int write_whole(const std::string& path, const Lines& l, bool with_classes) {
    FeatureFile* f = nullptr;
    const auto windows = static_cast<long long>(l.classes.size());
    int status = feature_file_open_with_head(path.c_str(), windows, with_classes ? 257 : 256, &f);
    if (status != 0) return status;
    status = feature_file_write_lines(f, l.histograms.data(),
                                      with_classes ? l.classes.data() : nullptr, windows, nullptr);
    if (status != 0) {
        feature_file_discard(f);
        return status;
    }
    return feature_file_finish(f);
}

TEST(FeatureFile, LinesFromArraysWithAndWithoutClasses) {
    ScratchDir dir;
    const Lines l = some_lines(700, 1);  // more than a MiB of text: several writes
    for (bool with_classes : {true, false}) {
        const std::string out = dir.file(with_classes ? "c.txt" : "h.txt");
        ASSERT_EQ(write_whole(out, l, with_classes), 0);
        EXPECT_EQ(read_file(out), expected_text(l, with_classes));
        // The whole file in one call: the same bytes.
        const std::string whole = dir.file(with_classes ? "c1.txt" : "h1.txt");
        ASSERT_EQ(feature_file_write_arrays(whole.c_str(), l.histograms.data(),
                                            with_classes ? l.classes.data() : nullptr,
                                            static_cast<long long>(l.classes.size()), nullptr),
                  0);
        EXPECT_EQ(read_file(whole), expected_text(l, with_classes));
    }
    EXPECT_EQ(list_dir(dir.path()), (Names{"c.txt", "c1.txt", "h.txt", "h1.txt"}));
}

TEST(FeatureFile, ManyOpenAtOnceOnSeveralThreads) {
    ScratchDir dir;
    constexpr int threads = 8, files = 12;
    std::vector<Lines> lines;
    for (int t = 0; t < threads; ++t) lines.push_back(some_lines(40 + t, 100 + t));
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Each thread holds all its files open at once before it
            // finishes any, so that dozens are pending together.
            std::vector<FeatureFile*> open(files, nullptr);
            for (int i = 0; i < files; ++i) {
                const std::string path = dir.file(file_name(t, i));
                if (feature_file_open_with_head(path.c_str(), 40 + t, 257, &open[i]) != 0 ||
                    feature_file_write_lines(open[i], lines[t].histograms.data(),
                                             lines[t].classes.data(), 40 + t, nullptr) != 0)
                    ++failures[t];
            }
            for (int i = 0; i < files; ++i)
                if (i % 3 == 2) {
                    feature_file_discard(open[i]);
                } else if (feature_file_finish(open[i]) != 0) {
                    ++failures[t];
                }
        });
    for (std::thread& t : pool) t.join();
    Names expected;
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[t], 0) << t;
        for (int i = 0; i < files; ++i) {
            const std::string name = file_name(t, i);
            if (i % 3 == 2) continue;
            expected.push_back(name);
            EXPECT_EQ(read_file(dir.file(name)), expected_text(lines[t], true)) << name;
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(dir.path()), expected);  // no temporary left
}

TEST(FeatureFile, ASignalRemovesEveryPendingTemporary) {
    ScratchDir dir;
    const Names names{"f0", "f1", "f2"};
    for (const std::string& name : names) write_file(dir.file(name), std::string("previous\n"));
    const pid_t pid = fork();
    if (pid == 0) {
        // Files pending on three threads, the signal on a fourth.
        std::vector<std::thread> writers;
        std::atomic<int> opened{0};
        for (int i = 0; i < 3; ++i)
            writers.emplace_back([&, i] {
                FeatureFile* f = nullptr;
                if (feature_file_open(dir.file(names[i]).c_str(), &f) != 0) _exit(90);
                std::fputs("partial", feature_file_stream(f));
                std::fflush(feature_file_stream(f));
                ++opened;
                pause();
            });
        while (opened < 3) usleep(1000);
        raise(SIGTERM);
        _exit(91);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(list_dir(dir.path()), names);
    for (const std::string& name : names) EXPECT_EQ(read_file(dir.file(name)), "previous\n");
}

TEST(FeatureFile, CancelledAndRefusedWrites) {
    ScratchDir dir;
    const Lines l = some_lines(10, 3);
    FeatureFile* f = nullptr;
    ASSERT_EQ(feature_file_open(dir.file("out.txt").c_str(), &f), 0);
    const int cancel = 1;
    EXPECT_EQ(feature_file_write_lines(f, l.histograms.data(), l.classes.data(), 10, &cancel),
              QENT_CANCELLED);
    EXPECT_EQ(feature_file_write_lines(f, nullptr, nullptr, 10, nullptr), QENT_NULL_POINTER);
    feature_file_discard(f);
    EXPECT_EQ(list_dir(dir.path()), Names{});

    EXPECT_EQ(feature_file_open(dir.path().c_str(), &f), QENT_CANNOT_OPEN_RESULTS);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(feature_file_open(nullptr, &f), QENT_NULL_POINTER);
    f = reinterpret_cast<FeatureFile*>(&f);  // cleared by every refusal
    EXPECT_EQ(feature_file_open_with_head(dir.path().c_str(), 1, 257, &f), QENT_CANNOT_OPEN_RESULTS);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(feature_file_open_with_head(nullptr, 1, 257, &f), QENT_NULL_POINTER);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(feature_file_open_with_head(dir.file("out.txt").c_str(), 1, 257, nullptr),
              QENT_NULL_POINTER);
    EXPECT_EQ(list_dir(dir.path()), Names{});
    EXPECT_EQ(feature_file_finish(nullptr), QENT_NULL_POINTER);
    feature_file_discard(nullptr);
}

// A scan of a 12 by 9 band in windows of 4 by 3, step 2: 5 by 4 windows.
struct SmallScan {
    std::vector<std::uint8_t> band, mask;
    WindowScan scan;
    explicit SmallScan(int step = 2)
        : band(12 * 9), mask(12 * 9, 1),
          scan{band.data(), mask.data(), 12, 9, 4, 3, step, 1, 1, QENT_TOOL_PATTERN_OPTIONS, nullptr, 0, 0.0} {
        for (std::size_t i = 0; i < band.size(); ++i) band[i] = static_cast<std::uint8_t>(i * 37 % 251);
    }
};
constexpr long long small_scan_windows = 5 * 4;

// Every way a results file can be finished: the status of its writes and of
// the finish, the file in place only when whole; otherwise the path keeps
// its previous file, or nothing, and no temporary is left.
TEST(FeatureFile, FinishedOnlyWhenEveryAnnouncedLineIsWritten) {
    const Lines l = some_lines(10, 4);
    const double* h = l.histograms.data();
    const int* c = l.classes.data();
    Lines odd = some_lines(3, 5);
    const int set = 1;
    struct Case {
        const char* name;
        long long windows;  // the head's announcement; -1: feature_file_open and the caller's head
        int values;
        std::function<int(FeatureFile*)> write;  // returns the last write's status
        int write_status;
        int finish_status;
    };
    const std::vector<Case> cases = {
        {"every line", 10, 257, [&](FeatureFile* f) { return feature_file_write_lines(f, h, c, 10, nullptr); }, 0, 0},
        {"every line in parts", 10, 257,
         [&](FeatureFile* f) {
             const int first = feature_file_write_lines(f, h, c, 3, nullptr);
             const int none = feature_file_write_lines(f, h, c, 0, nullptr);
             return first || none ? -100 : feature_file_write_lines(f, h + 3 * 256, c + 3, 7, nullptr);
         },
         0, 0},
        {"no windows", 0, 256, [](FeatureFile*) { return 0; }, 0, 0},
        {"3 of 10 lines", 10, 257, [&](FeatureFile* f) { return feature_file_write_lines(f, h, c, 3, nullptr); }, 0,
         QENT_MISSING_LINES},
        {"no line of 10", 10, 257, [](FeatureFile*) { return 0; }, 0, QENT_MISSING_LINES},
        {"a cancelled write", 10, 257, [&](FeatureFile* f) { return feature_file_write_lines(f, h, c, 10, &set); },
         QENT_CANCELLED, QENT_CANCELLED},
        {"a write after a cancelled one", 10, 257,
         [&](FeatureFile* f) {
             feature_file_write_lines(f, h, c, 3, &set);
             return feature_file_write_lines(f, h, c, 10, nullptr);
         },
         QENT_CANCELLED, QENT_CANCELLED},
        {"11 lines for 10", 10, 257, [&](FeatureFile* f) {
             std::vector<double> more(l.histograms);
             more.insert(more.end(), h, h + 256);
             std::vector<int> classes(l.classes);
             classes.push_back(1);
             return feature_file_write_lines(f, more.data(), classes.data(), 11, nullptr);
         },
         QENT_EXTRA_LINES, QENT_EXTRA_LINES},
        {"lines without classes for 257 values", 10, 257,
         [&](FeatureFile* f) { return feature_file_write_lines(f, h, nullptr, 10, nullptr); }, QENT_NULL_POINTER,
         QENT_NULL_POINTER},
        {"lines with classes for 256 values", 10, 256,
         [&](FeatureFile* f) { return feature_file_write_lines(f, h, c, 10, nullptr); }, QENT_BAD_VALUE_COUNT,
         QENT_BAD_VALUE_COUNT},
        {"a negative line count", 10, 257, [&](FeatureFile* f) { return feature_file_write_lines(f, h, c, -1, nullptr); },
         QENT_BAD_WINDOW_COUNT, QENT_BAD_WINDOW_COUNT},
        {"a NaN", 3, 257,
         [&](FeatureFile* f) {
             odd.histograms[2 * 256 + 9] = std::nan("");
             return feature_file_write_lines(f, odd.histograms.data(), odd.classes.data(), 3, nullptr);
         },
         QENT_BAD_HISTOGRAM_VALUE, QENT_BAD_HISTOGRAM_VALUE},
        {"an infinity", 3, 256,
         [&](FeatureFile* f) {
             odd.histograms[2 * 256 + 9] = HUGE_VAL;
             return feature_file_write_lines(f, odd.histograms.data(), nullptr, 3, nullptr);
         },
         QENT_BAD_HISTOGRAM_VALUE, QENT_BAD_HISTOGRAM_VALUE},
        {"a negative value", 3, 257,
         [&](FeatureFile* f) {
             odd.histograms[2 * 256 + 9] = -1e-300;
             return feature_file_write_lines(f, odd.histograms.data(), odd.classes.data(), 3, nullptr);
         },
         QENT_BAD_HISTOGRAM_VALUE, QENT_BAD_HISTOGRAM_VALUE},
        {"a scan", small_scan_windows, 257,
         [](FeatureFile* f) {
             SmallScan s;
             return feature_file_write_windows(f, &s.scan, nullptr, nullptr);
         },
         0, 0},
        {"a scan and lines", small_scan_windows + 3, 257,
         [&](FeatureFile* f) {
             SmallScan s;
             const int first = feature_file_write_lines(f, h, c, 3, nullptr);
             return first ? first : feature_file_write_windows(f, &s.scan, nullptr, nullptr);
         },
         0, 0},
        {"a scan of a bad step", small_scan_windows, 257,
         [](FeatureFile* f) {
             SmallScan s(0);
             return feature_file_write_windows(f, &s.scan, nullptr, nullptr);
         },
         QENT_BAD_STEP, QENT_BAD_STEP},
        {"a cancelled scan", small_scan_windows, 257,
         [&](FeatureFile* f) {
             SmallScan s;
             s.scan.cancel = &set;
             return feature_file_write_windows(f, &s.scan, nullptr, nullptr);
         },
         QENT_CANCELLED, QENT_CANCELLED},
        {"a scan of more windows", small_scan_windows - 1, 257,
         [](FeatureFile* f) {
             SmallScan s;
             return feature_file_write_windows(f, &s.scan, nullptr, nullptr);
         },
         QENT_EXTRA_LINES, QENT_EXTRA_LINES},
        {"a scan for 256 values", small_scan_windows, 256,
         [](FeatureFile* f) {
             SmallScan s;
             return feature_file_write_windows(f, &s.scan, nullptr, nullptr);
         },
         QENT_BAD_VALUE_COUNT, QENT_BAD_VALUE_COUNT},
        // The caller's own head (the tool's way): its lines are its own to
        // count, and a failed write is still final.
        {"the caller's head", -1, 257,
         [&](FeatureFile* f) {
             return write_feature_head(feature_file_stream(f), 10, 257) ||
                    feature_file_write_lines(f, h, c, 10, nullptr);
         },
         0, 0},
        {"the caller's head and a cancelled write", -1, 257,
         [&](FeatureFile* f) { return feature_file_write_lines(f, h, c, 10, &set); }, QENT_CANCELLED,
         QENT_CANCELLED},
        {"the caller's head and a bad scan", -1, 257,
         [](FeatureFile* f) {
             SmallScan s(0);
             return feature_file_write_windows(f, &s.scan, nullptr, nullptr);
         },
         QENT_BAD_STEP, QENT_BAD_STEP},
    };
    for (const Case& k : cases)
        for (const bool previous : {false, true}) {
            SCOPED_TRACE(testing::Message() << k.name << (previous ? ", over a previous file" : ""));
            odd = some_lines(3, 5);
            ScratchDir dir;
            const std::string path = dir.file("out.txt");
            if (previous) write_file(path, std::string("previous\n"));
            FeatureFile* f = nullptr;
            ASSERT_EQ(k.windows < 0 ? feature_file_open(path.c_str(), &f)
                                    : feature_file_open_with_head(path.c_str(), k.windows, k.values, &f),
                      0);
            EXPECT_EQ(k.write(f), k.write_status);
            EXPECT_EQ(feature_file_finish(f), k.finish_status);
            if (k.finish_status != 0) {
                EXPECT_EQ(list_dir(dir.path()), previous ? Names{"out.txt"} : Names{});
                if (previous) {
                    EXPECT_EQ(read_file(path), "previous\n");
                }
                continue;
            }
            EXPECT_EQ(list_dir(dir.path()), Names{"out.txt"});
            // What is in place is whole: the reader takes every line.
            FeatureReader* r = nullptr;
            FeatureReadError error{};
            ASSERT_EQ(feature_reader_open(path.c_str(), nullptr, &r, &error), 0) << error.message;
            const long long windows = feature_reader_windows(r);
            EXPECT_EQ(windows, k.windows < 0 ? 10 : k.windows);
            std::vector<double> histograms(static_cast<std::size_t>(windows) * 256 + 1);
            std::vector<int> classes(static_cast<std::size_t>(windows) + 1);
            EXPECT_EQ(feature_reader_read(r, histograms.data(), classes.data(), 0, nullptr, &error), 0)
                << error.message;
            feature_reader_close(r);
        }
}

// A head that no file may have is refused before anything is created.
TEST(FeatureFile, AHeadOfABadCountIsRefusedAndWritesNothing) {
    ScratchDir dir;
    const std::string path = dir.file("out.txt");
    struct Case {
        long long windows;
        int values;
        int status;
    };
    const Case cases[] = {{-5, 257, QENT_BAD_WINDOW_COUNT}, {-1, 256, QENT_BAD_WINDOW_COUNT},
                          {LLONG_MIN, 257, QENT_BAD_WINDOW_COUNT}, {3, 255, QENT_BAD_VALUE_COUNT},
                          {3, 258, QENT_BAD_VALUE_COUNT},      {3, 0, QENT_BAD_VALUE_COUNT},
                          {3, -257, QENT_BAD_VALUE_COUNT}};
    const Lines l = some_lines(3, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.windows << " windows of " << c.values << " values");
        FeatureFile* f = reinterpret_cast<FeatureFile*>(&f);
        EXPECT_EQ(feature_file_open_with_head(path.c_str(), c.windows, c.values, &f), c.status);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(list_dir(dir.path()), Names{});
    }
    EXPECT_EQ(feature_file_write_arrays(path.c_str(), l.histograms.data(), l.classes.data(), -5, nullptr),
              QENT_BAD_WINDOW_COUNT);
    EXPECT_EQ(list_dir(dir.path()), Names{});
}

// The first value that no histogram holds, named by its window, its code
// and its line of the file.
TEST(FeatureFile, TheFirstBadHistogramValueIsNamed) {
    struct Case {
        long long window;
        int code;
        double value;
        const char* shown;
    };
    const Case cases[] = {{0, 0, std::nan(""), "nan"}, {2, 255, HUGE_VAL, "inf"}, {1, 17, -HUGE_VAL, "-inf"},
                          {2, 3, -0.5, "-0.5"},          {0, 9, -1e-300, "-1e-300"}};
    for (const Case& c : cases) {
        std::vector<double> h(3 * 256, 1.5);
        h[static_cast<std::size_t>(c.window) * 256 + static_cast<std::size_t>(c.code)] = c.value;
        h[2 * 256 + 200] = std::nan("");  // later than every case's
        char message[256];
        EXPECT_EQ(find_bad_histogram_value(h.data(), 256, 3, 40, message, sizeof message),
                  c.window == 2 && c.code > 200 ? 2 : c.window);
        if (c.window == 2 && c.code > 200) continue;
        const std::string expected = "histograms[" + std::to_string(40 + c.window) + "][" + std::to_string(c.code) +
                                     "] (line " + std::to_string(43 + c.window) + ") is " + c.shown +
                                     ": histogram values are finite and 0 or more";
        EXPECT_EQ(std::string(message), expected);
    }
    std::vector<double> whole(2 * 256, 0.0);
    whole[5] = -0.0;
    whole[300] = 4294967295.0;
    EXPECT_EQ(find_bad_histogram_value(whole.data(), 256, 2, 0, nullptr, 0), -1);
    EXPECT_EQ(find_bad_histogram_value(nullptr, 256, 0, 0, nullptr, 0), -1);
}

}  // namespace
