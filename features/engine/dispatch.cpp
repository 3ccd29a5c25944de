// The one place that chooses the instruction set: the processor's features
// are read once, on first use, and every form that depends on them asks
// here (the engine's kernels, the fixed-point sums' eight lanes, the feature
// file's AVX2 and AVX-512 line writers).  The forms differ only in how many
// values one instruction handles, never in the operations a value goes
// through (see kernels.cpp and fixed_sums.cpp), so the choice changes no
// result.
#include "engine_internal.h"

namespace qent_engine {

namespace {

struct Features {
    bool avx2;
    bool avx512f;
};

Features read_features() {
#if QENT_ENGINE_X86_64
    __builtin_cpu_init();
    return {__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("avx512f") != 0};
#else
    return {false, false};
#endif
}

const Features& features() {
    static const Features f = read_features();
    return f;
}

}  // namespace

bool kernel_available(Kernel kernel) {
    return kernel != Kernel::vector_avx2 || features().avx2;
}

Kernel best_kernel() { return features().avx2 ? Kernel::vector_avx2 : Kernel::vector; }

bool eight_lanes_available() { return features().avx512f; }

}  // namespace qent_engine
