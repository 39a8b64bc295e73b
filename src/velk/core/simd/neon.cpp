// NEON variant, for every aarch64 processor: Advanced SIMD is part of the
// architecture there, so it needs no run-time check. 2-lane vectors of
// doubles, like SSE2.
//
// Products and sums are separate vmulq_f64 and vaddq_f64 (never the fused
// vfmaq_f64), and the build turns contraction off, so the compiler cannot
// fuse them either. Selections are compares and bit selects, never
// vminq_f64 or vminnmq_f64: those have their own rules for NaN and signed
// zeros, and the plain loops' rule is the one that counts.
#if defined(__aarch64__)
#include <arm_neon.h>

#include <cstdint>

#include "velk/core/simd/generic.h"

namespace velk {
namespace {

struct Neon {
    using D = float64x2_t;
    using M = uint64x2_t;
    static constexpr uint32_t W = 2;
    static D load(const double *p) { return vld1q_f64(p); }
    static void store(double *p, D v) { vst1q_f64(p, v); }
    static D set1(double x) { return vdupq_n_f64(x); }
    static D zero() { return vdupq_n_f64(0.0); }
    static D add(D a, D b) { return vaddq_f64(a, b); }
    static D sub(D a, D b) { return vsubq_f64(a, b); }
    static D mul(D a, D b) { return vmulq_f64(a, b); }
    static D div(D a, D b) { return vdivq_f64(a, b); }
    static D sqrt(D a) { return vsqrtq_f64(a); }
    // An ordered compare: false in a lane where either value is NaN.
    static M le(D a, D b) { return vcleq_f64(a, b); }
    static M mask_and(M a, M b) { return vandq_u64(a, b); }
    static unsigned bits(M m)
    {
        const uint64x2_t top = vshrq_n_u64(m, 63);
        return static_cast<unsigned>(vgetq_lane_u64(top, 0) | (vgetq_lane_u64(top, 1) << 1));
    }
    static D select(M m, D t, D f) { return vbslq_f64(m, t, f); }
    static D moves(M first, M second)
    {
        const uint64x2_t code = vbslq_u64(second, vdupq_n_u64(1), vdupq_n_u64(2));
        return vreinterpretq_f64_u64(vbicq_u64(code, first));
    }
    static void store_moves(uint8_t *p, D v)
    {
        const uint64x2_t x = vreinterpretq_u64_f64(v);
        p[0] = static_cast<uint8_t>(vgetq_lane_u64(x, 0));
        p[1] = static_cast<uint8_t>(vgetq_lane_u64(x, 1));
    }
    static M mask_from_bits(const uint64_t *bits) { return vld1q_u64(bits); }
    template <uint32_t G>
    static void shift_in(const D *e, D first, D *up)
    {
        // (first[0], e[0][0]), then (e[g-1][1], e[g][0]).
        up[0] = vzip1q_f64(first, e[0]);
        for (uint32_t g = 1; g < G; ++g) {
            up[g] = vextq_f64(e[g - 1], e[g], 1);
        }
    }
    static D gather(const double *const *p, int64_t t)
    {
        return vcombine_f64(vld1_f64(p[0] + t), vld1_f64(p[1] + t));
    }
    static void transpose(D *v)
    {
        const D t0 = vzip1q_f64(v[0], v[1]);
        v[1] = vzip2q_f64(v[0], v[1]);
        v[0] = t0;
    }
    static void scatter(double *const *p, int64_t t, D v)
    {
        vst1q_lane_f64(p[0] + t, v, 0);
        vst1q_lane_f64(p[1] + t, v, 1);
    }
};

// The SSE2 variant's shapes: four groups of two rows in the wavefront, four
// rows of two vectors in the cost loop.
constexpr uint32_t WAVEFRONT_GROUPS = 4;

}  // namespace

extern const Kernels neon_kernels = {
    norms_kernel<Neon>,
    cost_rows_kernel<Neon, 4, 2>,
    accumulate_rows_kernel<Neon, WAVEFRONT_GROUPS>,
    WAVEFRONT_GROUPS * Neon::W,
    accumulate_moves_rows_kernel<Neon, WAVEFRONT_GROUPS, TableMoves<Neon>>,
    accumulate_rows_kernel<Neon, WAVEFRONT_GROUPS>,
    nullptr,
    pack_moves,
};

}  // namespace velk
#endif
