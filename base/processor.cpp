// The one place that reads the processor's features and chooses the vector
// forms (processor.h): the features are read once, on first use, and the
// table of forms is filled from them once.
#include "processor.h"

namespace qent_base {

namespace {

struct Features {
    bool avx2;
    bool avx512f;
};

Features read_features() {
#if QENT_X86_64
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

int widest_lanes() { return lanes_available(8) ? 8 : lanes_available(4) ? 4 : 1; }

}  // namespace

bool kernel_available(Kernel kernel) {
    return kernel != Kernel::vector_avx2 || features().avx2;
}

bool lanes_available(int lanes) {
    if (lanes == 1) return true;
#if QENT_X86_64
    if (lanes == 4) return features().avx2;
    if (lanes == 8) return features().avx512f;
#endif
    return false;
}

const VectorForms& vector_forms() {
    static const VectorForms forms = {
        features().avx2 ? Kernel::vector_avx2 : Kernel::vector,
        // The AVX2 kernel's processors mostly have AVX-512 too.
        features().avx2 && features().avx512f,
        widest_lanes(),
        widest_lanes(),
    };
    return forms;
}

}  // namespace qent_base
