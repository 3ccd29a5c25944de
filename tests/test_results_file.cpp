// The results file: replaced only when complete, never left truncated by a
// failure or a signal, streams written directly, unwritable paths refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "results_file.h"
#include "test_util.h"

namespace {

using qent_test::examples;
using qent_test::list_dir;
using qent_test::read_file;
using qent_test::run_tool;
using qent_test::ScratchDir;
using qent_test::Names;
using qent_test::write_file;

mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool is_symlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Opens `path`, writes `text` and finishes; returns the status of the finish,
// or -2 when the open is refused.
int write_results(const std::string& path, const std::string& text) {
    ResultsFile results;
    if (open_results_file(path.c_str(), &results) != 0) return -2;
    std::fputs(text.c_str(), results.file);
    return finish_results_file(&results);
}

TEST(ResultsFile, PreviousFileStaysUntilTheNewOneIsComplete) {
    ScratchDir dir;
    const std::string out = dir.file("out.txt");
    write_file(out, std::string("previous\n"));
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);

    ResultsFile results;
    ASSERT_EQ(open_results_file(out.c_str(), &results), 0);
    std::fputs("new\n", results.file);
    std::fflush(results.file);
    // The new bytes go to a hidden temporary beside the results file.
    const Names during = list_dir(dir.path());
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0].rfind(".out.txt.qent-", 0), 0u) << during[0];
    EXPECT_EQ(read_file(out), "previous\n");

    ASSERT_EQ(finish_results_file(&results), 0);
    EXPECT_EQ(read_file(out), "new\n");
    EXPECT_EQ(list_dir(dir.path()), Names{"out.txt"});
    // The replacement keeps the permissions of the file it replaces.
    EXPECT_EQ(mode_of(out) & 07777, 0640u);
}

// Many stretches of write-back, and some of them waited for, on the way:
// the file holds every byte in order, from writes of every size.
TEST(ResultsFile, LongFilesArriveWholeThroughTheWriteBack) {
    ScratchDir dir;
    const std::string out = dir.file("long.txt");
    std::string text;
    for (int i = 0; text.size() < (std::size_t{50} << 20); ++i)
        text += std::to_string(static_cast<long long>(i) * 7919) + (i % 13 == 0 ? "\n" : " ");
    ResultsFile results;
    ASSERT_EQ(open_results_file(out.c_str(), &results), 0);
    for (std::size_t at = 0, n = 1; at < text.size(); at += n, n = n * 3 % 3000001 + 1)
        ASSERT_EQ(std::fwrite(text.data() + at, 1, std::min(n, text.size() - at), results.file),
                  std::min(n, text.size() - at));
    ASSERT_EQ(finish_results_file(&results), 0);
    EXPECT_TRUE(read_file(out) == text);
    EXPECT_EQ(list_dir(dir.path()), Names{"long.txt"});
}

TEST(ResultsFile, DiscardLeavesThePreviousFileAndNoTemporary) {
    ScratchDir dir;
    const std::string out = dir.file("out.txt");
    write_file(out, std::string("previous\n"));
    ResultsFile results;
    ASSERT_EQ(open_results_file(out.c_str(), &results), 0);
    std::fputs("half a", results.file);
    discard_results_file(&results);
    EXPECT_EQ(read_file(out), "previous\n");
    EXPECT_EQ(list_dir(dir.path()), Names{"out.txt"});
}

TEST(ResultsFile, NewFileGetsTheModeOfAnyNewFile) {
    ScratchDir dir;
    const mode_t saved = umask(0);
    for (mode_t mask : {022, 077, 002}) {
        umask(mask);
        const std::string out = dir.file("new-" + std::to_string(mask) + ".txt");
        ASSERT_EQ(write_results(out, "x"), 0);
        EXPECT_EQ(mode_of(out) & 07777, 0666u & ~mask) << mask;
    }
    umask(saved);
}

// A run's child: opens the results file, writes part of it, then gets
// `sig`; `before` runs first (to set the signal's previous action).
int interrupted_child(const std::string& out, int sig, void (*before)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        before();
        ResultsFile results;
        if (open_results_file(out.c_str(), &results) != 0) _exit(90);
        std::fputs("partial", results.file);
        std::fflush(results.file);
        raise(sig);
        std::fputs(" and the rest\n", results.file);
        _exit(finish_results_file(&results) == 0 ? 0 : 91);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(ResultsFile, CatchableSignalsRemoveTheTemporary) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
        ScratchDir dir;
        const std::string out = dir.file("out.txt");
        write_file(out, std::string("previous\n"));
        const int status = interrupted_child(out, sig, [] {});
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(read_file(out), "previous\n") << sig;
        EXPECT_EQ(list_dir(dir.path()), Names{"out.txt"}) << sig;
    }
}

TEST(ResultsFile, IgnoredSignalStaysIgnored) {
    // nohup and background jobs ignore SIGHUP and SIGINT: the run goes on.
    ScratchDir dir;
    const std::string out = dir.file("out.txt");
    const int status = interrupted_child(out, SIGHUP, [] { signal(SIGHUP, SIG_IGN); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(out), "partial and the rest\n");
}

TEST(ResultsFile, CaughtSignalIsHandedToThePreviousHandler) {
    ScratchDir dir;
    const std::string out = dir.file("out.txt");
    write_file(out, std::string("previous\n"));
    const int status = interrupted_child(out, SIGTERM, [] {
        signal(SIGTERM, [](int) { _exit(42); });
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(read_file(out), "previous\n");
    EXPECT_EQ(list_dir(dir.path()), Names{"out.txt"});
}

void record_signal(int) {}

TEST(ResultsFile, SignalActionsAreRestoredAfterEachRun) {
    ScratchDir dir;
    struct sigaction mine {}, saved {};
    mine.sa_handler = record_signal;
    ASSERT_EQ(sigaction(SIGINT, &mine, &saved), 0);
    for (int run = 0; run < 2; ++run) {
        ResultsFile results;
        ASSERT_EQ(open_results_file(dir.file("out.txt").c_str(), &results), 0);
        struct sigaction during {};
        sigaction(SIGINT, nullptr, &during);
        EXPECT_NE(during.sa_handler, record_signal);
        if (run == 0)
            EXPECT_EQ(finish_results_file(&results), 0);
        else
            discard_results_file(&results);
        struct sigaction after {};
        sigaction(SIGINT, nullptr, &after);
        EXPECT_EQ(after.sa_handler, record_signal) << run;
    }
    sigaction(SIGINT, &saved, nullptr);
}

TEST(ResultsFile, SymbolicLinksSurviveAndTheirTargetIsReplaced) {
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
    const std::string target = dir.file("data/features.txt");
    write_file(target, std::string("previous\n"));
    // A relative link into another directory, and a link to that link.
    ASSERT_EQ(symlink("data/features.txt", dir.file("link.txt").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("link.txt").c_str(), dir.file("link2.txt").c_str()), 0);
    ASSERT_EQ(write_results(dir.file("link2.txt"), "new\n"), 0);
    EXPECT_TRUE(is_symlink(dir.file("link.txt")));
    EXPECT_TRUE(is_symlink(dir.file("link2.txt")));
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(list_dir(dir.file("data")), Names{"features.txt"});

    // A dangling link: its target is created, the link stays.
    ASSERT_EQ(symlink("data/later.txt", dir.file("dangling.txt").c_str()), 0);
    ASSERT_EQ(write_results(dir.file("dangling.txt"), "made\n"), 0);
    EXPECT_TRUE(is_symlink(dir.file("dangling.txt")));
    EXPECT_EQ(read_file(dir.file("data/later.txt")), "made\n");
}

TEST(ResultsFile, StreamsAreWrittenDirectly) {
    ScratchDir dir;
    // /dev/null stays the device.
    ASSERT_EQ(write_results("/dev/null", "gone\n"), 0);
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));

    // A FIFO: the reader gets the bytes, the FIFO stays.
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = read_file(fifo); });
    ASSERT_EQ(write_results(fifo, "through the pipe\n"), 0);
    reader.join();
    EXPECT_EQ(received, "through the pipe\n");
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));

    // A descriptor named through /dev/fd is written in place even when it is
    // a regular file: the open descriptor must see the bytes, not a file put
    // in its place.
    const std::string held = dir.file("held.txt");
    const int fd = open(held.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write_results("/dev/fd/" + std::to_string(fd), "via the descriptor\n"), 0);
    char buffer[64] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof buffer - 1, 0), 19);
    EXPECT_STREQ(buffer, "via the descriptor\n");
    close(fd);
    EXPECT_EQ(list_dir(dir.path()), (Names{"held.txt", "pipe"}));
}

TEST(ResultsFile, UnwritablePathsAreRefusedAndNothingIsCreated) {
    ScratchDir dir;
    const std::string locked_dir = dir.file("locked");
    ASSERT_EQ(mkdir(locked_dir.c_str(), 0755), 0);
    write_file(locked_dir + "/writable.txt", std::string("previous\n"));
    ASSERT_EQ(chmod(locked_dir.c_str(), 0555), 0);
    write_file(dir.file("read-only.txt"), std::string("previous\n"));
    ASSERT_EQ(chmod(dir.file("read-only.txt").c_str(), 0444), 0);
    ASSERT_EQ(symlink("loop-b", dir.file("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", dir.file("loop-b").c_str()), 0);
    write_file(dir.file("plain.txt"), std::string("previous\n"));
    const Names before = list_dir(dir.path());

    for (const std::string& path : {
             std::string(),                     // empty
             dir.path(),                        // a directory
             dir.path() + "/",                  //
             dir.file("missing/out.txt"),       // a missing directory
             dir.file("new.txt/"),              // a name that would have to be a directory
             dir.file("plain.txt/"),            // a file used as a directory
             dir.file("read-only.txt"),         // a file without write bits
             locked_dir + "/new.txt",           // a directory without write bits
             locked_dir + "/writable.txt",      // ... that holds a writable file
             dir.file("loop-a"),                // a loop of links
         }) {
        ResultsFile results;
        EXPECT_EQ(open_results_file(path.c_str(), &results), -1) << path;
        EXPECT_EQ(results.file, nullptr);
    }
    EXPECT_EQ(list_dir(dir.path()), before);
    EXPECT_EQ(list_dir(locked_dir), Names{"writable.txt"});
    EXPECT_EQ(read_file(dir.file("read-only.txt")), "previous\n");
    EXPECT_EQ(read_file(locked_dir + "/writable.txt"), "previous\n");
    chmod(locked_dir.c_str(), 0755);
}

// ---- The tool ----------------------------------------------------------------

std::vector<std::string> example_args(const std::string& results) {
    return {examples + "/1.raw", results, examples + "/1m.raw", "64", "64", "16", "32", "32", "1"};
}

TEST(ResultsFileTool, WriteFailureKeepsThePreviousFile) {
    // A file size limit far below the feature file's 21 kB makes the writes
    // fail part-way (the limit's signal ignored, as a shell's ulimit -f with
    // trap '' XFSZ does).
    ScratchDir dir;
    const std::string out = dir.file("out.txt");
    write_file(out, std::string("previous\n"));
    const auto r = run_tool(example_args(out), [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.output, "\n\n " + examples + "/1.raw\n\nERROR: Cannot write results file.\n");
    EXPECT_EQ(r.status, 249);
    EXPECT_EQ(read_file(out), "previous\n");
    EXPECT_EQ(list_dir(dir.path()), Names{"out.txt"});
}

TEST(ResultsFileTool, FileSizeSignalEndsTheRunWithoutATrace) {
    // The same limit with its signal's default action: the run ends with the
    // signal; the temporary is gone and the previous file untouched.
    ScratchDir dir;
    const std::string out = dir.file("out.txt");
    write_file(out, std::string("previous\n"));
    const auto r = run_tool(example_args(out), [] {
        struct rlimit limit = {4096, 4096}, no_core = {0, 0};
        setrlimit(RLIMIT_FSIZE, &limit);
        setrlimit(RLIMIT_CORE, &no_core);
    });
    EXPECT_EQ(r.status, 128 + SIGXFSZ);
    EXPECT_EQ(read_file(out), "previous\n");
    EXPECT_EQ(list_dir(dir.path()), Names{"out.txt"});
}

TEST(ResultsFileTool, InterruptedRunLeavesThePreviousFile) {
    // The signal is sent as soon as the temporary shows up.  Should the run
    // still win the race and finish, the file must then be complete; either
    // way nothing but the results file is left.  What the run printed before
    // the signal is in its standard output, a file (fully buffered, were the
    // tool to leave it so).
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ScratchDir dir, printed;
        const std::string out = dir.file("out.txt");
        const std::string stdout_file = printed.file("stdout.txt");
        write_file(out, std::string("previous\n"));
        std::vector<std::string> args = {examples + "/mosaic-512.raw", out, examples + "/mosaic-512-mask.raw",
                                         "512", "512", "16", "32", "32", "1"};
        const pid_t pid = fork();
        if (pid == 0) {
            const int file = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(file, STDOUT_FILENO);
            qent_test::exec_tool(args);
            _exit(127);
        }
        int status = 0;
        bool sent = false;
        while (!sent && waitpid(pid, &status, WNOHANG) == 0) {
            for (const std::string& name : list_dir(dir.path()))
                if (name.rfind(".out.txt.qent-", 0) == 0) sent = kill(pid, sig) == 0;
        }
        if (sent) waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_EQ(read_file(out), "previous\n") << sig;
            EXPECT_EQ(read_file(stdout_file), "\n\n " + examples + "/mosaic-512.raw\n\n") << sig;
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
            const std::string text = read_file(out);
            EXPECT_EQ(text.substr(0, 8), "961\n257\n");
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 963);
        }
        EXPECT_EQ(list_dir(dir.path()), Names{"out.txt"}) << sig;
    }
}

TEST(ResultsFileTool, SuccessReplacesThroughALink) {
    ScratchDir dir;
    const std::string out = dir.file("out.txt");
    write_file(out, std::string("previous\n"));
    ASSERT_EQ(symlink("out.txt", dir.file("link.txt").c_str()), 0);
    const auto r = run_tool(example_args(dir.file("link.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_symlink(dir.file("link.txt")));
    EXPECT_EQ(read_file(out).substr(0, 7), "9\n257\n4");
    EXPECT_EQ(list_dir(dir.path()), (Names{"link.txt", "out.txt"}));
}

}  // namespace
