// The core's memory: calloc'd scratch owned by unique_ptr, so that every
// early return releases it, and the huge-page hint for large matrices.
#ifndef VELK_CORE_BUFFERS_H
#define VELK_CORE_BUFFERS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace velk {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using CBuffer = std::unique_ptr<T[], FreeDeleter>;

// `count` zeroed values, or null. A request for zero values is not a
// failure, even where calloc answers it with a null pointer: it asks for one
// element instead.
template <typename T>
CBuffer<T> calloc_buffer(size_t count)
{
    return CBuffer<T>(static_cast<T *>(std::calloc(count == 0 ? 1 : count, sizeof(T))));
}

// The norm vectors of the two waves (n and m values). Both requests are
// made before either is tested; obtained() tells whether both succeeded.
struct NormVectors {
    CBuffer<double> first, second;
    bool obtained() const { return first && second; }
};
NormVectors request_norm_vectors(uint32_t n, uint32_t m);

// Hints that a large buffer about to be written for the first time be
// backed by huge pages, so that filling it takes a few hundred page faults
// instead of a quarter of a million. Contents are unaffected.
void advise_huge_pages(void *buffer, size_t bytes);

// The same for `count` values of T: the byte count is formed here, once.
template <typename T>
void advise_huge_pages_for(T *values, size_t count)
{
    advise_huge_pages(values, count * sizeof(T));
}

}  // namespace velk

#endif  // VELK_CORE_BUFFERS_H
