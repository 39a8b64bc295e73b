// The lanes' pass of lane_costs.h keeping the accumulated matrix instead of
// the moves: eight rows in the lanes, their costs computed in the lanes and
// never stored, each run of eight steps' values turned into the rows' order
// by one 8 x 8 transpose and stored a row at a time.
//
// This is the pass of the short calls, whose matrix takes less memory than
// the moves' scratch, on bands of 65 to 100 columns (avx512.cpp says why
// not narrower ones), where the staggered block of eight
// rows spends a large share of its steps with some lane outside its band
// (at 50 columns 28 of 64, where every band moves one column a row). So
// every step here goes in runs of eight, edge runs included, each run's
// dot products formed among the previous run's divisions and steps: an
// edge run's lanes outside their bands compute the costs of the frames
// they read and emit MISSING, its rows are stored through masks of the
// cells inside, and only where a lane would read past either end of the
// second wave are its loads masked to the lanes inside. The runs take
// their values by minima where their test allows (lane_costs.h), and then
// form no selection at all: no move is kept.
#ifndef VELK_CORE_SIMD_LANE_MATRIX_H
#define VELK_CORE_SIMD_LANE_MATRIX_H

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "velk/core/rules.h"
#include "velk/core/simd/kernels.h"
#include "velk/core/simd/lane_costs.h"

namespace velk {
namespace {

// GCC 12 reports the pass-through operand that its AVX-512 intrinsics leave
// undefined (a value initialised from itself, never read under a full mask)
// as used uninitialised wherever it inlines them into the runs below (the
// moves' edge runs in lane_costs.h likewise).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

template <class V, class Div, bool MINIMA = false>
class LaneCostMatrix : LaneCostWavefront<V, Div, MINIMA> {
    using Base = LaneCostWavefront<V, Div, MINIMA>;
    using D = __m512d;
    using M = __mmask8;

public:
    using Base::fits;
    static constexpr uint32_t R = Base::R;
    static constexpr uint32_t MAX_COEFFICIENTS = Base::MAX_COEFFICIENTS;

    // Rows [i, i + R) of the task (i >= 1, row i - 1 accumulated in
    // task.cost), with fits() true and t.l <= MAX_COEFFICIENTS: their
    // accumulated values into task.cost.
    LaneCostMatrix(const CostTask &task, uint32_t i, const int64_t *stagger)
        : Base(task, i, stagger, nullptr)
    {
        // Step t writes element t of these: band column t - stagger[r] of
        // row i + r, inside the matrix whenever the step is inside the band.
        for (uint32_t r = 0; r < R; ++r) {
            rows_at_[r] =
                task.cost + (flat(i + r, this->delta_, 0) - static_cast<size_t>(stagger[r]));
        }
    }

    void run()
    {
        const int64_t last = this->stagger_[R - 1];
        const int64_t steps = static_cast<int64_t>(this->delta_) + last;
        if (this->t_.l == 0) {
            for (int64_t t = 0; t < steps; t += R) {
                if (is_edge(t)) {
                    edge_run(t);
                } else {
                    full_run(t);
                }
            }
            return;
        }
        if (this->t_.l == USUAL_COEFFICIENTS) {
            pipelined<USUAL_COEFFICIENTS>(steps);
        } else {
            pipelined<0>(steps);
        }
    }

private:
    static constexpr uint32_t USUAL_COEFFICIENTS = 13;
    static constexpr uint32_t LAG = 1;
    enum Next { NO_RUN, PLAIN_RUN, MASKED_RUN };

    // Whether some lane of the run at t lies outside its band.
    bool is_edge(int64_t t) const
    {
        return t < this->stagger_[R - 1] ||
               t + static_cast<int64_t>(R) > static_cast<int64_t>(this->delta_);
    }

    // Every run, its dot products formed among the previous run's
    // divisions and steps (as the moves' runs are, lane_costs.h).
    template <uint32_t FIXED_L>
    void pipelined(int64_t steps)
    {
        D dots[R];
        int64_t t = 0;
        bool edge = is_edge(t);
        bool masked = masked_loads(t);
        first_dots(t, masked, dots);
        for (; t < steps; t += R) {
            const int64_t next = t + static_cast<int64_t>(R);
            const Next kind = next >= steps    ? NO_RUN
                              : masked_loads(next) ? MASKED_RUN
                                                   : PLAIN_RUN;
            if (!edge) {
                beside<false, false, FIXED_L>(kind, t, dots);
            } else if (!masked) {
                beside<true, false, FIXED_L>(kind, t, dots);
            } else {
                beside<true, true, FIXED_L>(kind, t, dots);
            }
            edge = is_edge(next);
            masked = kind == MASKED_RUN;
        }
    }

    template <bool EDGE, bool MASKED, uint32_t FIXED_L>
    void beside(Next kind, int64_t t, D *dots)
    {
        switch (kind) {
        case NO_RUN:
            run_beside<EDGE, MASKED, NO_RUN, FIXED_L>(t, dots);
            break;
        case PLAIN_RUN:
            run_beside<EDGE, MASKED, PLAIN_RUN, FIXED_L>(t, dots);
            break;
        case MASKED_RUN:
            run_beside<EDGE, MASKED, MASKED_RUN, FIXED_L>(t, dots);
            break;
        }
    }

    // Whether the run at t reads a frame outside the second wave in some
    // lane (lane w of step s reads frame lane0_column(t) + s + w): only
    // there do its loads take the lanes inside alone. Elsewhere an edge
    // run's lanes outside their bands compute the costs of frames they
    // read and drop them.
    bool masked_loads(int64_t t) const
    {
        const int64_t first = this->lane0_column(t);
        return first < 0 ||
               first + static_cast<int64_t>(2 * R - 1) > static_cast<int64_t>(this->t_.m);
    }

    void edge_masks(int64_t t, M *inside) const
    {
        for (uint32_t s = 0; s < R; ++s) {
            inside[s] = this->inside_at(t + static_cast<int64_t>(s));
        }
    }

    // Where the run at t reads coefficient k of step s's frames (lane 0's),
    // formed as an integer: in a run of masked loads it may lie outside
    // the wave, where those loads read nothing.
    const double *frame_at(int64_t t, uint32_t k, uint32_t s) const
    {
        return reinterpret_cast<const double *>(
            reinterpret_cast<uintptr_t>(this->frames2_) +
            (static_cast<uintptr_t>(this->lane0_column(t)) + flat(k, this->spacing_, 0) + s) *
                sizeof(double));
    }

    // Step s's frames of coefficient k in the run at t, only in the lanes
    // inside where MASKED.
    template <bool MASKED>
    D frames(int64_t t, uint32_t k, uint32_t s) const
    {
        const double *p = frame_at(t, k, s);
        return MASKED ? _mm512_maskz_loadu_pd(this->inside_at(t + static_cast<int64_t>(s)), p)
                      : V::load(p);
    }

    void first_dots(int64_t t, bool masked, D *dots) const
    {
        if (masked) {
            first_dots_of<true>(t, dots);
        } else {
            first_dots_of<false>(t, dots);
        }
    }

    template <bool MASKED>
    void first_dots_of(int64_t t, D *dots) const
    {
        for (uint32_t s = 0; s < R; ++s) {
            dots[s] = V::mul(this->first_frames_[0], frames<MASKED>(t, 0, s));
        }
        for (uint32_t k = 1; k < this->t_.l; ++k) {
            for (uint32_t s = 0; s < R; ++s) {
                dots[s] = plus_product<V>(dots[s], this->first_frames_[k], frames<MASKED>(t, k, s));
            }
        }
    }

    // Step s's cost of the run at t from its finished dot product.
    template <bool MASKED>
    D quotient(int64_t t, uint32_t s, D dot) const
    {
        const double *p = reinterpret_cast<const double *>(
            reinterpret_cast<uintptr_t>(this->t_.norm2) +
            (static_cast<uintptr_t>(this->lane0_column(t)) + s) * sizeof(double));
        const D norm =
            MASKED ? _mm512_maskz_loadu_pd(this->inside_at(t + static_cast<int64_t>(s)), p)
                   : V::load(p);
        return cost_from<Div>(dot, norm_product<V>(norm, this->first_norms_));
    }

    // The run at t from its dot products `dots`, while the next run's (of
    // kind NEXT) are formed into them. EDGE: some lane lies outside its
    // band; MASKED: the run's loads take the lanes inside alone. The steps
    // go by minima as they are formed and are taken again by the rule
    // where the run's test fails.
    template <bool EDGE, bool MASKED, Next NEXT, uint32_t FIXED_L>
    void run_beside(int64_t t, D *dots)
    {
        const uint32_t l = FIXED_L != 0 ? FIXED_L : this->t_.l;
        const int64_t t_next = t + static_cast<int64_t>(R);
        constexpr bool NEXT_MASKED = NEXT == MASKED_RUN;
        D next[R];
        if constexpr (NEXT != NO_RUN) {
            for (uint32_t s = 0; s < R; ++s) {
                next[s] = V::mul(this->first_frames_[0], frames<NEXT_MASKED>(t_next, 0, s));
            }
        }
        const double *tops = tops_at(t);
        D emitted = this->emitted_;
        D up_before = this->up_before_;
        D cost[R];
        D out[R];
#pragma GCC unroll 16
        for (uint32_t q = 0; q < R + LAG; ++q) {
            if constexpr (NEXT != NO_RUN) {
                if (q + 1 < l) {
                    const D coefficient = this->first_frames_[q + 1];
                    for (uint32_t s = 0; s < R; ++s) {
                        next[s] = plus_product<V>(next[s], coefficient,
                                                  frames<NEXT_MASKED>(t_next, q + 1, s));
                    }
                }
            }
            if (q < R) {
                cost[q] = quotient<MASKED>(t, q, dots[q]);
            }
            if (q >= LAG) {
                const uint32_t s = q - LAG;
                if constexpr (MINIMA) {
                    const D up = Base::shift_in(emitted, tops[s]);
                    const D result =
                        V::add(_mm512_min_pd(_mm512_min_pd(emitted, up_before), up), cost[s]);
                    up_before = up;
                    const int64_t now = t + static_cast<int64_t>(s);
                    emitted = EDGE
                                  ? _mm512_mask_mov_pd(this->dbl_max_, this->inside_at(now), result)
                                  : result;
                } else {
                    Base::step_on(emitted, up_before, this->dbl_max_, tops[s], cost[s],
                                  EDGE ? this->inside_at(t + static_cast<int64_t>(s))
                                       : static_cast<M>(0xFF));
                }
                out[s] = emitted;
            }
        }
        if constexpr (NEXT != NO_RUN) {
#pragma GCC unroll 16
            for (uint32_t k = R + LAG + 1; k < l; ++k) {
                const D coefficient = this->first_frames_[k];
                for (uint32_t s = 0; s < R; ++s) {
                    next[s] = plus_product<V>(next[s], coefficient,
                                              frames<NEXT_MASKED>(t_next, k, s));
                }
            }
        }
        M inside[R];
        if constexpr (EDGE) {
            edge_masks(t, inside);
        } else {
            for (uint32_t s = 0; s < R; ++s) {
                inside[s] = static_cast<M>(0xFF);
            }
        }
        if (MINIMA && !minima_hold(tops, cost, inside)) {
            // Taken again by the rule, from the same state.
            steps<false, EDGE>(tops, cost, inside, out);
        } else {
            this->emitted_ = emitted;
            this->up_before_ = up_before;
        }
        store_rows<EDGE>(t, out, inside);
        if constexpr (NEXT != NO_RUN) {
            for (uint32_t s = 0; s < R; ++s) {
                dots[s] = next[s];
            }
        }
    }

    // The values from above of the run at t: in the row above where all
    // eight lie inside it, else copied with MISSING past it.
    const double *tops_at(int64_t t)
    {
        const uint32_t column = this->offset0_ + static_cast<uint32_t>(t);
        if (column < this->delta_ && this->delta_ - column >= R) {
            return this->above_ + column;
        }
        for (uint32_t s = 0; s < R; ++s) {
            this->edge_tops_[s] = this->above_at(t + static_cast<int64_t>(s));
        }
        return this->edge_tops_;
    }

    // Whether the run whose costs are `cost` (lanes inside `inside`) may go
    // by minima: its start state (the pass's) and values from above hold
    // no NaN and no -0, its costs inside no NaN, no infinity and no -0 (as
    // RunMoves::minima_held; lanes outside emit MISSING either way).
    bool minima_hold(const double *tops, const D *cost, const M *inside) const
    {
        constexpr int NAN_OR_NEGATIVE_ZERO = 0x85;
        constexpr int NAN_INFINITE_OR_NEGATIVE_ZERO = 0x9D;
        M bad = static_cast<M>(_mm512_fpclass_pd_mask(this->emitted_, NAN_OR_NEGATIVE_ZERO) |
                               _mm512_fpclass_pd_mask(this->up_before_, NAN_OR_NEGATIVE_ZERO) |
                               _mm512_fpclass_pd_mask(_mm512_loadu_pd(tops), NAN_OR_NEGATIVE_ZERO));
        for (uint32_t s = 0; s < R; ++s) {
            bad = static_cast<M>(bad | _mm512_mask_fpclass_pd_mask(inside[s], cost[s],
                                                                    NAN_INFINITE_OR_NEGATIVE_ZERO));
        }
        return bad == 0;
    }

    // The eight steps of the run at t from the pass's state into out (each
    // step's cells), by minima or by the rule; lanes outside `inside` emit
    // MISSING. The state is held in registers for the run: held in the
    // pass, any store of a double may alias it.
    template <bool BY_MINIMA, bool EDGE>
    void steps(const double *tops, const D *cost, const M *inside, D *out)
    {
        D emitted = this->emitted_;
        D up_before = this->up_before_;
        for (uint32_t s = 0; s < R; ++s) {
            const M in = EDGE ? inside[s] : static_cast<M>(0xFF);
            if constexpr (BY_MINIMA) {
                const D up = Base::shift_in(emitted, tops[s]);
                const D result =
                    V::add(_mm512_min_pd(_mm512_min_pd(emitted, up_before), up), cost[s]);
                up_before = up;
                emitted = EDGE ? _mm512_mask_mov_pd(this->dbl_max_, in, result) : result;
            } else {
                Base::step_on(emitted, up_before, this->dbl_max_, tops[s], cost[s], in);
            }
            out[s] = emitted;
        }
        this->emitted_ = emitted;
        this->up_before_ = up_before;
    }

    template <bool EDGE>
    void take_run(int64_t t, const D *cost, const M *inside)
    {
        const double *tops = tops_at(t);
        D out[R];
        if (MINIMA && minima_hold(tops, cost, inside)) {
            steps<true, EDGE>(tops, cost, inside, out);
        } else {
            steps<false, EDGE>(tops, cost, inside, out);
        }
        store_rows<EDGE>(t, out, inside);
    }

    void full_run(int64_t t)
    {
        D cost[R];
        this->template costs<R>(t, cost);
        const M inside[R] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        take_run<false>(t, cost, inside);
    }

    void edge_run(int64_t t)
    {
        M inside[R];
        for (uint32_t s = 0; s < R; ++s) {
            inside[s] = this->inside_at(t + static_cast<int64_t>(s));
        }
        D cost[R];
        this->masked_costs(t, cost);
        take_run<true>(t, cost, inside);
    }

    // The run's cells into their rows: out[s] holds step s of every lane,
    // so an 8 x 8 transpose gives each lane's eight steps, eight
    // consecutive cells of its row. In an edge run each row keeps only the
    // cells inside its band (bit s of row w's mask is bit w of inside[s]).
    template <bool EDGE>
    [[gnu::always_inline]] void store_rows(int64_t t, const D *out, const M *inside) const
    {
        D a[R];
        for (uint32_t k = 0; k < R / 2; ++k) {
            a[2 * k] = _mm512_unpacklo_pd(out[2 * k], out[2 * k + 1]);
            a[2 * k + 1] = _mm512_unpackhi_pd(out[2 * k], out[2 * k + 1]);
        }
        // a[2k]: lanes 0, 2, 4, 6 of steps 2k and 2k + 1; a[2k + 1] lanes 1,
        // 3, 5, 7.
        const __m512i low = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
        const __m512i high = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
        D b[R];
        for (uint32_t h = 0; h < 2; ++h) {
            // Steps 4h .. 4h + 3: lanes (0, 4), (2, 6), (1, 5), (3, 7).
            b[4 * h + 0] = _mm512_permutex2var_pd(a[4 * h], low, a[4 * h + 2]);
            b[4 * h + 1] = _mm512_permutex2var_pd(a[4 * h], high, a[4 * h + 2]);
            b[4 * h + 2] = _mm512_permutex2var_pd(a[4 * h + 1], low, a[4 * h + 3]);
            b[4 * h + 3] = _mm512_permutex2var_pd(a[4 * h + 1], high, a[4 * h + 3]);
        }
        D lane[R];
        const uint32_t order[4] = {0, 2, 1, 3};  // the lanes of b[q] are order[q], order[q] + 4
        for (uint32_t q = 0; q < 4; ++q) {
            lane[order[q]] = _mm512_shuffle_f64x2(b[q], b[4 + q], 0x44);
            lane[order[q] + 4] = _mm512_shuffle_f64x2(b[q], b[4 + q], 0xEE);
        }
        if constexpr (EDGE) {
            alignas(8) uint8_t insides[R];
            for (uint32_t s = 0; s < R; ++s) {
                insides[s] = inside[s];
            }
            const __mmask64 rows = Base::lanes_of_steps(insides);
            for (uint32_t w = 0; w < R; ++w) {
                // A masked store writes, and may fault on, nothing outside
                // its mask: the address is formed as an integer.
                auto *at = reinterpret_cast<double *>(
                    reinterpret_cast<uintptr_t>(rows_at_[R - 1 - w]) +
                    static_cast<uintptr_t>(t) * sizeof(double));
                _mm512_mask_storeu_pd(at, static_cast<M>(rows >> (8 * w)), lane[w]);
            }
        } else {
            for (uint32_t w = 0; w < R; ++w) {
                V::store(rows_at_[R - 1 - w] + t, lane[w]);
            }
        }
    }

    double *rows_at_[R];
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace velk

#endif  // VELK_CORE_SIMD_LANE_MATRIX_H
