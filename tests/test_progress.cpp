#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "progress.h"

namespace {

// A pseudo-terminal pair: the display writes to the terminal side, the test
// reads what a user would see from the other side.
class Pty {
public:
    Pty() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) master_ = slave_ = -1;
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    bool ok() const { return master_ >= 0; }
    int terminal() const { return slave_; }
    std::string drain() {
        std::string out;
        char buf[4096];
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

TEST(Progress, Text) {
    EXPECT_EQ(progress_text(0, 64009, 1.2), "QENT: 0 of 64009 windows (0.0%), 0:01 elapsed, time left unknown");
    EXPECT_EQ(progress_text(16000, 64000, 10.0), "QENT: 16000 of 64000 windows (25.0%), 0:10 elapsed, 0:30 left");
    EXPECT_EQ(progress_text(1, 3600, 2.0), "QENT: 1 of 3600 windows (0.0%), 0:02 elapsed, 1:59:58 left");
}

TEST(Progress, DrawsOnATerminalAfterTheDelayThrottledAndClears) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    ProgressDisplay d;
    progress_start(&d, pty.terminal(), 100.0);
    progress_update(&d, 10, 1000, 100.5);  // before the delay: silent
    EXPECT_EQ(pty.drain(), "");
    progress_update(&d, 400, 1000, 102.0);
    EXPECT_EQ(pty.drain(), "\rQENT: 400 of 1000 windows (40.0%), 0:02 elapsed, 0:03 left");
    progress_update(&d, 410, 1000, 102.1);  // within the interval: no redraw
    EXPECT_EQ(pty.drain(), "");
    progress_update(&d, 900, 1000, 110.0);
    const std::string second = pty.drain();
    EXPECT_EQ(second, "\rQENT: 900 of 1000 windows (90.0%), 0:10 elapsed, 0:01 left");
    progress_update(&d, 1000, 1000, 111.0);  // the end is not drawn
    progress_finish(&d);
    std::string blank(second.size() + 1, ' ');  // the line's characters, between two returns
    blank.front() = blank.back() = '\r';
    EXPECT_EQ(pty.drain(), blank);
}

TEST(Progress, SilentWhenNotATerminalOrNeverDrawn) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ProgressDisplay d;
    progress_start(&d, fds[1], 0.0);
    progress_update(&d, 5, 10, 50.0);
    progress_finish(&d);
    close(fds[1]);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);  // nothing was written
    close(fds[0]);

    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    ProgressDisplay quick;
    progress_start(&quick, pty.terminal(), 0.0);
    progress_update(&quick, 5, 10, 0.3);
    progress_finish(&quick);  // a short run leaves the terminal untouched
    EXPECT_EQ(pty.drain(), "");
}

}  // namespace
