// The process's one pool of worker threads (thread_pool.h), and the CPUs the
// process may use.
//
// The pool is one static object, its workers threads of their own.  An idle
// worker sleeps on a condition variable of its own, in the pool's list of
// idle workers; a run hands each call it starts to one idle worker, or to a
// new one, and a worker that ends a call signals the call's run and goes
// back to the list.  So a started call always has a thread, and a run never
// waits for anything but its own calls.
//
// At the end of the process (atexit) the idle workers are woken to end and
// joined, so that nothing of the pool outlives it; a worker still busy then
// (exit called while another thread computes) is left to end with the
// process.  Afterwards the pool starts no calls: a run that comes later, from
// a thread that outlives the handlers, does its work on its own thread.  The
// pool's own fields are trivially destructible, so nothing tears them down
// under a worker that is still busy.
//
// fork() copies only the calling thread: a child that found its parent's
// workers would hand calls to threads that do not exist and wait for ever.
// A handler that runs in the child, while it has that one thread, makes the
// pool empty again (and its mutex, which a thread of the parent may have
// held at the fork, new); the parent's worker records are left alone.
#include "thread_pool.h"

#include <pthread.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

namespace qent_base {

struct ParallelRun::State {
    std::function<void(int)> work;
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;  // started calls that have not returned
};

namespace {

struct Worker {
    std::condition_variable wake;
    std::thread thread;
    ParallelRun::State* run = nullptr;  // the call to make next, under the pool's mutex
    int index = 0;
    bool stop = false;                  // end (the process is ending)
    Worker* next_idle = nullptr;
};

struct Pool {
    std::mutex mutex;
    Worker* idle = nullptr;    // the idle workers, a list through next_idle
    std::size_t idle_count = 0;
    int threads = 0;  // workers alive
    int busy = 0;     // of them, those handed a call that has not returned
    // Idle workers beyond this many end: a call for far more threads than
    // CPUs leaves no crowd behind, and the usual runs always find theirs.
    std::size_t keep_idle = 0;
    bool closed = false;  // the process is ending
};
static_assert(std::is_trivially_destructible_v<Pool>);

Pool the_pool;
std::once_flag pool_made;
std::atomic<int> thread_bound{-1};

void stop_pool() {
    std::vector<Worker*> ending;
    {
        std::lock_guard<std::mutex> lock(the_pool.mutex);
        the_pool.closed = true;
        for (Worker* w = the_pool.idle; w; w = w->next_idle) {
            w->stop = true;
            w->wake.notify_one();
            try {
                ending.push_back(w);
            } catch (...) {
                w->thread.detach();  // std::bad_alloc: it ends unjoined
            }
        }
        the_pool.idle = nullptr;
        the_pool.idle_count = 0;
        the_pool.threads -= static_cast<int>(ending.size());
    }
    for (Worker* w : ending) {
        w->thread.join();
        delete w;
    }
}

void empty_pool_in_child() {
    new (&the_pool.mutex) std::mutex;
    the_pool.idle = nullptr;
    the_pool.idle_count = 0;
    the_pool.threads = 0;
    the_pool.busy = 0;
}

// The pool, ready for use.
Pool* process_pool() {
    std::call_once(pool_made, [] {
        the_pool.keep_idle = static_cast<std::size_t>(std::max(64, 4 * allowed_cpus()));
        pthread_atfork(nullptr, nullptr, empty_pool_in_child);
        std::atexit(stop_pool);
    });
    return &the_pool;
}

void worker_main(Pool* pool, Worker* w) {
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        w->wake.wait(lock, [w] { return w->run != nullptr || w->stop; });
        if (w->stop) return;  // joined and deleted by stop_pool
        ParallelRun::State* run = w->run;
        const int index = w->index;
        w->run = nullptr;
        lock.unlock();
        run->work(index);
        // Idle again before the run learns that the call returned, so that a
        // run that has waited for its calls finds none of its workers busy.
        lock.lock();
        --pool->busy;
        const bool leave = pool->closed || pool->idle_count >= pool->keep_idle;
        if (leave) {
            --pool->threads;
            w->thread.detach();  // nothing joins a worker that ends on its own
        } else {
            w->next_idle = pool->idle;
            pool->idle = w;
            ++pool->idle_count;
        }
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
    state_ = new (std::nothrow) State;
    if (!state_) return 0;
    state_->work = std::move(work);
    int started = 0;
    {
        // A worker takes its call under this lock, so `running` is set
        // before any of them can end one.
        std::lock_guard<std::mutex> lock(pool->mutex);
        const int bound = thread_bound.load(std::memory_order_relaxed);
        for (; started < count && !pool->closed; ++started) {
            Worker* w = pool->idle;
            if (w) {
                pool->idle = w->next_idle;
                --pool->idle_count;
            } else {
                if (bound >= 0 && pool->threads >= bound) break;
                w = new (std::nothrow) Worker;
                if (!w) break;
                try {
                    // The worker takes the pool's lock, held here, before it
                    // looks at its record: `thread` is set by then.
                    w->thread = std::thread(worker_main, pool, w);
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

}  // namespace qent_base
