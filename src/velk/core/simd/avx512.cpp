// AVX-512 variant (F, DQ, BW, VL): 8-lane vectors for the cost and the
// norms. The accumulation keeps one row per lane of 4-lane vectors: its
// lanes are filled and drained one double at a time, which costs less with
// narrow vectors, and the VL forms still give it mask-register compares.
// No -mfma is given and contraction is off: no product is fused.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "velk/core/simd/generic.h"
#include "velk/core/simd/lane_costs.h"
#include "velk/core/simd/eight_lanes.h"
#include "velk/core/simd/lane_matrix.h"
#include "velk/core/simd/lanes256.h"
#include "velk/core/simd/minima.h"

namespace velk {
namespace {

struct Avx512 {
    using D = __m512d;
    using M = __mmask8;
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
    static M le(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static M mask_and(M a, M b) { return static_cast<M>(a & b); }
    static D select(M m, D t, D f) { return _mm512_mask_blend_pd(m, f, t); }
};

// The same operations with each division done as two 256-bit halves: on
// the Intel server kind a 256-bit division costs 0.85 ns a double, a
// 512-bit one 1.16 (benchmarks/floor.py). Each lane is divided alone
// either way, so the bits are the same. The narrow cost kernel takes it
// (0.80 of the time at 50 columns); under the shared-load kernel of wide
// bands it measured no faster.
struct Avx512HalfDivisions : Avx512 {
    static D div(D a, D b)
    {
        const __m256d low = _mm256_div_pd(_mm512_castpd512_pd256(a), _mm512_castpd512_pd256(b));
        const __m256d high =
            _mm256_div_pd(_mm512_extractf64x4_pd(a, 1), _mm512_extractf64x4_pd(b, 1));
        return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
    }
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
    static D min(D a, D b) { return _mm256_min_pd(a, b); }
    static M mask_and(M a, M b) { return static_cast<M>(a & b); }
    static unsigned bits(M m) { return m; }
    static D moves(M first, M second)
    {
        const __m256i codes = _mm256_mask_blend_epi64(second, _mm256_set1_epi64x(2),
                                                      _mm256_set1_epi64x(1));
        return _mm256_castsi256_pd(
            _mm256_maskz_mov_epi64(static_cast<M>(~first), codes));
    }
    static void store_moves(uint8_t *p, D v)
    {
        const __m128i x = _mm256_cvtepi64_epi8(_mm256_castpd_si256(v));
        const uint32_t bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(x));
        std::memcpy(p, &bytes, sizeof bytes);
    }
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

// Rows into and out of the wavefront's lanes with half the shuffles of a
// transpose, for the Intel kind, where every shuffle and every compare
// into a mask register waits for the one port that does them: each
// 128-bit half of a row is loaded into, or stored from, its place
// directly (the insert from memory runs on the other ports), so only the
// unpacks shuffle. The moves of four steps are packed a byte apart with
// shifts and ors and leave through memory, no shuffle at all.
struct HalvesRows {
    using D = __m256d;
    static void load_rows(const double *const *rows, int64_t t, D *block)
    {
        for (uint32_t h = 0; h < 4; h += 2) {
            auto pair = [&](uint32_t low, uint32_t high) {
                return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(rows[low] + t + h)),
                                            _mm_loadu_pd(rows[high] + t + h), 1);
            };
            const D even = pair(0, 2);  // rows 0 and 2, steps h and h + 1
            const D odd = pair(1, 3);
            block[h] = _mm256_unpacklo_pd(even, odd);
            block[h + 1] = _mm256_unpackhi_pd(even, odd);
        }
    }
    static void store_rows(double *const *rows, int64_t t, D *block)
    {
        for (uint32_t h = 0; h < 4; h += 2) {
            const D even = _mm256_unpacklo_pd(block[h], block[h + 1]);
            const D odd = _mm256_unpackhi_pd(block[h], block[h + 1]);
            _mm_storeu_pd(rows[0] + t + h, _mm256_castpd256_pd128(even));
            _mm_storeu_pd(rows[2] + t + h, _mm256_extractf128_pd(even, 1));
            _mm_storeu_pd(rows[1] + t + h, _mm256_castpd256_pd128(odd));
            _mm_storeu_pd(rows[3] + t + h, _mm256_extractf128_pd(odd, 1));
        }
    }
    static void store_moves_rows(uint8_t *const *rows, int64_t t, D *codes)
    {
        __m256i packed = _mm256_castpd_si256(codes[0]);
        for (uint32_t s = 1; s < 4; ++s) {
            packed = _mm256_or_si256(
                packed, _mm256_slli_epi64(_mm256_castpd_si256(codes[s]), static_cast<int>(8 * s)));
        }
        alignas(32) uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), packed);
        // Read back from memory, not extracted lane by lane, which the
        // compiler would otherwise do with shuffles.
        __asm__("" : : "r"(lanes) : "memory");
        for (uint32_t w = 0; w < 4; ++w) {
            const uint32_t bytes = static_cast<uint32_t>(lanes[w]);
            std::memcpy(rows[w] + t, &bytes, sizeof bytes);
        }
    }
};

// Three groups (12 rows) while the rows sit in cache; two for whole
// matrices streaming through memory, where they measured faster.
constexpr uint32_t WAVEFRONT_GROUPS = 3;

// Sixteen moves at a time: the selections' masks of two 8-lane vectors
// pick the bytes directly, no table.
struct Avx512Moves {
    static constexpr uint32_t N = 16;
    static constexpr bool PARTIAL = true;
    static void chunk(const double *up, const double *left, uint8_t *out)
    {
        cells(up, left, out, N);
    }
    // The first `count` (at most 16) cells of a chunk, reading and writing
    // nothing past them: the short runs of narrow bands.
    static void cells(const double *up, const double *left, uint8_t *out, uint32_t count)
    {
        const uint32_t in = (1u << count) - 1;
        __mmask8 first[2], second[2];
        for (uint32_t h = 0; h < 2; ++h) {
            const __mmask8 lanes = static_cast<__mmask8>(in >> (8 * h));
            auto load = [&](const double *p) { return _mm512_maskz_loadu_pd(lanes, p + 8 * h); };
            const Selection<Avx512> s = select_among<Avx512>(load(up), load(left), load(up - 1));
            first[h] = s.first;
            second[h] = s.second;
        }
        const __mmask16 up_won = static_cast<__mmask16>(first[0] | (first[1] << 8));
        const __mmask16 left_won = static_cast<__mmask16>(second[0] | (second[1] << 8));
        const __m128i moves = _mm_maskz_mov_epi8(
            static_cast<__mmask16>(~up_won),
            _mm_mask_blend_epi8(left_won, _mm_set1_epi8(2), _mm_set1_epi8(1)));
        _mm_mask_storeu_epi8(out, static_cast<__mmask16>(in), moves);
    }
};

// Where the kernel choices for Intel's AVX-512 processors part from the
// others, as measured side by side on the server kind (two 512-bit
// multiply and add units, a divider of two cycles a double): bands of up to
// 12 vectors (96 columns) give each row its own sums, four rows at a time,
// instead of sharing the second wave's loads between rows (1.05-1.8x on the
// cost of bands of 96 down to 10 columns, whose rows otherwise wait on one
// chain of adds each; from 128 columns on, sharing wins); bands of up to
// 256 columns accumulate in wavefronts of two groups (8 rows), whose
// shorter stagger leaves fewer edge steps (3-25 % faster there, the
// narrower the more). 24 rows per wavefront keep the blocks whole
// wavefronts of either width.
//
// Both cost kernels finish their vectors later (FinishLater): a block's
// divisions run under the next block's multiplies and adds, which this
// divider (8 doubles in 16 cycles) and these units do side by side
// (measured: 4 divisions alone or with 48 independent adds, 37 ns either
// way); 7-25 % less time for the cost of bands of 1,500 down to 10 columns.
constexpr uint32_t NARROW_COST_VECTORS = 12;
constexpr uint32_t NARROW_ACCUMULATION = 256;
// Below 16 columns no wavefront of 8 rows fits (its stagger is at least 8
// steps, 15 where every band moves one column): the rows go one by one,
// without branches (2x the branching loop at 10 columns).
constexpr uint32_t ROW_BY_ROW = 15;

// Row i of the accumulation as accumulate_row (rules.h) computes it, the
// cells whose three candidates all lie inside the bands selected with
// compares and blends on the low lane instead of branches: the same
// comparisons of the same values, the same selection.
void accumulate_row_without_branches(const double *cost, double *acc, const uint32_t *centers,
                                     uint32_t delta, uint32_t i)
{
    const AccumulationRow row = accumulation_row(cost, acc, centers, delta, i);
    row.current[0] = accumulated(
        accumulation_candidates(row.above, row.current, row.offset, delta, 0), row.cost[0]);
    uint32_t j = 1;
    if (row.offset < delta) {
        // Band columns [1, delta - offset) have both neighbours above
        // inside the band above.
        const uint32_t end = delta - row.offset;
        const double *up = row.above + row.offset;
        __m128d left = _mm_load_sd(row.current);
        for (; j < end; ++j) {
            const __m128d cost0 = _mm_load_sd(up + j);
            const __m128d cost2 = _mm_load_sd(up + j - 1);
            const __m128d first =
                _mm_and_pd(_mm_cmple_sd(cost0, left), _mm_cmple_sd(cost0, cost2));
            const __m128d second = _mm_cmple_sd(left, cost2);
            const __m128d best =
                _mm_blendv_pd(_mm_blendv_pd(cost2, left, second), cost0, first);
            left = _mm_add_sd(best, _mm_load_sd(row.cost + j));
            _mm_store_sd(row.current + j, left);
        }
    }
    for (; j < delta; ++j) {
        row.current[j] = accumulated(
            accumulation_candidates(row.above, row.current, row.offset, delta, j), row.cost[j]);
    }
}

// Whether any of `count` values from p belongs to the classes of `kinds`
// (an fpclass immediate).
template <int KINDS>
bool any_of_kind(const double *p, size_t count)
{
    size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        if (_mm512_fpclass_pd_mask(_mm512_loadu_pd(p + k), KINDS) != 0) {
            return true;
        }
    }
    const __mmask8 tail = static_cast<__mmask8>((1u << (count - k)) - 1);
    return _mm512_mask_fpclass_pd_mask(tail, _mm512_maskz_loadu_pd(tail, p + k), KINDS) != 0;
}

// fpclass kinds: quiet NaN 0x01, -0 0x04, +inf 0x08, -inf 0x10, signalling
// NaN 0x80.
constexpr int NAN_OR_NEGATIVE_ZERO = 0x85;
constexpr int NAN_INFINITE_OR_NEGATIVE_ZERO = 0x9D;

// Whether rows [row_begin, row_end) (row_begin >= 1) may be accumulated
// by minima (minima.h): no NaN and no -0 in the row above, no NaN, no
// infinity and no -0 among their costs.
bool minima_allowed(const double *cost, const double *acc, uint32_t delta, uint32_t row_begin,
                   uint32_t row_end)
{
    return !any_of_kind<NAN_OR_NEGATIVE_ZERO>(acc + flat(row_begin - 1, delta, 0), delta) &&
           !any_of_kind<NAN_INFINITE_OR_NEGATIVE_ZERO>(
               cost + flat(row_begin, delta, 0), flat(row_end - row_begin, delta, 0));
}

// The wavefronts' test of whether a block of rows may go by minima (the
// same as the rows one by one).
struct WavefrontMinima {
    static bool allowed(const double *cost, const double *acc, uint32_t delta, uint32_t row_begin,
                        uint32_t row_end)
    {
        return minima_allowed(cost, acc, delta, row_begin, row_end);
    }
};

// The Intel accumulation of rows [row_begin, row_end), with moves or not:
// bands of up to ROW_BY_ROW columns row by row, by minima where the rows
// allow it; wider ones in wavefronts of two groups up to
// NARROW_ACCUMULATION columns, of WIDE groups beyond.
template <bool Moves, uint32_t WIDE, uint32_t NARROW = NARROW_ACCUMULATION,
          class Minima = void, uint32_t BY_ROW = ROW_BY_ROW, uint32_t EIGHT_FROM = 0,
          uint32_t EIGHT_LANES = 0>
void accumulate_intel(const double *cost, double *acc, const uint32_t *centers, uint32_t delta,
                      uint32_t row_begin, uint32_t row_end, uint8_t *moves)
{
    if (row_begin >= row_end) {
        return;
    }
    if constexpr (EIGHT_LANES > 0) {
        static_assert(!Moves && !std::is_void_v<Minima> &&
                          EIGHT_LANES <= EightLaneWavefront<Avx512>::MAX_DELTA,
                      "the eight lanes keep no moves and take bands up to 64 columns");
        if (cost == acc && delta >= EIGHT_FROM && delta <= EIGHT_LANES) {
            accumulate_in_place_by_eight_lanes<Avx512, Minima>(acc, centers, delta, row_begin,
                                                               row_end);
            return;
        }
    }
    if (delta <= BY_ROW) {
        if (minima_allowed(cost, acc, delta, row_begin, row_end)) {
            for (uint32_t i = row_begin; i < row_end; ++i) {
                accumulate_row_by_minima(cost, acc, centers, delta, i);
            }
        } else {
            for (uint32_t i = row_begin; i < row_end; ++i) {
                accumulate_row_without_branches(cost, acc, centers, delta, i);
            }
        }
        if constexpr (Moves) {
            moves_rows_kernel<Avx512Moves>(acc, centers, delta, row_begin, row_end, moves);
        }
    } else if (delta <= NARROW) {
        accumulate_by_wavefronts<Avx512Vl, 2, Moves, Avx512Moves, HalvesRows, Minima>(
            cost, acc, centers, delta, row_begin, row_end, moves);
    } else {
        accumulate_by_wavefronts<Avx512Vl, WIDE, Moves, Avx512Moves, HalvesRows, Minima>(
            cost, acc, centers, delta, row_begin, row_end, moves);
    }
}

void accumulate_rows_intel(const double *cost, double *acc, const uint32_t *centers,
                           uint32_t delta, uint32_t row_begin, uint32_t row_end)
{
    accumulate_intel<false, WAVEFRONT_GROUPS>(cost, acc, centers, delta, row_begin, row_end,
                                              nullptr);
}

void accumulate_moves_rows_intel(const double *cost, double *acc, const uint32_t *centers,
                                 uint32_t delta, uint32_t row_begin, uint32_t row_end,
                                 uint8_t *moves)
{
    accumulate_intel<true, WAVEFRONT_GROUPS>(cost, acc, centers, delta, row_begin, row_end,
                                             moves);
}

// Whole matrices streaming through memory: two groups at every width.
void accumulate_matrix_rows_intel(const double *cost, double *acc, const uint32_t *centers,
                                  uint32_t delta, uint32_t row_begin, uint32_t row_end)
{
    accumulate_intel<false, 2>(cost, acc, centers, delta, row_begin, row_end, nullptr);
}

// The Intel cost kernel by band width: up to NARROW_COST_VECTORS vectors a
// row, the rows' own sums; wider bands share the second wave's loads
// between rows. The choice depends only on delta, never on the values.
void cost_rows_intel(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    if (t.delta <= NARROW_COST_VECTORS * Avx512::W) {
        cost_rows_narrow<Avx512, 4, FinishLater<Avx512HalfDivisions, 16>>(t, row_begin, row_end);
    } else {
        cost_rows_kernel<Avx512, 8, 1, FinishLater<Avx512, 16>>(t, row_begin, row_end);
    }
}

// Bands from FUSED_FROM columns on: the moves of the one-shot pass from
// the frames, eight rows in the lanes (lane_costs.h), with no cost stored,
// loaded or turned into lanes; rows no wavefront of eight takes go through
// the cost kernel and the row rule one by one. Measured against the cost
// kernel and the wavefronts of 4-lane vectors, whole calls of 20,000 rows:
// 1.18x at 40 columns, 1.21x at 56, 1.14x at 100, 1.25x at 256, 1.24x at
// 1,500 (90,000 rows); 1.13x at 2,000 rows and 48 columns. At 32 columns
// the pass alone measured 0.98x, at 24 columns whole calls 0.91x.
constexpr uint32_t FUSED_FROM = 40;

using IntelLanes = LaneCostWavefront<Avx512, Avx512HalfDivisions>;

bool intel_lanes_taken(uint32_t delta, uint32_t l)
{
    return delta >= FUSED_FROM && l <= IntelLanes::MAX_COEFFICIENTS;
}

// The one-shot pass of the lanes (Lanes), rows no wavefront of eight takes
// through the cost kernel Cost and the row rule one by one (with RANGES,
// each run of such rows through Cost and Accumulate together), bands the
// lanes do not take from FROM columns on through Cost and the accumulation
// with moves Accumulate.
using AccumulateMoves = void (*)(const double *, double *, const uint32_t *, uint32_t, uint32_t,
                                 uint32_t, uint8_t *);

template <class Lanes, void (*Cost)(const CostTask &, uint32_t, uint32_t),
          AccumulateMoves Accumulate, uint32_t FROM = FUSED_FROM, bool RANGES = false>
void cost_accumulate_moves_rows_lanes(const CostTask &t, uint32_t row_begin, uint32_t row_end,
                                      uint8_t *moves)
{
    using F = Lanes;
    if (!(t.delta >= FROM && t.l <= F::MAX_COEFFICIENTS)) {
        Cost(t, row_begin, row_end);
        Accumulate(t.cost, t.cost, t.centers, t.delta, row_begin, row_end, moves);
        return;
    }
    int64_t stagger[F::R];
    uint32_t i = row_begin;
    auto block_fits = [&](uint32_t r) {
        return row_end - r >= F::R && F::fits(t.centers, t.delta, r, stagger);
    };
    while (i < row_end) {
        if (block_fits(i)) {
            F(t, i, stagger, moves).run();
            i += F::R;
        } else if constexpr (RANGES) {
            // A block whose last band starts delta - 7 or more columns
            // right of its first cannot fit: told apart by two loads.
            auto far_apart = [&](uint32_t r) {
                return row_end - r >= F::R &&
                       static_cast<int64_t>(t.centers[r + F::R - 1]) -
                               static_cast<int64_t>(t.centers[r]) + (F::R - 1) >=
                           static_cast<int64_t>(t.delta);
            };
            uint32_t end = i + 1;
            while (end < row_end && (far_apart(end) || !block_fits(end))) {
                ++end;
            }
            Cost(t, i, end);
            Accumulate(t.cost, t.cost, t.centers, t.delta, i, end, moves);
            i = end;
        } else {
            Cost(t, i, i + 1);
            accumulate_row(t.cost, t.cost, t.centers, t.delta, i);
            moves_rows_kernel<Avx512Moves>(t.cost, t.centers, t.delta, i, i + 1, moves);
            ++i;
        }
    }
}

void cost_accumulate_moves_rows_intel(const CostTask &t, uint32_t row_begin, uint32_t row_end,
                                      uint8_t *moves)
{
    cost_accumulate_moves_rows_lanes<IntelLanes, cost_rows_intel, accumulate_moves_rows_intel>(
        t, row_begin, row_end, moves);
}

// Where the kernel choices for AMD's Zen 5 (family 26) part from the
// others, as measured side by side there (benchmarks/stages.py; two
// 512-bit multiply and two add pipes, a divider of 0.11 ns a double at
// 512 bits):
// - the cost kernel finishes each vector at once, with whole 512-bit
//   divisions: deferring them, as the Intel kernels do, buys nothing with
//   this divider (0.40 against 0.80 ns/cell on the hour's band). Bands up
//   to 32 columns give each row its own sums (1.7 against 2.4 ns/cell at
//   100 x 10, 0.78 against 1.13 at 24 columns); from 33 to 64 columns the
//   bands of a group of rows go together, in masked vectors over their
//   union (cost_rows_union, four to eight rows a group by union_rows; as
//   first measured with eight, the kernel alone, ns/cell at 2,000 rows
//   against each row's own sums and the shared loads: 0.53, 0.70 and 0.76
//   at 33 columns, 0.53, 0.59 and 0.67 at 40, 0.51, 0.64 and 0.62 at 49,
//   0.48, 0.54 and 0.52 at 64; whole calls 1.026x at 500 x 40, 1.049x at
//   500 x 50, 1.024x at 500 x 64). At 26 to 32 columns and at 72 it measured
//   the same alone and 0.98-1.005x as whole calls; wider bands share the
//   second wave's loads between rows;
// - the accumulation is the Intel one (rows one by one by minima, here up
//   to 24 columns: 1.0 against 2.1 ns/cell at 100 x 10), wavefronts of two
//   groups up to 64 columns, of three beyond (two groups lose from 96 on
//   here); the wavefronts that keep no moves take their values by minima
//   wherever a block of rows allows it, as the rows one by one do (the
//   selections then leave the chain from step to step): the whole
//   matrix's accumulation 1.25x at 500 x 50, 1.32x at 2,000 x 100, 1.60x
//   at 20,000 x 30, 1.22x at 20,000 x 300; the one-shot pass that keeps
//   the matrix 1.10-1.17x. With moves it measured no faster (0.995x at
//   20,000 x 30): those steps wait on their moves' operations more than
//   on the chain;
// - the one-shot pass is the Intel lanes' pass, its lanes dividing whole
//   512-bit vectors (0.79 ns/cell on the hour against 0.80 with halves and
//   0.88 for the avx512 variant's cost kernel and wavefronts) and its runs
//   taking their values by minima where they may (lane_costs.h): 0.68;
//   from 256 columns its dot products come from each coefficient's frames
//   loaded once a run, on whole cache lines where the rows allow it (the
//   turned runs, lane_costs.h): 0.61 on the hour, 0.58 at 20,000 x 2,000;
//   the runs' moves go to their rows a chunk of 64 steps later, a row's
//   64 moves in one store (1.10x on the hour's whole call against one
//   scatter a run, which was 1.09x against eight stores a run; Intel
//   keeps its eight stores, not measured there).
constexpr uint32_t ZEN5_NARROW_COST_VECTORS = 4;
constexpr uint32_t ZEN5_NARROW_ACCUMULATION = 64;
// Bands of up to 24 columns accumulate row by row, where the Intel kind's
// rows go one by one up to 15 columns only: against wavefronts of two
// groups, whole calls 1.15x at 500 x 16, 1.09x at 500 x 20, 1.06x at 500 x
// 24, 1.02-1.04x at 2,000 x 20-24, 1.06x at 20,000 x 20; at 28 and 32
// columns it measured 0.95-1.03x.
constexpr uint32_t ZEN5_ROW_BY_ROW = 24;
// Bands of 22 to 64 columns accumulated in place (the one-shot pass, the
// in-place step) take eight rows in the lanes of a 512-bit vector
// (eight_lanes.h), where the rows went one by one up to 24 columns and the
// wavefronts of four lanes took two groups beyond: the accumulation alone,
// in place, 500 x 22 to 64, 0.68 against 0.77 ns/cell at 22 columns, 0.64
// against 0.80 at 24, 0.65 against 0.89 at 25, 0.55 against 0.75 at 32,
// 0.45 against 0.58 at 50, 0.41 against 0.52 at 64; out of place (the
// halves' form) it measured 0.98-1.02x.
constexpr uint32_t ZEN5_EIGHT_FROM = 22;
constexpr uint32_t ZEN5_EIGHT_LANES = 64;
constexpr uint32_t ZEN5_UNION_TO = 64;
// Bands of 9 to 12 columns whose eight rows' bands start a column apart
// take the rows in lanes (cost_rows_in_lanes; the kernel alone, 100 x 9
// to 16, ns/cell: 0.75 against 0.91 for the paired tails at 9 columns,
// 0.71 against 0.81 at 10, 0.64 against 0.76 for each row's own sums at
// 12; whole calls 1.024x at 500 x 9, 1.008x at 100 x 10, 1.036x at 2,000
// x 10, 1.031x at 500 x 12; at 14 columns 0.61 against 0.69 alone but
// 1.003x as whole calls, within the noise at 16).
constexpr uint32_t ZEN5_IN_LANES_TO = 12;

// Bands of 9 or 10 columns, four rows at a time: each row's first eight
// columns as a vector of its own, and the last two columns of all four
// rows together in one more vector (lanes 2r and 2r + 1 for row r), where
// the narrow kernel computes a second whole vector per row, mostly of
// columns already done: five vectors of products and divisions for four
// rows instead of eight (at delta = 10, 40 cells in 40 lanes, not 64).
// Every lane takes the same operations in the same order as the other
// kernels' (the first product, then each product added; the cell's cost
// from its norms), so every cost is the same. Rows left over go to the
// shared-load kernel.
void cost_rows_paired_tails(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    using D = __m512d;
    const uint32_t tail = t.delta - 2;  // first column of the tails' lanes
    // Lane 2r + c takes row r's frame of the first wave.
    const __m512i rows_of_lanes = _mm512_set_epi64(3, 3, 2, 2, 1, 1, 0, 0);
    auto four_rows = [&](const double *p) {
        return _mm512_permutexvar_pd(rows_of_lanes, _mm512_castpd256_pd512(_mm256_loadu_pd(p)));
    };
    auto four_pairs = [](const double *const *p, uint32_t offset) {
        D v = _mm512_castpd128_pd512(_mm_loadu_pd(p[0] + offset));
        v = _mm512_insertf64x2(v, _mm_loadu_pd(p[1] + offset), 1);
        v = _mm512_insertf64x2(v, _mm_loadu_pd(p[2] + offset), 2);
        return _mm512_insertf64x2(v, _mm_loadu_pd(p[3] + offset), 3);
    };
    uint32_t i = row_begin;
    for (; row_end - i >= 4; i += 4) {
        const double *b[4];
        for (uint32_t r = 0; r < 4; ++r) {
            b[r] = t.mfcc2 + t.centers[i + r];
        }
        const double *a = t.mfcc1 + i;
        D s[4];
        for (uint32_t r = 0; r < 4; ++r) {
            s[r] = Avx512::mul(Avx512::set1(a[r]), Avx512::load(b[r]));
        }
        D tails = Avx512::mul(four_rows(a), four_pairs(b, tail));
        for (uint32_t k = 1; k < t.l; ++k) {
            a += t.n;
            for (uint32_t r = 0; r < 4; ++r) {
                b[r] += t.m;
                s[r] = plus_product<Avx512>(s[r], Avx512::set1(a[r]), Avx512::load(b[r]));
            }
            tails = plus_product<Avx512>(tails, four_rows(a), four_pairs(b, tail));
        }
        const double *nb[4];
        double *row[4];
        for (uint32_t r = 0; r < 4; ++r) {
            nb[r] = t.norm2 + t.centers[i + r];
            row[r] = t.cost + flat(i + r, t.delta, 0);
            Avx512::store(row[r], cell_cost<Avx512>(s[r], Avx512::load(nb[r]),
                                                   Avx512::set1(t.norm1[i + r])));
        }
        const D costs = cell_cost<Avx512>(tails, four_pairs(nb, tail), four_rows(t.norm1 + i));
        _mm_storeu_pd(row[0] + tail, _mm512_castpd512_pd128(costs));
        _mm_storeu_pd(row[1] + tail, _mm512_extractf64x2_pd(costs, 1));
        _mm_storeu_pd(row[2] + tail, _mm512_extractf64x2_pd(costs, 2));
        _mm_storeu_pd(row[3] + tail, _mm512_extractf64x2_pd(costs, 3));
    }
    cost_rows_kernel<Avx512>(t, i, row_end);
}

// P vectors of the second wave's columns from global column g on, each
// loaded once a coefficient for the R rows from row i (no column at or
// past `end` read: the lanes past it load nothing), and each row's sums of
// them stored where they fall inside its band (masked; the lanes outside
// its band are computed and dropped). Every stored lane is the shared-load
// kernel's cell: its first product, then each product added in order, then
// the cost from its norms. WATCH: the classes NaN, infinite and -0 among
// the stored cells are added to `special`.
// Kept out of line: inlined into a loop that chose among the group sizes
// it spilled its sums there (1.2x as slow at 33 columns).
template <uint32_t R, uint32_t P, bool WATCH>
[[gnu::noinline]] void cost_union_vectors(const CostTask &t, uint32_t i, uint32_t g, uint32_t end,
                                          __mmask8 &special)
{
    using D = __m512d;
    constexpr uint32_t W = Avx512::W;
    __mmask8 in_wave[P];
#pragma GCC unroll 8
    for (uint32_t p = 0; p < P; ++p) {
        const uint32_t first = g + p * W;
        in_wave[p] = first >= end       ? 0
                     : end - first >= W ? static_cast<__mmask8>(0xFF)
                                        : static_cast<__mmask8>((1u << (end - first)) - 1);
    }
    const double *b = t.mfcc2 + g;
    const double *a = t.mfcc1 + i;
    D s[R][P];
    for (uint32_t k = 0; k < t.l; ++k) {
        D bk[P];
#pragma GCC unroll 8
        for (uint32_t p = 0; p < P; ++p) {
            bk[p] = _mm512_maskz_loadu_pd(in_wave[p], b + p * W);
        }
#pragma GCC unroll 8
        for (uint32_t r = 0; r < R; ++r) {
            const D ar = Avx512::set1(a[r]);
#pragma GCC unroll 8
            for (uint32_t p = 0; p < P; ++p) {
                s[r][p] = k == 0 ? Avx512::mul(ar, bk[p]) : plus_product<Avx512>(s[r][p], ar, bk[p]);
            }
        }
        b += t.m;
        a += t.n;
    }
    D nb[P];
#pragma GCC unroll 8
    for (uint32_t p = 0; p < P; ++p) {
        nb[p] = _mm512_maskz_loadu_pd(in_wave[p], t.norm2 + g + p * W);
    }
    // Each lane's global column, for the row masks: lane l of vector p is
    // the row's where its column less the row's band start, unsigned, is
    // below delta (a column left of the band wraps past it). One subtraction
    // and one comparison a vector: the same masks from scalar shifts and
    // selections, moved into mask registers a vector at a time, took the
    // kernel 1.23-1.26x as long on Zen 5 (500 x 33 to 64), the one-shot
    // pass 1.11-1.14x.
    __m512i columns[P];
#pragma GCC unroll 8
    for (uint32_t p = 0; p < P; ++p) {
        columns[p] = _mm512_add_epi64(_mm512_set1_epi64(static_cast<int64_t>(g) + p * W),
                                      _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
    }
    const __m512i width = _mm512_set1_epi64(t.delta);
#pragma GCC unroll 8
    for (uint32_t r = 0; r < R; ++r) {
        const D norm_i = Avx512::set1(t.norm1[i + r]);
        const uint32_t c = t.centers[i + r];
        const __m512i start = _mm512_set1_epi64(c);
        const uintptr_t row = reinterpret_cast<uintptr_t>(t.cost + flat(i + r, t.delta, 0));
#pragma GCC unroll 8
        for (uint32_t p = 0; p < P; ++p) {
            // Band column jj of the vector's first lane (negative left of
            // the band). Its address is formed as an integer, since it may
            // lie before the row (no lane is written there).
            const int64_t jj = static_cast<int64_t>(g + p * W) - c;
            const __mmask8 lanes =
                _mm512_cmplt_epu64_mask(_mm512_sub_epi64(columns[p], start), width);
            auto *dst = reinterpret_cast<double *>(row + static_cast<uintptr_t>(jj) * 8);
            const D cells = cell_cost<Avx512>(s[r][p], nb[p], norm_i);
            if constexpr (WATCH) {
                special |= _mm512_mask_fpclass_pd_mask(lanes, cells, NAN_INFINITE_OR_NEGATIVE_ZERO);
            }
            _mm512_mask_storeu_pd(dst, lanes, cells);
        }
    }
}

// Bands of more than ZEN5_NARROW_COST_VECTORS vectors up to ZEN5_UNION_TO
// columns, R rows at a time: the union of the R bands in vectors of the
// second wave's columns, two at a time, each loaded once a coefficient for
// all R rows (and each row's coefficient broadcast once for both), each
// row's cells stored with masks; the vectors a row's band misses are
// computed and dropped. Rows whose bands lie far apart, and rows left over,
// go to the shared-load kernel.
template <uint32_t R, bool WATCH>
bool cost_rows_union(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    constexpr uint32_t W = Avx512::W;
    __mmask8 special = 0;
    bool by_rows = false;
    uint32_t i = row_begin;
    for (; row_end - i >= R; i += R) {
        uint32_t lo = t.centers[i], hi = t.centers[i];
        for (uint32_t r = 1; r < R; ++r) {
            lo = std::min(lo, t.centers[i + r]);
            hi = std::max(hi, t.centers[i + r]);
        }
        if (hi - lo > t.delta / 2) {
            cost_rows_kernel<Avx512>(t, i, i + R);
            if constexpr (WATCH) {
                by_rows = by_rows || any_of_kind<NAN_INFINITE_OR_NEGATIVE_ZERO>(
                                         t.cost + flat(i, t.delta, 0), flat(R, t.delta, 0));
            }
            continue;
        }
        const uint32_t end = hi + t.delta;  // the union is [lo, end), inside the wave
        const uint32_t vectors = (end - lo + W - 1) / W;
        uint32_t v = 0;
        for (; v + 2 <= vectors; v += 2) {
            cost_union_vectors<R, 2, WATCH>(t, i, lo + v * W, end, special);
        }
        if (v < vectors) {
            cost_union_vectors<R, 1, WATCH>(t, i, lo + v * W, end, special);
        }
    }
    cost_rows_kernel<Avx512>(t, i, row_end);
    return WATCH && special == 0 && !by_rows &&
           !any_of_kind<NAN_INFINITE_OR_NEGATIVE_ZERO>(t.cost + flat(i, t.delta, 0),
                                                       flat(row_end - i, t.delta, 0));
}

// The group size of the union kernel, chosen once a call: what counts is
// how many vectors the union takes a row. Bands start floor(i m / n) less
// half the band (band_start), so R rows' bands in the middle of the wave
// start at most ceil((R - 1) m / n) columns apart, and their union takes
// ceil((delta + that) / 8) vectors; each size's time a vector of a row
// (UNION_WEIGHT, thousandths: more rows share each load) settles the rest.
// Measured on Zen 5, the kernel alone as benchmarks/stages.py times it,
// every size side by side in one build, ns/cell at n = m = 500 (2,000 rows
// alike). Where every size takes as many vectors, eight rows are the
// fastest: at 64 columns 0.388, seven 0.391, six 0.399, five 0.413, four
// 0.421, three 0.469 (at 48 and 63 within 0.01 of the same ratios). Fewer
// rows where they save a vector: at 50 seven rows 0.418 against 0.445 for
// eight (2,000 rows), at 43 six 0.441 against 0.513, at 36 five 0.491
// against 0.524, at 44 five 0.444 against 0.512, at 37 four 0.477 against
// 0.495, at 45 four 0.449 against 0.504. Three rows save a vector at 38,
// 46, 54 and 62 but measured 1.01-1.11x as slow as eight there: not taken.
// Two vectors at a time throughout (three or four measured 1.01-1.08x as
// slow, with the store masks made by scalar code). With m = 1.5 n, 2 n
// and 3 n (40 to 64 columns) the rule measured 0.97-1.12x against eight
// rows always and within 0.97-1.0x of the best size; at m < n the same as
// eight rows.
constexpr uint32_t UNION_FEWEST = 4, UNION_MOST = 8;
constexpr uint32_t UNION_WEIGHT[UNION_MOST + 1] = {0, 0, 0, 0, 1090, 1060, 1030, 1012, 1000};

uint32_t union_rows(const CostTask &t)
{
    uint32_t best = UNION_MOST;
    uint64_t best_time = ~uint64_t(0);
    for (uint32_t r = UNION_MOST; r >= UNION_FEWEST; --r) {
        const uint64_t apart = ((uint64_t(r) - 1) * t.m + t.n - 1) / t.n;
        const uint64_t vectors = (t.delta + apart + Avx512::W - 1) / Avx512::W;
        const uint64_t time = vectors * UNION_WEIGHT[r];
        if (time < best_time) {
            best_time = time;
            best = r;
        }
    }
    return best;
}

template <bool WATCH>
bool cost_rows_union_chosen(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    if (row_begin >= row_end) {
        return true;
    }
    switch (union_rows(t)) {
    case 4:
        return cost_rows_union<4, WATCH>(t, row_begin, row_end);
    case 5:
        return cost_rows_union<5, WATCH>(t, row_begin, row_end);
    case 6:
        return cost_rows_union<6, WATCH>(t, row_begin, row_end);
    case 7:
        return cost_rows_union<7, WATCH>(t, row_begin, row_end);
    default:
        return cost_rows_union<8, WATCH>(t, row_begin, row_end);
    }
}

// Quarter q (lanes 2q, 2q + 1) of v.
inline __m128d quarter(__m512d v, uint32_t q)
{
    switch (q) {
    case 0:
        return _mm512_castpd512_pd128(v);
    case 1:
        return _mm512_extractf64x2_pd(v, 1);
    case 2:
        return _mm512_extractf64x2_pd(v, 2);
    default:
        return _mm512_extractf64x2_pd(v, 3);
    }
}

// 8 x 8 doubles turned: v[c] lane r becomes v[r] lane c.
inline void transpose8(__m512d *v)
{
    __m512d a[8], b[8];
    for (uint32_t q = 0; q < 8; q += 2) {
        a[q] = _mm512_unpacklo_pd(v[q], v[q + 1]);
        a[q + 1] = _mm512_unpackhi_pd(v[q], v[q + 1]);
    }
    // a[2p] lanes (v2p[0] v2p+1[0] | v2p[2] v2p+1[2] | ...), a[2p+1] the odd lanes.
    for (uint32_t q = 0; q < 8; q += 4) {
        for (uint32_t e = 0; e < 2; ++e) {
            b[q + e] = _mm512_shuffle_f64x2(a[q + e], a[q + 2 + e], 0x88);
            b[q + 2 + e] = _mm512_shuffle_f64x2(a[q + e], a[q + 2 + e], 0xDD);
        }
    }
    for (uint32_t e = 0; e < 4; ++e) {
        const __m512d x = b[e], y = b[4 + e];
        v[e] = _mm512_shuffle_f64x2(x, y, 0x88);
        v[e + 4] = _mm512_shuffle_f64x2(x, y, 0xDD);
    }
}

// Bands of 9 to ZEN5_IN_LANES_TO columns whose eight rows' bands start a
// column apart (bands of n = m frames, but for the first and last few
// rows): the eight rows in the lanes of a vector, band column by band
// column, so that lane r reads frame centers[i] + j + r of the second
// wave: one load of consecutive frames a coefficient for all eight rows,
// and the rows' own coefficients one load a coefficient for the whole
// block. Each lane's sum is the other kernels' cell (its first product,
// then each product added in order, the cost from its norms); the columns
// are turned into rows by an 8 x 8 transpose, or unpacks for the last one
// or two.
void cost_rows_in_lanes(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    using D = __m512d;
    constexpr uint32_t R = 8;
    // Rows whose bands do not start a column apart, and rows left over: the
    // paired tails at 9 and 10 columns, each row's own sums beyond.
    auto by_rows = [&](uint32_t begin, uint32_t end) {
        if (t.delta <= Avx512::W + 2) {
            cost_rows_paired_tails(t, begin, end);
        } else {
            cost_rows_narrow<Avx512, 4>(t, begin, end);
        }
    };
    uint32_t i = row_begin;
    while (row_end - i >= R) {
        const uint32_t c = t.centers[i];
        bool consecutive = true;
        for (uint32_t r = 1; r < R; ++r) {
            consecutive &= t.centers[i + r] == c + r;
        }
        if (!consecutive) {
            by_rows(i, i + R);
            i += R;
            continue;
        }
        const D norm_i = _mm512_loadu_pd(t.norm1 + i);
        for (uint32_t j0 = 0; j0 < t.delta; j0 += 8) {
            const uint32_t count = std::min<uint32_t>(8, t.delta - j0);
            D s[8];
            for (uint32_t q = 0; q < 8; ++q) {
                s[q] = _mm512_setzero_pd();
            }
            const double *a = t.mfcc1 + i;
            const double *b = t.mfcc2 + c + j0;
            for (uint32_t k = 0; k < t.l; ++k) {
                const D ak = _mm512_loadu_pd(a);
#pragma GCC unroll 8
                for (uint32_t q = 0; q < 8; ++q) {
                    if (q < count) {
                        s[q] = k == 0 ? Avx512::mul(ak, _mm512_loadu_pd(b + q))
                                      : plus_product<Avx512>(s[q], ak, _mm512_loadu_pd(b + q));
                    }
                }
                a += t.n;
                b += t.m;
            }
#pragma GCC unroll 8
            for (uint32_t q = 0; q < 8; ++q) {
                if (q < count) {
                    s[q] = cell_cost<Avx512>(s[q], _mm512_loadu_pd(t.norm2 + c + j0 + q), norm_i);
                }
            }
            if (count <= 2) {
                // One or two columns: each row's pair from the unpacks, a
                // 128-bit quarter of one of two vectors.
                const D even = _mm512_unpacklo_pd(s[0], s[1]);
                const D odd = _mm512_unpackhi_pd(s[0], s[1]);
                const __mmask8 pair = static_cast<__mmask8>((1u << count) - 1);
                for (uint32_t r = 0; r < R; r += 2) {
                    double *row = t.cost + flat(i + r, t.delta, j0);
                    // Each quarter in a register of its own: folded into
                    // the store (vextractf64x2 to memory under a mask) it
                    // faults on the lane its mask leaves out, past the
                    // matrix's last cell where that ends at a page.
                    __m128d first = quarter(even, r / 2), second = quarter(odd, r / 2);
                    __asm__("" : "+v"(first), "+v"(second));
                    _mm_mask_storeu_pd(row, pair, first);
                    _mm_mask_storeu_pd(row + t.delta, pair, second);
                }
            } else {
                transpose8(s);
                const __mmask8 lanes = static_cast<__mmask8>((1u << count) - 1);
                for (uint32_t r = 0; r < R; ++r) {
                    _mm512_mask_storeu_pd(t.cost + flat(i + r, t.delta, j0), lanes, s[r]);
                }
            }
        }
        i += R;
    }
    by_rows(i, row_end);
}

// The Zen 5 cost kernel; WATCH: whether it found every cost of the rows
// free of NaN, infinities and -0 (false where it does not look: only the
// union kernel sees each cell as it stores it).
template <bool WATCH>
bool cost_rows_zen5_watching(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    if (t.delta > Avx512::W && t.delta <= ZEN5_IN_LANES_TO && t.l > 0) {
        cost_rows_in_lanes(t, row_begin, row_end);
    } else if (t.delta <= ZEN5_NARROW_COST_VECTORS * Avx512::W) {
        cost_rows_narrow<Avx512, 4>(t, row_begin, row_end);
    } else if (t.delta <= ZEN5_UNION_TO && t.l > 0) {
        return cost_rows_union_chosen<WATCH>(t, row_begin, row_end);
    } else {
        cost_rows_kernel<Avx512>(t, row_begin, row_end);
    }
    return false;
}

void cost_rows_zen5(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    cost_rows_zen5_watching<false>(t, row_begin, row_end);
}

// The test of minima for rows whose costs are known free of NaN,
// infinities and -0: only the row above is left to look at.
struct CleanCostsMinima {
    static bool allowed(const double *, const double *acc, uint32_t delta, uint32_t row_begin,
                        uint32_t)
    {
        return !any_of_kind<NAN_OR_NEGATIVE_ZERO>(acc + flat(row_begin - 1, delta, 0), delta);
    }
};

using Zen5Lanes = LaneCostWavefront<Avx512, Avx512, true, true, true>;

// The Zen 5 accumulation keeping no moves, Minima its test of whether
// rows may go by minima.
template <class Minima = WavefrontMinima>
void accumulate_rows_zen5_by(const double *cost, double *acc, const uint32_t *centers,
                             uint32_t delta, uint32_t row_begin, uint32_t row_end)
{
    accumulate_intel<false, WAVEFRONT_GROUPS, ZEN5_NARROW_ACCUMULATION, Minima, ZEN5_ROW_BY_ROW,
                     ZEN5_EIGHT_FROM, ZEN5_EIGHT_LANES>(cost, acc, centers, delta, row_begin,
                                                        row_end, nullptr);
}

void accumulate_rows_zen5(const double *cost, double *acc, const uint32_t *centers,
                          uint32_t delta, uint32_t row_begin, uint32_t row_end)
{
    accumulate_rows_zen5_by(cost, acc, centers, delta, row_begin, row_end);
}

void accumulate_moves_rows_zen5(const double *cost, double *acc, const uint32_t *centers,
                                uint32_t delta, uint32_t row_begin, uint32_t row_end,
                                uint8_t *moves)
{
    accumulate_intel<true, WAVEFRONT_GROUPS, ZEN5_NARROW_ACCUMULATION, void, ZEN5_ROW_BY_ROW>(
        cost, acc, centers, delta, row_begin, row_end, moves);
}

void accumulate_matrix_rows_zen5(const double *cost, double *acc, const uint32_t *centers,
                                 uint32_t delta, uint32_t row_begin, uint32_t row_end)
{
    accumulate_intel<false, 2, NARROW_ACCUMULATION, WavefrontMinima, ZEN5_ROW_BY_ROW,
                     ZEN5_EIGHT_FROM, ZEN5_EIGHT_LANES>(cost, acc, centers, delta, row_begin,
                                                        row_end, nullptr);
}

// The pass keeping moves takes the lanes from 32 columns on here (the
// Intel kind from FUSED_FROM), since their edge steps go in runs of eight:
// against the cost kernel and the accumulation with moves, the pass at
// 20,000 rows measured 1.04x at 24 columns, 1.06x at 28, 1.16x at 32 and
// 1.12x at 36; whole calls (benchmarks/calls_ab.py) 1.07x at 20,000 / 32
// and 2,000 / 32 and / 36, 1.01x at 20,000 / 28 (not taken). Bands that
// move too far a row for eight rows to fit one wavefront (m three times n
// at 24 columns) take their runs of rows through the two stages, as the
// narrower bands do (a row at a time they took 2.7x as long there).
constexpr uint32_t ZEN5_FUSED_FROM = 32;

bool zen5_lanes_taken(uint32_t delta, uint32_t l)
{
    return delta >= ZEN5_FUSED_FROM && l <= Zen5Lanes::MAX_COEFFICIENTS;
}

void cost_accumulate_moves_rows_zen5(const CostTask &t, uint32_t row_begin, uint32_t row_end,
                                     uint8_t *moves)
{
    cost_accumulate_moves_rows_lanes<Zen5Lanes, cost_rows_zen5, accumulate_moves_rows_zen5,
                                     ZEN5_FUSED_FROM, true>(t, row_begin, row_end, moves);
}

// The pass that keeps the matrix (the short calls') takes the lanes of
// lane_matrix.h for bands of ZEN5_LANE_MATRIX_FROM to ZEN5_LANE_MATRIX_TO
// columns in a second wave at least twice the band: against the cost
// kernel and the accumulation one after the other (the "fused" stage of
// benchmarks/stages.py), 1.24x at 500 x 50, 1.18x at 500 x 40, 1.12x at
// 500 x 64 and 300 x 80, 1.07x at 300 x 100, 1.05x at 100 x 50; 300 x 128
// and 200 x 150 no faster or slower. Bands nearly as wide as the wave read
// past its ends in most runs, through the masked loads: 0.85x at 64 x 64,
// 0.86x at 100 x 96, 0.85x at 40 x 30. Whole calls (benchmarks/calls_ab.py):
// 1.14-1.16x at 500 x 50, 1.07-1.11x at 200 x 40, 1.05x at 300 x 100, 1.01x
// at 100 x 50. Up to 24 columns the rows one by one are faster (at 24:
// 0.93x at 200 rows, 1.00x at 500); up to 64 the cost kernel over the
// union of eight bands and the eight-lane accumulation in place, one after
// the other, are (whole calls 1.03x at 500 x 50, 1.05x at 500 x 30, 1.07x
// at 500 x 40 and 500 x 64 and at 200 x 40; 300 x 80 and 300 x 100 alike).
constexpr uint32_t ZEN5_LANE_MATRIX_FROM = ZEN5_EIGHT_LANES + 1;
constexpr uint32_t ZEN5_LANE_MATRIX_TO = 100;

using Zen5LaneMatrix = LaneCostMatrix<Avx512, Avx512, true>;

void cost_accumulate_rows_zen5(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    using F = Zen5LaneMatrix;
    if (row_begin >= row_end) {
        return;
    }
    // Bands that move so far a row that blocks of eight would not fit a
    // wavefront (their stagger, about 7 (m / n + 1), not below delta) go
    // the two stages: their rows one by one took 1.26x as long at 200 x 30
    // against 1,000 frames.
    const bool blocks_fit = uint64_t(7) * (uint64_t(t.m) + t.n) < uint64_t(t.delta) * t.n;
    if (!(t.delta >= ZEN5_LANE_MATRIX_FROM && t.delta <= ZEN5_LANE_MATRIX_TO &&
          t.m / 2 >= t.delta && blocks_fit && t.l <= F::MAX_COEFFICIENTS)) {
        // The classes of the costs the union kernel stores stand for the
        // scan of the costs before the accumulation by minima (a pass over
        // the block's matrix, ~3 % of the call at 500 x 50): whole calls
        // 1.01-1.02x at 500 x 33, 40, 50 and 64 and 200 x 40.
        const bool clean = cost_rows_zen5_watching<true>(t, row_begin, row_end);
        if (row_begin == 0) {
            accumulate_first_row(t.cost, t.cost, t.delta);
        }
        const uint32_t first = row_begin == 0 ? 1 : row_begin;
        if (clean) {
            accumulate_rows_zen5_by<CleanCostsMinima>(t.cost, t.cost, t.centers, t.delta, first,
                                                      row_end);
        } else {
            accumulate_rows_zen5(t.cost, t.cost, t.centers, t.delta, first, row_end);
        }
        return;
    }
    if (row_begin == 0) {
        cost_rows_zen5(t, 0, 1);
        accumulate_first_row(t.cost, t.cost, t.delta);
        row_begin = 1;
    }
    // Rows no block of eight takes go through the cost kernel and the row
    // rule one by one.
    int64_t stagger[F::R];
    uint32_t i = row_begin;
    while (i < row_end) {
        if (row_end - i >= F::R && F::fits(t.centers, t.delta, i, stagger)) {
            F(t, i, stagger).run();
            i += F::R;
        } else {
            cost_rows_zen5(t, i, i + 1);
            accumulate_row(t.cost, t.cost, t.centers, t.delta, i);
            ++i;
        }
    }
}

// Kernels::pack_moves, 64 cells at a time: each 32-bit lane's four moves
// gather into its low byte (the second of each 16-bit lane 6 bits down
// beside the first, then the second pair of each 32-bit lane 12 bits down
// beside the first), and the lanes' low bytes are kept.
// The cells past the last 64 go the same way from a masked load, which
// reads nothing past them and gives zeros there, as the plain packing
// leaves the last byte's bits past the row (at 50 columns the plain code
// took about a tenth of the pass keeping moves).
void pack_moves_avx512(const uint8_t *moves, uint32_t count, uint8_t *packed)
{
    size_t r = 0;
    auto pack = [](__m512i v) {
        v = _mm512_or_si512(v, _mm512_srli_epi16(v, 6));
        v = _mm512_or_si512(v, _mm512_srli_epi32(v, 12));
        return _mm512_cvtepi32_epi8(v);
    };
    for (; count - r >= 64; r += 64) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(packed + r / 4),
                         pack(_mm512_loadu_si512(moves + r)));
    }
    const uint32_t left = static_cast<uint32_t>(count - r);
    if (left != 0) {
        const __mmask64 cells = _cvtu64_mask64(~uint64_t(0) >> (64 - left));
        const __mmask16 bytes = static_cast<__mmask16>((1u << ((left + 3) / 4)) - 1);
        _mm_mask_storeu_epi8(packed + r / 4, bytes,
                             pack(_mm512_maskz_loadu_epi8(cells, moves + r)));
    }
}

// Kernels::place_bands, eight rows at a time. Each lane takes band_start's
// steps in its order and width (i / n, times m, truncated through 64 bits
// to 32, less half the band stopping at zero, no further than m - delta),
// so every start is the plain one; a 512-bit division of eight rows takes
// about as long as one scalar division, which dominated the placement
// (about 2 % of a call at n = 100, delta = 10).
void place_bands_avx512(uint32_t n, uint32_t m, uint32_t delta, uint32_t begin, uint32_t end,
                        uint32_t *starts)
{
    const __m512d n_d = _mm512_set1_pd(static_cast<double>(n));
    const __m512d m_d = _mm512_set1_pd(static_cast<double>(m));
    const __m512i low_32 = _mm512_set1_epi64(0xFFFFFFFFLL);
    const __m512i half = _mm512_set1_epi64(delta >> 1);
    const __m512i last = _mm512_set1_epi64(static_cast<int64_t>(m - delta));
    const __m512i eight = _mm512_set1_epi64(8);
    __m512i rows = _mm512_add_epi64(_mm512_set1_epi64(begin),
                                    _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
    // Counted in 64 bits, so that no row number wraps near 2^32.
    const uint64_t total = end - begin;
    for (uint64_t done = 0; done < total; done += 8) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(8, total - done));
        const __mmask8 lanes = static_cast<__mmask8>((1u << count) - 1);
        // Rows below 2^32 are doubles exactly, as static_cast<double> makes them.
        const __m512d p = _mm512_mul_pd(_mm512_div_pd(_mm512_cvtepu64_pd(rows), n_d), m_d);
        // The int64 truncation, then its low 32 bits (the uint32 cast).
        const __m512i position = _mm512_and_si512(_mm512_cvttpd_epi64(p), low_32);
        // position - half where position >= half, else 0; then no further
        // than m - delta (range_start + delta > m exactly when range_start >
        // m - delta). Every value lies in [0, 2^32): the 64-bit lanes hold
        // them without wrapping.
        const __m512i start =
            _mm512_min_epi64(_mm512_max_epi64(_mm512_sub_epi64(position, half),
                                              _mm512_setzero_si512()),
                             last);
        _mm512_mask_cvtepi64_storeu_epi32(starts + done, lanes, start);
        rows = _mm512_add_epi64(rows, eight);
    }
}

}  // namespace

extern const Kernels avx512_kernels = {
    norms_kernel<Avx512>,
    cost_rows_kernel<Avx512>,
    accumulate_rows_kernel<Avx512Vl, WAVEFRONT_GROUPS>,
    WAVEFRONT_GROUPS * Avx512Vl::W,
    accumulate_moves_rows_kernel<Avx512Vl, WAVEFRONT_GROUPS, Avx512Moves>,
    accumulate_rows_kernel<Avx512Vl, 2>,
    nullptr,
    pack_moves_avx512,
    nullptr,
    place_bands_avx512,
};

extern const Kernels avx512_intel_kernels = {
    norms_kernel<Avx512>,
    cost_rows_intel,
    accumulate_rows_intel,
    2 * WAVEFRONT_GROUPS * Avx512Vl::W,
    accumulate_moves_rows_intel,
    accumulate_matrix_rows_intel,
    cost_accumulate_moves_rows_intel,
    pack_moves_avx512,
    intel_lanes_taken,
    place_bands_avx512,
};

extern const Kernels avx512_zen5_kernels = {
    norms_kernel<Avx512>,
    cost_rows_zen5,
    accumulate_rows_zen5,
    2 * WAVEFRONT_GROUPS * Avx512Vl::W,
    accumulate_moves_rows_zen5,
    accumulate_matrix_rows_zen5,
    cost_accumulate_moves_rows_zen5,
    pack_moves_avx512,
    zen5_lanes_taken,
    place_bands_avx512,
    cost_accumulate_rows_zen5,
};

}  // namespace velk
