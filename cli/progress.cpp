#include "progress.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// The signals that end a run from the keyboard or another process while
// the line may be on the screen.  (SIGHUP means the terminal is gone.)
constexpr int ending_signals[] = {SIGINT, SIGTERM};
constexpr int ending_signal_count = sizeof ending_signals / sizeof ending_signals[0];

// The terminal whose line is drawn and not yet cleared, or -1.  The handler
// takes it with an exchange, so the newline is written once.
std::atomic<int> open_line{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The actions in force before progress_start, handed each signal on and put
// back by progress_finish.  The results file's handler is normally among
// them: it removes the temporary and ends the process with the signal.
struct sigaction previous_actions[ending_signal_count];
bool installed[ending_signal_count];

// Async-signal-safe: an atomic exchange, write, sigaction and raise only.
extern "C" void end_line_on_signal(int sig) {
    const int saved_errno = errno;
    const int fd = open_line.exchange(-1);
    if (fd >= 0) {
        const char newline = '\n';
        while (write(fd, &newline, 1) < 0 && errno == EINTR) {
        }
    }
    errno = saved_errno;
    for (int i = 0; i < ending_signal_count; ++i)
        if (ending_signals[i] == sig) sigaction(sig, &previous_actions[i], nullptr);
    // Blocked while this handler runs: it arrives again, at the previous
    // action, as soon as the handler returns.
    raise(sig);
}

// A signal the process ignores (nohup, a background job) stays ignored.
void install_handlers() {
    struct sigaction action {};
    action.sa_handler = end_line_on_signal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < ending_signal_count; ++i) {
        struct sigaction current {};
        // Already in place (a display started again before its finish):
        // the previous action stays the one recorded then.
        if (sigaction(ending_signals[i], nullptr, &current) != 0 ||
            current.sa_handler == end_line_on_signal)
            continue;
        installed[i] = false;
        previous_actions[i] = current;
        if (current.sa_handler == SIG_IGN) continue;
        installed[i] = sigaction(ending_signals[i], &action, nullptr) == 0;
    }
}

void restore_handlers() {
    for (int i = 0; i < ending_signal_count; ++i)
        if (installed[i]) sigaction(ending_signals[i], &previous_actions[i], nullptr);
    for (bool& b : installed) b = false;
}

std::string clock_text(double seconds) {
    if (seconds < 0) seconds = 0;
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// Writes the whole buffer, retrying after interruptions; a terminal that
// refuses output only loses the display.
void write_all(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

double progress_clock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void progress_start(ProgressDisplay* display, int fd, double now) {
    display->fd = isatty(fd) ? fd : -1;
    display->start = now;
    display->last_draw = -1.0;
    display->drawn = 0;
    if (display->fd >= 0) install_handlers();
}

std::string progress_text(long long done, long long total, double elapsed) {
    const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    char head[96];
    std::snprintf(head, sizeof head, "QENT: %lld of %lld windows (%.1f%%), ", done, total,
                  100.0 * fraction);
    std::string text(head);
    text += clock_text(elapsed);
    text += " elapsed, ";
    if (done > 0) {
        text += clock_text(elapsed / fraction - elapsed);
        text += " left";
    } else {
        text += "time left unknown";
    }
    return text;
}

void progress_update(ProgressDisplay* display, long long done, long long total, double now) {
    if (display->fd < 0) return;
    const double elapsed = now - display->start;
    if (elapsed < display->delay) return;
    if (display->last_draw >= 0 && now - display->last_draw < display->interval) return;
    if (done >= total) return;  // the end clears the line instead
    const std::string text = progress_text(done, total, elapsed);
    std::string line(1, '\r');
    line += text;
    if (text.size() < display->drawn) line.append(display->drawn - text.size(), ' ');
    write_all(display->fd, line);
    display->drawn = text.size();
    display->last_draw = now;
    open_line = display->fd;
}

void progress_finish(ProgressDisplay* display) {
    if (display->fd < 0) return;
    open_line = -1;
    restore_handlers();
    if (display->drawn == 0) return;
    std::string blank(display->drawn + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    write_all(display->fd, blank);
    display->drawn = 0;
}

void progress_callback(void* context, long long done, long long total) {
    progress_update(static_cast<ProgressDisplay*>(context), done, total, progress_clock());
}
