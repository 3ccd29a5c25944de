// The process's one pool of worker threads, which the engine's arrays path,
// the feature-file writer and reader, and the Python calls all run on.
#ifndef QENT_THREAD_POOL_H
#define QENT_THREAD_POOL_H

#include <functional>

namespace qent_engine {

// A run of `count` calls work(0) .. work(count - 1), each on a thread of the
// pool, alongside the calling thread, which goes on with its own work
// meanwhile.  start returns how many calls were started: as many as threads
// can be had, possibly fewer than count, possibly none (the calls not
// started never run); wait returns once every started call has returned, and
// the destructor waits too.  A run is used by the thread that made it.
class ParallelRun {
public:
    ParallelRun() = default;
    ParallelRun(const ParallelRun&) = delete;
    ParallelRun& operator=(const ParallelRun&) = delete;
    ~ParallelRun() { wait(); }

    int start(int count, std::function<void(int)> work);
    void wait();

private:
    struct State;
    State* state_ = nullptr;
};

// work(i) for i = 0 .. count - 1, on up to `threads` threads (the calling
// thread among them): each i exactly once, those that no pool thread takes
// on the calling thread.  Returns when all have returned.
void parallel_for(int count, int threads, const std::function<void(int)>& work);

}  // namespace qent_engine

#endif
