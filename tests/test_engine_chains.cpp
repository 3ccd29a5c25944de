// Chains of units: on several threads the text's fixed-point sums run one
// stretch of columns per thread, each unit going on from the sums of the unit
// above.  The text must be the straightforward chain's byte for byte, and the
// six-decimal arrays those of one thread bit for bit, however the units fall
// to the workers: as many workers as chains, fewer (the pool held so that it
// can give a run none, one or two), and the plan that chooses chains on its
// own for dense grids on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_internal.h"
#include "engine_cases.h"
#include "features.h"

namespace {

using qent_engine::Tuning;
using namespace qent_engine_cases;

std::vector<double> six_decimals(const Tuning& tuning, const Image& im, int w, int step, int t,
                                 int threads, long long first_row, long long rows,
                                 long long columns) {
    std::vector<double> h(static_cast<std::size_t>(rows * columns) * 256, -1.0);
    std::vector<int> cls(static_cast<std::size_t>(rows * columns));
    EXPECT_EQ(qent_engine::compute_window_features(tuning, im.band.data(), im.mask.data(), im.x,
                                                   im.y, w, w, step, t, first_row, rows, h.data(),
                                                   cls.data(), threads, nullptr, nullptr, true),
              0);
    return h;
}

// The tunings that force chains with the fixed-point sums: their own scale
// and one so small that most values take the ordered sum, units of one row
// and of several, passes of the whole stretch and of one window (whose units
// then start afresh), the ordered sums from the ring and from the band.
std::vector<Tuning> chain_tunings() {
    std::vector<Tuning> out;
    for (int n = 0; n < 8; ++n) {
        Tuning t = qent_engine::default_tuning();
        t.chains = 1;
        t.fixed_sums = 1;
        t.fixed_scale = n % 2 == 0 ? 0 : 4;
        t.unit_rows = n % 4 < 2 ? 1 : 3;
        t.fixed_pass_bytes = n % 8 < 4 ? t.fixed_pass_bytes : 1;
        t.fixed_ring = n % 3 == 0 ? 0 : 1;
        out.push_back(t);
    }
    return out;
}

TEST(EngineChains, TheTextOfTheScanOnRandomCases) {
    std::mt19937 rng(4242);
    const std::vector<Tuning> all = chain_tunings();
    const int parameters[] = {1, 2, 3, 5, 10, 40, 255};
    for (int n = 0; n < 120; ++n) {
        const int x = 8 + static_cast<int>(rng() % 40), y = 8 + static_cast<int>(rng() % 30);
        const Image im = make_image(rng, x, y, n % 3 != 0 ? 2 : 1);
        const int w = 3 + static_cast<int>(rng() % (std::min(x, y) - 2));
        const int step = 1 + static_cast<int>(rng() % 3);
        const int t = parameters[n % (sizeof parameters / sizeof parameters[0])];
        const std::string expect = scan_text(im, w, w, step, t);
        const Tuning& tuning = all[static_cast<std::size_t>(n) % all.size()];
        for (int threads : {2, 3, 7})
            ASSERT_EQ(engine_text(tuning, im, w, w, step, t, threads), expect)
                << "case " << n << ": image " << x << "x" << y << " window " << w << " step "
                << step << " T " << t << " threads " << threads;
    }
}

// With fewer workers than chains the unowned chains are shared out: a run
// that gets none, one or two workers for six or eight chains still ends,
// with the same text and the same arrays.
TEST(EngineChains, FewerWorkersThanChains) {
    std::mt19937 rng(99);
    const Image im = make_image(rng, 120, 70, 2);
    const int w = 12, step = 2, t = 5;
    long long columns = 0, rows = 0;
    ASSERT_EQ(window_grid_size(im.x, im.y, w, w, step, &columns, &rows), 0);
    const std::string expect = scan_text(im, w, w, step, t);
    Tuning tuning = qent_engine::default_tuning();
    tuning.chains = 1;
    tuning.fixed_sums = 1;
    tuning.unit_rows = 2;
    const std::vector<double> one = six_decimals(tuning, im, w, step, t, 1, 0, rows, columns);
    for (int extra : {0, 1, 2}) {
        // Every idle worker of the pool held, and at most `extra` more.
        const int idle = qent_engine::pool_counts().threads - qent_engine::pool_counts().busy;
        qent_engine::limit_pool_threads(qent_engine::pool_counts().threads);
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        qent_engine::ParallelRun held;
        ASSERT_EQ(held.start(idle, [&](int) {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return open; });
        }), idle);
        qent_engine::limit_pool_threads(qent_engine::pool_counts().threads + extra);
        for (int threads : {6, 8}) {
            EXPECT_EQ(engine_text(tuning, im, w, w, step, t, threads), expect)
                << extra << " workers, " << threads << " threads";
            EXPECT_EQ(six_decimals(tuning, im, w, step, t, threads, 0, rows, columns), one)
                << extra << " workers, " << threads << " threads";
        }
        qent_engine::limit_pool_threads(-1);
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
        held.wait();
    }
}

// The plan's own choice: a dense grid on several threads, W7's (1024 by
// 1024, 32 by 32 windows, step 2), runs the fixed-point sums in chains (a
// unit of a few window rows would start its sums afresh from more rows than
// it slides over); a small one (a few hundred windows per chain) keeps units.
TEST(EngineChains, DenseGridsOnSeveralThreadsRunChains) {
    std::mt19937 rng(7);
    const qent_engine::Tuning tuning = qent_engine::default_tuning();
    const int t = 5;
    qent_engine::MembershipTable table;
    qent_engine::make_membership_table(t, &table);
    struct Case {
        int size, window, step;
        bool chained;
    } cases[] = {{1024, 32, 2, true}, {100, 24, 2, false}};
    for (const Case& c : cases) {
        const Image im = make_image(rng, c.size, c.size, 2);
        qent_engine::Grid g;
        ASSERT_EQ(qent_engine::make_grid(im.band.data(), im.mask.data(), im.x, im.y, c.window,
                                         c.window, c.step, t, &g),
                  0);
        for (int threads : {2, 5, 15}) {
            const qent_engine::Partition part = qent_engine::make_plan(
                g, tuning, table, 0, g.rows, threads, qent_engine::Output::text);
            EXPECT_EQ(part.chained, c.chained) << c.size << " on " << threads << " threads";
            if (c.chained) {
                EXPECT_TRUE(part.fixed.use) << c.size << " on " << threads << " threads";
            }
            EXPECT_LE(part.stretches, threads);
        }
    }
}

// A band of rows of the six-decimal arrays in chains is the same band of the
// whole grid's.
TEST(EngineChains, ABandOfRowsIsTheSameBandOfTheWhole) {
    std::mt19937 rng(8);
    const Image im = make_image(rng, 100, 90, 2);
    const int w = 24, step = 2, t = 5;
    Tuning tuning = qent_engine::default_tuning();
    tuning.chains = 1;
    long long columns = 0, rows = 0;
    ASSERT_EQ(window_grid_size(im.x, im.y, w, w, step, &columns, &rows), 0);
    const std::vector<double> whole = six_decimals(tuning, im, w, step, t, 4, 0, rows, columns);
    const long long first = 11, count = 15;
    const std::vector<double> band = six_decimals(tuning, im, w, step, t, 4, first, count, columns);
    EXPECT_TRUE(std::equal(band.begin(), band.end(),
                           whole.begin() + static_cast<std::ptrdiff_t>(first * columns * 256)));
}

}  // namespace
