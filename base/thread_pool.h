// The process's one pool of worker threads, on the ground floor: the
// engine's arrays and text front ends, the feature file's writer and reader
// all run on it (and through them the Python calls).
//
// Workers are made when a run asks for more than are idle, and then stay,
// waiting for the next run; none is ever joined, so that an idle pool never
// delays or hangs the end of a process (a Python interpreter among them).
// The pool belongs to the process that made it: a child of fork() starts a
// pool of its own, as the parent's threads did not come along.  The calling
// thread of a run always works too, and every call a run starts has a worker
// of its own, so that a call never waits for a free worker: a call may start
// runs of its own (nested use) without a deadlock.
#ifndef QENT_THREAD_POOL_H
#define QENT_THREAD_POOL_H

#include <functional>

namespace qent_base {

// Whether a cancel flag of features.h (NULL: never) asks the work to stop:
// read atomically, as the engine, the writer and the reader read it.
inline bool stop_requested(const int* cancel) {
    return cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
}

// A run of `count` calls work(0) .. work(count - 1), each on a worker of
// the pool, alongside the calling thread, which goes on with its own work
// meanwhile.  start returns how many calls were started, those of the
// lowest indices: as many as workers can be had, possibly fewer than count,
// possibly none (the calls not started never run); wait returns once every
// started call has returned, and the destructor waits too.  A run is used by
// the thread that made it; start on a run that is still going waits first.
class ParallelRun {
public:
    ParallelRun() = default;
    ParallelRun(const ParallelRun&) = delete;
    ParallelRun& operator=(const ParallelRun&) = delete;
    ~ParallelRun() { wait(); }

    int start(int count, std::function<void(int)> work);
    void wait();

    struct State;  // what the run's workers share with it (thread_pool.cpp)

private:
    State* state_ = nullptr;
};

// work(i) for i = 0 .. count - 1, on up to `threads` threads (the calling
// thread among them): each i exactly once, those that no pool thread takes
// on the calling thread.  Returns when all have returned.
void parallel_for(int count, int threads, const std::function<void(int)>& work);

// The CPUs the process may run on (at least 1): its affinity mask on Linux,
// the processors online elsewhere.
int allowed_cpus();

// For the tests: the workers of this process's pool, and those of them
// running a call.
struct PoolCounts {
    int threads;
    int busy;
};
PoolCounts pool_counts();

// For the tests: the pool makes no worker while it has `most` or more
// (runs then start fewer calls than they ask for); a negative `most`, the
// default, sets no bound.
void limit_pool_threads(int most);

}  // namespace qent_base

#endif
