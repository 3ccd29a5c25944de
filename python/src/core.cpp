// qent._core: the compiled core of the Python package.  A few functions over
// flat buffers with explicit sizes; the checks that give friendly messages,
// the defaults and the result types live in the Python layer (qent/).  Every
// call that may take long runs with the GIL released on a thread of its own,
// while the calling thread looks for signals (a keyboard interrupt) a few
// times a second and, on one, tells the work to stop and raises.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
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
// after, and its exception is raised once it has.  Where no thread can be
// started the work runs here, without that watch.
template <class Work>
int run_interruptible(Work work) {
    int cancel = 0;
    int status = 0;
    bool interrupted = false;
    {
        py::gil_scoped_release release;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread worker;
        try {
            worker = std::thread([&] {
                const int s = work(&cancel);
                std::lock_guard<std::mutex> lock(m);
                status = s;
                done = true;
                cv.notify_one();
            });
        } catch (const std::system_error&) {
            status = work(&cancel);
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
    return status;
}

// The start of a C-contiguous array of `count` elements of T, or a TypeError.
template <class T>
T* buffer_of(const py::array& a, const char* name, py::ssize_t count, bool writable) {
    if (!a.dtype().is(py::dtype::of<T>()))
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

void pixel_distribution(const py::array& neighbourhood, int fuzzification, py::array& out) {
    const uint8_t* n = buffer_of<uint8_t>(neighbourhood, "neighbourhood", 9, false);
    double* d = buffer_of<double>(out, "out", PATTERN_CODES, true);
    pixel_code_distribution(n, 3, d, fuzzification);
}

// ---- Feature files -------------------------------------------------------------

[[noreturn]] void raise_os_error(const std::string& message) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
}

// One results file may be open at a time in a process (results_file.h).
std::mutex results_mutex;

// The tool's text of `windows` window lines (256 values each, then the class
// where `classes` is given) through the tool's results file: complete at
// `path`, or not there at all.
void write_features(const std::string& path, const py::array& histograms, long long windows,
                    py::object classes) {
    const double* h = buffer_of<double>(histograms, "histograms",
                                        static_cast<py::ssize_t>(windows) * PATTERN_CODES, false);
    const int* c = classes.is_none()
                       ? nullptr
                       : buffer_of<int>(classes, "classes", static_cast<py::ssize_t>(windows), false);
    enum { OK, NO_OPEN, NO_WRITE, NO_MEMORY, CANCELLED };
    const int status = run_interruptible([&](const int* cancel) {
        std::lock_guard<std::mutex> lock(results_mutex);
        // Room for one line of any doubles, and whole lines are gathered up
        // to about a MiB before each write.
        constexpr std::size_t line_room = PATTERN_CODES * (F64_TEXT_SIZE + 1) + 64;
        constexpr std::size_t chunk = std::size_t{1} << 20;
        std::unique_ptr<char[]> text(new (std::nothrow) char[chunk + line_room]);
        if (!text) return int{NO_MEMORY};
        ResultsFile results;
        if (open_results_file(path.c_str(), &results) != 0) return int{NO_OPEN};
        bool ok = std::fprintf(results.file, "%lld\n%d\n", windows, c ? PATTERN_CODES + 1 : PATTERN_CODES) > 0;
        std::size_t used = 0;
        for (long long w = 0; ok && w < windows; ++w) {
            char* p = text.get() + used;
            p += qent_engine::format_histogram_line(h + w * PATTERN_CODES, p);
            if (c) {
                p = std::to_chars(p, p + 16, c[w]).ptr;
                *p++ = ' ';
            }
            *p++ = '\n';
            used = static_cast<std::size_t>(p - text.get());
            if (used >= chunk || w + 1 == windows) {
                if (__atomic_load_n(cancel, __ATOMIC_RELAXED)) {
                    discard_results_file(&results);
                    return int{CANCELLED};
                }
                ok = std::fwrite(text.get(), 1, used, results.file) == used;
                used = 0;
            }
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
    case NO_OPEN: raise_os_error("Cannot open results file: " + path);
    case NO_WRITE: raise_os_error("Cannot write results file: " + path);
    case NO_MEMORY: throw std::bad_alloc();
    default: break;
    }
}


// ---- Reading feature files ---------------------------------------------------

// A value of the tool's text: one or more digits, the point and six
// decimals, perhaps a sign.  With at most nine integer digits its digits form
// an integer M below 10^15 < 2^53, and the text is exactly M / 10^6.  Both
// are exact doubles, and IEEE division rounds the exact quotient to the
// nearest double (ties to even), which is what std::from_chars gives for the
// decimal text; the sign only mirrors it.  So this short path returns the
// very double of the general parse, which takes every other text.
bool parse_value(const char* s, const char* e, double* out) {
    const char* q = s;
    const bool negative = q < e && *q == '-';
    if (negative) ++q;
    const char* digits = q;
    uint64_t m = 0;
    while (q < e && q - digits < 10 && static_cast<unsigned>(*q - '0') < 10) m = m * 10 + (*q++ - '0');
    if (q > digits && q - digits <= 9 && e - q == 7 && *q == '.') {
        uint64_t frac = 0;
        bool ok = true;
        for (int i = 1; i <= 6; ++i) {
            const unsigned d = static_cast<unsigned>(q[i] - '0');
            ok = ok && d < 10;
            frac = frac * 10 + d;
        }
        if (ok) {
            const double v = static_cast<double>(m * 1000000 + frac) / 1e6;
            *out = negative ? -v : v;
            return true;
        }
    }
    const auto r = std::from_chars(s, e, *out);
    return r.ec == std::errc() && r.ptr == e;
}

bool parse_integer(const char* s, const char* e, long long* out) {
    const auto r = std::from_chars(s, e, *out);
    return r.ec == std::errc() && r.ptr == e && s < e;
}

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The tokens of the line [s, e), at most `most` of them (one more is counted
// to tell a long line): their starts and ends.  Returns the count.
int tokens(const char* s, const char* e, int most, const char** starts, const char** ends) {
    int n = 0;
    while (true) {
        while (s < e && is_blank(*s)) ++s;
        if (s == e) return n;
        if (n == most) return n + 1;
        starts[n] = s;
        while (s < e && !is_blank(*s)) ++s;
        ends[n++] = s;
    }
}

std::string quoted(const char* s, const char* e) {
    std::string t(s, static_cast<std::size_t>(std::min<std::ptrdiff_t>(e - s, 40)));
    return "'" + t + (e - s > 40 ? "...'" : "'");
}

struct FeatureText {
    std::string data;
    std::size_t body = 0;  // where line 3 starts
    long long windows = 0;
    int values = 0;
    std::string error;  // "line N: ..."
    int os_errno = 0;
};

bool read_all(const std::string& path, std::string* data, int* os_errno) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *os_errno = errno;
        return false;
    }
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data->append(buffer, n);
    const bool ok = !std::ferror(f);
    if (!ok) *os_errno = errno ? errno : EIO;
    std::fclose(f);
    return ok;
}

// Reads the file and its two header lines; checks that it holds as many
// complete window lines as line 1 announces.
void read_head(const std::string& path, FeatureText* t) {
    if (!read_all(path, &t->data, &t->os_errno)) return;
    const char* const begin = t->data.data();
    const char* const end = begin + t->data.size();
    const char* p = begin;
    long long head[2];
    for (int line = 0; line < 2; ++line) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (!e) {
            t->error = "line " + std::to_string(line + 1) +
                       (p == end ? ": missing, the file ends before it" : ": no line end");
            return;
        }
        const char* s[2];
        const char* f[2];
        const int n = tokens(p, e, 1, s, f);
        if (n != 1 || !parse_integer(s[0], f[0], &head[line]) || head[line] < 0) {
            t->error = "line " + std::to_string(line + 1) + ": " +
                       (line == 0 ? "the window count " : "the value count ") + quoted(p, e) +
                       " is not one non-negative integer";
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
    long long lines = 0;
    for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\n', end - q))); ++q) ++lines;
    if (lines < head[0]) {
        const bool cut = lines > 0 ? end[-1] != '\n' : end != p;
        t->error = "line " + std::to_string(3 + lines) + ": " +
                   (cut ? "cut short (no line end)" : "missing") + ", line 1 announces " +
                   std::to_string(head[0]) + " window lines and the file ends after " +
                   std::to_string(lines);
        return;
    }
    t->windows = head[0];
    t->values = static_cast<int>(head[1]);
    t->body = static_cast<std::size_t>(p - begin);
}

// Parses the window lines into the arrays; checks every line and that
// nothing follows the last.  Returns false with the error set, or when
// cancelled.
bool read_body(FeatureText* t, double* histograms, int* classes, const int* cancel) {
    const char* const end = t->data.data() + t->data.size();
    const char* p = t->data.data() + t->body;
    const char* starts[PATTERN_CODES + 1];
    const char* ends[PATTERN_CODES + 1];
    for (long long w = 0; w < t->windows; ++w) {
        if ((w & 1023) == 0 && __atomic_load_n(cancel, __ATOMIC_RELAXED)) return false;
        const char* e = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const int n = tokens(p, e, t->values, starts, ends);
        auto fail = [&](const std::string& what) {
            t->error = "line " + std::to_string(3 + w) + ": " + what;
            return false;
        };
        if (n != t->values)
            return fail(std::string(n > t->values ? "more than " : "") +
                        std::to_string(n > t->values ? t->values : n) + " values, " +
                        std::to_string(t->values) + " expected");
        double* h = histograms + w * PATTERN_CODES;
        for (int k = 0; k < PATTERN_CODES; ++k)
            if (!parse_value(starts[k], ends[k], h + k))
                return fail("value " + std::to_string(k + 1) + " " + quoted(starts[k], ends[k]) +
                            " is not a number");
        if (classes) {
            long long c = 0;
            if (!parse_integer(starts[PATTERN_CODES], ends[PATTERN_CODES], &c) || c < INT_MIN ||
                c > INT_MAX)
                return fail("the class " + quoted(starts[PATTERN_CODES], ends[PATTERN_CODES]) +
                            " is not an integer");
            classes[w] = static_cast<int>(c);
        }
        p = e + 1;
    }
    if (p != end) {
        t->error = "line " + std::to_string(3 + t->windows) + ": more lines than the " +
                   std::to_string(t->windows) + " windows that line 1 announces";
        return false;
    }
    return true;
}

[[noreturn]] void raise_read_error(const std::string& path, const FeatureText& t) {
    if (t.os_errno != 0) {
        errno = t.os_errno;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    throw py::value_error(path + ": " + t.error);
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
    m.def("read_features", &read_features, py::arg("path"));
    m.def("allowed_cpu_count", &allowed_cpu_count);
    m.attr("PATTERN_CODES") = int{PATTERN_CODES};
}
