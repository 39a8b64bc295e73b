// AVX2 variant: 4-lane vectors. Compiled with -mavx2 alone (never -mfma),
// so every product is rounded before its add, as in the plain loops.
#include <immintrin.h>

#include <cstdint>

#include "velk/core/simd/generic.h"
#include "velk/core/simd/lanes256.h"

namespace velk {
namespace {

struct Avx2 : Lanes256 {
    using D = __m256d;
    using M = __m256d;
    static constexpr uint32_t W = 4;
    static D load(const double *p) { return _mm256_loadu_pd(p); }
    static void store(double *p, D v) { _mm256_storeu_pd(p, v); }
    static D set1(double x) { return _mm256_set1_pd(x); }
    static D zero() { return _mm256_setzero_pd(); }
    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D div(D a, D b) { return _mm256_div_pd(a, b); }
    static D sqrt(D a) { return _mm256_sqrt_pd(a); }
    static M le(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static M mask_and(M a, M b) { return _mm256_and_pd(a, b); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static D moves(M first, M second)
    {
        const D one = _mm256_castsi256_pd(_mm256_set1_epi64x(1));
        const D two = _mm256_castsi256_pd(_mm256_set1_epi64x(2));
        return _mm256_andnot_pd(first, select(second, one, two));
    }
    static void store_moves(uint8_t *p, D v)
    {
        const __m256i low_halves = _mm256_permutevar8x32_epi32(
            _mm256_castpd_si256(v), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
        __m128i x = _mm256_castsi256_si128(low_halves);
        x = _mm_packs_epi32(x, x);
        x = _mm_packus_epi16(x, x);
        const uint32_t bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(x));
        std::memcpy(p, &bytes, sizeof bytes);
    }
    static M mask_from_bits(const uint64_t *bits)
    {
        return _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i *>(bits)));
    }
    static D select(M m, D t, D f) { return _mm256_blendv_pd(f, t, m); }
    template <uint32_t G>
    static void shift_in(const D *e, D first, D *up)
    {
        D rotated[G];
        for (uint32_t g = 0; g < G; ++g) {
            rotated[g] = _mm256_permute4x64_pd(e[g], _MM_SHUFFLE(2, 1, 0, 3));
        }
        up[0] = _mm256_blend_pd(rotated[0], first, 0x1);
        for (uint32_t g = 1; g < G; ++g) {
            up[g] = _mm256_blend_pd(rotated[g], rotated[g - 1], 0x1);
        }
    }
};

constexpr uint32_t WAVEFRONT_GROUPS = 2;

// Kernels::pack_moves, 64 cells at a time: each 32-bit lane's four moves
// gather into its low byte (the second of each 16-bit lane 6 bits down
// beside the first, then the second pair of each 32-bit lane 12 bits down
// beside the first), and the lanes are packed to bytes. The packs work
// within 128-bit halves, so the words are put back in order between them.
void pack_moves_avx2(const uint8_t *moves, uint32_t count, uint8_t *packed)
{
    const __m256i low_byte = _mm256_set1_epi32(0xFF);
    auto gather = [&](const uint8_t *from) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
        v = _mm256_or_si256(v, _mm256_srli_epi16(v, 6));
        v = _mm256_or_si256(v, _mm256_srli_epi32(v, 12));
        return _mm256_and_si256(v, low_byte);
    };
    size_t r = 0;
    for (; count - r >= 64; r += 64) {
        const __m256i words = _mm256_permute4x64_epi64(
            _mm256_packs_epi32(gather(moves + r), gather(moves + r + 32)), 0xD8);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(packed + r / 4),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
    }
    pack_moves(moves + r, static_cast<uint32_t>(count - r), packed + r / 4);
}

}  // namespace

extern const Kernels avx2_kernels = {
    norms_kernel<Avx2>,
    cost_rows_kernel<Avx2>,
    accumulate_rows_kernel<Avx2, WAVEFRONT_GROUPS>,
    WAVEFRONT_GROUPS * Avx2::W,
    accumulate_moves_rows_kernel<Avx2, WAVEFRONT_GROUPS, TableMoves<Avx2>>,
    accumulate_rows_kernel<Avx2, WAVEFRONT_GROUPS>,
    nullptr,
    pack_moves_avx2,
};

}  // namespace velk
