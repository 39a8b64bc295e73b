// SSE2 variant, the x86-64 baseline: 2-lane vectors, no blend instruction,
// so selections are and/andnot/or of full-width masks.
#include <emmintrin.h>

#include <cstdint>

#include "velk/core/simd/generic.h"

namespace velk {
namespace {

struct Sse2 {
    using D = __m128d;
    using M = __m128d;
    static constexpr uint32_t W = 2;
    static D load(const double *p) { return _mm_loadu_pd(p); }
    static void store(double *p, D v) { _mm_storeu_pd(p, v); }
    static D set1(double x) { return _mm_set1_pd(x); }
    static D zero() { return _mm_setzero_pd(); }
    static D add(D a, D b) { return _mm_add_pd(a, b); }
    static D sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D div(D a, D b) { return _mm_div_pd(a, b); }
    static D sqrt(D a) { return _mm_sqrt_pd(a); }
    static M le(D a, D b) { return _mm_cmple_pd(a, b); }
    static M mask_and(M a, M b) { return _mm_and_pd(a, b); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
    static D moves(M first, M second)
    {
        const D one = _mm_castsi128_pd(_mm_set1_epi64x(1));
        const D two = _mm_castsi128_pd(_mm_set1_epi64x(2));
        return _mm_andnot_pd(first, select(second, one, two));
    }
    static void store_moves(uint8_t *p, D v)
    {
        __m128i x = _mm_shuffle_epi32(_mm_castpd_si128(v), _MM_SHUFFLE(2, 0, 2, 0));
        x = _mm_packs_epi32(x, x);
        x = _mm_packus_epi16(x, x);
        const uint16_t bytes = static_cast<uint16_t>(_mm_cvtsi128_si32(x));
        std::memcpy(p, &bytes, sizeof bytes);
    }
    static M mask_from_bits(const uint64_t *bits)
    {
        return _mm_castsi128_pd(_mm_load_si128(reinterpret_cast<const __m128i *>(bits)));
    }
    static D select(M m, D t, D f) { return _mm_or_pd(_mm_and_pd(m, t), _mm_andnot_pd(m, f)); }
    template <uint32_t G>
    static void shift_in(const D *e, D first, D *up)
    {
        D rotated[G];
        for (uint32_t g = 0; g < G; ++g) {
            rotated[g] = _mm_shuffle_pd(e[g], e[g], 1);
        }
        up[0] = _mm_move_sd(rotated[0], first);
        for (uint32_t g = 1; g < G; ++g) {
            up[g] = _mm_move_sd(rotated[g], rotated[g - 1]);
        }
    }
    static D gather(const double *const *p, int64_t t) { return _mm_set_pd(p[1][t], p[0][t]); }
    static void transpose(D *v)
    {
        const D t0 = _mm_unpacklo_pd(v[0], v[1]);
        v[1] = _mm_unpackhi_pd(v[0], v[1]);
        v[0] = t0;
    }
    static void scatter(double *const *p, int64_t t, D v)
    {
        _mm_storel_pd(p[0] + t, v);
        _mm_storeh_pd(p[1] + t, v);
    }
};

constexpr uint32_t WAVEFRONT_GROUPS = 4;

// Kernels::pack_moves, 32 cells at a time: each 32-bit lane's four moves
// gather into its low byte (the second of each 16-bit lane 6 bits down
// beside the first, then the second pair of each 32-bit lane 12 bits down
// beside the first), and the lanes are packed to bytes.
void pack_moves_sse2(const uint8_t *moves, uint32_t count, uint8_t *packed)
{
    const __m128i low_byte = _mm_set1_epi32(0xFF);
    auto gather = [&](const uint8_t *from) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        v = _mm_or_si128(v, _mm_srli_epi16(v, 6));
        v = _mm_or_si128(v, _mm_srli_epi32(v, 12));
        return _mm_and_si128(v, low_byte);
    };
    size_t r = 0;
    for (; count - r >= 32; r += 32) {
        const __m128i words = _mm_packs_epi32(gather(moves + r), gather(moves + r + 16));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(packed + r / 4),
                         _mm_packus_epi16(words, words));
    }
    pack_moves(moves + r, static_cast<uint32_t>(count - r), packed + r / 4);
}

}  // namespace

extern const Kernels sse2_kernels = {
    norms_kernel<Sse2>,
    // Sixteen registers: four rows of two vectors keep every sum in one.
    cost_rows_kernel<Sse2, 4, 2>,
    accumulate_rows_kernel<Sse2, WAVEFRONT_GROUPS>,
    WAVEFRONT_GROUPS * Sse2::W,
    accumulate_moves_rows_kernel<Sse2, WAVEFRONT_GROUPS, TableMoves<Sse2>>,
    accumulate_rows_kernel<Sse2, WAVEFRONT_GROUPS>,
    nullptr,
    pack_moves_sse2,
};

}  // namespace velk
