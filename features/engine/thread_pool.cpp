// The process's one pool of worker threads (thread_pool.h), and the CPUs the
// process may use.
//
// The pool is made on first use and never freed; its workers are detached.
// An idle worker sleeps on a condition variable of its own, in the pool's
// list of idle workers; a run hands each call it starts to one idle worker,
// or to a new one, and a worker that ends a call signals the call's run and
// goes back to the list.  So a started call always has a thread, and a run
// never waits for anything but its own calls.  At the end of the process
// the sleeping workers are simply gone with it: nothing joins them and no
// destructor touches what they sleep on.  (The library must then not be
// unloaded while the pool has workers; the Python interpreter never unloads
// an extension module.)
//
// fork() copies only the calling thread: a child that found its parent's
// pool would hand calls to workers that do not exist and wait for ever.
// The pool records the process that made it, and a process that finds
// another's makes its own (leaving the other alone: its mutex may have been
// held by a thread of the parent at the fork).
#include "thread_pool.h"

#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace qent_engine {

struct ParallelRun::State {
    std::function<void(int)> work;
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;  // started calls that have not returned
};

namespace {

struct Worker {
    std::condition_variable wake;
    ParallelRun::State* run = nullptr;  // the call to make next, under the pool's mutex
    int index = 0;
};

struct Pool {
    pid_t pid = 0;
    std::mutex mutex;
    std::vector<Worker*> idle;
    int threads = 0;  // workers alive
    int busy = 0;     // of them, those handed a call that has not returned
    // Idle workers beyond this many end: a call for far more threads than
    // CPUs leaves no crowd behind, and the usual runs always find theirs.
    std::size_t keep_idle = 0;
};

std::atomic<Pool*> the_pool{nullptr};
std::atomic<int> thread_bound{-1};

// This process's pool, made on first use.
Pool* process_pool() {
    const pid_t pid = getpid();
    Pool* pool = the_pool.load(std::memory_order_acquire);
    while (!pool || pool->pid != pid) {
        Pool* fresh = new (std::nothrow) Pool;
        if (!fresh) return nullptr;
        fresh->pid = pid;
        fresh->keep_idle = static_cast<std::size_t>(std::max(64, 4 * allowed_cpus()));
        if (the_pool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) return fresh;
        delete fresh;  // another thread of this process made one first: `pool` holds it
    }
    return pool;
}

void worker_main(Pool* pool, Worker* w) {
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        w->wake.wait(lock, [w] { return w->run != nullptr; });
        ParallelRun::State* run = w->run;
        const int index = w->index;
        w->run = nullptr;
        lock.unlock();
        run->work(index);
        // Idle again before the run learns that the call returned, so that a
        // run that has waited for its calls finds none of its workers busy.
        lock.lock();
        --pool->busy;
        bool leave = pool->idle.size() >= pool->keep_idle;
        if (!leave) {
            try {
                pool->idle.push_back(w);
            } catch (...) {
                leave = true;  // std::bad_alloc: this worker ends
            }
        }
        if (leave) --pool->threads;
        lock.unlock();
        {
            std::lock_guard<std::mutex> done(run->mutex);
            if (--run->running == 0) run->done.notify_all();
        }  // `run` may be gone from here on
        if (leave) {
            delete w;
            return;
        }
        lock.lock();
    }
}

}  // namespace

int ParallelRun::start(int count, std::function<void(int)> work) {
    wait();
    if (count <= 0) return 0;
    Pool* pool = process_pool();
    if (!pool) return 0;
    state_ = new (std::nothrow) State;
    if (!state_) return 0;
    state_->work = std::move(work);
    int started = 0;
    {
        // A worker takes its call under this lock, so `running` is set
        // before any of them can end one.
        std::lock_guard<std::mutex> lock(pool->mutex);
        const int bound = thread_bound.load(std::memory_order_relaxed);
        for (; started < count; ++started) {
            Worker* w = nullptr;
            if (!pool->idle.empty()) {
                w = pool->idle.back();
                pool->idle.pop_back();
            } else {
                if (bound >= 0 && pool->threads >= bound) break;
                w = new (std::nothrow) Worker;
                if (!w) break;
                try {
                    std::thread(worker_main, pool, w).detach();
                } catch (...) {
                    delete w;  // std::system_error or std::bad_alloc: the calls so far run
                    break;
                }
                ++pool->threads;
            }
            w->run = state_;
            w->index = started;
            ++pool->busy;
            w->wake.notify_one();
        }
        state_->running = started;
    }
    if (started == 0) {
        delete state_;
        state_ = nullptr;
    }
    return started;
}

void ParallelRun::wait() {
    if (!state_) return;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->done.wait(lock, [this] { return state_->running == 0; });
    }
    delete state_;
    state_ = nullptr;
}

void parallel_for(int count, int threads, const std::function<void(int)>& work) {
    if (count <= 0) return;
    const int helpers = std::max(0, std::min(count, threads) - 1);
    std::atomic<int> next{0};
    auto take = [&](int) {
        for (int i = next++; i < count; i = next++) work(i);
    };
    ParallelRun run;
    run.start(helpers, take);
    take(0);
    run.wait();
}

PoolCounts pool_counts() {
    Pool* pool = process_pool();
    if (!pool) return {0, 0};
    std::lock_guard<std::mutex> lock(pool->mutex);
    return {pool->threads, pool->busy};
}

void limit_pool_threads(int most) { thread_bound.store(most, std::memory_order_relaxed); }

int allowed_cpus() {
#if defined(__linux__)
    // The affinity mask (taskset, cgroup cpusets, a batch system's binding).
    // It may be wider than a cpu_set_t on very large machines.
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return std::max(1, count);
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
#endif
    // Elsewhere (macOS has no affinity masks), or where the mask cannot be
    // read: the processors the system reports.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace qent_engine
