// The process's pool of worker threads, on its own and under the engine:
// every call made exactly once, runs from many threads at once, nested runs,
// runs that get fewer workers than they ask for, a cancelled call that
// leaves nothing running, and a child of fork() that uses a pool of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_internal.h"
#include "features.h"

namespace {

using qent_engine::ParallelRun;
using qent_engine::parallel_for;
using qent_engine::pool_counts;

// Counts how often each index ran.
struct Hits {
    explicit Hits(int count) : n(static_cast<std::size_t>(count)) {}
    std::vector<std::atomic<int>> n;
    void add(int i) { ++n[static_cast<std::size_t>(i)]; }
    bool each_once() const {
        return std::all_of(n.begin(), n.end(), [](const std::atomic<int>& v) { return v == 1; });
    }
};

// A gate that calls wait at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        open_cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        open_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable open_cv_;
    bool open_ = false;
};

// Holds every idle worker of the pool, and lets it make at most `extra`
// more, so that the runs started meanwhile get at most `extra` workers.
class HeldPool {
public:
    explicit HeldPool(int extra) {
        const int idle = pool_counts().threads - pool_counts().busy;
        qent_engine::limit_pool_threads(pool_counts().threads);
        EXPECT_EQ(run_.start(idle, [this](int) { gate_.wait(); }), idle);
        qent_engine::limit_pool_threads(pool_counts().threads + extra);
    }
    ~HeldPool() {
        qent_engine::limit_pool_threads(-1);
        gate_.open();
        run_.wait();
    }

private:
    Gate gate_;
    ParallelRun run_;
};

TEST(ThreadPool, ParallelForRunsEachIndexOnce) {
    struct Case {
        int count, threads;
    } cases[] = {{0, 4}, {1, 1}, {1, 8}, {5, 1}, {3, 16}, {100, 4}, {1000, 15}, {7, 0}, {7, -3}};
    for (const Case& c : cases) {
        Hits hits(c.count);
        parallel_for(c.count, c.threads, [&](int i) { hits.add(i); });
        EXPECT_TRUE(hits.each_once()) << c.count << " on " << c.threads;
    }
    // The pool keeps its workers for the next run: none is busy now.
    EXPECT_EQ(pool_counts().busy, 0);
}

TEST(ThreadPool, ManyRunsFromManyThreadsAtOnce) {
    const int callers = 8, rounds = 40, calls = 3;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Each run's calls see their own work and index only.
                std::vector<int> seen(calls, 0);
                ParallelRun run;
                const int started = run.start(calls, [&](int i) { seen[static_cast<std::size_t>(i)] += t + 1; });
                run.wait();
                for (int i = 0; i < calls; ++i)
                    if (seen[static_cast<std::size_t>(i)] != (i < started ? t + 1 : 0)) ++wrong;
                Hits hits(50);
                parallel_for(50, 4, [&](int i) { hits.add(i); });
                if (!hits.each_once()) ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

// Calls that run parallel_for themselves, three levels deep, also when the
// pool can make no worker for the inner runs: the calling thread of every
// run does its share, and no run waits for a worker that none can take.
TEST(ThreadPool, NestedRunsFinish) {
    for (int extra : {-1, 0, 2}) {
        std::unique_ptr<HeldPool> held;
        if (extra >= 0) held = std::make_unique<HeldPool>(extra);
        Hits hits(6 * 5 * 4);
        parallel_for(6, 6, [&](int a) {
            parallel_for(5, 5, [&](int b) {
                parallel_for(4, 4, [&](int c) { hits.add((a * 5 + b) * 4 + c); });
            });
        });
        EXPECT_TRUE(hits.each_once()) << "extra workers " << extra;
    }
}

// A run that can have two more workers than the pool has starts the calls of
// the lowest indices on them, each once; the others never run.
TEST(ThreadPool, ARunStartsFewerCallsThanAsked) {
    const int idle = pool_counts().threads - pool_counts().busy;
    qent_engine::limit_pool_threads(pool_counts().threads + 2);
    Hits hits(idle + 5);
    Gate gate;
    int started = 0;
    {
        ParallelRun run;
        started = run.start(idle + 5, [&](int i) {
            hits.add(i);
            gate.wait();
        });
        EXPECT_EQ(started, idle + 2);
        // Meanwhile the pool has nothing left for another run.
        ParallelRun other;
        EXPECT_EQ(other.start(3, [&](int) {}), 0);
        gate.open();
    }
    qent_engine::limit_pool_threads(-1);
    for (int i = 0; i < idle + 5; ++i) EXPECT_EQ(hits.n[static_cast<std::size_t>(i)], i < started ? 1 : 0) << i;
}

std::vector<std::uint8_t> noise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    for (std::uint8_t& b : v) b = static_cast<std::uint8_t>(rng() % 256);
    return v;
}

std::string text_of(const std::vector<std::uint8_t>& band, const std::vector<std::uint8_t>& mask,
                    int size, int window, int step, int t, int threads) {
    char* data = nullptr;
    std::size_t bytes = 0;
    std::FILE* f = open_memstream(&data, &bytes);
    EXPECT_EQ(write_window_features_u8(f, band.data(), mask.data(), size, size, window, window,
                                       step, t, threads, nullptr, nullptr),
              0);
    std::fclose(f);
    std::string text(data, bytes);
    std::free(data);
    return text;
}

// The arrays and the text of a scan on a pool that can give its runs no, one
// or two workers, and from several threads at once, are those of one thread.
TEST(ThreadPool, TheEngineOnFewerWorkersAndFromSeveralThreads) {
    const int size = 90, window = 12, step = 3, t = 3;
    const std::vector<std::uint8_t> band = noise(size * size, 1), mask = noise(size * size, 2);
    long long cols = 0, rows = 0;
    ASSERT_EQ(window_grid_size(size, size, window, window, step, &cols, &rows), 0);
    const std::size_t windows = static_cast<std::size_t>(cols * rows);
    std::vector<double> expect(windows * 256);
    std::vector<int> expect_classes(windows);
    ASSERT_EQ(compute_window_features_u8(band.data(), mask.data(), size, size, window, window,
                                         step, t, 0, rows, expect.data(), expect_classes.data(), 1),
              0);
    const std::string expect_text = text_of(band, mask, size, window, step, t, 1);
    auto same = [&](int threads) {
        std::vector<double> h(windows * 256);
        std::vector<int> cls(windows);
        return compute_window_features_u8(band.data(), mask.data(), size, size, window, window,
                                          step, t, 0, rows, h.data(), cls.data(), threads) == 0 &&
               std::memcmp(h.data(), expect.data(), h.size() * sizeof(double)) == 0 &&
               cls == expect_classes && text_of(band, mask, size, window, step, t, threads) == expect_text;
    };
    for (int extra : {0, 1, 2}) {
        HeldPool held(extra);
        for (int threads : {2, 4, 8}) EXPECT_TRUE(same(threads)) << extra << " workers, " << threads << " threads";
    }
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&, c] {
            for (int r = 0; r < 3; ++r)
                if (!same(2 + (c + r) % 4)) ++wrong;
        });
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(wrong, 0);
}

// A call cancelled while it runs returns with most windows never computed,
// and nothing of it runs on: no worker is busy, and the arrays stay as the
// call left them.
TEST(ThreadPool, ACancelledCallLeavesNothingRunning) {
    // Every neighbour graded, windows large and dense: the rows asked for take
    // about a second on all CPUs, far longer than the flag takes to rise even
    // on a loaded machine, so the call stops short of the end whenever the
    // watcher gets to run.
    const int size = 400, window = 100, step = 1, t = 255, rows = 200;
    const std::vector<std::uint8_t> band = noise(size * size, 3), mask = noise(size * size, 4);
    long long cols = 0, all_rows = 0;
    ASSERT_EQ(window_grid_size(size, size, window, window, step, &cols, &all_rows), 0);
    const std::size_t windows = static_cast<std::size_t>(cols * rows);
    for (int threads : {4, 15}) {
        std::vector<int> cls(windows, -1);
        std::vector<double> h(windows * 256, -1.0);
        int flag = 0;
        // Raises the flag once the call's workers are at it.
        std::thread watcher([&] {
            while (pool_counts().busy == 0) std::this_thread::yield();
            __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
        });
        const int status = compute_window_features_cancellable_u8(
            band.data(), mask.data(), size, size, window, window, step, t, 0, rows, h.data(),
            cls.data(), threads, &flag);
        watcher.join();
        ASSERT_EQ(status, FEATURE_ENGINE_CANCELLED) << threads;
        EXPECT_EQ(pool_counts().busy, 0);
        const std::vector<int> left = cls;
        parallel_for(64, 64, [](int) { std::this_thread::yield(); });
        EXPECT_EQ(cls, left) << "a window was written after the call returned";
        EXPECT_GT(std::count(cls.begin(), cls.end(), -1), 0) << threads;
    }
}

// After fork() the child has the calling thread alone: it must make a pool of
// its own, not hand its calls to its parent's workers, and end without
// waiting for its idle workers.  (The alarm ends a child that hangs.)
TEST(ThreadPool, AForkedChildUsesAPoolOfItsOwn) {
    parallel_for(8, 8, [](int) {});
    ASSERT_GT(pool_counts().threads, 0);
    const int size = 40;
    const std::vector<std::uint8_t> band = noise(size * size, 5), mask = noise(size * size, 6);
    std::vector<int> expect(11 * 11);
    ASSERT_EQ(compute_window_features_u8(nullptr, mask.data(), size, size, 10, 10, 3, 3, 0, 11,
                                         nullptr, expect.data(), 1),
              0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        if (pool_counts().threads != 0) _exit(3);
        Hits hits(100);
        parallel_for(100, 4, [&](int i) { hits.add(i); });
        std::vector<int> cls(expect.size());
        const bool ok = hits.each_once() &&
                        compute_window_features_u8(band.data(), mask.data(), size, size, 10, 10, 3,
                                                   3, 0, 11, nullptr, cls.data(), 4) == 0 &&
                        cls == expect && pool_counts().threads > 0;
        std::exit(ok ? 0 : 4);  // with static destructors, past the idle workers
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "the child hung or crashed: signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace
