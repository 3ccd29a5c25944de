// Results files through the library's interface: the head and the window
// lines from arrays, several files open at once on several threads, a signal
// that finds several pending, a cancelled write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

}  // namespace
