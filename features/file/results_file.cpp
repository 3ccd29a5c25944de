#include "results_file.h"

#include "disk_sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// The signals that remove the pending temporaries before they end the process.
constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGXFSZ};
constexpr int cleanup_signal_count = sizeof cleanup_signals / sizeof cleanup_signals[0];

// The pending temporaries of every results file open in the process: slots
// that each hold the path of one temporary, or null.  A slot is claimed with
// a compare-and-swap on a null slot; whoever exchanges a path out of it
// (the file's own finish or discard, or the signal handler) owns it, so the
// handler, on any thread, never reads a path that is being freed.  Slots
// come in blocks that are linked on and never freed, so any number of
// files may be pending at once.
struct PendingBlock {
    std::atomic<char*> paths[64];
    std::atomic<PendingBlock*> next;
};
static_assert(std::atomic<char*>::is_always_lock_free);
static_assert(std::atomic<PendingBlock*>::is_always_lock_free);
PendingBlock first_block;

// The actions that were in force before the handler was installed, to hand
// a caught signal on to and to put back once no temporary is pending.
// Changed only under `actions_mutex`, with the signals blocked on the
// changing thread; `handler_installed` is cleared by the handler itself
// when it hands a signal on.
std::mutex actions_mutex;
int pending_count = 0;
std::atomic<bool> handler_installed{false};
static_assert(std::atomic<bool>::is_always_lock_free);
struct sigaction previous_actions[cleanup_signal_count];
bool installed[cleanup_signal_count];

// Async-signal-safe: atomic exchanges, unlink, sigaction and raise only.
extern "C" void remove_temp_on_signal(int sig) {
    for (PendingBlock* b = &first_block; b; b = b->next.load())
        for (std::atomic<char*>& slot : b->paths)
            if (char* path = slot.exchange(nullptr)) unlink(path);  // its memory goes with the process
    // Hand the signal on to what was there before, normally the default
    // action, which ends the process with the signal in its exit status.
    // The signal is blocked while this handler runs, so it arrives again as
    // soon as the handler returns.
    handler_installed = false;
    for (int i = 0; i < cleanup_signal_count; ++i)
        if (cleanup_signals[i] == sig) sigaction(sig, &previous_actions[i], nullptr);
    raise(sig);
}

sigset_t cleanup_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) sigaddset(&set, sig);
    return set;
}

// Installs the handler where it is not in place.  A signal the process
// ignores (nohup, a background job) is left ignored: catching it would turn
// it into a termination.  Called under actions_mutex.
void install_handler() {
    if (handler_installed) return;
    struct sigaction action {};
    action.sa_handler = remove_temp_on_signal;
    action.sa_mask = cleanup_set();
    for (int i = 0; i < cleanup_signal_count; ++i) {
        installed[i] = false;
        struct sigaction current {};
        if (sigaction(cleanup_signals[i], nullptr, &current) != 0) continue;
        // After a signal was handed on, the action in force is the previous
        // one again.
        if (current.sa_handler == remove_temp_on_signal) continue;
        previous_actions[i] = current;
        if (current.sa_handler == SIG_IGN) continue;
        installed[i] = sigaction(cleanup_signals[i], &action, nullptr) == 0;
    }
    handler_installed = true;
}

// Puts the previous actions back.  Called under actions_mutex.
void restore_actions() {
    for (int i = 0; i < cleanup_signal_count; ++i)
        if (installed[i]) sigaction(cleanup_signals[i], &previous_actions[i], nullptr);
    handler_installed = false;
}

struct BlockedSignals {
    sigset_t saved;
};

void block_cleanup_signals(BlockedSignals* blocked) {
    const sigset_t set = cleanup_set();
    pthread_sigmask(SIG_BLOCK, &set, &blocked->saved);
}

void unblock_cleanup_signals(const BlockedSignals* blocked) {
    pthread_sigmask(SIG_SETMASK, &blocked->saved, nullptr);
}

// Records the temporary in a free slot and makes sure the handler is in
// place; returns the slot, or null when no memory can be had.  Called with
// the signals blocked on this thread.
std::atomic<char*>* arm_cleanup(const std::string& temp) {
    char* path = new (std::nothrow) char[temp.size() + 1];
    if (!path) return nullptr;
    std::memcpy(path, temp.c_str(), temp.size() + 1);
    std::atomic<char*>* claimed = nullptr;
    for (PendingBlock* b = &first_block; !claimed;) {
        for (std::atomic<char*>& slot : b->paths) {
            char* empty = nullptr;
            if (slot.compare_exchange_strong(empty, path)) {
                claimed = &slot;
                break;
            }
        }
        if (claimed) break;
        PendingBlock* next = b->next.load();
        if (!next) {
            auto* fresh = new (std::nothrow) PendingBlock{};
            if (!fresh) {
                delete[] path;
                return nullptr;
            }
            if (b->next.compare_exchange_strong(next, fresh)) {
                next = fresh;
            } else {
                delete fresh;  // another thread linked one first: `next` is it
            }
        }
        b = next;
    }
    std::lock_guard<std::mutex> lock(actions_mutex);
    ++pending_count;
    install_handler();
    return claimed;
}

// Forgets the temporary and, once none is pending, puts the previous actions
// back.  Called with the signals blocked on this thread.
void disarm_cleanup(std::atomic<char*>* slot) {
    if (!slot) return;
    delete[] slot->exchange(nullptr);
    std::lock_guard<std::mutex> lock(actions_mutex);
    if (--pending_count == 0) restore_actions();
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The directory part of a path ("." for a bare name) and its last component.
std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string(1, '.');
    return path.substr(0, slash == 0 ? 1 : slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class Resolved { file, stream, refused };

// True when the directory lies in /proc, however it is spelled (/dev/fd is a
// link to /proc/self/fd).
bool in_proc(const std::string& dir) {
    char real[PATH_MAX];
    return realpath(dir.c_str(), real) && starts_with(real, "/proc/");
}

// Follows the symbolic links of the results path's last component to the name
// they end at (which need not exist yet).  The links in /proc are the
// kernel's handles on open descriptors (/dev/stdout and /dev/fd/N lead
// there), not names in a directory: such a path is a stream.
Resolved resolve_results_path(const char* path, std::string* target) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return Resolved::refused;
            break;
        }
        if (!S_ISLNK(st.st_mode)) break;
        if (in_proc(dir_of(current))) return Resolved::stream;
        if (hops == 40) return Resolved::refused;  // the kernel's own limit on links
        char link[PATH_MAX + 1];
        const ssize_t n = readlink(current.c_str(), link, PATH_MAX);
        if (n <= 0) return Resolved::refused;
        link[n] = '\0';
        if (link[0] == '/') {
            current = link;
        } else {
            current = dir_of(current) + "/" + link;
        }
    }
    *target = current;
    return Resolved::file;
}

// The permission test of a user without privileges: the kernel's own check
// (which also sees read-only file systems), and for a privileged process,
// which the kernel lets write anything, at least one write bit.
bool writable(const char* path, const struct stat& st, int mode) {
    return access(path, mode) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

std::uint64_t next_random(std::uint64_t* state) {
    // splitmix64
    std::uint64_t z = (*state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// Creates a new, empty temporary beside `target` and returns its descriptor,
// or -1.  The name only has to be unlikely: O_EXCL guarantees that nothing is
// clobbered.  It is created with mode 0666 like any new file, so the umask
// and a default ACL of the directory apply as they would to the results file.
int create_temp(const std::string& target, std::string* temp) {
    const std::string dir = dir_of(target);
    std::string name = name_of(target);
    // Stay within the 255 bytes a name may have.
    if (name.size() > 200) name.resize(200);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Two runs in one process within one clock tick still start apart.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^
                          (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                          (static_cast<std::uint64_t>(getpid()) << 40) ^ (++counter << 20);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t bits = next_random(&state);
        std::string suffix;
        for (int i = 0; i < 6; ++i, bits /= 62) suffix += letters[bits % 62];
        *temp = dir + "/." + name + ".qent-" + suffix;
        if (temp->size() > PATH_MAX) return -1;
        const int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The temporary's stream writes to its descriptor through a buffer of
// write_size bytes (larger writes pass it by) and starts the write-back of
// each finished stretch.
constexpr std::size_t write_size = std::size_t{1} << 20;
}  // namespace

struct WriteBehind {
    int fd;
    // The stream's buffer, of write_size bytes (none where it could not be
    // had): it gathers the many small writes of a feature file's texts (a
    // window row of a narrow stretch of windows is some tens of kilobytes)
    // into writes of megabytes, since each write costs the file system a
    // fixed amount besides its bytes (figures in bench/README.md).
    std::unique_ptr<char[]> buffer;
    std::int64_t written = 0;  // bytes written to the file
    std::int64_t started = 0;  // bytes whose write-back has been started
    bool active = true;        // false where the system cannot write back ranges
    bool failed = false;       // a write-back reported an error
};

namespace {

#if defined(__linux__)
constexpr std::int64_t write_back_stretch = std::int64_t{8} << 20;
constexpr std::int64_t write_back_lag = 4;  // stretches in flight before one is waited for

// An error of a write-back call: the system has no such call for this file
// (write-back then ends, the final sync does it all), or the writing failed.
void write_back_error(WriteBehind* w) {
    if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE || errno == EOPNOTSUPP)
        w->active = false;
    else
        w->failed = true;
}

ssize_t write_behind(void* cookie, const char* data, std::size_t size) {
    auto* w = static_cast<WriteBehind*>(cookie);
    if (w->failed) {
        errno = EIO;
        return -1;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(w->fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done == 0) return -1;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    w->written += static_cast<std::int64_t>(done);
    while (w->active && w->written - w->started >= write_back_stretch) {
        if (start_write_back(w->fd, w->started, write_back_stretch) != 0) {
            write_back_error(w);
            break;
        }
        w->started += write_back_stretch;
        const std::int64_t old = w->started - write_back_lag * write_back_stretch;
        if (old >= 0 && wait_write_back(w->fd, old, write_back_stretch) != 0) write_back_error(w);
    }
    return static_cast<ssize_t>(done);
}

int close_behind(void* cookie) { return close(static_cast<WriteBehind*>(cookie)->fd); }
#endif

// The temporary's stream: through write_behind where the C library lets a
// stream write through functions of the program's own (fopencookie: glibc,
// musl); elsewhere a plain stream on the descriptor, whose bytes the final
// sync writes back.
std::FILE* behind_stream(WriteBehind* w) {
#if defined(__linux__)
    cookie_io_functions_t io{};
    io.write = write_behind;
    io.close = close_behind;
    return fopencookie(w, "w", io);
#else
    w->active = false;
    return fdopen(w->fd, "w");
#endif
}

// Removes the temporary and restores the signal actions.
void drop_temp(ResultsFile* results) {
    BlockedSignals blocked;
    block_cleanup_signals(&blocked);
    unlink(results->temp.c_str());
    disarm_cleanup(results->pending);
    results->pending = nullptr;
    unblock_cleanup_signals(&blocked);
}

// Opens the temporary that will replace `target`.  `existing` is the stat of
// the file it replaces, or null for a new file.
int open_replacement(const std::string& target, const struct stat* existing, ResultsFile* results) {
    const std::string dir = dir_of(target);
    struct stat dir_st;
    if (stat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode) ||
        !writable(dir.c_str(), dir_st, W_OK | X_OK))
        return -1;

    BlockedSignals blocked;
    block_cleanup_signals(&blocked);
    std::string temp;
    const int fd = create_temp(target, &temp);
    if (fd < 0) {
        unblock_cleanup_signals(&blocked);
        return -1;
    }
    std::atomic<char*>* pending = arm_cleanup(temp);
    unblock_cleanup_signals(&blocked);
    if (!pending) {
        close(fd);
        unlink(temp.c_str());
        return -1;
    }

    if (existing) {
        // The replacement keeps what truncating the file would have kept: its
        // permission bits and, where the process may set them, its owner and
        // group.
        if (existing->st_uid != geteuid() || existing->st_gid != getegid()) {
            if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
                // Not permitted: the replacement is the run's own file.
            }
        }
        fchmod(fd, existing->st_mode & 0777);
    }
    results->target = target;
    results->temp = temp;
    results->pending = pending;
    results->behind = new (std::nothrow) WriteBehind{fd, {}};
    if (results->behind) {
        results->behind->buffer.reset(new (std::nothrow) char[write_size]);
        results->file = behind_stream(results->behind);
        if (results->file && results->behind->buffer)
            std::setvbuf(results->file, results->behind->buffer.get(), _IOFBF, write_size);
    }
    if (!results->file) {
        close(fd);
        delete results->behind;
        drop_temp(results);
        *results = ResultsFile{};
        return -1;
    }
    return 0;
}

}  // namespace

int open_results_file(const char* path, ResultsFile* results) {
    *results = ResultsFile{};
    if (path[0] == '\0') return -1;

    std::string target;
    const Resolved resolved = resolve_results_path(path, &target);
    if (resolved == Resolved::refused) return -1;
    if (resolved == Resolved::file) {
        struct stat st;
        if (stat(target.c_str(), &st) != 0) {
            if (errno != ENOENT || target.back() == '/') return -1;
            return open_replacement(target, nullptr, results);
        }
        if (S_ISDIR(st.st_mode)) return -1;
        if (S_ISREG(st.st_mode)) {
            if (!writable(target.c_str(), st, W_OK)) return -1;
            return open_replacement(target, &st, results);
        }
    }
    // A stream: written in place, as any program writes to it.
    results->file = std::fopen(path, "w");
    return results->file ? 0 : -1;
}

int finish_results_file(ResultsFile* results) {
    std::FILE* file = results->file;
    results->file = nullptr;
    bool ok = std::ferror(file) == 0;
    ok = std::fflush(file) == 0 && ok;
    // Without the sync a crash of the machine soon after the rename can leave
    // an empty or partial file under the results name on common file systems;
    // one sync per run costs little beside computing the features.
    WriteBehind* behind = results->behind;
    results->behind = nullptr;
    if (behind) ok = !behind->failed && sync_to_disk(behind->fd) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    delete behind;
    if (results->temp.empty()) return ok ? 0 : -1;

    BlockedSignals blocked;
    block_cleanup_signals(&blocked);
    if (ok) ok = std::rename(results->temp.c_str(), results->target.c_str()) == 0;
    if (!ok) unlink(results->temp.c_str());
    disarm_cleanup(results->pending);
    results->pending = nullptr;
    unblock_cleanup_signals(&blocked);
    return ok ? 0 : -1;
}

void discard_results_file(ResultsFile* results) {
    if (results->file) std::fclose(results->file);
    results->file = nullptr;
    delete results->behind;
    results->behind = nullptr;
    if (!results->temp.empty()) drop_temp(results);
}
