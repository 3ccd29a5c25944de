// The processor's features and the vector forms that run on them, chosen in
// one table.  Every form of a computation (the engine's kernels and its
// mapped bins' weights, the fixed-point sums, the feature file's line
// writer, the six-decimal values of many doubles) performs the same
// operations on every value as its one-value form and differs only in how
// many values one instruction handles, so which form runs changes no
// result; each form's file proves that.  The table is filled on first
// use, after one read of the processor's features; the tests force other
// forms through the availability queries below.
#ifndef QENT_PROCESSOR_H
#define QENT_PROCESSOR_H

// The x86-64 forms (SSE2, AVX2 and AVX-512 code) are built only where the
// compiler targets x86-64; every other target has the scalar reference and
// the portable vector form.
#if defined(__x86_64__)
#define QENT_X86_64 1
#else
#define QENT_X86_64 0
#endif

namespace qent_base {

// Which implementation of the engine's two arithmetic kernels runs.  All
// perform the same IEEE double operations in the same order per value
// (separate multiplies and adds, no fused operations); they differ only in
// how many lanes they handle at once.
enum class Kernel {
    scalar,       // one double at a time: the reference
    vector,       // 4-lane vectors in the base instruction set (SSE2 pairs on
                  // x86-64, NEON pairs on aarch64, what the target has elsewhere)
    vector_avx2,  // 4-lane vectors on AVX2, chosen at run time; x86-64 only
};

// Whether this build and processor can run `kernel` (vector_avx2: an x86-64
// build on a processor with AVX2).
bool kernel_available(Kernel kernel);

// Whether this build and processor can run the forms of `lanes` 64-bit
// lanes that the fixed-point sums, the line writer and the six-decimal
// values have: 1 always, 4 with AVX2, 8 with AVX-512F (x86-64 only).
bool lanes_available(int lanes);

// The one choice of every form: the widest this processor runs.
struct VectorForms {
    Kernel kernel;           // the engine's kernels, and so its tuning's default
    bool fixed_eight_lanes;  // the fixed-point sums' patterns in eight lanes (AVX-512F)
    int line_lanes;          // the feature file's line writer: 1, 4 or 8 values at a time
    int six_decimals_lanes;  // the six-decimal values of many doubles: 1, 4 or 8
};
const VectorForms& vector_forms();

}  // namespace qent_base

#endif
