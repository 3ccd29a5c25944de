// The two arithmetic kernels of the feature engine, in a scalar reference form
// and in a 4-lane vector form compiled twice (base instruction set and AVX2,
// picked at run time).
//
// Exactness.  Every lane of a vector multiply or add is one IEEE double
// operation rounded to nearest, the same operation the scalar form performs
// on that value; the build forbids contraction into fused multiply-adds and
// the AVX2 variant does not enable FMA at all.  The vector forms therefore
// differ from the scalar one only in how many values they handle per
// instruction, never in the operations any one value goes through.
#include "engine_internal.h"

#include <cstring>

namespace qent_engine {

const int neighbour_dx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
const int neighbour_dy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

void make_membership_table(int fuzzification, MembershipTable* table) {
    for (int i = 0; i < 511; ++i) {
        pattern_memberships(i - 255, fuzzification, &table->m0[i], &table->m1[i]);
        table->hard[i] = table->m0[i] == 0.0 ? 1 : table->m1[i] == 0.0 ? 2 : 0;
    }
}

namespace {

// The eight factor pairs of the pixel at `centre` (a pointer into the band),
// and which of the eight runs of 32 codes (codes 32g to 32g + 31, whose bits 5
// to 7 are g) can hold a value other than +0.0.  A hard neighbour among bits 5
// to 7 has a factor of exactly 0.0, and every product that takes it is +0.0
// (the other factors are finite and not negative); that rules out the half of
// the runs that select it.
inline unsigned pixel_factors(const uint8_t* centre, int64_t x_size, const MembershipTable& table,
                              double* f0, double* f1) {
    // Per bit 5, 6, 7 and its state (graded, hard 1, hard 0): the runs left.
    static constexpr uint8_t runs_left[3][3] = {
        {0xFF, 0xAA, 0x55}, {0xFF, 0xCC, 0x33}, {0xFF, 0xF0, 0x0F}};
    const int c = *centre;
    int index[8];
    for (int k = 0; k < 8; ++k) {
        index[k] = centre[neighbour_dy[k] * x_size + neighbour_dx[k]] - c + 255;
        f0[k] = table.m0[index[k]];
        f1[k] = table.m1[index[k]];
    }
    return runs_left[0][table.hard[index[5]]] & runs_left[1][table.hard[index[6]]] &
           runs_left[2][table.hard[index[7]]];
}

// ---- Scalar reference ------------------------------------------------------------

// After level k the first 2^(k+1) entries hold the products of factors 0 to k
// for every choice of those bits: entry i is the product for the low bits i.
// Level k + 1 extends entry i by factor k + 1 with bit k + 1 clear (m0, kept
// at i) and set (m1, moved to i + 2^(k+1)).  So entry c at the end is
// ((((1.0 * f0) * f1) * ...) * f7) for code c, one rounding per step, as the
// per-code product computes it; 1.0 * f0 is f0 exactly.
void tree_scalar(const double* f0, const double* f1, double* out) {
    out[0] = f0[0];
    out[1] = f1[0];
    for (int k = 1; k < 8; ++k) {
        const int n = 1 << k;
        for (int i = 0; i < n; ++i) {
            const double p = out[i];
            out[n + i] = p * f1[k];
            out[i] = p * f0[k];
        }
    }
}

void column_scalar(const uint8_t* band, int64_t x_size, int x, int64_t y_first, int count,
                   const MembershipTable& table, double* out, uint8_t* masks) {
    for (int r = 0; r < count; ++r) {
        const uint8_t* centre = band + (y_first + r) * x_size + x;
        double f0[8], f1[8];
        masks[r] = static_cast<uint8_t>(pixel_factors(centre, x_size, table, f0, f1));
        tree_scalar(f0, f1, out + static_cast<int64_t>(r) * BLOCK_ROW_STRIDE);
    }
}

// The reference adds every value of every row, zeros included, one window
// after the other.
void accumulate_scalar(double* const* acc, int windows, const double* block, int from, int to) {
    for (int w = 0; w < windows; ++w)
        for (int r = from; r < to; ++r) {
            const double* row = block + static_cast<int64_t>(r) * BLOCK_ROW_STRIDE;
            for (int c = 0; c < PATTERN_CODES; ++c) acc[w][c] = acc[w][c] + row[c];
        }
}

// ---- Vector form -----------------------------------------------------------------

// Four doubles; the unaligned alias type reads and writes them anywhere in a
// double array.
typedef double v4d __attribute__((vector_size(32)));
typedef double v4d_mem __attribute__((vector_size(32), aligned(8), may_alias));

#define LOAD4(p) (*reinterpret_cast<const v4d_mem*>(p))
#define STORE4(p, v) (*reinterpret_cast<v4d_mem*>(p) = (v))

// The same tree, depth first from level 5 on: each vector of the 32 products
// of bits 0 to 4 is carried through bits 5, 6 and 7 in registers and only the
// final products are stored.  Vector v of the output holds codes 4v to 4v + 3:
// bits 0 and 1 are the lane, bits 2 to 4 are v mod 8 (the level-5 vector it
// comes from) and bits 5 to 7 are v / 8.  Every value still takes its factors
// bit 0 first, one rounding per step.
__attribute__((always_inline)) inline void tree_vector(const double* f0, const double* f1,
                                                       double* out) {
    // Levels 0 and 1 in one multiply: lane i is f(bit 0 of i) * f(bit 1 of i).
    const v4d low = {f0[0], f1[0], f0[0], f1[0]};
    const v4d second = {f0[1], f0[1], f1[1], f1[1]};
    v4d p[8];
    p[0] = low * second;
    for (int k = 2, n = 1; k < 5; ++k, n *= 2) {
        const v4d a = {f0[k], f0[k], f0[k], f0[k]};
        const v4d b = {f1[k], f1[k], f1[k], f1[k]};
        for (int j = 0; j < n; ++j) {
            p[j + n] = p[j] * b;
            p[j] = p[j] * a;
        }
    }
    const v4d a5 = {f0[5], f0[5], f0[5], f0[5]}, b5 = {f1[5], f1[5], f1[5], f1[5]};
    const v4d a6 = {f0[6], f0[6], f0[6], f0[6]}, b6 = {f1[6], f1[6], f1[6], f1[6]};
    const v4d a7 = {f0[7], f0[7], f0[7], f0[7]}, b7 = {f1[7], f1[7], f1[7], f1[7]};
    for (int j = 0; j < 8; ++j) {
        const v4d q0 = p[j] * a5, q1 = p[j] * b5;          // bit 5 clear, set
        const v4d r00 = q0 * a6, r01 = q0 * b6;            // bit 6 clear, set
        const v4d r10 = q1 * a6, r11 = q1 * b6;
        STORE4(out + 4 * (j + 0), r00 * a7);
        STORE4(out + 4 * (j + 8), r10 * a7);
        STORE4(out + 4 * (j + 16), r01 * a7);
        STORE4(out + 4 * (j + 24), r11 * a7);
        STORE4(out + 4 * (j + 32), r00 * b7);
        STORE4(out + 4 * (j + 40), r10 * b7);
        STORE4(out + 4 * (j + 48), r01 * b7);
        STORE4(out + 4 * (j + 56), r11 * b7);
    }
}

__attribute__((always_inline)) inline void column_vector(const uint8_t* band, int64_t x_size,
                                                         int x, int64_t y_first, int count,
                                                         const MembershipTable& table,
                                                         double* out, uint8_t* masks) {
    for (int r = 0; r < count; ++r) {
        const uint8_t* centre = band + (y_first + r) * x_size + x;
        double f0[8], f1[8];
        masks[r] = static_cast<uint8_t>(pixel_factors(centre, x_size, table, f0, f1));
        tree_vector(f0, f1, out + static_cast<int64_t>(r) * BLOCK_ROW_STRIDE);
    }
}

// The sums of the run for W windows, V vectors (4V codes) of the run at a
// time: the W x V accumulators stay in registers over all the rows, and each
// vector of values, loaded once, goes to all W windows.  Loads, not
// additions, bound these sums, so a load that feeds several windows is the
// gain.  Each code of each window still sees its additions in row order.
// With `listed`, the rows are listed[first] to listed[last - 1]; without, they
// are first to last - 1.
template <int W, int V>
__attribute__((always_inline)) inline void add_slice(double* const* acc, const double* slice,
                                                     const uint8_t* listed, int first, int last) {
    v4d a[W][V];
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) a[w][v] = LOAD4(acc[w] + 4 * v);
    for (int k = first; k < last; ++k) {
        const double* p = slice + BLOCK_ROW_STRIDE * static_cast<int64_t>(listed ? listed[k] : k);
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            const v4d x = LOAD4(p + 4 * v);
#pragma GCC unroll 4
            for (int w = 0; w < W; ++w) a[w][v] = a[w][v] + x;
        }
    }
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) STORE4(acc[w] + 4 * v, a[w][v]);
}

// All 32 codes of the run, for W windows.
template <int W, int V>
__attribute__((always_inline)) inline void add_run(double* const* acc, int offset,
                                                   const double* run_values, const uint8_t* listed,
                                                   int first, int last) {
    double* part[W];
    for (int s = 0; s < RUN_CODES; s += 4 * V) {
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) part[w] = acc[w] + offset + s;
        add_slice<W, V>(part, run_values + s, listed, first, last);
    }
}

__attribute__((always_inline)) inline void accumulate_vector(double* const* acc, int windows,
                                                             const double* block,
                                                             const RowRuns* runs, int from,
                                                             int to) {
    for (int run = 0; run < RUNS; ++run) {
        const uint8_t* listed = nullptr;
        int first = from, last = to;
        if (runs) {
            // Only the rows with values in the run: adding +0.0 to a sum of
            // non-negative values leaves it as it is.
            listed = runs->listed + run * MAX_BLOCK_ROWS;
            first = runs->before[8 * from + run];
            last = runs->before[8 * to + run];
        }
        if (first >= last) continue;
        const double* values = block + RUN_CODES * run;
        const int offset = RUN_CODES * run;
        int w = 0;
        for (; w + 4 <= windows; w += 4) add_run<4, 2>(acc + w, offset, values, listed, first, last);
        switch (windows - w) {
            case 3: add_run<3, 4>(acc + w, offset, values, listed, first, last); break;
            case 2: add_run<2, 4>(acc + w, offset, values, listed, first, last); break;
            case 1: add_run<1, 8>(acc + w, offset, values, listed, first, last); break;
            default: break;
        }
    }
}

void column_base(const uint8_t* band, int64_t x_size, int x, int64_t y_first, int count,
                 const MembershipTable& table, double* out, uint8_t* masks) {
    column_vector(band, x_size, x, y_first, count, table, out, masks);
}

void accumulate_base(double* const* acc, int windows, const double* block, const RowRuns* runs,
                     int from, int to) {
    accumulate_vector(acc, windows, block, runs, from, to);
}

__attribute__((target("avx2"))) void column_avx2(const uint8_t* band, int64_t x_size, int x,
                                                 int64_t y_first, int count,
                                                 const MembershipTable& table, double* out,
                                                 uint8_t* masks) {
    column_vector(band, x_size, x, y_first, count, table, out, masks);
}

__attribute__((target("avx2"))) void accumulate_avx2(double* const* acc, int windows,
                                                     const double* block, const RowRuns* runs,
                                                     int from, int to) {
    accumulate_vector(acc, windows, block, runs, from, to);
}

}  // namespace

bool kernel_available(Kernel kernel) {
    if (kernel == Kernel::vector_avx2) return __builtin_cpu_supports("avx2");
    return true;
}

Kernel best_kernel() {
    return kernel_available(Kernel::vector_avx2) ? Kernel::vector_avx2 : Kernel::vector;
}

void column_distributions(Kernel kernel, const uint8_t* band, int64_t x_size, int x,
                          int64_t y_first, int count, const MembershipTable& table, double* out,
                          uint8_t* masks) {
    switch (kernel) {
        case Kernel::scalar:
            column_scalar(band, x_size, x, y_first, count, table, out, masks);
            break;
        case Kernel::vector:
            column_base(band, x_size, x, y_first, count, table, out, masks);
            break;
        case Kernel::vector_avx2:
            column_avx2(band, x_size, x, y_first, count, table, out, masks);
            break;
    }
}

namespace {

// Byte g of spread.v[m] is bit g of m.
struct Spread {
    uint64_t v[256];
    constexpr Spread() : v() {
        for (unsigned m = 0; m < 256; ++m)
            for (int g = 0; g < 8; ++g)
                if ((m >> g) & 1) v[m] |= uint64_t{1} << (8 * g);
    }
};
constexpr Spread spread;

}  // namespace

void index_runs(const uint8_t* masks, int count, RowRuns* runs) {
    uint64_t listed = 0;  // byte g: rows listed in run g so far
    for (int r = 0; r < count; ++r) {
        std::memcpy(runs->before + 8 * r, &listed, 8);
        // Every run takes row r in its next place; only the runs that keep it
        // move on, so the others overwrite it with their next row.
        for (int g = 0; g < 8; ++g)
            runs->listed[g * MAX_BLOCK_ROWS + ((listed >> (8 * g)) & 0xFF)] = static_cast<uint8_t>(r);
        listed += spread.v[masks[r]];
    }
    std::memcpy(runs->before + 8 * count, &listed, 8);
}

void accumulate_rows(Kernel kernel, double* const* acc, int windows, const double* block,
                     const RowRuns* runs, int from, int to) {
    switch (kernel) {
        case Kernel::scalar: accumulate_scalar(acc, windows, block, from, to); break;
        case Kernel::vector: accumulate_base(acc, windows, block, runs, from, to); break;
        case Kernel::vector_avx2: accumulate_avx2(acc, windows, block, runs, from, to); break;
    }
}

}  // namespace qent_engine
