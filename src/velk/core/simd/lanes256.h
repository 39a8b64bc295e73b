// Moving four rows into and out of the lanes of a 256-bit vector: the
// accumulation wavefront of the AVX2 and AVX-512 variants keeps one row per
// lane. In an anonymous namespace, so every variant gets its own copy
// compiled for its own instruction set and none can be chosen by the linker
// for another.
//
// Only moves data: no arithmetic, so nothing here can change a result bit.
#ifndef VELK_CORE_SIMD_LANES256_H
#define VELK_CORE_SIMD_LANES256_H

#include <immintrin.h>

#include <cstdint>

namespace velk {
namespace {

struct Lanes256 {
    using D = __m256d;
    static D gather(const double *const *p, int64_t t)
    {
        return _mm256_set_pd(p[3][t], p[2][t], p[1][t], p[0][t]);
    }
    static void transpose(D *v)
    {
        const D t0 = _mm256_unpacklo_pd(v[0], v[1]);
        const D t1 = _mm256_unpackhi_pd(v[0], v[1]);
        const D t2 = _mm256_unpacklo_pd(v[2], v[3]);
        const D t3 = _mm256_unpackhi_pd(v[2], v[3]);
        v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
    static void scatter(double *const *p, int64_t t, D v)
    {
        const __m128d lo = _mm256_castpd256_pd128(v);
        const __m128d hi = _mm256_extractf128_pd(v, 1);
        _mm_storel_pd(p[0] + t, lo);
        _mm_storeh_pd(p[1] + t, lo);
        _mm_storel_pd(p[2] + t, hi);
        _mm_storeh_pd(p[3] + t, hi);
    }
};

}  // namespace
}  // namespace velk

#endif  // VELK_CORE_SIMD_LANES256_H
