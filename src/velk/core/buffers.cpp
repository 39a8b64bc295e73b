#include "velk/core/buffers.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velk {

NormVectors request_norm_vectors(uint32_t n, uint32_t m)
{
    NormVectors norms;
    norms.first = calloc_buffer<double>(n);
    norms.second = calloc_buffer<double>(m);
    return norms;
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

}  // namespace velk
