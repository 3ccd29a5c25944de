// The feature engine against the straightforward chain (scan_windows and the
// functions below it): the same text byte for byte and the same doubles bit
// for bit, for any thread count, kernel and partition of the work.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/engine_internal.h"
#include "engine_cases.h"
#include "features.h"
#include "raster.h"

namespace {

using qent_engine::Kernel;
using qent_engine::Tuning;
using namespace qent_engine_cases;

// The tunings the tests run: the default, and tiny bounds that cut rows into
// stretches of one or two windows, units of several rows (cut into as many
// stretches as threads, their shared pixel rows summed for all their windows
// at once) and blocks of one, three or five pixel rows, with and without
// leaving out zero runs, with each kernel.
std::vector<Tuning> tunings() {
    std::vector<Tuning> out;
    for (Kernel k : {Kernel::scalar, Kernel::vector, Kernel::vector_avx2}) {
        if (!qent_engine::kernel_available(k)) continue;
        Tuning t = qent_engine::default_tuning();
        t.kernel = k;
        out.push_back(t);
        t.unit_text_bytes = 1;  // one window per unit
        t.block_rows = 1;
        t.skip_zero_runs = 1;
        out.push_back(t);
        t.unit_text_bytes = 6000;  // two windows of small interiors
        t.unit_windows = 2;
        t.block_rows = 3;
        t.skip_zero_runs = 0;
        out.push_back(t);
        t.unit_text_bytes = int64_t{1} << 40;  // many rows per unit
        t.unit_windows = 1 << 20;
        t.unit_rows = 3;
        t.block_rows = 5;
        t.skip_zero_runs = 1;
        t.shared_rows = 1;  // rows shared by window rows go to all their windows at once
        out.push_back(t);
        t.parallel_unit_text_bytes = 1;  // with threads: a stretch per thread
        t.parallel_unit_rows = 2;
        t.skip_zero_runs = 0;
        out.push_back(t);
    }
    return out;
}

const int parameters[] = {0, 1, 2, 3, 7, 40, 255, -1, -6, 2147483647, INT_MIN};

TEST(EngineWriter, MatchesTheScanOnRandomCases) {
    std::mt19937 rng(20240605);
    const std::vector<Tuning> all = tunings();
    for (int n = 0; n < 400; ++n) {
        int x = 1 + static_cast<int>(rng() % 22);
        int y = 1 + static_cast<int>(rng() % 22);
        if (n % 10 == 0) x = 1;  // 1 by N and N by 1
        if (n % 10 == 1) y = 1;
        const Image im = make_image(rng, x, y, n % 3);
        // Windows from 1 by 1 to the whole image, often small enough for
        // several positions; steps from 1 to beyond the free room.
        const int wx = n % 7 == 0 ? x : 1 + static_cast<int>(rng() % std::min(x, 1 + x / 2 + 3));
        const int wy = n % 5 == 0 ? y : 1 + static_cast<int>(rng() % std::min(y, 1 + y / 2 + 3));
        const int step = 1 + static_cast<int>(rng() % (n % 4 == 0 ? std::max(x, y) + 3 : 4));
        const int t = parameters[n % (sizeof parameters / sizeof parameters[0])];
        const std::string expect = scan_text(im, wx, wy, step, t);
        const Tuning& tuning = all[static_cast<std::size_t>(n) % all.size()];
        for (int threads : {1, 2, 5}) {
            ASSERT_EQ(engine_text(tuning, im, wx, wy, step, t, threads), expect)
                << "case " << n << ": image " << x << "x" << y << " window " << wx << "x" << wy
                << " step " << step << " T " << t << " threads " << threads;
        }
    }
}

TEST(EngineWriter, LargerImageOnEveryTuningAndThreadCount) {
    // Enough windows for many units per thread, graded and hard neighbours
    // mixed, overlapping windows.
    std::mt19937 rng(7);
    const Image im = make_image(rng, 150, 41, 2);
    for (int t : {3, 40, 0}) {
        const std::string expect = scan_text(im, 9, 7, 2, t);
        for (const Tuning& tuning : tunings())
            for (int threads : {1, 3, 8})
                ASSERT_EQ(engine_text(tuning, im, 9, 7, 2, t, threads), expect)
                    << "T " << t << " threads " << threads;
    }
}

TEST(EngineWriter, PublicEntryUsesAllAllowedCpusByDefault) {
    std::mt19937 rng(11);
    const Image im = make_image(rng, 64, 48, 2);
    const std::string expect = scan_text(im, 10, 12, 3, 5);
    for (int threads : {0, 1, 4}) {
        TextSink sink;
        ASSERT_EQ(write_window_features_u8(sink.get(), im.band.data(), im.mask.data(), im.x, im.y,
                                           10, 12, 3, 5, threads, nullptr, nullptr),
                  0);
        EXPECT_EQ(sink.text(), expect) << threads;
    }
}

// ---- Arrays ------------------------------------------------------------------

// The window histogram as window_pattern_histogram sums it, as doubles.
std::vector<double> reference_histogram(const Image& im, int x0, int y0, int wx, int wy, int t) {
    std::vector<double> h(256, 0.0), d(256);
    std::uint8_t nb[9];
    for (int c = 0; c + 2 < wx; ++c)
        for (int r = 0; r + 2 < wy; ++r) {
            extract_rect_u8(im.band.data(), nb, im.x, im.y, x0 + c, y0 + r, 3, 3);
            pixel_code_distribution(nb, 3, d.data(), t);
            for (int k = 0; k < 256; ++k) h[k] = h[k] + d[k];
        }
    return h;
}

int reference_class(const Image& im, int x0, int y0, int wx, int wy) {
    std::vector<double> samples;
    for (int r = 0; r < wy; ++r)
        for (int c = 0; c < wx; ++c)
            samples.push_back(im.mask[static_cast<std::size_t>(y0 + r) * im.x + x0 + c]);
    return most_frequent_value(samples.data(), static_cast<int>(samples.size()));
}

// ---- Fixed-point sums of the text path ------------------------------------------

// The tunings that force the fixed-point sums: their own scale, and scales so
// small that most values (4 binary digits: all of them) take the ordered sum,
// or that T 1's sums are exact and T 2's no longer are (12); passes of one
// window and of a few; the ordered sums read from the ring of products and
// formed from the band; each kernel, AVX2 in four lanes and (where the
// processor has AVX-512) in eight; the ring's ordered sums in four scalar
// chains, in four lanes and in eight.
const int tie_lanes[] = {0, 4, 8};

std::vector<Tuning> fixed_tunings() {
    std::vector<Tuning> out;
    for (Kernel k : {Kernel::scalar, Kernel::vector, Kernel::vector_avx2}) {
        if (!qent_engine::kernel_available(k)) continue;
        int n = 0;
        for (int scale : {0, 4, 12, 21, 30}) {
            Tuning t = qent_engine::default_tuning();
            t.kernel = k;
            t.fixed_sums = 1;
            t.fixed_scale = scale;
            if (n++ % 2 == 1) t.fixed_pass_bytes = 1;  // one window per pass
            if (n % 3 == 0) t.fixed_pass_bytes = 40000;
            t.fixed_ring = n % 2;  // the ordered sums from the ring or the band
            t.fixed_tie_lanes = tie_lanes[n % 3];
            out.push_back(t);
            t.fixed_ring = 1 - t.fixed_ring;
            t.fixed_lanes = 4 * (n % 2);  // AVX2: eight lanes where there are, or four
            t.fixed_tie_lanes = tie_lanes[(n + 1) % 3];
            out.push_back(t);
        }
    }
    return out;
}

const int graded_parameters[] = {1, 2, 3, 4, 5, 8, 10, 16, 32, 40, 50, 255, 2147483647};

TEST(EngineFixedSums, MatchTheScanWhateverTheScale) {
    std::mt19937 rng(515);
    const std::vector<Tuning> all = fixed_tunings();
    for (int n = 0; n < 200; ++n) {
        const int x = 3 + static_cast<int>(rng() % 30), y = 3 + static_cast<int>(rng() % 30);
        const Image im = make_image(rng, x, y, n % 3);
        const int wx = 3 + static_cast<int>(rng() % (x - 2)), wy = 3 + static_cast<int>(rng() % (y - 2));
        // Mostly steps below the interior (sums slide both ways), some beyond.
        const int step = 1 + static_cast<int>(rng() % (n % 5 == 0 ? 12 : 3));
        const int t = graded_parameters[n % (sizeof graded_parameters / sizeof graded_parameters[0])];
        const std::string expect = scan_text(im, wx, wy, step, t);
        const Tuning& tuning = all[static_cast<std::size_t>(n) % all.size()];
        for (int threads : {1, 3})
            ASSERT_EQ(engine_text(tuning, im, wx, wy, step, t, threads), expect)
                << "case " << n << ": image " << x << "x" << y << " window " << wx << "x" << wy
                << " step " << step << " T " << t << " scale " << tuning.fixed_scale
                << " threads " << threads;
    }
    // Windows taller than a block of pixel rows (64), and steps beyond one.
    const Image tall = make_image(rng, 14, 160, 2);
    for (int step : {1, 3, 66, 70}) {
        const std::string expect = scan_text(tall, 6, 75, step, 5);
        for (std::size_t n = 0; n < all.size(); n += 3)
            ASSERT_EQ(engine_text(all[n], tall, 6, 75, step, 5, 2), expect)
                << "tall window, step " << step << " tuning " << n;
    }
}

// Values on the halfway points of the six-decimal text and a few ulps beside
// them: with T 1 and 2 the ordered sums are exact, and many are odd multiples
// of 1/128 (exactly halfway); with T 5 the memberships are multiples of 1/10,
// every value a multiple of 10^-8, so about one exact sum in a hundred is a
// halfway point and its ordered sum lands a few ulps to either side.
TEST(EngineFixedSums, HalfwayValuesAndTheirNeighbours) {
    // Grey levels 100 to 103: every neighbour graded for T 5 and above, some
    // for T 1 to 4.
    std::mt19937 rng(128);
    Image im = make_image(rng, 90, 40, 2);
    for (std::uint8_t& v : im.band) v = static_cast<std::uint8_t>(100 + rng() % 4);
    const int wx = 12, wy = 10, step = 2;
    Tuning forced = qent_engine::default_tuning();
    forced.fixed_sums = 1;
    for (int t : {1, 2, 5}) {
        // How many values of the reference sit on or right beside a halfway point.
        int on = 0, beside = 0;
        for (int y0 = 0; y0 + wy <= im.y; y0 += step)
            for (int x0 = 0; x0 + wx <= im.x; x0 += step)
                for (double v : reference_histogram(im, x0, y0, wx, wy, t)) {
                    const double k = std::floor(v * 1e6);
                    const double mid = (k + 0.5) / 1e6;
                    if (v * 128 == std::floor(v * 128) && static_cast<long long>(v * 128) % 2 == 1)
                        ++on;
                    else if (std::fabs(v - mid) <= 64 * (std::nextafter(v, 2 * v + 1) - v))
                        ++beside;
                }
        EXPECT_GT(t <= 2 ? on : beside, 100) << "T " << t;
        const std::string expect = scan_text(im, wx, wy, step, t);
        for (int scale : {0, 12, 30})
            for (int lanes : tie_lanes) {
                forced.fixed_scale = scale;
                forced.fixed_ring = scale == 12 ? 0 : 1;
                forced.fixed_tie_lanes = lanes;
                for (int threads : {1, 4})
                    ASSERT_EQ(engine_text(forced, im, wx, wy, step, t, threads), expect)
                        << "T " << t << " scale " << scale << " tie lanes " << lanes
                        << " threads " << threads;
            }
    }
}

// The ring's ordered sums in vector lanes: interior rows no multiple of four
// or eight, and fewer than the lanes (the scalar chains then), steps that
// start a window's rows anywhere in the ring (its wrap), every value taking
// the ordered sum (scale 4: many groups of lanes, several passes) or few
// (T 5's halfway points at the plan's scale), with every kernel and width.
TEST(EngineFixedSums, TieLanesWhateverTheRowsAndTheWrap) {
    std::mt19937 rng(4096);
    Image im = make_image(rng, 70, 60, 2);
    for (std::uint8_t& v : im.band) v = static_cast<std::uint8_t>(100 + rng() % 4);
    struct Case {
        int wx, wy, step, t;
    } cases[] = {
        {12, 13, 2, 5},  // 11 interior rows, a new first slot at every window row
        {9, 11, 3, 5},   // 9
        {6, 9, 1, 5},    // 7: fewer than eight
        {5, 5, 1, 5},    // 3: fewer than four
        {10, 6, 2, 3},   // 4
        {8, 34, 5, 5},   // 32, step 5
        {7, 20, 7, 40},  // 18, step 7
    };
    for (const Case& c : cases) {
        const std::string expect = scan_text(im, c.wx, c.wy, c.step, c.t);
        for (Kernel k : {Kernel::scalar, Kernel::vector, Kernel::vector_avx2}) {
            if (!qent_engine::kernel_available(k)) continue;
            Tuning tuning = qent_engine::default_tuning();
            tuning.kernel = k;
            tuning.fixed_sums = 1;
            tuning.fixed_ring = 1;
            for (int scale : {0, 4, 20})
                for (int lanes : tie_lanes) {
                    tuning.fixed_scale = scale;
                    tuning.fixed_tie_lanes = lanes;
                    ASSERT_EQ(engine_text(tuning, im, c.wx, c.wy, c.step, c.t, 1 + scale % 3), expect)
                        << "window " << c.wx << "x" << c.wy << " step " << c.step << " T " << c.t
                        << " kernel " << static_cast<int>(k) << " scale " << scale
                        << " tie lanes " << lanes;
                }
        }
    }
}

// The test that sends each code of a window to its fixed-point text or to
// the ordered sum, written as the scalar loop it runs as in lanes.
int scalar_window_test(const qent_engine::FixedPlan& p, const std::uint64_t* window,
                       double* values, int* ordered) {
    const std::uint64_t half = std::uint64_t{1} << (p.scale - 1);
    const std::uint64_t two_k = std::uint64_t{1} << p.scale;
    const std::uint64_t n = static_cast<std::uint64_t>(p.terms);
    int count = 0;
    for (int c = 0; c < 256; ++c) {
        const std::uint64_t sum = window[c] - p.offset;
        const std::uint64_t rho = (sum * 1000000u + half) & (two_k - 1);
        const std::uint64_t d = p.exact ? 0 : p.margin + ((sum + n) >> p.rate_shift) + (sum >> 33);
        values[c] = static_cast<double>(static_cast<std::int64_t>(sum)) * std::ldexp(1.0, -p.scale);
        if (!(d <= rho && d < two_k - rho)) ordered[count++] = c;
    }
    return count;
}

// The lanes' test against the scalar loop on sums no image reaches: S at 0,
// 1, 2^63 - 1, 2^63, wrapped (negative as int64_t) and halfway between two
// doubles (fl(S) from two halves of S); rho at 0, 2^K - 64 and 2^(K-1); the
// bound D at rho and 2^K - rho and one either side, at 2^63 and at 2^64 - 1;
// exact plans, K from 1 to 52, shifts 0 to 63; every form the processor has.
TEST(EngineFixedSums, WindowTestLanesMatchTheScalarLoop) {
    struct Plan {
        int scale;
        bool exact;
        std::int64_t terms;
        int rate_shift;
    } plans[] = {{52, false, 1, 63},   {38, false, (1 << 24) - 1, 1}, {45, false, 900, 20},
                 {12, false, 900, 20}, {1, false, 3, 5},              {33, false, 100, 0},
                 {6, false, 7, 2},     {52, true, 4, 63},             {30, true, 1000, 10}};
    std::vector<std::uint64_t> edges = {0, 1, 2, 63, 64, 1000000};
    for (int k = 31; k < 64; ++k) {
        const std::uint64_t b = std::uint64_t{1} << k;
        for (std::uint64_t v : {b - 1, b, b + 1}) edges.push_back(v);
        if (k >= 54) {
            const std::uint64_t tie = b + (b >> 53);  // halfway between two doubles
            for (std::uint64_t v : {tie - 1, tie, tie + 1, tie + (b >> 52)}) edges.push_back(v);
        }
    }
    for (std::size_t i = 0, end = edges.size(); i < end; ++i) edges.push_back(0 - edges[i]);
    // 15625^-1 mod 2^64 (Newton's steps double the bits that are right).
    std::uint64_t inverse = 15625;
    for (int i = 0; i < 5; ++i) inverse *= 2 - 15625 * inverse;
    ASSERT_EQ(inverse * 15625, 1u);
    std::mt19937_64 rng(256);
    for (const Plan& pl : plans) {
        qent_engine::FixedPlan p;
        p.scale = pl.scale;
        p.exact = pl.exact;
        p.terms = pl.terms;
        p.rate_shift = pl.rate_shift;
        const std::uint64_t two_k = std::uint64_t{1} << p.scale, half = two_k >> 1;
        const std::uint64_t n = static_cast<std::uint64_t>(p.terms);
        // S 10^6 = 64 (15625 S): rho = 2^(K-1) + 64 m mod 2^K for S = m / 15625
        // mod 2^(K-6), plus any multiple of 2^(K-6).
        const int low_bits = std::max(0, p.scale - 6);
        auto sum_with_rho = [&](std::uint64_t rho, std::uint64_t high) {
            const std::uint64_t m = ((rho - half) & (two_k - 1)) >> 6;
            const std::uint64_t low = (m * inverse) & ((std::uint64_t{1} << low_bits) - 1);
            return low + (high << low_bits);
        };
        int decided = 0, left = 0;
        for (std::uint64_t rho_at : {std::uint64_t{0}, std::uint64_t{64}, two_k - 64, half})
            for (std::uint64_t high : {std::uint64_t{0}, std::uint64_t{1}, rng(), ~std::uint64_t{0}}) {
                const std::uint64_t s0 = sum_with_rho(rho_at, high);
                const std::uint64_t rho = (s0 * 1000000u + half) & (two_k - 1);
                const std::uint64_t grows = ((s0 + n) >> p.rate_shift) + (s0 >> 33);
                for (std::uint64_t d_at : {rho - 1, rho, rho + 1, two_k - rho - 1, two_k - rho,
                                           two_k - rho + 1, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
                    p.margin = d_at - grows;  // D of s0 is d_at
                    p.offset = rng();
                    std::uint64_t window[256];
                    for (int c = 0; c < 256; ++c) {
                        std::uint64_t s;
                        if (c < 16)
                            s = s0 + static_cast<std::uint64_t>(c - 8);
                        else if (c < 32)
                            s = s0 + (static_cast<std::uint64_t>(c - 24) << low_bits);
                        else if (c < 32 + static_cast<int>(edges.size()) && c < 224)
                            s = edges[(c - 32 + rng() % edges.size()) % edges.size()];
                        else
                            s = rng() >> (rng() % 64);
                        window[c] = s + p.offset;
                    }
                    window[rng() % 256] = s0 + p.offset;
                    double expect_values[256];
                    int expect_codes[256];
                    const int expect_count = scalar_window_test(p, window, expect_values, expect_codes);
                    decided += 256 - expect_count;
                    left += expect_count;
                    for (int form = 0; form < 3; ++form) {
                        double values[256];
                        int codes[256];
                        const int count = qent_engine::fixed_window_test(p, form, window, values, codes);
                        if (count < 0) continue;  // not on this processor
                        ASSERT_EQ(std::vector<int>(codes, codes + count),
                                  std::vector<int>(expect_codes, expect_codes + expect_count))
                            << "form " << form << " K " << p.scale << " rho " << rho << " D " << d_at;
                        ASSERT_EQ(std::memcmp(values, expect_values, sizeof values), 0)
                            << "form " << form << " K " << p.scale;
                    }
                }
            }
        // Both outcomes reached (exact plans decide every code).
        EXPECT_GT(decided, 0) << "K " << p.scale;
        if (!p.exact) {
            EXPECT_GT(left, 0) << "K " << p.scale;
        }
    }
}

TEST(EngineArrays, BitForBitTheReferenceSumsForAnyBandOfRows) {
    std::mt19937 rng(99);
    struct Case {
        int x, y, wx, wy, step, t, kind;
    } cases[] = {
        {30, 25, 8, 6, 3, 3, 2},  {30, 25, 8, 6, 3, 0, 2},   {17, 19, 17, 19, 4, 7, 1},
        {40, 9, 5, 9, 1, 40, 2},  {23, 31, 2, 7, 2, 1, 2},   {33, 27, 11, 5, 20, 2147483647, 1},
        {12, 40, 6, 3, 2, -3, 1}, {25, 25, 4, 4, 1, 255, 0},
    };
    for (const Case& c : cases) {
        const Image im = make_image(rng, c.x, c.y, c.kind);
        long long cols = 0, rows = 0;
        ASSERT_EQ(window_grid_size(c.x, c.y, c.wx, c.wy, c.step, &cols, &rows), 0);
        std::vector<double> all(static_cast<std::size_t>(cols * rows * 256));
        std::vector<int> classes(static_cast<std::size_t>(cols * rows));
        ASSERT_EQ(compute_window_features_u8(im.band.data(), im.mask.data(), c.x, c.y, c.wx, c.wy,
                                             c.step, c.t, 0, rows, all.data(), classes.data(), 0),
                  0);
        for (long long r = 0; r < rows; ++r)
            for (long long col = 0; col < cols; ++col) {
                const int x0 = static_cast<int>(col * c.step), y0 = static_cast<int>(r * c.step);
                const auto expect = reference_histogram(im, x0, y0, c.wx, c.wy, c.t);
                const std::size_t w = static_cast<std::size_t>(r * cols + col);
                ASSERT_EQ(std::memcmp(all.data() + w * 256, expect.data(), 256 * sizeof(double)), 0)
                    << "window (" << col << ", " << r << ") T " << c.t;
                ASSERT_EQ(classes[w], reference_class(im, x0, y0, c.wx, c.wy));
            }

        // A band of rows is that slice of the whole, whatever the threads;
        // either output alone is the same as with both.
        for (long long first = 0; first < rows; first += 2) {
            const long long count = std::min(3LL, rows - first);
            for (int threads : {1, 3}) {
                std::vector<double> part(static_cast<std::size_t>(count * cols * 256), -1.0);
                std::vector<int> part_classes(static_cast<std::size_t>(count * cols), -1);
                ASSERT_EQ(compute_window_features_u8(im.band.data(), nullptr, c.x, c.y, c.wx, c.wy,
                                                     c.step, c.t, first, count, part.data(),
                                                     nullptr, threads),
                          0);
                ASSERT_EQ(compute_window_features_u8(nullptr, im.mask.data(), c.x, c.y, c.wx, c.wy,
                                                     c.step, c.t, first, count, nullptr,
                                                     part_classes.data(), threads),
                          0);
                EXPECT_EQ(std::memcmp(part.data(), all.data() + first * cols * 256,
                                      part.size() * sizeof(double)),
                          0);
                EXPECT_TRUE(std::equal(part_classes.begin(), part_classes.end(),
                                       classes.begin() + first * cols));
            }
        }
    }
}

// What a thread keeps from unit to unit (sliding counts, the code image) must
// not leak into the next unit, whatever units one thread happens to take:
// here one workspace takes every unit of partitions made for several threads,
// in order (as a thread does when the others are slow) and in reverse.  The
// grids end in a block of one window row cut into stretches, where a window's
// left neighbour lies in the unit before.
struct UnitWindow {
    const qent_engine::Grid* grid;
    qent_engine::Workspace* ws;
    std::vector<double>* histograms;
    std::vector<int>* classes;
};

void unit_window_sink(void* context, int unit_row, int64_t row, int64_t column,
                      const double* histogram) {
    auto* out = static_cast<UnitWindow*>(context);
    const std::size_t w = static_cast<std::size_t>(row * out->grid->columns + column);
    std::memcpy(out->histograms->data() + w * 256, histogram, 256 * sizeof(double));
    (*out->classes)[w] =
        qent_engine::window_mask_class(*out->grid, row, column, out->ws->mask_counts + unit_row);
}

TEST(EngineUnits, AWorkspaceCarriesNothingFromOneUnitToTheNext) {
    std::mt19937 rng(41);
    struct Case {
        int x, y, wx, wy, step, t;
    };
    std::vector<Case> cases = {
        {40, 80, 16, 16, 2, 0},   // 33 window rows: blocks of three or four, then of one
        {40, 80, 16, 16, 2, 3},
        {45, 34, 12, 10, 1, -2},  // 25 window rows: blocks of two or three, then of one
        {70, 27, 9, 7, 4, 0},
    };
    // And grids of every shape, mostly overlapping windows.
    for (int n = 0; n < 24; ++n) {
        const int x = 8 + static_cast<int>(rng() % 32), y = 8 + static_cast<int>(rng() % 40);
        const int wx = 3 + static_cast<int>(rng() % (x - 2)), wy = 3 + static_cast<int>(rng() % (y - 2));
        const int step = 1 + static_cast<int>(rng() % (n % 4 == 0 ? 12 : 4));
        cases.push_back({x, y, wx, wy, step, parameters[n % (sizeof parameters / sizeof parameters[0])]});
    }
    for (const Case& c : cases) {
        const Image im = make_image(rng, c.x, c.y, 2);
        qent_engine::Grid g;
        ASSERT_EQ(qent_engine::make_grid(im.band.data(), im.mask.data(), c.x, c.y, c.wx, c.wy,
                                         c.step, c.t, &g),
                  0);
        std::vector<double> expect(static_cast<std::size_t>(g.columns * g.rows * 256));
        std::vector<int> expect_classes(static_cast<std::size_t>(g.columns * g.rows));
        for (int64_t r = 0; r < g.rows; ++r)
            for (int64_t col = 0; col < g.columns; ++col) {
                const int x0 = static_cast<int>(col * c.step), y0 = static_cast<int>(r * c.step);
                const std::size_t w = static_cast<std::size_t>(r * g.columns + col);
                const auto h = reference_histogram(im, x0, y0, c.wx, c.wy, c.t);
                std::copy(h.begin(), h.end(), expect.begin() + static_cast<long>(w * 256));
                expect_classes[w] = reference_class(im, x0, y0, c.wx, c.wy);
            }
        qent_engine::MembershipTable table;
        qent_engine::make_membership_table(c.t, &table);
        for (const Tuning& tuning : tunings())
            for (int threads : {2, 3, 8})
                for (bool text : {false, true})
                    for (bool reverse : {false, true}) {
                        // The text's plan cuts the units as the text does;
                        // process_unit still computes their doubles.
                        const qent_engine::Partition part = qent_engine::make_plan(
                            g, tuning, table, 0, g.rows, threads,
                            text ? qent_engine::Output::text : qent_engine::Output::histograms);
                        qent_engine::Workspace ws;
                        ASSERT_TRUE(qent_engine::allocate_workspace(part, tuning, &ws));
                        std::vector<double> got(expect.size(), -1.0);
                        std::vector<int> classes(expect_classes.size(), -1);
                        UnitWindow out{&g, &ws, &got, &classes};
                        for (int64_t n = 0; n < part.units; ++n)
                            qent_engine::process_unit(g, part, tuning, table,
                                                      reverse ? part.units - 1 - n : n, &ws,
                                                      unit_window_sink, &out);
                        const auto where = ::testing::Message()
                                           << c.x << "x" << c.y << " window " << c.wx << "x"
                                           << c.wy << " step " << c.step << " T " << c.t
                                           << " threads " << threads << " units " << part.units
                                           << " rows per unit " << part.unit_rows
                                           << (reverse ? " reversed" : "");
                        ASSERT_EQ(std::memcmp(got.data(), expect.data(),
                                              expect.size() * sizeof(double)),
                                  0)
                            << where;
                        ASSERT_EQ(classes, expect_classes) << where;
                    }
    }
}

TEST(EngineArrays, Refusals) {
    const std::vector<std::uint8_t> band(100, 1), mask(100, 2);
    double h[256 * 4];
    int cls[4];
    struct Case {
        int x, y, wx, wy, step;
        bool band, mask, hist, classes;
        long long first, count;
        int threads, status;
    } cases[] = {
        {0, 10, 3, 3, 1, true, true, true, true, 0, 1, 1, FEATURE_ENGINE_BAD_IMAGE_SIZE},
        {10, -1, 3, 3, 1, true, true, true, true, 0, 1, 1, FEATURE_ENGINE_BAD_IMAGE_SIZE},
        {10, 10, 0, 3, 1, true, true, true, true, 0, 1, 1, FEATURE_ENGINE_BAD_WINDOW_SIZE},
        {10, 10, 3, -2, 1, true, true, true, true, 0, 1, 1, FEATURE_ENGINE_BAD_WINDOW_SIZE},
        {10, 10, 11, 3, 1, true, true, true, true, 0, 1, 1, FEATURE_ENGINE_WINDOW_TOO_LARGE},
        {10, 10, 3, 11, 1, true, true, true, true, 0, 1, 1, FEATURE_ENGINE_WINDOW_TOO_LARGE},
        {10, 10, 3, 3, 0, true, true, true, true, 0, 1, 1, FEATURE_ENGINE_BAD_STEP},
        {10, 10, 3, 3, 4, false, true, true, true, 0, 1, 1, FEATURE_ENGINE_NULL_POINTER},
        {10, 10, 3, 3, 4, true, false, true, true, 0, 1, 1, FEATURE_ENGINE_NULL_POINTER},
        {10, 10, 3, 3, 4, true, true, true, true, -1, 1, 1, FEATURE_ENGINE_BAD_ROWS},
        {10, 10, 3, 3, 4, true, true, true, true, 2, 2, 1, FEATURE_ENGINE_BAD_ROWS},  // 2 rows only
        {10, 10, 3, 3, 4, true, true, true, true, 0, -1, 1, FEATURE_ENGINE_BAD_ROWS},
        {10, 10, 3, 3, 4, true, true, true, true, 1, LLONG_MAX, 1, FEATURE_ENGINE_BAD_ROWS},
        {10, 10, 3, 3, 4, true, true, true, true, 0, 1, -1, FEATURE_ENGINE_BAD_THREADS},
        {10, 10, 3, 3, 4, true, true, true, true, 2, 0, 1, 0},  // nothing to do
        {10, 10, 3, 3, 4, false, false, false, false, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute_window_features_u8(c.band ? band.data() : nullptr,
                                             c.mask ? mask.data() : nullptr, c.x, c.y, c.wx, c.wy,
                                             c.step, 1, c.first, c.count, c.hist ? h : nullptr,
                                             c.classes ? cls : nullptr, c.threads),
                  c.status)
            << c.x << " " << c.y << " " << c.wx << " " << c.wy << " first " << c.first;
    }
    long long cols = -1, rows = -1;
    EXPECT_EQ(window_grid_size(10, 10, 3, 3, 0, &cols, &rows), FEATURE_ENGINE_BAD_STEP);
    EXPECT_EQ(cols, -1);
    EXPECT_EQ(window_grid_size(10, 10, 3, 3, 1, nullptr, &rows), FEATURE_ENGINE_NULL_POINTER);
    EXPECT_EQ(window_grid_size(100, 60, 32, 32, 16, &cols, &rows), 0);
    EXPECT_EQ(cols, 5);
    EXPECT_EQ(rows, 2);
}

// A cancel flag read as 0 changes nothing; one already set stops the call
// before its first unit, so the arrays keep what they held.
TEST(EngineArrays, CancelFlag) {
    std::mt19937 rng(5);
    const Image im = make_image(rng, 70, 50, 2);
    long long cols = 0, rows = 0;
    ASSERT_EQ(window_grid_size(70, 50, 9, 7, 2, &cols, &rows), 0);
    const std::size_t windows = static_cast<std::size_t>(cols * rows);
    std::vector<double> expect(windows * 256);
    std::vector<int> expect_classes(windows);
    ASSERT_EQ(compute_window_features_u8(im.band.data(), im.mask.data(), 70, 50, 9, 7, 2, 3, 0,
                                         rows, expect.data(), expect_classes.data(), 1),
              0);
    for (int threads : {1, 4}) {
        for (int t : {3, 0}) {
            std::vector<double> h(windows * 256, -1.0);
            std::vector<int> cls(windows, -1);
            const int go = 0, stop = 1;
            ASSERT_EQ(compute_window_features_cancellable_u8(im.band.data(), im.mask.data(), 70,
                                                             50, 9, 7, 2, t, 0, rows, h.data(),
                                                             cls.data(), threads, &stop),
                      FEATURE_ENGINE_CANCELLED);
            EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](double v) { return v == -1.0; }));
            EXPECT_TRUE(std::all_of(cls.begin(), cls.end(), [](int v) { return v == -1; }));
            if (t == 0) continue;
            ASSERT_EQ(compute_window_features_cancellable_u8(im.band.data(), im.mask.data(), 70,
                                                             50, 9, 7, 2, t, 0, rows, h.data(),
                                                             cls.data(), threads, &go),
                      0);
            EXPECT_EQ(std::memcmp(h.data(), expect.data(), h.size() * sizeof(double)), 0);
            EXPECT_EQ(cls, expect_classes);
        }
    }
}

// The count of windows done reaches the grid's windows in a band of rows,
// whatever the plan: every tuning, chains forced and forbidden, the ordered
// sums, the six-decimal arrays (fixed-point sums where they pay) and the
// classes alone; and a call that is cancelled counts fewer.
TEST(EngineArrays, WindowsDoneReachTheBandsWindows) {
    std::mt19937 rng(8);
    const int x = 90, y = 70, wx = 12, wy = 9, step = 2;
    const Image im = make_image(rng, x, y, 2);
    long long cols = 0, rows = 0;
    ASSERT_EQ(window_grid_size(x, y, wx, wy, step, &cols, &rows), 0);
    std::vector<double> h(static_cast<std::size_t>(cols * rows * 256));
    std::vector<int> cls(static_cast<std::size_t>(cols * rows));
    std::vector<Tuning> all = tunings();
    for (int chains : {0, 1}) {
        Tuning t = qent_engine::default_tuning();
        t.chains = chains;
        all.push_back(t);
    }
    for (const Tuning& tuning : all)
        for (int threads : {1, 3})
            for (int output = 0; output < 3; ++output)
                for (long long first : {0LL, 5LL}) {
                    long long done = 0;
                    ASSERT_EQ(qent_engine::compute_window_features(
                                  tuning, im.band.data(), im.mask.data(), x, y, wx, wy, step, 3,
                                  first, rows - first, output == 2 ? nullptr : h.data(),
                                  cls.data(), threads, nullptr, nullptr, output == 1, &done),
                              0);
                    EXPECT_EQ(done, (rows - first) * cols) << threads << " " << output;
                }
    const int stop = 1;
    long long done = 0;
    ASSERT_EQ(compute_window_features_counted(im.band.data(), im.mask.data(), x, y, wx, wy, step,
                                              3, nullptr, 0, rows, h.data(), cls.data(), 2,
                                              &stop, 0, &done),
              FEATURE_ENGINE_CANCELLED);
    EXPECT_LT(done, rows * cols);
    done = 0;
    ASSERT_EQ(compute_window_features_counted(im.band.data(), im.mask.data(), x, y, wx, wy, step,
                                              3, nullptr, 0, rows, h.data(), cls.data(), 2,
                                              nullptr, 1, &done),
              0);
    EXPECT_EQ(done, rows * cols);
}

// A flag set and cleared again while the call runs, in short pulses: a unit
// that read it set stops with its windows unfinished, so the call must report
// the cancel even where every later read finds the flag clear; otherwise
// every window is complete.
TEST(EngineArrays, CancelFlagClearedAgainStillReportsTheStop) {
    std::mt19937 rng(6);
    const int x = 150, y = 110, w = 14, step = 2, t = 3;
    const Image im = make_image(rng, x, y, 1);
    long long cols = 0, rows = 0;
    ASSERT_EQ(window_grid_size(x, y, w, w, step, &cols, &rows), 0);
    const std::size_t windows = static_cast<std::size_t>(cols * rows);
    std::vector<double> expect(windows * 256);
    std::vector<int> expect_classes(windows);
    ASSERT_EQ(compute_window_features_u8(im.band.data(), im.mask.data(), x, y, w, w, step, t, 0,
                                         rows, expect.data(), expect_classes.data(), 1),
              0);
    for (int round = 0; round < 12; ++round) {
        int flag = 0;
        std::atomic<bool> done{false};
        std::thread pulses([&] {
            while (!done) {
                __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
                const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(200);
                while (std::chrono::steady_clock::now() < until) {
                }
                __atomic_store_n(&flag, 0, __ATOMIC_RELAXED);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        std::vector<double> h(windows * 256, -1.0);
        std::vector<int> cls(windows, -1);
        const int status = compute_window_features_cancellable_u8(
            im.band.data(), im.mask.data(), x, y, w, w, step, t, 0, rows, h.data(), cls.data(),
            1 + round % 2, &flag);
        done = true;
        pulses.join();
        if (status == FEATURE_ENGINE_CANCELLED) continue;
        ASSERT_EQ(status, 0);
        EXPECT_EQ(std::memcmp(h.data(), expect.data(), h.size() * sizeof(double)), 0)
            << "round " << round << ": success over unfinished windows";
        EXPECT_EQ(cls, expect_classes);
    }
}

// ---- Writer: refusals, write errors, progress ----------------------------------

TEST(EngineWriter, Refusals) {
    const std::vector<std::uint8_t> band(100, 1), mask(100, 2);
    TextSink sink;
    EXPECT_EQ(write_window_features_u8(sink.get(), band.data(), mask.data(), 10, 0, 3, 3, 1, 1, 1,
                                       nullptr, nullptr),
              FEATURE_ENGINE_BAD_IMAGE_SIZE);
    EXPECT_EQ(write_window_features_u8(sink.get(), band.data(), mask.data(), 10, 10, 3, 0, 1, 1, 1,
                                       nullptr, nullptr),
              FEATURE_ENGINE_BAD_WINDOW_SIZE);
    EXPECT_EQ(write_window_features_u8(sink.get(), band.data(), mask.data(), 10, 10, 12, 3, 1, 1,
                                       1, nullptr, nullptr),
              FEATURE_ENGINE_WINDOW_TOO_LARGE);
    EXPECT_EQ(write_window_features_u8(sink.get(), band.data(), mask.data(), 10, 10, 3, 3, -2, 1,
                                       1, nullptr, nullptr),
              FEATURE_ENGINE_BAD_STEP);
    EXPECT_EQ(write_window_features_u8(nullptr, band.data(), mask.data(), 10, 10, 3, 3, 1, 1, 1,
                                       nullptr, nullptr),
              FEATURE_ENGINE_NULL_POINTER);
    EXPECT_EQ(write_window_features_u8(sink.get(), band.data(), nullptr, 10, 10, 3, 3, 1, 1, 1,
                                       nullptr, nullptr),
              FEATURE_ENGINE_NULL_POINTER);
    EXPECT_EQ(write_window_features_u8(sink.get(), band.data(), mask.data(), 10, 10, 3, 3, 1, 1,
                                       -1, nullptr, nullptr),
              FEATURE_ENGINE_BAD_THREADS);
    EXPECT_EQ(sink.text(), "");
}

// A stream that accepts `budget` bytes and then fails every write.
struct Budget {
    long long left;
    std::string got;
};

ssize_t budget_write(void* cookie, const char* data, std::size_t size) {
    auto* b = static_cast<Budget*>(cookie);
    if (b->left <= 0) return -1;
    const auto n = static_cast<std::size_t>(std::min<long long>(b->left, static_cast<long long>(size)));
    b->got.append(data, n);
    b->left -= static_cast<long long>(n);
    return static_cast<ssize_t>(n);
}

// A stream whose writes go to write(cookie, ...): fopencookie in glibc and
// musl, funopen in the BSDs' and macOS's C libraries.
template <ssize_t (*write)(void*, const char*, std::size_t)>
std::FILE* cookie_stream(void* cookie) {
#if defined(__GLIBC__) || defined(__linux__)
    cookie_io_functions_t io{};
    io.write = write;
    return fopencookie(cookie, "w", io);
#else
    return funopen(cookie, nullptr,
                   [](void* c, const char* data, int size) {
                       return static_cast<int>(write(c, data, static_cast<std::size_t>(size)));
                   },
                   nullptr, nullptr);
#endif
}

std::FILE* budget_stream(Budget* b) { return cookie_stream<budget_write>(b); }

TEST(EngineWriter, WriteErrorsAreReported) {
    std::mt19937 rng(5);
    const Image im = make_image(rng, 80, 60, 1);
    const std::string expect = scan_text(im, 6, 6, 2, 2);
    for (long long budget : {0LL, 1000LL, 300000LL}) {
        for (int threads : {1, 4}) {
            Budget b{budget, {}};
            std::FILE* f = budget_stream(&b);
            ASSERT_NE(f, nullptr);
            std::setvbuf(f, nullptr, _IONBF, 0);  // every write reaches the cookie
            EXPECT_EQ(write_window_features_u8(f, im.band.data(), im.mask.data(), im.x, im.y, 6, 6,
                                               2, 2, threads, nullptr, nullptr),
                      FEATURE_ENGINE_WRITE_ERROR)
                << budget << " " << threads;
            std::fclose(f);
            // What got through is the start of the right text.
            EXPECT_EQ(b.got, expect.substr(0, b.got.size()));
        }
    }
}

struct ProgressLog {
    std::thread::id thread;
    bool same_thread = true;
    std::vector<std::pair<long long, long long>> calls;
};

void log_progress(void* context, long long done, long long total) {
    auto* log = static_cast<ProgressLog*>(context);
    if (std::this_thread::get_id() != log->thread) log->same_thread = false;
    log->calls.emplace_back(done, total);
}

TEST(EngineWriter, ProgressCountsUpToTheTotalOnTheCallingThread) {
    std::mt19937 rng(3);
    const Image im = make_image(rng, 90, 70, 2);
    Tuning tuning = qent_engine::default_tuning();
    tuning.unit_text_bytes = 1;  // a unit per window
    for (int threads : {1, 3}) {
        ProgressLog log{std::this_thread::get_id(), true, {}};
        TextSink sink;
        ASSERT_EQ(qent_engine::write_window_features(tuning, sink.get(), im.band.data(),
                                                     im.mask.data(), im.x, im.y, 8, 8, 2, 4,
                                                     threads, log_progress, &log),
                  0);
        const long long total = 42LL * 32LL;
        ASSERT_GE(log.calls.size(), 2u);
        EXPECT_TRUE(log.same_thread);
        EXPECT_EQ(log.calls.front(), std::make_pair(0LL, total));
        EXPECT_EQ(log.calls.back(), std::make_pair(total, total));
        for (std::size_t i = 1; i < log.calls.size(); ++i) {
            EXPECT_LE(log.calls[i - 1].first, log.calls[i].first);
            EXPECT_EQ(log.calls[i].second, total);
        }
    }
}

// A cancel flag set by the stream at its first write: the call stops with
// what it wrote a prefix of the whole text; never set, the text is whole.
struct CancellingSink {
    int flag = 0;
    std::string got;
};

ssize_t cancelling_write(void* cookie, const char* data, std::size_t size) {
    auto* sink = static_cast<CancellingSink*>(cookie);
    sink->got.append(data, size);
    __atomic_store_n(&sink->flag, 1, __ATOMIC_RELAXED);
    return static_cast<ssize_t>(size);
}

TEST(EngineWriter, CancelFlagStopsTheWriter) {
    std::mt19937 rng(4);
    const Image im = make_image(rng, 160, 120, 2);
    const std::string expect = scan_text(im, 8, 8, 1, 3);
    for (int threads : {1, 3}) {
        CancellingSink sink;
        std::FILE* f = cookie_stream<cancelling_write>(&sink);
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);  // every write reaches the cookie
        Tuning tuning = qent_engine::default_tuning();
        tuning.unit_text_bytes = 1;  // a unit per window: many blocks
        EXPECT_EQ(qent_engine::write_window_features(tuning, f, im.band.data(), im.mask.data(),
                                                     im.x, im.y, 8, 8, 1, 3, threads, nullptr,
                                                     nullptr, nullptr, &sink.flag),
                  FEATURE_ENGINE_CANCELLED)
            << threads;
        std::fclose(f);
        const std::string& got = sink.got;
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), expect.size());
        EXPECT_EQ(got, expect.substr(0, got.size()));
        const int go = 0;
        TextSink whole;
        ASSERT_EQ(write_window_features_cancellable(whole.get(), im.band.data(), im.mask.data(),
                                                    im.x, im.y, 8, 8, 1, 3, nullptr, threads,
                                                    nullptr, nullptr, &go),
                  0);
        EXPECT_EQ(whole.text(), expect);
    }
}

#if defined(__linux__)
TEST(EngineThreads, AllowedCpusFollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(allowed_cpu_count(), CPU_COUNT(&saved));
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(allowed_cpu_count(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}
#else
TEST(EngineThreads, AllowedCpusAreTheProcessorsTheSystemReports) {
    EXPECT_EQ(allowed_cpu_count(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}
#endif

// ---- Kernels -------------------------------------------------------------------

TEST(EngineKernels, VectorFormsMatchTheScalarReferenceAndThePixelKernel) {
    std::mt19937 rng(17);
    const int x = 7, y = 40, count = y - 2;
    for (int t : {1, 2, 3, 7, 40, 255, 2147483647}) {
        for (int kind : {1, 2}) {
            const Image im = make_image(rng, x, y, kind);
            qent_engine::MembershipTable table;
            qent_engine::make_membership_table(t, &table);
            const int stride = qent_engine::BLOCK_ROW_STRIDE;
            std::vector<double> ref(static_cast<std::size_t>(count) * stride, -1.0);
            std::vector<std::uint8_t> masks(count);
            qent_engine::column_distributions(Kernel::scalar, im.band.data(), x, 3, 1, count,
                                              table, ref.data(), masks.data());
            // The scalar form gives pixel_code_distribution's products, bit
            // for bit, and every run the masks leave out is all +0.0.
            std::vector<double> d(256);
            std::uint8_t nb[9];
            for (int r = 0; r < count; ++r) {
                extract_rect_u8(im.band.data(), nb, x, y, 2, r, 3, 3);
                pixel_code_distribution(nb, 3, d.data(), t);
                for (int c = 0; c < 256; ++c) {
                    const double v = qent_engine::block_value(ref.data() + r * stride, c);
                    ASSERT_EQ(std::memcmp(&d[c], &v, sizeof v), 0)
                        << "T " << t << " row " << r << " code " << c;
                    if ((masks[r] >> (c / 32)) & 1) continue;
                    ASSERT_EQ(d[c], 0.0);
                    ASSERT_FALSE(std::signbit(d[c]));
                }
            }
            for (Kernel k : {Kernel::vector, Kernel::vector_avx2}) {
                if (!qent_engine::kernel_available(k)) continue;
                std::vector<double> got(ref.size(), -1.0);
                std::vector<std::uint8_t> got_masks(count);
                qent_engine::column_distributions(k, im.band.data(), x, 3, 1, count, table,
                                                  got.data(), got_masks.data());
                ASSERT_EQ(std::memcmp(got.data(), ref.data(), ref.size() * sizeof(double)), 0)
                    << "T " << t;
                ASSERT_EQ(got_masks, masks);

                // Sums for one to eleven windows at once (every grouping of
                // the vector forms), over uneven blocks and spans, from
                // uneven starting values, where every addition rounds; the
                // vector forms leave out the runs of zeros, or add them.
                for (int windows = 1; windows <= 11; ++windows) {
                    std::vector<double> a(256 * windows), b(256 * windows);
                    for (std::size_t c = 0; c < a.size(); ++c)
                        a[c] = b[c] = std::ldexp(1.0 + static_cast<double>(c % 701) / 3.0,
                                                 static_cast<int>(c % 9) - 4);
                    std::vector<double*> pa(windows), pb(windows);
                    for (int w = 0; w < windows; ++w) {
                        pa[w] = a.data() + 256 * w;
                        pb[w] = b.data() + 256 * w;
                    }
                    for (int start = 0; start < count; start += 13) {
                        const int n = std::min(13, count - start);
                        const double* block = ref.data() + start * stride;
                        qent_engine::RowRuns runs;
                        qent_engine::index_runs(masks.data() + start, n, &runs);
                        for (auto [from, to] : {std::pair{0, 4}, {4, 5}, {5, 5}, {5, n}}) {
                            qent_engine::accumulate_rows(Kernel::scalar, pa.data(), windows,
                                                         block, &runs, from, to);
                            qent_engine::accumulate_rows(k, pb.data(), windows, block,
                                                         (from + windows) % 2 ? &runs : nullptr,
                                                         from, to);
                        }
                    }
                    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0)
                        << "T " << t << " windows " << windows;
                }

                // Two windows going on and two joining them at `mid`.
                std::vector<double> a(256 * 4), b(256 * 4);
                for (std::size_t c = 0; c < a.size(); ++c)
                    a[c] = b[c] = std::ldexp(1.0 + static_cast<double>(c % 503) / 7.0,
                                             static_cast<int>(c % 7) - 3);
                double* pa[4] = {a.data(), a.data() + 256, a.data() + 512, a.data() + 768};
                double* pb[4] = {b.data(), b.data() + 256, b.data() + 512, b.data() + 768};
                for (auto [from, mid, to] : {std::tuple{0, 2, 16}, {3, 3, 9}, {5, 20, 20},
                                             {1, 30, count}, {0, 0, count}}) {
                    qent_engine::accumulate_rows_joined(Kernel::scalar, pa, ref.data(), from, mid, to);
                    qent_engine::accumulate_rows_joined(k, pb, ref.data(), from, mid, to);
                }
                ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0)
                    << "T " << t << " joined";
            }
        }
    }
}

}  // namespace
