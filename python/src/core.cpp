// qent._core: the compiled core of the Python package.  A few functions over
// flat buffers with explicit sizes; the checks that give friendly messages,
// the defaults and the result types live in the Python layer (qent/).  Every
// call that may take long runs with the GIL released on a thread of its own,
// while the calling thread looks for signals (a keyboard interrupt) a few
// times a second and, on one, tells the work to stop and raises.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/engine_internal.h"
#include "features.h"
#include "raster.h"
#include "results_file.h"

namespace py = pybind11;

namespace {

// Runs work(cancel) with the GIL released, on a thread of its own, while this
// thread checks for signals every 50 ms.  A pending signal whose handler
// raises (KeyboardInterrupt) sets *cancel; the work is expected to stop soon
// after, and the handler's exception is raised once it has.  An exception of
// the work itself (std::bad_alloc) is raised here too.  Where no thread can
// be started the work runs here, without that watch.
template <class Work>
int run_interruptible(Work work) {
    int cancel = 0;
    int status = 0;
    bool interrupted = false;
    std::exception_ptr failure;
    {
        py::gil_scoped_release release;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        auto run = [&] {
            try {
                return work(&cancel);
            } catch (...) {
                failure = std::current_exception();
                return 0;
            }
        };
        std::thread worker;
        try {
            worker = std::thread([&] {
                const int s = run();
                std::lock_guard<std::mutex> lock(m);
                status = s;
                done = true;
                cv.notify_one();
            });
        } catch (const std::system_error&) {
            status = run();
            done = true;
        }
        std::unique_lock<std::mutex> lock(m);
        while (!cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
            if (interrupted) continue;
            lock.unlock();
            {
                py::gil_scoped_acquire gil;
                // The exception stays set on this thread until it is raised below.
                interrupted = PyErr_CheckSignals() != 0;
            }
            if (interrupted) __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED);
            lock.lock();
        }
        lock.unlock();
        if (worker.joinable()) worker.join();
    }
    if (interrupted) throw py::error_already_set();
    if (failure) std::rethrow_exception(failure);
    return status;
}

// The start of the data of `o`, a C-contiguous numpy array of `count`
// elements of T (or a TypeError or ValueError); `o` keeps it alive.
template <class T>
T* buffer_of(const py::object& o, const char* name, py::ssize_t count, bool writable) {
    if (!py::isinstance<py::array>(o)) throw py::type_error(std::string(name) + ": not a numpy array");
    const auto a = py::reinterpret_borrow<py::array>(o);
    if (!a.dtype().equal(py::dtype::of<T>()))
        throw py::type_error(std::string(name) + ": wrong dtype");
    if (!(a.flags() & py::array::c_style)) throw py::value_error(std::string(name) + ": not C-contiguous");
    if (a.size() != count) throw py::value_error(std::string(name) + ": wrong size");
    if (writable && !a.writeable()) throw py::value_error(std::string(name) + ": read-only");
    return static_cast<T*>(const_cast<void*>(a.data()));
}

const char* engine_message(int status) {
    switch (status) {
    case FEATURE_ENGINE_BAD_IMAGE_SIZE: return "Invalid image dimensions.";
    case FEATURE_ENGINE_BAD_WINDOW_SIZE: return "Invalid scanning window size.";
    case FEATURE_ENGINE_WINDOW_TOO_LARGE: return "Rectangular size exceeds image dimensions.";
    case FEATURE_ENGINE_BAD_STEP: return "Invalid window step value.";
    case FEATURE_ENGINE_NO_MEMORY: return "Not enough memory.";
    default: return "the feature engine refused its arguments";
    }
}

// The window histograms and classes of the grid into caller-made arrays:
// histograms (rows x columns x 256 float64) and classes (rows x columns
// int32), either None.
void compute(py::object band, py::object mask, int x_size, int y_size, int window_x,
             int window_y, int step, int fuzzification, py::object histograms,
             py::object classes, int threads) {
    long long columns = 0, rows = 0;
    const int grid = window_grid_size(x_size, y_size, window_x, window_y, step, &columns, &rows);
    if (grid != 0) throw py::value_error(engine_message(grid));
    const py::ssize_t pixels = static_cast<py::ssize_t>(x_size) * y_size;
    const py::ssize_t windows = static_cast<py::ssize_t>(columns * rows);
    const uint8_t* b = band.is_none() ? nullptr : buffer_of<uint8_t>(band, "band", pixels, false);
    const uint8_t* k = mask.is_none() ? nullptr : buffer_of<uint8_t>(mask, "mask", pixels, false);
    double* h = histograms.is_none()
                    ? nullptr
                    : buffer_of<double>(histograms, "histograms", windows * PATTERN_CODES, true);
    int* c = classes.is_none() ? nullptr : buffer_of<int>(classes, "classes", windows, true);
    const int status = run_interruptible([&](const int* cancel) {
        return compute_window_features_cancellable_u8(b, k, x_size, y_size, window_x, window_y,
                                                      step, fuzzification, 0, rows, h, c, threads,
                                                      cancel);
    });
    if (status == FEATURE_ENGINE_NO_MEMORY) throw std::bad_alloc();
    if (status != 0) throw py::value_error(engine_message(status));
}

void pixel_distribution(const py::object& neighbourhood, int fuzzification, const py::object& out) {
    const uint8_t* n = buffer_of<uint8_t>(neighbourhood, "neighbourhood", 9, false);
    double* d = buffer_of<double>(out, "out", PATTERN_CODES, true);
    pixel_code_distribution(n, 3, d, fuzzification);
}

// ---- Feature files -------------------------------------------------------------

[[noreturn]] void raise_os_error(const std::string& message) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
}

// The same, naming the file as the Python side shows it (`shown`, a str
// that may hold the undecodable bytes of a name that is not UTF-8).
[[noreturn]] void raise_os_error(const std::string& message, const py::str& shown) {
    const py::str text = py::str("{}: {}").format(message, shown);
    PyErr_SetObject(PyExc_OSError, text.ptr());
    throw py::error_already_set();
}

// One results file may be open at a time in a process (results_file.h).
std::mutex results_mutex;
// Set while write_features_in_parts holds the results file.  Between its
// parts it runs Python code, which may itself ask for a feature file (a task
// of a threaded scheduler, or the part's own code); waiting for the mutex
// there would never end, so such a call is refused at once instead.
std::atomic<bool> writing_in_parts{false};

[[noreturn]] void refuse_while_writing_in_parts() {
    throw std::runtime_error(
        "another feature file is being written in parts in this process "
        "(qent.dask.write_features); write this one after it");
}

// Room for one window line of any doubles; whole lines are gathered up to
// about a MiB before each write.
constexpr std::size_t line_room = PATTERN_CODES * (F64_TEXT_SIZE + 1) + 64;
constexpr std::size_t text_chunk = std::size_t{1} << 20;

enum { LINES_WRITTEN, LINES_NOT_WRITTEN, LINES_CANCELLED };

// The two header lines: the window count and the values per window line
// (256, and the class where there is one).
bool write_head(std::FILE* file, long long windows, bool with_classes) {
    return std::fprintf(file, "%lld\n%d\n", windows,
                        with_classes ? PATTERN_CODES + 1 : PATTERN_CODES) > 0;
}

// Writes `count` window lines, the histograms `h` and the classes `c` (if
// any), to `file` through `text`, text_chunk + line_room bytes.  `cancel`,
// when given, is looked at before each write.
int write_lines(std::FILE* file, const double* h, const int* c, long long count, char* text,
                const int* cancel) {
    std::size_t used = 0;
    for (long long w = 0; w < count; ++w) {
        char* p = text + used;
        p += qent_engine::format_histogram_line(h + w * PATTERN_CODES, p);
        if (c) {
            p = std::to_chars(p, p + 16, c[w]).ptr;
            *p++ = ' ';
        }
        *p++ = '\n';
        used = static_cast<std::size_t>(p - text);
        if (used >= text_chunk || w + 1 == count) {
            if (cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED)) return LINES_CANCELLED;
            if (std::fwrite(text, 1, used, file) != used) return LINES_NOT_WRITTEN;
            used = 0;
        }
    }
    return LINES_WRITTEN;
}

// The tool's text of `windows` window lines (256 values each, then the class
// where `classes` is given) through the tool's results file: complete at
// `path`, or not there at all.
void write_features(const std::string& path, const py::object& histograms, long long windows,
                    const py::object& classes) {
    const double* h = buffer_of<double>(histograms, "histograms",
                                        static_cast<py::ssize_t>(windows) * PATTERN_CODES, false);
    const int* c = classes.is_none()
                       ? nullptr
                       : buffer_of<int>(classes, "classes", static_cast<py::ssize_t>(windows), false);
    enum { OK, NO_OPEN, NO_WRITE, NO_MEMORY, CANCELLED };
    if (writing_in_parts) refuse_while_writing_in_parts();
    const int status = run_interruptible([&](const int* cancel) {
        std::lock_guard<std::mutex> lock(results_mutex);
        std::unique_ptr<char[]> text(new (std::nothrow) char[text_chunk + line_room]);
        if (!text) return int{NO_MEMORY};
        ResultsFile results;
        if (open_results_file(path.c_str(), &results) != 0) return int{NO_OPEN};
        bool ok = write_head(results.file, windows, c != nullptr);
        if (ok) {
            const int lines = write_lines(results.file, h, c, windows, text.get(), cancel);
            if (lines == LINES_CANCELLED) {
                discard_results_file(&results);
                return int{CANCELLED};
            }
            ok = lines == LINES_WRITTEN;
        }
        if (!ok) {
            discard_results_file(&results);
            return int{NO_WRITE};
        }
        return finish_results_file(&results) == 0 ? int{OK} : int{NO_WRITE};
    });
    // A signal that arrived while the temporary was pending removed it; its
    // Python handler runs now.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    switch (status) {
    case NO_OPEN: raise_os_error("Cannot open results file");
    case NO_WRITE: raise_os_error("Cannot write results file");
    case NO_MEMORY: throw std::bad_alloc();
    default: break;
    }
}

// The same file from a result that arrives in parts, in order: `path` is
// the file system's bytes, `shown` its name in messages.  next_part()
// returns the next run of window lines as a pair (histograms: n x 256
// float64, classes: n int32 or None), or None after the last.  The file is
// complete at `path` once exactly `windows` lines have come; anything else
// (an exception from next_part(), too many or too few lines, a write error,
// a keyboard interrupt) removes the temporary, and `path` keeps what it
// held.  While it is open no other results file can be, in this process:
// write_features and a second write_features_in_parts raise RuntimeError.
void write_features_in_parts(const std::string& path, const py::str& shown, long long windows,
                             bool with_classes, py::object next_part) {
    std::unique_ptr<char[]> text(new char[text_chunk + line_room]);
    if (writing_in_parts.exchange(true)) refuse_while_writing_in_parts();
    struct InParts {
        ~InParts() { writing_in_parts = false; }
    } in_parts;
    std::unique_lock<std::mutex> lock(results_mutex, std::defer_lock);
    {
        py::gil_scoped_release release;
        lock.lock();
    }
    ResultsFile results;
    if (open_results_file(path.c_str(), &results) != 0)
        raise_os_error("Cannot open results file", shown);
    struct Pending {
        ResultsFile* results;
        bool kept = false;
        ~Pending() {
            if (!kept) discard_results_file(results);
        }
    } pending{&results};
    bool ok = write_head(results.file, windows, with_classes);
    long long written = 0;
    // No part is asked for after a failed write: the next may take long.
    for (py::object part; ok && !(part = next_part()).is_none();) {
        const auto pair = part.cast<py::tuple>();
        if (pair.size() != 2) throw py::value_error("a part is a pair (histograms, classes)");
        const py::array histograms = pair[0];
        const py::ssize_t values = histograms.size();
        const long long count = values / PATTERN_CODES;
        const double* h = buffer_of<double>(histograms, "histograms", count * PATTERN_CODES, false);
        if (count > windows - written)
            throw py::value_error("the parts hold more than the " + std::to_string(windows) +
                                  " window lines of the header");
        py::array classes;
        const int* c = nullptr;
        if (with_classes) {
            if (pair[1].is_none()) throw py::value_error("a part without classes");
            classes = pair[1];
            c = buffer_of<int>(classes, "classes", count, false);
        }
        {
            py::gil_scoped_release release;
            ok = write_lines(results.file, h, c, count, text.get(), nullptr) == LINES_WRITTEN;
        }
        written += count;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (!ok) raise_os_error("Cannot write results file", shown);
    if (written != windows)
        throw py::value_error("the parts held " + std::to_string(written) + " window lines, not the " +
                              std::to_string(windows) + " of the header");
    pending.kept = true;
    int finished = 0;
    {
        py::gil_scoped_release release;
        finished = finish_results_file(&results);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (finished != 0) raise_os_error("Cannot write results file", shown);
}


// ---- Reading feature files ---------------------------------------------------

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// Reads the number that starts at s (a non-blank character) and ends at the
// next blank or at e; returns its end, or nullptr when it is not a number.
//
// The short path takes the tool's own text: perhaps a sign, one to nine
// digits, the point and six decimals.  Its digits form an integer M below
// 10^15 < 2^53, and the text is exactly M / 10^6.  Both are exact doubles,
// and IEEE division rounds the exact quotient to the nearest double (ties to
// even), which is what std::from_chars gives for the decimal text; the sign
// only mirrors it.  So the short path returns the very double of the general
// parse, which takes every other text.
const char* parse_value(const char* s, const char* e, double* out) {
    const char* q = s;
    const bool negative = *q == '-';
    if (negative) ++q;
    const char* digits = q;
    uint64_t m = 0;  // wraps past 19 digits, which the short path never takes
    while (q < e && is_digit(*q)) m = m * 10 + static_cast<unsigned>(*q++ - '0');
    const std::ptrdiff_t n = q - digits;
    if (n >= 1 && n <= 9 && e - q >= 7 && *q == '.' && is_digit(q[1]) && is_digit(q[2]) &&
        is_digit(q[3]) && is_digit(q[4]) && is_digit(q[5]) && is_digit(q[6]) &&
        (e - q == 7 || is_blank(q[7]))) {
        uint64_t frac = 0;
        for (int i = 1; i <= 6; ++i) frac = frac * 10 + static_cast<unsigned>(q[i] - '0');
        const double v = static_cast<double>(m * 1000000 + frac) / 1e6;
        *out = negative ? -v : v;
        return q + 7;
    }
    const char* end = s;
    while (end < e && !is_blank(*end)) ++end;
    const auto r = std::from_chars(s, end, *out);
    return r.ec == std::errc() && r.ptr == end ? end : nullptr;
}

bool parse_integer(const char* s, const char* e, long long* out) {
    const auto r = std::from_chars(s, e, *out);
    return r.ec == std::errc() && r.ptr == e && s < e;
}

std::string quoted(const char* s, const char* e) {
    const char* t = s;
    while (t < e && !is_blank(*t)) ++t;
    return "'" + std::string(s, static_cast<std::size_t>(std::min<std::ptrdiff_t>(t - s, 40))) +
           (t - s > 40 ? "...'" : "'");
}

// A file's bytes: mapped where it is a regular file, else read.
struct FileBytes {
    const char* data = nullptr;
    std::size_t size = 0;
    std::unique_ptr<char[]> buffer;
    void* mapped = nullptr;
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() {
        if (mapped) munmap(mapped, size);
    }
};

struct FeatureText {
    FileBytes file;
    long long windows = 0;
    int values = 0;
    // Where each window line starts, and one past the last one's line end.
    std::vector<const char*> lines;
    std::string error;  // "line N: ..."
    int os_errno = 0;
};

// Reads what a pipe or another stream holds, until its end.
bool read_stream(int fd, FileBytes* f, int* os_errno) {
    std::size_t capacity = std::size_t{1} << 20, size = 0;
    std::unique_ptr<char[]> data(new (std::nothrow) char[capacity]);
    while (data) {
        if (size == capacity) {
            std::unique_ptr<char[]> more(new (std::nothrow) char[capacity * 2]);
            if (more) std::memcpy(more.get(), data.get(), size);
            data = std::move(more);
            capacity *= 2;
            if (!data) break;
        }
        const ssize_t n = read(fd, data.get() + size, capacity - size);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *os_errno = errno;
            return false;
        }
        size += static_cast<std::size_t>(n);
    }
    if (!data) {
        *os_errno = ENOMEM;
        return false;
    }
    f->buffer = std::move(data);
    f->data = f->buffer.get();
    f->size = size;
    return true;
}

// Linux reads a mapping's pages in at once where asked; other systems bring
// them in as the parse first touches them.
#if defined(MAP_POPULATE)
constexpr int map_populate = MAP_POPULATE;
#else
constexpr int map_populate = 0;
#endif

bool read_all(const std::string& path, FeatureText* t) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        t->os_errno = errno;
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | map_populate, fd, 0);
        if (m != MAP_FAILED) {
            t->file.mapped = m;
            t->file.data = static_cast<const char*>(m);
            t->file.size = size;
            ok = true;
        }
    }
    if (!ok) ok = read_stream(fd, &t->file, &t->os_errno);
    close(fd);
    return ok;
}

// Reads the file and its two header lines, and finds the window lines:
// as many complete lines as line 1 announces.
void read_head(const std::string& path, FeatureText* t) {
    if (!read_all(path, t)) return;
    const char* const end = t->file.data + t->file.size;
    const char* p = t->file.data;
    long long head[2];
    for (int line = 0; line < 2; ++line) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (!e) {
            t->error = "line " + std::to_string(line + 1) +
                       (p == end ? ": missing, the file ends before it" : ": no line end");
            return;
        }
        const char* s = p;
        while (s < e && is_blank(*s)) ++s;
        const char* f = s;
        while (f < e && !is_blank(*f)) ++f;
        const char* rest = f;
        while (rest < e && is_blank(*rest)) ++rest;
        if (rest != e || !parse_integer(s, f, &head[line]) || head[line] < 0) {
            t->error = "line " + std::to_string(line + 1) + ": " +
                       (line == 0 ? "the window count '" : "the value count '") +
                       std::string(p, static_cast<std::size_t>(std::min<std::ptrdiff_t>(e - p, 40))) +
                       "' is not one non-negative integer";
            return;
        }
        p = e + 1;
    }
    if (head[1] != PATTERN_CODES + 1 && head[1] != PATTERN_CODES) {
        t->error = "line 2: " + std::to_string(head[1]) +
                   " values per window line; these files have 257 (256 histogram values and the"
                   " class) or 256";
        return;
    }
    // Every window line takes at least two bytes per value: no larger count
    // can be true, nor needs its table of line starts.
    const long long most = static_cast<long long>((end - p) / (2 * head[1])) + 1;
    std::vector<const char*> lines;
    lines.reserve(static_cast<std::size_t>(std::min(head[0], most)) + 1);
    lines.push_back(p);
    for (long long w = 0; w < head[0]; ++w) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (!e) {
            t->error = "line " + std::to_string(3 + w) + ": " +
                       (p != end ? "cut short (no line end)" : "missing") + ", line 1 announces " +
                       std::to_string(head[0]) + " window lines and the file ends after " +
                       std::to_string(w);
            return;
        }
        p = e + 1;
        lines.push_back(p);
    }
    t->windows = head[0];
    t->values = static_cast<int>(head[1]);
    t->lines = std::move(lines);
}

// Parses window line w into its histogram and class; false with `error` set.
bool parse_line(const FeatureText& t, long long w, double* histograms, int* classes,
                std::string* error) {
    const char* p = t.lines[static_cast<std::size_t>(w)];
    const char* const e = t.lines[static_cast<std::size_t>(w) + 1] - 1;  // its '\n'
    double* h = histograms + w * PATTERN_CODES;
    auto fail = [&](const std::string& what) {
        *error = "line " + std::to_string(3 + w) + ": " + what;
        return false;
    };
    int k = 0;
    for (;; ++k) {
        while (p < e && is_blank(*p)) ++p;
        if (p == e) break;
        if (k == t.values)
            return fail("more than " + std::to_string(t.values) + " values, " +
                        std::to_string(t.values) + " expected");
        if (k < PATTERN_CODES) {
            const char* next = parse_value(p, e, h + k);
            if (!next)
                return fail("value " + std::to_string(k + 1) + " " + quoted(p, e) + " is not a number");
            p = next;
        } else {
            const char* f = p;
            while (f < e && !is_blank(*f)) ++f;
            long long c = 0;
            if (!parse_integer(p, f, &c) || c < INT_MIN || c > INT_MAX)
                return fail("the class " + quoted(p, e) + " is not an integer");
            classes[w] = static_cast<int>(c);
            p = f;
        }
    }
    if (k != t.values)
        return fail(std::to_string(k) + " values, " + std::to_string(t.values) + " expected");
    return true;
}

// Parses the window lines into the arrays, in stretches of lines on several
// threads; the error reported is that of the first wrong line, and then
// that nothing may follow the last window line.  False with the error set,
// or when cancelled.
bool read_body(FeatureText* t, double* histograms, int* classes, const int* cancel) {
    const long long windows = t->windows;
    const int threads = static_cast<int>(
        std::max<long long>(1, std::min<long long>(allowed_cpu_count(), windows / 512)));
    std::vector<long long> first_bad(static_cast<std::size_t>(threads), windows);
    std::vector<std::string> errors(static_cast<std::size_t>(threads));
    std::atomic<bool> stop{false};
    auto work = [&](int i) {
        const long long from = windows * i / threads, to = windows * (i + 1) / threads;
        for (long long w = from; w < to; ++w) {
            if ((w & 1023) == 0 && (stop || __atomic_load_n(cancel, __ATOMIC_RELAXED))) {
                stop = true;
                return;
            }
            if (!parse_line(*t, w, histograms, classes, &errors[static_cast<std::size_t>(i)])) {
                first_bad[static_cast<std::size_t>(i)] = w;
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (int i = 1; i < threads; ++i) helpers.emplace_back(work, i);
    } catch (const std::system_error&) {
        // Fewer threads: the stretches of those not started are parsed below.
    }
    work(0);
    for (std::size_t i = helpers.size() + 1; i < static_cast<std::size_t>(threads); ++i)
        work(static_cast<int>(i));
    for (std::thread& h : helpers) h.join();
    if (stop) return false;
    for (std::size_t i = 0; i < first_bad.size(); ++i)
        if (first_bad[i] < windows) {
            t->error = errors[i];
            return false;
        }
    if (t->lines.back() != t->file.data + t->file.size) {
        t->error = "line " + std::to_string(3 + windows) + ": more lines than the " +
                   std::to_string(windows) + " windows that line 1 announces";
        return false;
    }
    return true;
}

[[noreturn]] void raise_read_error(const std::string& path, const FeatureText& t) {
    if (t.os_errno == ENOMEM) throw std::bad_alloc();
    if (t.os_errno != 0) {
        errno = t.os_errno;
        // The path's bytes are decoded as the file system encodes names.
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    throw py::value_error(t.error);
}

py::tuple read_features(const std::string& path) {
    FeatureText t;
    run_interruptible([&](const int*) {
        read_head(path, &t);
        return 0;
    });
    if (t.os_errno != 0 || !t.error.empty()) raise_read_error(path, t);
    py::array_t<double> histograms({static_cast<py::ssize_t>(t.windows), py::ssize_t{PATTERN_CODES}});
    py::object classes = py::none();
    int* c = nullptr;
    if (t.values == PATTERN_CODES + 1) {
        py::array_t<int> a(static_cast<py::ssize_t>(t.windows));
        c = a.mutable_data();
        classes = a;
    }
    double* h = histograms.mutable_data();
    const int ok = run_interruptible([&](const int* cancel) { return read_body(&t, h, c, cancel) ? 1 : 0; });
    if (!ok) raise_read_error(path, t);
    return py::make_tuple(t.windows, t.values, histograms, classes);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The compiled core of qent: the feature engine and the feature-file text.";
    m.def("compute", &compute, py::arg("band"), py::arg("mask"), py::arg("x_size"),
          py::arg("y_size"), py::arg("window_x"), py::arg("window_y"), py::arg("step"),
          py::arg("fuzzification"), py::arg("histograms"), py::arg("classes"), py::arg("threads"));
    m.def("pixel_code_distribution", &pixel_distribution, py::arg("neighbourhood"),
          py::arg("fuzzification"), py::arg("out"));
    m.def("write_features", &write_features, py::arg("path"), py::arg("histograms"),
          py::arg("windows"), py::arg("classes"));
    m.def("write_features_in_parts", &write_features_in_parts, py::arg("path"), py::arg("shown"),
          py::arg("windows"), py::arg("with_classes"), py::arg("next_part"));
    m.def("read_features", &read_features, py::arg("path"));
    m.def("allowed_cpu_count", &allowed_cpu_count);
    m.attr("PATTERN_CODES") = int{PATTERN_CODES};
    m.attr("VERSION") = QENT_VERSION;
}
