// The feature-file reader (feature_file.h, "Reading"): the file's bytes
// brought into memory, its two head lines and its table of line starts, and
// the parse of the window lines into the caller's arrays on the thread pool.
//
// The bytes are read, never mapped: a mapped file that another process
// truncates ends the reader with SIGBUS at the first touch of a lost page,
// while a read simply comes back short.  A regular file is read to the size
// fstat gives at open, in stretches on several threads (pread); one that
// comes back shorter is reported as cut short, one that grew meanwhile is
// read to that size.  Anything else (a pipe, a FIFO, a terminal, a
// character device, a regular file of size 0 as /proc has them) is read as
// a stream until its end.  The file is opened O_NONBLOCK, so that a FIFO
// without a writer does not block in open(2), and every wait is a poll(2)
// of 50 ms, between which the cancel flag is read.
//
// A regular file's size is taken again once it is read and whenever a
// fault is found: a file that is smaller than its bytes read was cut short
// meanwhile (a read racing a truncation may come back whole, with zeros past
// the cut), and that is the fault reported.
//
// The memory a file may take is bounded by what it holds: a window line of V
// values has at least 2 V bytes (a digit and a blank or the line end per
// value), and a head that announces more lines than its bytes can hold is
// refused before the table of line starts (8 bytes a line) is made, so that
// neither the table nor the caller's arrays (2 KiB a line) outgrow a few
// times the file.  A stream's head lines are read first, each within
// head_line_bytes, and its counts held against the memory the process can
// have before the rest is read.
//
// The faults are reported in the order of the file: the head lines, then
// too few complete lines (found at open, before any value is parsed and
// before the caller sizes its arrays), then more lines than the bytes can
// hold, then the first wrong window line, then lines beyond those the head
// announces.
#include "feature_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "thread_pool.h"

struct FeatureReader {
    char* data = nullptr;  // the file's bytes (malloc)
    std::size_t size = 0;
    int fd = -1;  // a regular file, kept open to see whether it shrinks
    long long windows = 0;
    int values = 0;
    int bins = 0;  // the histogram values of a line: values, or values - 1 with a class
    // Where each window line starts, and one past the last one's line end.
    std::vector<const char*> lines;

    FeatureReader() = default;
    FeatureReader(const FeatureReader&) = delete;
    FeatureReader& operator=(const FeatureReader&) = delete;
    ~FeatureReader() {
        std::free(data);
        if (fd >= 0) close(fd);
    }
};

namespace {

// A stream's wait for bytes is cut into slices this long, the cancel flag
// read between them.
constexpr int poll_slice_ms = 50;
// A regular file is read in stretches of this size, each one pread; and on
// at most this many threads (beyond it the copy from the page cache gains
// little).
constexpr std::size_t read_stretch = std::size_t{8} << 20;
constexpr int most_read_threads = 8;
// Lines parsed per thread at least: smaller files are parsed on fewer.
constexpr long long lines_per_thread = 512;
// The cancel flag is read once per this many lines.
constexpr long long cancel_lines = 1024;
// The longest head line of a stream: a count and blanks.
constexpr std::size_t head_line_bytes = 4096;

// Fills `error` (when there is one) and returns `status`.
__attribute__((format(printf, 4, 5))) int fail(FeatureReadError* error, int status, int os_error,
                                               const char* format, ...) {
    if (error) {
        error->os_error = os_error;
        va_list args;
        va_start(args, format);
        std::vsnprintf(error->message, sizeof error->message, format, args);
        va_end(args);
    }
    return status;
}

int fail_status(FeatureReadError* error, int status) {
    return fail(error, status, 0, "%s", status_message(status));
}

int fail_os(FeatureReadError* error, int os_error) {
    return fail(error, QENT_CANNOT_READ, os_error, "%s", std::strerror(os_error));
}

// True when the regular file being read is now smaller than the bytes read
// from it, with `error` saying so.
bool shrank(const FeatureReader& r, FeatureReadError* error) {
    struct stat st;
    if (r.fd < 0 || fstat(r.fd, &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) >= r.size)
        return false;
    fail(error, QENT_MALFORMED, 0, "the file shrank while it was read: %zu of its %zu bytes could be read",
         static_cast<std::size_t>(st.st_size), r.size);
    return true;
}

// The fault `status` of a regular file, unless it shrank meanwhile.
int fault(const FeatureReader& r, int status, FeatureReadError* error) {
    if (status == QENT_MALFORMED) shrank(r, error);
    return status;
}

// The first number of the file at `path` (times `unit`), or SIZE_MAX when
// there is none: the system's counts of memory.
std::size_t number_in(const char* path, const char* key, std::size_t unit) {
    FILE* f = std::fopen(path, "re");
    if (!f) return SIZE_MAX;
    char line[256];
    unsigned long long n = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        const std::size_t k = std::strlen(key);
        if (std::strncmp(line, key, k) == 0) found = std::sscanf(line + k, "%llu", &n) == 1;
    }
    std::fclose(f);
    return found && n <= SIZE_MAX / unit ? static_cast<std::size_t>(n) * unit : SIZE_MAX;
}

// The memory this process may have now: the machine's, less what others
// hold (the system's available memory, where it says), less where a limit
// of the process or its control group says so.
std::size_t memory_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    std::size_t limit = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                                              : SIZE_MAX;
    limit = std::min(limit, number_in("/proc/meminfo", "MemAvailable:", 1024));
    limit = std::min(limit, number_in("/sys/fs/cgroup/memory.max", "", 1));
    limit = std::min(limit, number_in("/sys/fs/cgroup/memory/memory.limit_in_bytes", "", 1));
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit l;
        if (getrlimit(resource, &l) == 0 && l.rlim_cur != RLIM_INFINITY && l.rlim_cur < limit)
            limit = static_cast<std::size_t>(l.rlim_cur);
    }
    return limit;
}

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

// True when the word that starts at s is a number's text beyond the
// doubles (1e400; or one so small that it is not told from 0).
bool out_of_range(const char* s, const char* e) {
    const char* end = s;
    while (end < e && !is_blank(*end)) ++end;
    double ignored;
    const auto r = std::from_chars(s, end, ignored);
    return r.ec == std::errc::result_out_of_range && r.ptr == end;
}

bool parse_integer(const char* s, const char* e, long long* out) {
    const auto r = std::from_chars(s, e, *out);
    return r.ec == std::errc() && r.ptr == e && s < e;
}

// The word that starts at s, as a message quotes it: up to 40 bytes, then
// "..." when it is longer.
struct Quoted {
    int length;
    const char* more;
};
Quoted quoted(const char* s, const char* e) {
    const char* t = s;
    while (t < e && !is_blank(*t)) ++t;
    return {static_cast<int>(std::min<std::ptrdiff_t>(t - s, 40)), t - s > 40 ? "..." : ""};
}

// The two head lines, read in order.  Returns 0 with head[0] (the window
// count), head[1] (the values per line) and *body (the first window line's
// start), or the fault.
int read_head(const char* data, std::size_t size, long long head[2], const char** body,
              FeatureReadError* error) {
    const char* const end = data + size;
    const char* p = data;
    for (int line = 0; line < 2; ++line) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!e)
            return fail(error, QENT_MALFORMED, 0, "line %d: %s", line + 1,
                        p == end ? "missing, the file ends before it" : "no line end");
        const char* s = p;
        while (s < e && is_blank(*s)) ++s;
        const char* f = s;
        while (f < e && !is_blank(*f)) ++f;
        const char* rest = f;
        while (rest < e && is_blank(*rest)) ++rest;
        if (rest != e || !parse_integer(s, f, &head[line]) || head[line] < 0)
            return fail(error, QENT_MALFORMED, 0, "line %d: the %s count '%.*s' is not one non-negative integer",
                        line + 1, line == 0 ? "window" : "value",
                        static_cast<int>(std::min<std::ptrdiff_t>(e - p, 40)), p);
        p = e + 1;
    }
    if (!feature_value_count_known(head[1]))
        return fail(error, QENT_MALFORMED, 0,
                    "line 2: %lld values per window line; these files have 257 (256 histogram values and the"
                    " class) or 256, or a mapping's bins (6 to 37, 59 or 60), or a layout of components' (2, 3 or 2 n times n bins)",
                    head[1]);
    *body = p;
    return 0;
}

// The memory that the lines a head announces need at least: their text,
// their starts and the caller's arrays.  0 when the process may have it;
// else QENT_NO_MEMORY, with a message that names the counts.
int hold_in_memory(const long long head[2], FeatureReadError* error) {
    const std::size_t limit = memory_limit();
    // A line's histogram holds at most its values (256 of 257).
    const long double bins = static_cast<long double>(
        head[1] == feature_line_values(PATTERN_CODES, 1) ? static_cast<long long>(PATTERN_CODES) : head[1]);
    const long double line = 2.0L * static_cast<long double>(head[1]) + sizeof(const char*) +
                             bins * sizeof(double) + sizeof(int);
    const long double need = line * static_cast<long double>(head[0]);
    if (need <= static_cast<long double>(limit)) return 0;
    return fail(error, QENT_NO_MEMORY, 0,
                "line 1 announces %lld window lines of %lld values: they take at least %.0Lf bytes, more than"
                " the %zu bytes of memory this process may have",
                head[0], head[1], need, limit);
}

// ---- The bytes --------------------------------------------------------------------

// Reads a stream until its end into r->data.  Reads are non-blocking and
// every wait is a poll: a FIFO opened before its writer reports neither
// bytes nor a hang-up until a writer has come (and a read would return 0),
// so nothing is read before poll reports the descriptor ready, and after
// that a read of 0 is the end.
int read_stream(int fd, const int* cancel, FeatureReader* r, FeatureReadError* error) {
    std::size_t capacity = std::size_t{1} << 20, size = 0;
    char* data = static_cast<char*>(std::malloc(capacity));
    if (!data) return fail_status(error, QENT_NO_MEMORY);
    auto give_up = [&](int status) {
        std::free(data);
        return status;
    };
    bool ready = false;
    // The head lines found so far, and where the next one starts.
    int head_lines = 0;
    std::size_t line_start = 0;
    const std::size_t limit = memory_limit();
    for (;;) {
        if (qent_base::stop_requested(cancel)) return give_up(fail_status(error, QENT_CANCELLED));
        if (!ready) {
            pollfd p = {fd, POLLIN, 0};
            const int n = poll(&p, 1, poll_slice_ms);
            if (n < 0 && errno != EINTR) return give_up(fail_os(error, errno));
            ready = n > 0;
            continue;
        }
        if (size == capacity) {
            if (capacity >= limit)
                return give_up(fail(error, QENT_NO_MEMORY, 0,
                                    "the file is longer than the %zu bytes of memory this process may have", limit));
            const std::size_t larger = std::min(capacity * 2, limit);
            char* more = static_cast<char*>(std::realloc(data, larger));
            if (!more) return give_up(fail_status(error, QENT_NO_MEMORY));
            data = more;
            capacity = larger;
        }
        const ssize_t n = read(fd, data + size, capacity - size);
        if (n > 0) {
            const std::size_t from = size;
            size += static_cast<std::size_t>(n);
            if (head_lines < 2) {
                for (const char* e; head_lines < 2 &&
                                    (e = static_cast<const char*>(std::memchr(data + std::max(from, line_start), '\n',
                                                                              size - std::max(from, line_start))));) {
                    ++head_lines;
                    line_start = static_cast<std::size_t>(e - data) + 1;
                }
                if (head_lines < 2 && size - line_start > head_line_bytes)
                    return give_up(fail(error, QENT_MALFORMED, 0, "line %d: no line end in its first %zu bytes",
                                        head_lines + 1, head_line_bytes));
                if (head_lines == 2) {
                    long long head[2];
                    const char* body;
                    if (const int status = read_head(data, size, head, &body, error)) return give_up(status);
                    if (const int status = hold_in_memory(head, error)) return give_up(status);
                }
            }
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ready = false;
        } else if (errno != EINTR) {
            return give_up(fail_os(error, errno));
        }
    }
    // The bytes alone stay; a shrink that cannot be had keeps the larger block.
    if (char* fitted = static_cast<char*>(std::realloc(data, std::max<std::size_t>(size, 1)))) data = fitted;
    r->data = data;
    r->size = size;
    return 0;
}

// A block of `size` bytes for a file's bytes, freed with std::free.  A
// large one is aligned to 2 MiB and asks for huge pages where the system
// has them: the read then faults in one page per 2 MiB rather than per
// 4 KiB, which otherwise takes longer than the copy itself.
char* file_buffer(std::size_t size) {
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    if (size < huge_page) return static_cast<char*>(std::malloc(size));
    const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
    char* data = static_cast<char*>(std::aligned_alloc(huge_page, rounded));
#if defined(MADV_HUGEPAGE)
    if (data) madvise(data, rounded, MADV_HUGEPAGE);  // a hint: a refusal changes nothing
#endif
    return data;
}

// Reads the `size` bytes of a regular file into r->data, in stretches on
// several threads.  A stretch that comes back short means the file was cut
// short meanwhile: the bytes that could be read end at the first such end.
int read_regular(int fd, std::size_t size, const int* cancel, FeatureReader* r,
                 FeatureReadError* error) {
    char* data = file_buffer(size);
    if (!data) return fail_status(error, QENT_NO_MEMORY);
    const int stretches = static_cast<int>((size + read_stretch - 1) / read_stretch);
    struct Stretch {
        std::size_t got = 0;
        int os_error = 0;
        bool cancelled = false;
    };
    std::vector<Stretch> done;
    try {
        done.resize(static_cast<std::size_t>(stretches));
    } catch (const std::bad_alloc&) {
        std::free(data);
        return fail_status(error, QENT_NO_MEMORY);
    }
    auto work = [&](int i) {
        Stretch& s = done[static_cast<std::size_t>(i)];
        const std::size_t from = static_cast<std::size_t>(i) * read_stretch;
        const std::size_t length = std::min(read_stretch, size - from);
        if (qent_base::stop_requested(cancel)) {
            s.cancelled = true;
            return;
        }
        while (s.got < length) {
            const ssize_t n = pread(fd, data + from + s.got, length - s.got, static_cast<off_t>(from + s.got));
            if (n > 0) {
                s.got += static_cast<std::size_t>(n);
            } else if (n == 0) {
                return;  // the end of the file came early
            } else if (errno != EINTR) {
                s.os_error = errno;
                return;
            }
        }
    };
    try {
        qent_base::parallel_for(stretches, std::min(most_read_threads, allowed_cpu_count()), work);
    } catch (const std::bad_alloc&) {
        std::free(data);
        return fail_status(error, QENT_NO_MEMORY);
    }
    std::size_t readable = size;
    for (int i = 0; i < stretches; ++i) {
        const Stretch& s = done[static_cast<std::size_t>(i)];
        const std::size_t from = static_cast<std::size_t>(i) * read_stretch;
        int status = 0;
        if (s.cancelled) status = fail_status(error, QENT_CANCELLED);
        else if (s.os_error) status = fail_os(error, s.os_error);
        if (status) {
            std::free(data);
            return status;
        }
        if (s.got < std::min(read_stretch, size - from)) readable = std::min(readable, from + s.got);
    }
    if (readable < size) {
        // The size now, when the system gives it: stretches that were read
        // whole before the cut may lie past it.
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size >= 0) readable = std::min(readable, static_cast<std::size_t>(st.st_size));
        std::free(data);
        return fail(error, QENT_MALFORMED, 0,
                    "the file shrank while it was read: %zu of its %zu bytes could be read", readable, size);
    }
    r->data = data;
    r->size = size;
    if (shrank(*r, error)) return QENT_MALFORMED;
    return 0;
}

int read_file(const char* path, const int* cancel, FeatureReader* r, FeatureReadError* error) {
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(error, errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int os_error = errno;
        close(fd);
        return fail_os(error, os_error);
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        r->fd = fd;  // closed with the reader
        return read_regular(fd, static_cast<std::size_t>(st.st_size), cancel, r, error);
    }
    const int status = read_stream(fd, cancel, r, error);
    close(fd);
    return status;
}

// ---- The head and the lines ---------------------------------------------------------

// The histogram values of lines of `values` values, the first of them from
// p to its line end e (NULL: no lines).  The tool's lines hold 256 values
// and a class, or the 256 alone; a mapping's lines end in a class when their
// last value is an integer's text ("%d", where every value's has its
// decimals).
int line_bins(int values, const char* p, const char* e) {
    if (values == feature_line_values(PATTERN_CODES, 1)) return PATTERN_CODES;
    if (values == PATTERN_CODES || !p) return values;
    while (e > p && is_blank(e[-1])) --e;
    const char* b = e;
    while (b > p && !is_blank(b[-1])) --b;
    return b < e && !std::memchr(b, '.', static_cast<std::size_t>(e - b)) ? values - 1 : values;
}

// Parses the text from p to its line end e, window line w of lines of
// `values` values (`bins` of them histogram values, then the class), into
// its histogram h and its class *c.  False when it is
// wrong, with `error` filled in when there is one.
bool parse_text(const char* p, const char* const e, int values, int bins, long long w, double* h,
                int* c_out, FeatureReadError* error) {
    int k = 0;
    for (;; ++k) {
        while (p < e && is_blank(*p)) ++p;
        if (p == e) break;
        if (k == values) {
            fail(error, QENT_MALFORMED, 0, "line %lld: more than %d values, %d expected", 3 + w, values,
                 values);
            return false;
        }
        if (k < bins) {
            const char* next = parse_value(p, e, h + k);
            if (!next) {
                const Quoted q = quoted(p, e);
                fail(error, QENT_MALFORMED, 0, "line %lld: value %d '%.*s%s' is %s", 3 + w, k + 1, q.length, p,
                     q.more, out_of_range(p, e) ? "out of the range of a double" : "not a number");
                return false;
            }
            // False for NaN, the infinities and values below 0 (not for -0.0).
            if (!(h[k] >= 0 && h[k] <= DBL_MAX)) {
                const Quoted q = quoted(p, e);
                fail(error, QENT_MALFORMED, 0,
                     "line %lld: value %d '%.*s%s' is not a histogram value (finite and 0 or more)", 3 + w, k + 1,
                     q.length, p, q.more);
                return false;
            }
            p = next;
        } else {
            const char* f = p;
            while (f < e && !is_blank(*f)) ++f;
            long long c = 0;
            if (!parse_integer(p, f, &c) || c < INT_MIN || c > INT_MAX) {
                const Quoted q = quoted(p, e);
                fail(error, QENT_MALFORMED, 0, "line %lld: the class '%.*s%s' is not an integer", 3 + w, q.length,
                     p, q.more);
                return false;
            }
            *c_out = static_cast<int>(c);
            p = f;
        }
    }
    if (k != values) {
        fail(error, QENT_MALFORMED, 0, "line %lld: %d values, %d expected", 3 + w, k, values);
        return false;
    }
    return true;
}

// Parses window line w into its histogram and class.
bool parse_line(const FeatureReader& r, long long w, double* histograms, int* classes,
                FeatureReadError* error) {
    int unused = 0;
    return parse_text(r.lines[static_cast<std::size_t>(w)], r.lines[static_cast<std::size_t>(w) + 1] - 1,
                      r.values, r.bins, w, histograms + w * r.bins, classes ? classes + w : &unused, error);
}

// The first wrong line of a body whose first `windows` lines are too short
// to hold their values (one of them at least holds too few), found line by
// line without a table.
int first_short_line(const char* p, const char* end, long long windows, int values, FeatureReadError* error) {
    std::vector<double> h(static_cast<std::size_t>(values));
    int c = 0;
    int bins = -1;
    for (long long w = 0; w < windows; ++w) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (bins < 0) bins = line_bins(values, p, e);
        if (!parse_text(p, e, values, bins, w, h.data(), &c, error)) return QENT_MALFORMED;
        p = e + 1;
    }
    return fail(error, QENT_MALFORMED, 0, "line 1 announces %lld window lines of %d values, more than the file holds",
                windows, values);  // not reached: a line of them is short
}

// The head, and the start of each of the window lines that line 1
// announces.  The body is cut into stretches of bytes; each counts its line
// ends, and then, knowing from the counts before it which line it starts
// in, writes the starts of its lines into the table: both passes on several
// threads, and the table never longer than the window count (plus one).
int find_lines(const int* cancel, FeatureReader* r, FeatureReadError* error) {
    long long head[2];
    const char* body;
    if (const int status = read_head(r->data, r->size, head, &body, error)) return status;
    const char* const end = r->data + r->size;
    const std::size_t bytes = static_cast<std::size_t>(end - body);
    const int stretches = static_cast<int>(std::max<std::size_t>(1, (bytes + read_stretch - 1) / read_stretch));
    const int threads = std::min(most_read_threads, allowed_cpu_count());
    auto stretch_bytes = [&](int i, const char** from, const char** to) {
        *from = body + bytes * static_cast<std::size_t>(i) / static_cast<std::size_t>(stretches);
        *to = body + bytes * static_cast<std::size_t>(i + 1) / static_cast<std::size_t>(stretches);
    };
    std::vector<long long> first_line;  // per stretch: the line ends before it, then after the last
    try {
        first_line.assign(static_cast<std::size_t>(stretches) + 1, 0);
        std::atomic<bool> stop{false};
        qent_base::parallel_for(stretches, threads, [&](int i) {
            if (stop.load(std::memory_order_relaxed) || qent_base::stop_requested(cancel)) {
                stop = true;
                return;
            }
            const char *p, *to;
            stretch_bytes(i, &p, &to);
            long long n = 0;
            while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(to - p))))) {
                ++n;
                ++p;
            }
            first_line[static_cast<std::size_t>(i) + 1] = n;
        });
        if (stop) return fail_status(error, QENT_CANCELLED);
        for (int i = 0; i < stretches; ++i) first_line[static_cast<std::size_t>(i) + 1] += first_line[static_cast<std::size_t>(i)];
        const long long complete = first_line.back();
        if (complete < head[0]) {
            // The last line end, found back from the end of the file.
            const char* last = end;
            while (last > body && last[-1] != '\n') --last;
            return fail(error, QENT_MALFORMED, 0,
                        "line %lld: %s, line 1 announces %lld window lines and the file ends after %lld",
                        3 + complete, last != end ? "cut short (no line end)" : "missing", head[0], complete);
        }
        const long long windows = head[0];
        const long long least = 2 * head[1];  // the bytes of the shortest window line
        if (windows > 0 && static_cast<unsigned long long>(windows) > bytes / static_cast<unsigned long long>(least))
            return first_short_line(body, end, windows, static_cast<int>(head[1]), error);
        r->lines.resize(static_cast<std::size_t>(windows) + 1);
        r->lines[0] = body;
        qent_base::parallel_for(stretches, threads, [&](int i) {
            long long line = first_line[static_cast<std::size_t>(i)];
            if (line >= windows) return;
            const char *p, *to;
            stretch_bytes(i, &p, &to);
            while (line < windows && (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(to - p)))))
                r->lines[static_cast<std::size_t>(++line)] = ++p;
        });
    } catch (const std::bad_alloc&) {
        return fail_status(error, QENT_NO_MEMORY);
    }
    r->windows = head[0];
    r->values = static_cast<int>(head[1]);
    r->bins = r->windows > 0 ? line_bins(r->values, r->lines[0], r->lines[1] - 1)
                             : line_bins(r->values, nullptr, nullptr);
    return 0;
}

}  // namespace

extern "C" {

int feature_reader_open(const char* path, const int* cancel, FeatureReader** reader,
                        FeatureReadError* error) {
    if (reader) *reader = nullptr;
    if (!path || !reader) return fail_status(error, QENT_NULL_POINTER);
    FeatureReader* r = new (std::nothrow) FeatureReader;
    if (!r) return fail_status(error, QENT_NO_MEMORY);
    int status = read_file(path, cancel, r, error);
    if (status == 0) status = fault(*r, find_lines(cancel, r, error), error);
    if (status != 0) {
        delete r;
        return status;
    }
    *reader = r;
    return 0;
}

long long feature_reader_windows(const FeatureReader* reader) { return reader ? reader->windows : 0; }

int feature_reader_values(const FeatureReader* reader) { return reader ? reader->values : 0; }

int feature_reader_bins(const FeatureReader* reader) { return reader ? reader->bins : 0; }

// The lines are parsed in stretches, several per thread so that a slow
// thread holds up little; the wrong line reported is the first one, found
// again on this thread for its message once every stretch is done.
// Stretches give up early past a wrong line already found.
int feature_reader_read(FeatureReader* reader, double* histograms, int* classes, int threads,
                        const int* cancel, FeatureReadError* error) {
    if (!reader) return fail_status(error, QENT_NULL_POINTER);
    const long long windows = reader->windows;
    if (windows > 0 && (!histograms || (reader->values > reader->bins && !classes)))
        return fail_status(error, QENT_NULL_POINTER);
    if (threads < 0) return fail_status(error, QENT_BAD_THREADS);
    const long long usable = std::max<long long>(1, windows / lines_per_thread);
    const int workers = static_cast<int>(std::min<long long>(threads == 0 ? allowed_cpu_count() : threads, usable));
    const int stretches = static_cast<int>(std::min<long long>(4LL * workers, usable));
    std::atomic<long long> first_bad{windows};
    std::atomic<bool> stop{false};
    auto work = [&](int i) {
        const long long from = windows * i / stretches, to = windows * (i + 1) / stretches;
        for (long long w = from; w < to; ++w) {
            if ((w - from) % cancel_lines == 0) {
                if (stop.load(std::memory_order_relaxed) || w > first_bad.load(std::memory_order_relaxed))
                    return;
                if (qent_base::stop_requested(cancel)) {
                    stop = true;
                    return;
                }
            }
            if (!parse_line(*reader, w, histograms, classes, nullptr)) {
                long long seen = first_bad.load();
                while (w < seen && !first_bad.compare_exchange_weak(seen, w)) {
                }
                return;
            }
        }
    };
    try {
        qent_base::parallel_for(stretches, workers, work);
    } catch (const std::bad_alloc&) {
        return fail_status(error, QENT_NO_MEMORY);
    }
    if (stop) return fail_status(error, QENT_CANCELLED);
    if (first_bad < windows) {
        parse_line(*reader, first_bad, histograms, classes, error);
        return fault(*reader, QENT_MALFORMED, error);
    }
    if (reader->lines.back() != reader->data + reader->size)
        return fault(*reader,
                     fail(error, QENT_MALFORMED, 0, "line %lld: more lines than the %lld windows that line 1 announces",
                          3 + windows, windows),
                     error);
    return 0;
}

void feature_reader_close(FeatureReader* reader) { delete reader; }

}  // extern "C"
