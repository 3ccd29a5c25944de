// Hostile command lines: every argument position with text that is not a
// plain number or not a usable path.  Each case states the console message
// after the band name, the exit status as the shell sees it and whether a
// feature file exists; no case may leave anything else behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using qent_test::examples;
using qent_test::list_dir;
using qent_test::read_file;
using qent_test::run_tool;
using qent_test::ScratchDir;
using qent_test::ToolResult;
using qent_test::Names;
using qent_test::write_file;

const std::string band = examples + "/1.raw";
const std::string mask = examples + "/1m.raw";

// The base run: the 64 by 64 example with small windows, so that a step of 1
// stays quick.
std::vector<std::string> base_args(const std::string& results) {
    return {band, results, mask, "64", "64", "16", "4", "4", "1"};
}

std::string prologue(const std::string& band_name) { return "\n\n " + band_name + "\n\n"; }

const std::string dims = "ERROR: Invalid image dimensions.\n";
const std::string bad_step = "ERROR: Invalid window step value.\n";
const std::string bad_window = "ERROR: Invalid scanning window size.\n";
const std::string too_big = "ERROR: Rectangular size exceeds image dimensions.\n";
const std::string cannot_open = "ERROR: Cannot open results file.\n";

std::string success(const std::string& results) { return "\nFile " + results + " created successfully.\n"; }

std::string short_read(const char* which, long long bytes) {
    return std::string("\nError reading ") + which + " file: fewer than " + std::to_string(bytes) +
           " bytes could be read.";
}

// What a numeric text does in one argument position.
enum Outcome {
    ok,          // the run succeeds
    dim,         // invalid image dimensions, 255
    step,        // invalid window step, 251
    window,      // window below one pixel, 253
    exceeds,     // window larger than the image, 253
    beyond,      // `value` rows or columns of 64 pixels need more than the
                 // 4096 bytes of the band: it is too short (254), or, for the
                 // largest sizes, the rasters cannot be held (248); which of
                 // the two depends on how much the machine lets a process
                 // reserve
};

TEST(Hostile, NumericArguments) {
    struct Row {
        const char* text;
        long long value;  // what the text reads as
        Outcome x_size, y_size, step_size, window_x, window_y, parameter;
    } rows[] = {
        {"", 0, dim, dim, step, window, window, ok},
        {" ", 0, dim, dim, step, window, window, ok},
        {"\t\n\v\f\r", 0, dim, dim, step, window, window, ok},
        {"+", 0, dim, dim, step, window, window, ok},
        {"-", 0, dim, dim, step, window, window, ok},
        {"+-4", 0, dim, dim, step, window, window, ok},
        {"0x10", 0, dim, dim, step, window, window, ok},
        {"1e3", 1, exceeds, exceeds, ok, ok, ok, ok},
        {" \t+64", 64, ok, ok, ok, ok, ok, ok},
        {"64abc", 64, ok, ok, ok, ok, ok, ok},
        {"65", 65, beyond, beyond, ok, exceeds, exceeds, ok},
        {"-64", -64, dim, dim, step, window, window, ok},
        {"2147483647", 2147483647, beyond, beyond, ok, exceeds, exceeds, ok},
        {"2147483648", -2147483648LL, dim, dim, step, window, window, ok},
        {"-2147483648", -2147483648LL, dim, dim, step, window, window, ok},
        {"-2147483649", 2147483647, beyond, beyond, ok, exceeds, exceeds, ok},
        {"4294967360", 64, ok, ok, ok, ok, ok, ok},
        {"-4294967232", 64, ok, ok, ok, ok, ok, ok},
        {"99999999999999999999", 1661992959, beyond, beyond, ok, exceeds, exceeds, ok},
    };
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    const std::string out = dir.file("out/f.txt");
    for (const Row& row : rows) {
        const Outcome outcomes[] = {row.x_size, row.y_size, row.step_size,
                                    row.window_x, row.window_y, row.parameter};
        for (int position = 4; position <= 9; ++position) {
            const Outcome expected = outcomes[position - 4];
            auto args = base_args(out);
            args[static_cast<std::size_t>(position - 1)] = row.text;
            const ToolResult r = run_tool(args);
            const std::string where = "argument " + std::to_string(position) + " \"" + row.text + "\"";
            std::string message;
            int status = 0;
            switch (expected) {
                case ok: message = success(out), status = 0; break;
                case dim: message = dims, status = 255; break;
                case step: message = bad_step, status = 251; break;
                case window: message = bad_window, status = 253; break;
                case exceeds: message = too_big, status = 253; break;
                case beyond:
                    if (r.status == 248 && row.value > 65) {
                        message = "ERROR: Not enough memory.\n", status = 248;
                    } else {
                        message = short_read("band-0", row.value * 64), status = 254;
                    }
                    break;
            }
            EXPECT_EQ(r.output, prologue(band) + message) << where;
            EXPECT_EQ(r.status, status) << where;
            EXPECT_EQ(list_dir(dir.file("out")), expected == ok ? Names{"f.txt"} : Names{}) << where;
            unlink(out.c_str());
        }
    }
}

// A FIFO fed by a child that writes `bytes` bytes and closes its end.
struct Feeder {
    std::string path;
    pid_t pid = -1;
};

Feeder start_feeder(const std::string& path, std::size_t bytes) {
    mkfifo(path.c_str(), 0600);
    Feeder feeder{path, fork()};
    if (feeder.pid == 0) {
        const int fd = open(path.c_str(), O_WRONLY);
        const std::string data = read_file(band).substr(0, bytes);
        if (fd >= 0 && write(fd, data.data(), data.size()) < 0) _exit(1);
        _exit(0);
    }
    return feeder;
}

void stop_feeder(const Feeder& feeder) {
    // A run that never opened the FIFO leaves the feeder waiting for a
    // reader: give it one.
    const int fd = open(feeder.path.c_str(), O_RDONLY | O_NONBLOCK);
    int status = 0;
    waitpid(feeder.pid, &status, 0);
    if (fd >= 0) close(fd);
}

// A UNIX socket's name: opening it fails for every user, root included.
std::string make_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path;
    close(fd);
    return path;
}

TEST(Hostile, InputPaths) {
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    const std::string out = dir.file("out/f.txt");
    const std::string socket_path = make_socket(dir.file("socket"));
    write_file(dir.file("no-read.raw"), read_file(band));
    ASSERT_EQ(chmod(dir.file("no-read.raw").c_str(), 0), 0);
    const bool root = geteuid() == 0;

    struct Row {
        std::string path;
        int fifo_bytes;          // -1, or: `path` is a FIFO fed this many bytes
        bool opens;              // the file opens (else: the opening message)
        bool full;               // the file holds the 4096 bytes of a raster
    } rows[] = {
        {"", -1, false, false},
        {" ", -1, false, false},
        {dir.file("missing.raw"), -1, false, false},
        {dir.file("missing/1.raw"), -1, false, false},
        {socket_path, -1, false, false},
        {dir.path(), -1, true, false},        // a directory opens and reads nothing
        {"/dev/null", -1, true, false},
        {"/proc/self/mem", -1, true, false},  // opens, and its first page cannot be read
        {dir.file("fifo-short"), 100, true, false},
        {dir.file("fifo-empty"), 0, true, false},
        {dir.file("fifo-full"), 4096, true, true},
        {"/dev/zero", -1, true, true},
        // Permission bits do not stop root from reading.
        {dir.file("no-read.raw"), -1, root, root},
    };
    for (const Row& row : rows) {
        for (int position : {1, 3}) {
            const char* which = position == 1 ? "band-0" : "mask";
            Feeder feeder;
            if (row.fifo_bytes >= 0) feeder = start_feeder(row.path, static_cast<std::size_t>(row.fifo_bytes));
            auto args = base_args(out);
            args[static_cast<std::size_t>(position - 1)] = row.path;
            const ToolResult r = run_tool(args);
            if (row.fifo_bytes >= 0) {
                stop_feeder(feeder);
                unlink(row.path.c_str());
            }
            const std::string message = !row.opens ? std::string("\nError opening ") + which + " file."
                                        : !row.full ? short_read(which, 4096)
                                                    : success(out);
            const std::string where = "argument " + std::to_string(position) + " \"" + row.path + "\"";
            EXPECT_EQ(r.output, prologue(args[0]) + message) << where;
            EXPECT_EQ(r.status, !row.opens || !row.full ? 254 : 0) << where;
            EXPECT_EQ(list_dir(dir.file("out")), row.opens && row.full ? Names{"f.txt"} : Names{}) << where;
            unlink(out.c_str());
        }
    }
}

TEST(Hostile, ResultsPaths) {
    ScratchDir dir;
    const std::string read_only = dir.file("read-only.txt");
    write_file(read_only, std::string("previous\n"));
    ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
    const std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    const std::string socket_path = make_socket(dir.file("socket"));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Names before = list_dir(dir.path());
    // What the FIFO's reader must get: the file of a run on a regular path.
    ScratchDir other;
    const std::string regular = other.file("f.txt");
    ASSERT_EQ(run_tool(base_args(regular)).status, 0);

    struct Row {
        std::string path;
        std::string message;
        int status;
    } rows[] = {
        {"", cannot_open, 249},
        {dir.path(), cannot_open, 249},
        {dir.path() + "/", cannot_open, 249},
        {dir.file("missing/f.txt"), cannot_open, 249},
        {dir.file("f.txt/"), cannot_open, 249},
        {read_only, cannot_open, 249},
        {locked + "/f.txt", cannot_open, 249},
        {socket_path, cannot_open, 249},
        {"/dev/null", success("/dev/null"), 0},
        {"/dev/full", "ERROR: Cannot write results file.\n", 249},
        {fifo, success(fifo), 0},
    };
    for (const Row& row : rows) {
        std::string received;
        std::thread reader;
        if (row.path == fifo) reader = std::thread([&] { received = read_file(fifo); });
        const ToolResult r = run_tool(base_args(row.path));
        if (reader.joinable()) reader.join();
        EXPECT_EQ(r.output, prologue(band) + row.message) << row.path;
        EXPECT_EQ(r.status, row.status) << row.path;
        EXPECT_EQ(list_dir(dir.path()), before) << row.path;
        if (row.path == fifo) {
            EXPECT_EQ(received, read_file(regular));
        }
    }
    EXPECT_EQ(list_dir(locked), Names{});
    EXPECT_EQ(read_file(read_only), "previous\n");
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    chmod(locked.c_str(), 0755);
}

TEST(Hostile, MaskWithEveryByteValue) {
    // A 16 by 16 mask holding each byte value once, scanned with 1 by 1
    // windows: every window's class is its own byte, the high values
    // included (a signed byte would turn them negative).
    ScratchDir dir;
    std::vector<std::uint8_t> bytes(256);
    for (int v = 0; v < 256; ++v) bytes[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(255 - v);
    write_file(dir.file("mask.raw"), bytes);
    const std::string out = dir.file("f.txt");
    const ToolResult r = run_tool({band, out, dir.file("mask.raw"), "16", "16", "1", "1", "1", "5"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string text = read_file(out);
    std::string zeros;
    for (int k = 0; k < 256; ++k) zeros += "0.000000 ";
    std::string expected = "256\n257\n";
    for (int v = 0; v < 256; ++v) expected += zeros + std::to_string(255 - v) + " \n";
    EXPECT_EQ(text, expected);
}

}  // namespace
