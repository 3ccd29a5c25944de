#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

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
}

void progress_finish(ProgressDisplay* display) {
    if (display->fd < 0 || display->drawn == 0) return;
    std::string blank(display->drawn + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    write_all(display->fd, blank);
    display->drawn = 0;
}

void progress_callback(void* context, long long done, long long total) {
    progress_update(static_cast<ProgressDisplay*>(context), done, total, progress_clock());
}
