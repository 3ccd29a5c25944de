// The pool of worker threads (thread_pool.h).
#include "thread_pool.h"

#include <algorithm>
#include <memory>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace qent_engine {

struct ParallelRun::State {
    std::vector<std::thread> threads;
};

int ParallelRun::start(int count, std::function<void(int)> work) {
    wait();
    state_ = new State;
    auto shared = std::make_shared<std::function<void(int)>>(std::move(work));
    try {
        state_->threads.reserve(static_cast<std::size_t>(std::max(0, count)));
        for (int i = 0; i < count; ++i) state_->threads.emplace_back([shared, i] { (*shared)(i); });
    } catch (...) {
        // std::system_error or std::bad_alloc: the calls started so far run.
    }
    return static_cast<int>(state_->threads.size());
}

void ParallelRun::wait() {
    if (!state_) return;
    for (std::thread& t : state_->threads) t.join();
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

}  // namespace qent_engine
