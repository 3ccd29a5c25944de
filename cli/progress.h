// A one-line progress display on a terminal for long feature runs.
#ifndef QENT_PROGRESS_H
#define QENT_PROGRESS_H

#include <string>

// State of one display.  Nothing is shown unless the descriptor is a
// terminal, and nothing before the run has taken `delay` seconds, so short
// runs stay silent; then the line is redrawn at most every `interval`
// seconds and cleared by progress_finish.  A run that SIGINT or SIGTERM
// ends while the line is shown leaves it ended by a newline, so that the
// shell's prompt starts on a line of its own (one display at a time: the
// handler knows the terminal of the latest started).
struct ProgressDisplay {
    int fd = -1;            // where the line goes; -1 when it is not a terminal
    double start = 0.0;     // clock at progress_start, seconds
    double delay = 1.0;     // nothing is drawn before this much time has passed
    double interval = 0.25; // least time between two redraws
    double last_draw = -1.0;
    std::size_t drawn = 0;  // characters of the line on the screen now
};

// Monotonic clock in seconds.
double progress_clock();

// Starts a display on descriptor `fd` (enabled only when it is a terminal,
// and then with the signals' handler in place until progress_finish).
void progress_start(ProgressDisplay* display, int fd, double now);

// Redraws the line for `done` of `total` windows when it is due at `now`.
void progress_update(ProgressDisplay* display, long long done, long long total, double now);

// Clears the line if one was drawn, and puts the signals' previous actions back.
void progress_finish(ProgressDisplay* display);

// The line's text: "QENT: 1200 of 64009 windows (1.9%), 0:03 elapsed, 2:38 left".
std::string progress_text(long long done, long long total, double elapsed);

// Adapter for the feature writer's progress callback: `context` is a
// ProgressDisplay and the clock is read at every call.
void progress_callback(void* context, long long done, long long total);

#endif
