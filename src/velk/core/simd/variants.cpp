// Choice of the kernel variant, once per process, by what the processor
// offers: AVX-512 (F, DQ, BW, VL), else AVX2, else the SSE2 baseline that
// every x86-64 has. The scalar build compiles no kernel and always answers
// "plain loops".
#include "velk/velk_kernels.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velk {

namespace {

#if !defined(VELK_SCALAR_ONLY)
bool has_variant(int variant)
{
    switch (variant) {
    case VARIANT_SCALAR:
    case VARIANT_SSE2:
        return true;
    case VARIANT_AVX2:
        return __builtin_cpu_supports("avx2");
    case VARIANT_AVX512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    default:
        return false;
    }
}

const Kernels *kernels_of(int variant)
{
    switch (variant) {
    case VARIANT_SSE2:
        return &sse2_kernels;
    case VARIANT_AVX2:
        return &avx2_kernels;
    case VARIANT_AVX512:
        return &avx512_kernels;
    default:
        return nullptr;
    }
}

const Kernels *widest_kernels()
{
    for (int variant = VARIANT_AVX512; variant > VARIANT_SCALAR; --variant) {
        if (has_variant(variant)) {
            return kernels_of(variant);
        }
    }
    return nullptr;
}
#endif

#if defined(VELK_TEST_HOOKS) && !defined(VELK_SCALAR_ONLY)
bool forced = false;
const Kernels *forced_kernels = nullptr;
#endif

}  // namespace

const Kernels *active_kernels()
{
#if defined(VELK_SCALAR_ONLY)
    return nullptr;
#else
#if defined(VELK_TEST_HOOKS)
    if (forced) {
        return forced_kernels;
    }
#endif
    // Chosen on first use; the answer never changes within a process.
    static const Kernels *const chosen = widest_kernels();
    return chosen;
#endif
}

void advise_huge_pages(void *buffer, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const size_t huge = size_t(2) << 20;
    if (bytes < huge) {
        return;
    }
    // Only whole huge pages inside the buffer: the hint never reaches
    // memory the buffer does not own.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + bytes) & ~(huge - 1);
    if (end > begin) {
        // A refusal (no transparent huge pages) changes nothing but speed.
        (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)buffer;
    (void)bytes;
#endif
}

namespace {
size_t forced_block_bytes = 0;
}

size_t block_bytes()
{
    // About a quarter of a second-level cache: the block's costs, its
    // accumulated values and the row above stay there between passes.
    return forced_block_bytes != 0 ? forced_block_bytes : size_t(256) << 10;
}

}  // namespace velk

#if defined(VELK_TEST_HOOKS)
extern "C" VELK_INTERNAL void velk_testing_set_block_bytes(size_t bytes)
{
    velk::forced_block_bytes = bytes;
}

extern "C" VELK_INTERNAL int velk_testing_force_variant(int variant)
{
#if defined(VELK_SCALAR_ONLY)
    return variant <= velk::VARIANT_SCALAR ? 0 : -1;
#else
    if (variant < 0) {
        velk::forced = false;
        return 0;
    }
    if (!velk::has_variant(variant)) {
        return -1;
    }
    velk::forced = true;
    velk::forced_kernels = velk::kernels_of(variant);
    return 0;
#endif
}
#endif
