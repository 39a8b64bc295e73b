// The accumulation of narrow bands in place, eight rows in the lanes of
// one 512-bit vector (AVX-512 F, BW, VL), for Zen 5: the wavefront of
// wavefront.h with every step taken as its middle steps are, and the lane
// shift off the chain from step to step.
//
// Row r of a block runs stagger[r] = stagger[r - 1] + offset + 2 steps
// behind the block's first row: one step more than wavefront.h's, so that
// a lane's up candidate is the emission of the lane before from two steps
// back (its diagonal one from three), both known a step before the lane's
// own left candidate. The chain from step to step is then one minimum and
// one addition; with the shift of a 512-bit vector on it (5 cycles here)
// it was half as long again.
//
// Every step goes through runs of four: each row's four cells of a run are
// one 256-bit load and one store, turned between rows and lanes by 128-bit
// shuffles and unpacks, with the cells outside the row's band masked off
// the loads and the stores, so no cell outside a band is read or written
// (one mask a row: with each row's 128-bit halves loaded and stored into
// their places, twice the masks, the accumulation took 1.16-1.24x as long
// at 32 to 64 columns). A lane outside its band emits MISSING, by an
// addition masked into MISSING, as the edge steps of wavefront.h select
// MISSING there. The candidates from the row
// above the block come from a copy of that row made for the block, MISSING
// wherever the recurrence's wrapped test refuses the column. Inside its
// band each lane takes the same candidates, the same selection (the
// rule's, or where the block allows it the minimum of the three, as in
// wavefront.h) and the same addition: the same bits.
//
// In place only (cost and acc the same matrix, the one-shot pass's case):
// out of place it measured no faster than the wavefronts of four lanes.
#ifndef VELK_CORE_SIMD_EIGHT_LANES_H
#define VELK_CORE_SIMD_EIGHT_LANES_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "velk/core/rules.h"
#include "velk/core/simd/minima.h"
#include "velk/core/simd/wavefront.h"

// GCC 12 takes the placeholder operand inside its own AVX-512 intrinsics
// (the undefined vector of an unmasked unpack or minimum) for a value used
// uninitialised in the masked runs below, as the build already says of its
// maybe-uninitialised form; nothing of velk's is uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace velk {
namespace {

// V: 8-lane traits over __m512d and __mmask8 (le, mask_and, select).
template <class V>
class EightLaneWavefront {
public:
    using D = __m512d;
    static constexpr uint32_t R = 8;
    // Bands up to this width: every step number t + s - stagger[r] of a
    // run lies in (-MAX_DELTA, 2 * MAX_DELTA + 4), which a byte holds
    // modulo 256 with the values below zero at 192 and above, past any
    // width; and the block's copy of the row above covers every step.
    static constexpr uint32_t MAX_DELTA = 64;
    static constexpr uint32_t ABOVE = 2 * MAX_DELTA + 24;

    // Whether rows [i, i + R) can run as one wavefront, their staggers into
    // stagger: each band at most delta columns right of the band above, and
    // the stagger shorter than the band.
    static bool fits(const uint32_t *centers, uint32_t delta, uint32_t i, int64_t *stagger)
    {
        return wavefront_fits(centers, delta, i, R, stagger, 2);
    }

    // Rows [i, i + R) of acc in place (delta <= MAX_DELTA), once row i - 1
    // is accumulated and fits() has filled stagger.
    EightLaneWavefront(double *acc, const uint32_t *centers, uint32_t delta, uint32_t i,
                       const int64_t *stagger, bool by_minima)
        : by_minima_(by_minima),
          delta_(delta),
          steps_(static_cast<int64_t>(delta) + stagger[R - 1]),
          dbl_max_(_mm512_set1_pd(MISSING))
    {
        // Byte 4r + s of by_row, and byte 8s + r of by_step, is s -
        // stagger[r]: a run from step t adds t to both, and row r's cell at
        // step t + s lies in its band where the byte, unsigned, is below
        // delta. The other bytes are never read.
        // The staggers (below delta <= 64) as bytes: byte r of each
        // quadword for by_step, all four bytes of dword r for by_row.
        const __m512i staggers = _mm512_loadu_si512(stagger);
        const __m128i stagger_bytes = _mm512_cvtepi64_epi8(staggers);
        const __m256i stagger_dwords =
            _mm256_mullo_epi32(_mm512_cvtepi64_epi32(staggers), _mm256_set1_epi32(0x01010101));
        by_row_ = _mm512_castsi256_si512(
            _mm256_sub_epi8(_mm256_set1_epi32(0x03020100), stagger_dwords));
        by_step_ = _mm512_sub_epi8(
            _mm512_set_epi64(0, 0, 0, 0, 0x0303030303030303LL, 0x0202020202020202LL,
                             0x0101010101010101LL, 0),
            _mm512_broadcastq_epi64(stagger_bytes));
        // above_[8 + t]: row i's up candidate at step t (t >= -8), band
        // column offset0 + t of the row above under the wrapped test. A
        // column that passes it lies within a few hundred of offset0 + t
        // taken as a signed number, whichever way the band moved, so each
        // vector's lanes are read from there; the address is formed as an
        // integer, and no lane outside the row is read.
        const uint32_t offset0 = centers[i] - centers[i - 1];
        const uintptr_t above = reinterpret_cast<uintptr_t>(acc + flat(i - 1, delta, 0));
        const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i width = _mm512_set1_epi64(delta);
        const __m512i low_32 = _mm512_set1_epi64(0xFFFFFFFFLL);
        // Steps up to steps_ + 3 are read: entries up to 8 + steps_ + 3.
        const uint32_t entries = static_cast<uint32_t>(steps_) + 12;
        for (uint32_t q = 0; q < entries; q += 8) {
            const uint32_t column = offset0 + q - 8;
            const __m512i columns =
                _mm512_and_si512(_mm512_add_epi64(_mm512_set1_epi64(column), lanes), low_32);
            const __mmask8 in = _mm512_cmplt_epu64_mask(columns, width);
            const int64_t signed_column = static_cast<int32_t>(column);
            const auto *from =
                reinterpret_cast<const double *>(above + static_cast<uintptr_t>(signed_column * 8));
            _mm512_store_pd(above_ + q, _mm512_mask_loadu_pd(dbl_max_, in, from));
        }
        for (uint32_t r = 0; r < R; ++r) {
            // Step t reads and writes element t: band column t - stagger[r]
            // of row i + r, only where that lies in the band.
            rows_[r] = acc + (flat(i + r, delta, 0) - static_cast<size_t>(stagger[r]));
        }
        emitted_ = older_ = dbl_max_;
        // The up candidate of step -1, which is step 0's diagonal one.
        up_before_ = up_at(-1, dbl_max_);
    }

    void run()
    {
        if (by_minima_) {
            run_steps<true>();
        } else {
            run_steps<false>();
        }
    }

private:
    // The lanes' up candidates at step t: lane 0 from the row above, lane
    // r from lane r - 1's emission `from`.
    D up_at(int64_t t, D from) const
    {
        return _mm512_castsi512_pd(_mm512_alignr_epi64(
            _mm512_castpd_si512(from), _mm512_castpd_si512(_mm512_loadu_pd(above_ + 1 + t)), 7));
    }

    // Runs with some lane outside its band take masks; those with every
    // lane inside (from the last row's start to the first row's end) none.
    // Runs past the last step find every lane outside: they read and write
    // nothing.
    template <bool MINIMA>
    void run_steps()
    {
        const int64_t last = steps_ - static_cast<int64_t>(delta_);
        const int64_t full_end = static_cast<int64_t>(delta_);
        int64_t t = 0;
        for (; t < last; t += 4) {
            steps_from<MINIMA, true>(t);
        }
        for (; t + 4 <= full_end; t += 4) {
            steps_from<MINIMA, false>(t);
        }
        for (; t < steps_; t += 4) {
            steps_from<MINIMA, true>(t);
        }
    }

    template <bool MINIMA, bool MASKED>
    void steps_from(int64_t t)
    {
        // Bit 4r + s of rows_in, bit 8s + r of steps_in: row r's cell at
        // step t + s lies in its band. Shifted to a row's or a step's first
        // bit a mask serves as it stands: an operation on four or eight
        // lanes reads only its low bits. (Shifted as integers: the mask
        // registers' shift takes only a constant, which the loops give only
        // once unrolled, and it measured no faster.)
        uint64_t rows_in = ~uint64_t(0), steps_in = ~uint64_t(0);
        if constexpr (MASKED) {
            const __m512i run = _mm512_set1_epi8(static_cast<char>(t));
            const __m512i width = _mm512_set1_epi8(static_cast<char>(delta_));
            rows_in = _mm512_cmplt_epu8_mask(_mm512_add_epi8(by_row_, run), width);
            steps_in = _mm512_cmplt_epu8_mask(_mm512_add_epi8(by_step_, run), width);
        }
        auto row_mask = [&](uint32_t r) {
            return static_cast<__mmask8>(rows_in >> (4 * r));
        };
        auto load = [&](uint32_t r) {
            if constexpr (MASKED) {
                return _mm256_maskz_loadu_pd(row_mask(r), rows_[r] + t);
            } else {
                return _mm256_loadu_pd(rows_[r] + t);
            }
        };
        auto store = [&](uint32_t r, __m256d v) {
            if constexpr (MASKED) {
                // The half in a register of its own: GCC would otherwise
                // fold its extraction from the 512-bit vector into the
                // store (vextractf64x4 to memory under a mask), which
                // faults on the lanes its mask leaves out (even under a
                // zero mask, on Zen 5) where they cross into a page that
                // cannot be written, past the matrix's last row; a masked
                // vmovupd writes, and faults on, nothing outside its mask.
                __asm__("" : "+v"(v));
                _mm256_mask_storeu_pd(rows_[r] + t, row_mask(r), v);
            } else {
                _mm256_storeu_pd(rows_[r] + t, v);
            }
        };
        // block[s] = lanes (row 0's cell at step t + s, ..., row 7's): each
        // row's four cells one load, two rows to a 512-bit vector, their
        // 128-bit halves regathered by rows of the same parity, then the
        // unpacks.
        auto two_rows = [&](uint32_t r) {
            return _mm512_insertf64x4(_mm512_zextpd256_pd512(load(r)), load(r + 2), 1);
        };
        D block[4];
        for (uint32_t parity = 0; parity < 2; ++parity) {
            const D low = two_rows(parity);       // rows p, p + 2: halves 0, 1 of each
            const D high = two_rows(parity + 4);  // rows p + 4, p + 6
            // Half 0, then half 1, of rows p, p + 2, p + 4, p + 6.
            const D first = _mm512_shuffle_f64x2(low, high, 0x88);
            const D second = _mm512_shuffle_f64x2(low, high, 0xDD);
            if (parity == 0) {
                block[0] = first;
                block[2] = second;
            } else {
                const D even_first = block[0], even_second = block[2];
                block[0] = _mm512_unpacklo_pd(even_first, first);
                block[1] = _mm512_unpackhi_pd(even_first, first);
                block[2] = _mm512_unpacklo_pd(even_second, second);
                block[3] = _mm512_unpackhi_pd(even_second, second);
            }
        }
        for (uint32_t s = 0; s < 4; ++s) {
            const D up = up_at(t + s, older_);
            D best;
            if constexpr (MINIMA) {
                // The two candidates from above first: they do not wait on
                // the step before.
                best = _mm512_min_pd(emitted_, _mm512_min_pd(up_before_, up));
            } else {
                best = selected<V>(select_among<V>(up, emitted_, up_before_), up, emitted_,
                                   up_before_);
            }
            up_before_ = up;
            older_ = emitted_;
            if constexpr (MASKED) {
                const auto inside = static_cast<__mmask8>(steps_in >> (8 * s));
                emitted_ = _mm512_mask_add_pd(dbl_max_, inside, best, block[s]);
            } else {
                emitted_ = _mm512_add_pd(best, block[s]);
            }
            block[s] = emitted_;
        }
        // The inverse: rows of each parity's halves by unpacks, each row's two
        // halves side by side by one permutation, a row a 256-bit store.
        const __m512i first_rows = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
        const __m512i last_rows = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
        for (uint32_t parity = 0; parity < 2; ++parity) {
            const D first = parity == 0 ? _mm512_unpacklo_pd(block[0], block[1])
                                        : _mm512_unpackhi_pd(block[0], block[1]);
            const D second = parity == 0 ? _mm512_unpacklo_pd(block[2], block[3])
                                         : _mm512_unpackhi_pd(block[2], block[3]);
            const D low = _mm512_permutex2var_pd(first, first_rows, second);
            const D high = _mm512_permutex2var_pd(first, last_rows, second);
            store(parity, _mm512_castpd512_pd256(low));
            store(parity + 2, _mm512_extractf64x4_pd(low, 1));
            store(parity + 4, _mm512_castpd512_pd256(high));
            store(parity + 6, _mm512_extractf64x4_pd(high, 1));
        }
    }

    const bool by_minima_;
    const uint32_t delta_;
    const int64_t steps_;
    const D dbl_max_;
    __m512i by_row_, by_step_;
    alignas(64) double above_[ABOVE];
    double *rows_[R];
    D emitted_;    // each lane's cell of the last step
    D older_;      // and of the step before
    D up_before_;  // each lane's up candidate of the last step
};

// Rows [row_begin, row_end) of acc in place (delta <= MAX_DELTA) by eight
// lanes where they fit, else one by one (minima.h), by minima where
// Minima::allowed says a block or a row may, else by the row rule. Bands
// that drift two columns a row or more fit less often than wavefront.h's:
// at 25 columns 28 steps of stagger for eight rows against 21.
template <class V, class Minima>
void accumulate_in_place_by_eight_lanes(double *acc, const uint32_t *centers, uint32_t delta,
                                        uint32_t row_begin, uint32_t row_end)
{
    using F = EightLaneWavefront<V>;
    // Where every row may go by minima, as almost always, one test of them
    // all stands for the tests of each block and row.
    const bool all = Minima::allowed(acc, acc, delta, row_begin, row_end);
    int64_t stagger[F::R];
    uint32_t i = row_begin;
    while (i < row_end) {
        if (row_end - i >= F::R && F::fits(centers, delta, i, stagger)) {
            const bool by_minima = all || Minima::allowed(acc, acc, delta, i, i + F::R);
            F(acc, centers, delta, i, stagger, by_minima).run();
            i += F::R;
        } else {
            // The next rows one by one before the next try: where the bands
            // drift too far for eight lanes they mostly do so for a while.
            const uint32_t end = row_end - i > F::R ? i + F::R : row_end;
            for (; i < end; ++i) {
                if (all || Minima::allowed(acc, acc, delta, i, i + 1)) {
                    accumulate_row_by_minima(acc, acc, centers, delta, i);
                } else {
                    accumulate_row(acc, acc, centers, delta, i);
                }
            }
        }
    }
}

}  // namespace
}  // namespace velk

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // VELK_CORE_SIMD_EIGHT_LANES_H
