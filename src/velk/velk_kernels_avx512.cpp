// AVX-512 variant (F, DQ, BW, VL): 8-lane vectors for the cost and the
// norms. The accumulation keeps one row per lane of 4-lane vectors: its
// lanes are filled and drained one double at a time, which costs less with
// narrow vectors, and the VL forms still give it mask-register compares.
// No -mfma is given and contraction is off: no product is fused.
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>

#include "velk/velk_kernels.h"

namespace {

#include "velk/velk_lanes256.h"

struct Avx512 {
    using D = __m512d;
    static constexpr uint32_t W = 8;
    static D load(const double *p) { return _mm512_loadu_pd(p); }
    static void store(double *p, D v) { _mm512_storeu_pd(p, v); }
    static D set1(double x) { return _mm512_set1_pd(x); }
    static D zero() { return _mm512_setzero_pd(); }
    static D add(D a, D b) { return _mm512_add_pd(a, b); }
    static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
    static D div(D a, D b) { return _mm512_div_pd(a, b); }
    static D sqrt(D a) { return _mm512_sqrt_pd(a); }
};

struct Avx512Vl : Lanes256 {
    using D = __m256d;
    using M = __mmask8;
    static constexpr uint32_t W = 4;
    static D load(const double *p) { return _mm256_loadu_pd(p); }
    static void store(double *p, D v) { _mm256_storeu_pd(p, v); }
    static D set1(double x) { return _mm256_set1_pd(x); }
    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static M le(D a, D b) { return _mm256_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static M mask_and(M a, M b) { return static_cast<M>(a & b); }
    static M mask_from_bits(const uint64_t *bits)
    {
        return _mm256_movepi64_mask(_mm256_load_si256(reinterpret_cast<const __m256i *>(bits)));
    }
    static D select(M m, D t, D f) { return _mm256_mask_blend_pd(m, f, t); }
    // One lane-aligning shift per vector, carrying the top lane of the
    // vector below.
    template <uint32_t G>
    static void shift_in(const D *e, D first, D *up)
    {
        up[0] = _mm256_castsi256_pd(
            _mm256_alignr_epi64(_mm256_castpd_si256(e[0]), _mm256_castpd_si256(first), 3));
        for (uint32_t g = 1; g < G; ++g) {
            up[g] = _mm256_castsi256_pd(
                _mm256_alignr_epi64(_mm256_castpd_si256(e[g]), _mm256_castpd_si256(e[g - 1]), 3));
        }
    }
};

#include "velk/velk_kernels_impl.h"

constexpr uint32_t WAVEFRONT_GROUPS = 3;

}  // namespace

namespace velk {

const Kernels avx512_kernels = {
    "avx512",
    norms_kernel<Avx512>,
    cost_rows_kernel<Avx512>,
    accumulate_rows_kernel<Avx512Vl, WAVEFRONT_GROUPS>,
    WAVEFRONT_GROUPS * Avx512Vl::W,
};

}  // namespace velk
