// Cost, accumulation and moves of eight rows in one pass, for AVX-512:
// each row in a lane of 8-lane vectors, its costs computed in its lane.
//
// The rows run the staggered wavefront of wavefront.h: row r of the block
// is stagger[r] = (centers[i + r] - centers[i]) + r steps behind row 0, so
// at step t it is at global column centers[i] + t - r. The eight rows of a
// step therefore read eight consecutive frames of the second wave, one
// vector load per coefficient, once the rows lie in lanes in reverse order
// (lane w holds row 7 - w). Each lane sums its dot product in coefficient
// order and divides as the cost rule does (rules.h): the costs are the
// cost kernel's bits, but no cost ever goes to memory, nor through a
// transpose into the lanes.
//
// What the caller needs of the block afterwards is kept: every cell's
// move, and the accumulated values of the block's last row (lane 0, one
// scalar store a step), which the rows below start from. The rows above
// it are left as they were; only the moves are read from them later. The
// move of a row's band column 0, where the walk refuses the diagonal, is
// taken from the row's up candidate as it enters its band.
#ifndef VELK_CORE_SIMD_LANE_COSTS_H
#define VELK_CORE_SIMD_LANE_COSTS_H

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "velk/core/rules.h"
#include "velk/core/simd/kernels.h"
#include "velk/core/simd/wavefront.h"

namespace velk {
namespace {

// V: the 8-lane AVX-512 traits; Div: the same with the division to use;
// MINIMA: whether the runs of eight steps take their values by minima
// where they may (see RunMoves).
template <class V, class Div, bool MINIMA = false>
class LaneCostWavefront {
public:
    using D = __m512d;
    using M = __mmask8;
    static constexpr uint32_t R = 8;
    // Coefficients a frame may have for its lanes to be held here.
    static constexpr uint32_t MAX_COEFFICIENTS = 64;

    static bool fits(const uint32_t *centers, uint32_t delta, uint32_t i, int64_t *stagger)
    {
        return wavefront_fits(centers, delta, i, R, stagger);
    }

    // Rows [i, i + R) of the task (i >= 1, row i - 1 accumulated in
    // task.cost), with fits() true and t.l <= MAX_COEFFICIENTS.
    LaneCostWavefront(const CostTask &task, uint32_t i, const int64_t *stagger, uint8_t *moves)
        : t_(task),
          i_(i),
          delta_(task.delta),
          stagger_(stagger),
          offset0_(task.centers[i] - task.centers[i - 1]),
          above_(task.cost + flat(i - 1, task.delta, 0)),
          first_column_(task.centers[i]),
          frames2_(task.mfcc2_spaced != nullptr ? task.mfcc2_spaced : task.mfcc2),
          spacing_(task.mfcc2_spaced != nullptr ? task.spacing : task.m),
          dbl_max_(V::set1(MISSING))
    {
        // Step t writes element t of these: band column t - stagger[r] of
        // row i + r, inside the matrix whenever the step is inside the band.
        last_row_ = task.cost + (flat(i + R - 1, delta_, 0) - static_cast<size_t>(stagger[R - 1]));
        // The pass that keeps the matrix (LaneCostMatrix) has no moves.
        for (uint32_t r = 0; r < R && moves != nullptr; ++r) {
            moves_at_[r] = moves + (flat(i + r, delta_, 0) - static_cast<size_t>(stagger[r]));
        }
        // The block's eight rows lie side by side in each coefficient row
        // of the first wave and in its norms: one load and a reversal of
        // the lanes each. (Lane by lane through memory, each vector's load
        // waited on eight scalar stores it could not take its value from.)
        const __m512i reversed = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
        for (uint32_t k = 0; k < t_.l; ++k) {
            first_frames_[k] =
                _mm512_permutexvar_pd(reversed, V::load(t_.mfcc1 + flat(k, t_.n, i)));
        }
        first_norms_ = _mm512_permutexvar_pd(reversed, V::load(t_.norm1 + i));
        band_begins_ = _mm512_permutexvar_epi64(reversed, _mm512_loadu_si512(stagger));
        band_ends_ = _mm512_add_epi64(band_begins_, _mm512_set1_epi64(task.delta));
        emitted_ = dbl_max_;
        up_before_ = shift_in(dbl_max_, above_at(-1));
    }

    void run()
    {
        const int64_t last = stagger_[R - 1];
        const int64_t steps = static_cast<int64_t>(delta_) + last;
        const int64_t full_end = static_cast<int64_t>(delta_);
        // Up to and with the step where the last row enters its band: every
        // row's band column 0 is an edge step's.
        int64_t t = 0;
        t = edge_steps(t, last + 1);
        t = pipelined_runs(t, full_end);
        for (; t + R <= full_end; t += R) {
            steps_of_eight(t);
        }
        // The few steps with every lane inside left over go in the edge
        // runs after them.
        edge_steps(t, steps);
    }

protected:
    // Lanes 0..6 take lanes 1..7 of v (the row above each), lane 7 the
    // value from above the block.
    static D shift_in(D v, double top)
    {
        return _mm512_castsi512_pd(
            _mm512_alignr_epi64(_mm512_castpd_si512(V::set1(top)), _mm512_castpd_si512(v), 1));
    }

    double above_at(int64_t t) const
    {
        const uint32_t column = offset0_ + static_cast<uint32_t>(t);
        return column < delta_ ? above_[column] : MISSING;
    }

    // The second wave's column of lane 0 at step t: lane w reads the
    // frame w after it.
    int64_t lane0_column(int64_t t) const
    {
        return static_cast<int64_t>(first_column_) + t - static_cast<int64_t>(R - 1);
    }

    // Costs of the steps t .. t + S - 1, every lane inside its band: S dot
    // products side by side, coefficient by coefficient.
    template <uint32_t S>
    void costs(int64_t t, D *out) const
    {
        const size_t column = static_cast<size_t>(lane0_column(t));
        D dot[S];
        if (t_.l == 0) {
            for (uint32_t s = 0; s < S; ++s) {
                dot[s] = V::zero();
            }
        } else {
            dot_products<S>(column, dot);
        }
        for (uint32_t s = 0; s < S; ++s) {
            out[s] = quotient_cost(column + s, dot[s]);
        }
    }

    // The dot products of the S steps whose lane 0 reads `column` (t_.l >=
    // 1). Each sum starts from its first product rather than from +0.0 plus
    // it: the two differ only where the sum is a zero, in its sign, and the
    // cost of a zero dot product does not depend on that sign: 1, or the
    // NaN of a zero product of norms (the division's own) or of a NaN norm
    // (that norm's).
    template <uint32_t S>
    void dot_products(size_t column, D *dot) const
    {
        const double *frames = frames2_ + column;
        prefetch_ahead<S>(frames);
        for (uint32_t s = 0; s < S; ++s) {
            dot[s] = V::mul(first_frames_[0], V::load(frames + s));
        }
        for (uint32_t k = 1; k < t_.l; ++k) {
            add_coefficient<S>(frames, k, dot);
        }
    }

    // Coefficient k's products added to the dot products of the S steps
    // whose lane 0 reads frames[0].
    template <uint32_t S>
    void add_coefficient(const double *frames, uint32_t k, D *dot) const
    {
        const double *row = frames + flat(k, spacing_, 0);
        prefetch_ahead<S>(row);
        const D first = first_frames_[k];
        for (uint32_t s = 0; s < S; ++s) {
            dot[s] = plus_product<V>(dot[s], first, V::load(row + s));
        }
    }

    // A step's cost in every lane from its finished dot product; lane 0
    // reads frame `column`.
    D quotient_cost(size_t column, D dot) const
    {
        return cost_from<Div>(dot, norm_product<V>(V::load(t_.norm2 + column), first_norms_));
    }

    // The runs of eight steps read l rows of the second wave side by side,
    // a new line of each every run, from L2 once a band is wider than L1
    // holds, and the processor's own prefetching keeps too few of those
    // streams ahead. Each run asks for the line PREFETCH_AHEAD frames on
    // (six lines; 32 and 64 frames measured alike, 1.04x on 20,000 rows at
    // delta 1,500, 256 no gain). A prefetch never faults, so the address
    // may lie past the wave's end; it is formed as an integer for that.
    static constexpr uintptr_t PREFETCH_AHEAD = 48;

    template <uint32_t S>
    static void prefetch_ahead(const double *frames)
    {
        if constexpr (S == R) {
            _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(frames) +
                                                        PREFETCH_AHEAD * sizeof(double)),
                         _MM_HINT_T0);
        }
    }

    // One step of the recurrence in every lane, as Wavefront::step, on a
    // state held by the caller, `top` the value from above the block;
    // outside `inside` a lane emits MISSING.
    static Selection<V> step_on(D &emitted, D &up_before, D dbl_max, double top, D cost,
                                M inside)
    {
        const D up = shift_in(emitted, top);
        const Selection<V> s = select_among<V>(up, emitted, up_before);
        const D result = V::add(selected<V>(s, up, emitted, up_before), cost);
        up_before = up;
        emitted = _mm512_mask_mov_pd(dbl_max, inside, result);
        return s;
    }

    // The same step, every lane inside, its value by minima: where no
    // candidate is NaN and none is -0, the selected candidate is the
    // minimum of the three bit for bit (minima.h). The selections, which
    // only the moves need, then leave the chain from step to step: that
    // chain is the lane shift, two minima (the first of them beside the
    // shift) and the addition, where the rule's is the shift, a compare,
    // a mask operation, two blends and the addition.
    static Selection<V> step_by_minima(D &emitted, D &up_before, double top, D cost)
    {
        const D up = shift_in(emitted, top);
        const Selection<V> s = select_among<V>(up, emitted, up_before);
        const D result = V::add(_mm512_min_pd(_mm512_min_pd(emitted, up_before), up), cost);
        up_before = up;
        emitted = result;
        return s;
    }

    // Eight steps with every lane inside, on their own.
    void steps_of_eight(int64_t t)
    {
        D cost[R];
        costs<R>(t, cost);
        RunMoves run(*this, t);
        for (uint32_t s = 0; s < R; ++s) {
            run.step(s, cost[s]);
        }
        run.store();
    }

    // Runs of eight steps one after another, each run's divisions and
    // steps issued among the multiplies and adds of the next run's dot
    // products. Run by run, the dot products, the divisions and the steps
    // (a chain of dependent instructions) took their times one after the
    // other, as if none overlapped: the divisions, and the steps waiting on
    // them, fill the processor's window of instructions in flight, and the
    // next run's dot products cannot start beside them. Issued among those
    // products, the divider and the multiply/add units work side by side
    // (1.16x on the pass at 30,000 x 1,500). Slot q adds the next run's
    // coefficient q + 1, divides this run's step q and takes its step q -
    // LAG; a lag of 0 to 2 slots measured alike, 3 slower (1.09x).
    // Returns where the runs on their own take over: the last run, when
    // the frames have no coefficients, or when fewer than two runs fit.
    static constexpr uint32_t LAG = 1;

    int64_t pipelined_runs(int64_t t, int64_t full_end)
    {
        if (t_.l == 0 || full_end - t < 2 * static_cast<int64_t>(R)) {
            return t;
        }
        D dots[R];
        dot_products<R>(static_cast<size_t>(lane0_column(t)), dots);
        if (t_.l == USUAL_COEFFICIENTS) {
            for (; t + 2 * static_cast<int64_t>(R) <= full_end; t += R) {
                run_beside_next<USUAL_COEFFICIENTS>(t, dots);
            }
        } else {
            for (; t + 2 * static_cast<int64_t>(R) <= full_end; t += R) {
                run_beside_next<0>(t, dots);
            }
        }
        const size_t column = static_cast<size_t>(lane0_column(t));
        RunMoves run(*this, t);
        for (uint32_t s = 0; s < R; ++s) {
            run.step(s, quotient_cost(column + s, dots[s]));
        }
        run.store();
        return t + R;
    }

    // The steps of one run of eight, every lane inside: the values from
    // above (MISSING past the band above), and the moves of each row's
    // eight cells packed a byte apart into its lane, one 8-byte store a
    // row once the run is done. The state of the steps is held here for
    // the run and handed back by store(): held in the pass, where any
    // store of a double may alias it, it went through memory at every step,
    // a store and a load on the chain from step to step.
    class RunMoves {
    public:
        RunMoves(LaneCostWavefront &pass, int64_t t)
            : pass_(pass),
              t_(t),
              last_row_(pass.last_row_ + t),
              emitted_(pass.emitted_),
              up_before_(pass.up_before_)
        {
            const uint32_t column = pass.offset0_ + static_cast<uint32_t>(t);
            tops_ = pass.above_ + column;
            if (!(column < pass.delta_ && pass.delta_ - column >= R)) {
                for (uint32_t s = 0; s < R; ++s) {
                    pass.edge_tops_[s] = pass.above_at(t + s);
                }
                tops_ = pass.edge_tops_;
            }
        }

        // Step s's selections go to memory as they are, two mask stores,
        // and become moves only once the run is done (store()). Formed at
        // every step, the moves took three or more operations on the two
        // ports the multiplies and adds also need, and their per-step
        // constants took more (1.02x on the pass at 64 to 1,500 columns).
        template <bool BY_MINIMA = false>
        void step(uint32_t s, D cost)
        {
            const Selection<V> sel =
                BY_MINIMA ? step_by_minima(emitted_, up_before_, tops_[s], cost)
                          : step_on(emitted_, up_before_, pass_.dbl_max_, tops_[s], cost, 0xFF);
            firsts_[s] = sel.first;
            seconds_[s] = sel.second;
            _mm_store_sd(last_row_ + s, _mm512_castpd512_pd128(emitted_));
        }

        void store()
        {
            pass_.emitted_ = emitted_;
            pass_.up_before_ = up_before_;
            pass_.store_run_moves(t_, firsts_, seconds_);
        }

        // Whether a run taken by minima gave the rule's values and moves:
        // it did where the state it started from (the pass's, not yet
        // stored over) and its values from above hold no NaN and no -0,
        // and its costs no NaN, no infinity and no -0. Every value the
        // steps then make qualifies too (a sum is -0 only of two -0, NaN
        // only of a NaN or of infinities of both signs), so no candidate
        // of any step was NaN or -0. Tested once the run is done, off the
        // chain of its steps.
        bool minima_held(const D *cost) const
        {
            constexpr int NAN_OR_NEGATIVE_ZERO = 0x85;
            constexpr int NAN_INFINITE_OR_NEGATIVE_ZERO = 0x9D;
            M bad = static_cast<M>(
                _mm512_fpclass_pd_mask(pass_.emitted_, NAN_OR_NEGATIVE_ZERO) |
                _mm512_fpclass_pd_mask(pass_.up_before_, NAN_OR_NEGATIVE_ZERO) |
                _mm512_fpclass_pd_mask(_mm512_loadu_pd(tops_), NAN_OR_NEGATIVE_ZERO));
            for (uint32_t s = 0; s < R; ++s) {
                bad = static_cast<M>(bad |
                                     _mm512_fpclass_pd_mask(cost[s], NAN_INFINITE_OR_NEGATIVE_ZERO));
            }
            return bad == 0;
        }

    private:
        LaneCostWavefront &pass_;
        const int64_t t_;
        double *const last_row_;
        D emitted_, up_before_;
        const double *tops_;
        // Bit w of byte s: lane w's selection at step s.
        alignas(8) uint8_t firsts_[R];
        alignas(8) uint8_t seconds_[R];
    };

    // The moves of the run of eight steps at t from its selections (bit w
    // of byte s: lane w at step s): each lane's eight moves a byte apart in
    // its 64 bits, one 8-byte store a row. The eight bytes are broadcast to
    // every lane, and lane w keeps bit w of each byte.
    void store_run_moves(int64_t t, const uint8_t *firsts, const uint8_t *seconds) const
    {
        uint64_t first_bits, second_bits;
        std::memcpy(&first_bits, firsts, sizeof first_bits);
        std::memcpy(&second_bits, seconds, sizeof second_bits);
        const __m512i lane_bits = _mm512_set_epi64(
            0x8080808080808080, 0x4040404040404040, 0x2020202020202020, 0x1010101010101010,
            0x0808080808080808, 0x0404040404040404, 0x0202020202020202, 0x0101010101010101);
        const __mmask64 first =
            _mm512_test_epi8_mask(_mm512_set1_epi64(static_cast<int64_t>(first_bits)), lane_bits);
        const __mmask64 second =
            _mm512_test_epi8_mask(_mm512_set1_epi64(static_cast<int64_t>(second_bits)), lane_bits);
        const __m512i codes = _mm512_mask_mov_epi8(
            _mm512_mask_blend_epi8(second, _mm512_set1_epi8(DIAGONAL), _mm512_set1_epi8(LEFT)),
            first, _mm512_setzero_si512());
        alignas(64) uint64_t words[R];
        _mm512_store_si512(words, codes);
        // Read back from memory, not extracted lane by lane, which the
        // compiler would otherwise do with shuffles.
        __asm__("" : : "r"(words) : "memory");
        for (uint32_t w = 0; w < R; ++w) {
            std::memcpy(moves_at_[R - 1 - w] + t, words + w, sizeof words[w]);
        }
    }

    // Frames of 13 coefficients, velkalign's and the usual count, take
    // runs compiled for it: each slot's test of whether a coefficient is
    // left to add is then settled by the compiler, and so are the branches
    // around it out of the run's code (1.11x on the pass at 30,000 x 1,500,
    // 1.09x at 300 columns, 1.05x at 100). Other counts take the same runs
    // with the count read at run time.
    static constexpr uint32_t USUAL_COEFFICIENTS = 13;

    // The steps of the run at t from `dots`, its dot products, while the
    // next run's are formed into `dots`; FIXED_L is the frames' number of
    // coefficients, or 0 for t_.l.
    template <uint32_t FIXED_L>
    void run_beside_next(int64_t t, D *dots)
    {
        const uint32_t l = FIXED_L != 0 ? FIXED_L : t_.l;
        const size_t column = static_cast<size_t>(lane0_column(t));
        const double *frames = frames2_ + column + R;
        prefetch_ahead<R>(frames);
        D next[R];
        for (uint32_t s = 0; s < R; ++s) {
            next[s] = V::mul(first_frames_[0], V::load(frames + s));
        }
        RunMoves run(*this, t);
        D cost[R];
#pragma GCC unroll 16
        for (uint32_t q = 0; q < R + LAG; ++q) {
            if (q + 1 < l) {
                add_coefficient<R>(frames, q + 1, next);
            }
            if (q < R) {
                cost[q] = quotient_cost(column + q, dots[q]);
            }
            if (q >= LAG) {
                run.template step<MINIMA>(q - LAG, cost[q - LAG]);
            }
        }
#pragma GCC unroll 16
        for (uint32_t k = R + LAG + 1; k < l; ++k) {
            add_coefficient<R>(frames, k, next);
        }
        if (MINIMA && !run.minima_held(cost)) {
            // Taken again by the rule, from the same state.
            RunMoves again(*this, t);
            for (uint32_t s = 0; s < R; ++s) {
                again.step(s, cost[s]);
            }
            again.store();
        } else {
            run.store();
        }
        for (uint32_t s = 0; s < R; ++s) {
            dots[s] = next[s];
        }
    }

    // The steps [t, end) in runs of eight with some lane outside its band,
    // to the first multiple of eight steps past end (a step past every
    // band leaves every lane outside: it writes nothing); returns where the
    // runs end. Such a lane emits MISSING and writes nothing: its cost is
    // computed from the frames it reads and dropped, or where a lane would
    // read past either end of the second wave, the run's loads take the
    // lanes inside alone. Step by step, with each move and value written
    // lane by lane, the edge steps took about half of the pass at 50
    // columns, where they are 28 of a block's 64 steps.
    int64_t edge_steps(int64_t t, int64_t end)
    {
        for (; t < end; t += R) {
            edge_run(t);
        }
        return t;
    }

    // GCC 12 reports the pass-through operand that its AVX-512 intrinsics
    // leave undefined (a value initialised from itself, never read under a
    // full mask) as used uninitialised where it inlines them into the edge
    // runs; lane_matrix.h's runs likewise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
    void edge_run(int64_t t)
    {
        D cost[R];
        const int64_t first = lane0_column(t);
        if (first >= 0 && first + static_cast<int64_t>(2 * R - 1) <= static_cast<int64_t>(t_.m)) {
            costs<R>(t, cost);
        } else {
            masked_costs(t, cost);
        }
        const uint32_t column = offset0_ + static_cast<uint32_t>(t);
        const double *tops = above_ + column;
        if (!(column < delta_ && delta_ - column >= R)) {
            for (uint32_t s = 0; s < R; ++s) {
                edge_tops_[s] = above_at(t + static_cast<int64_t>(s));
            }
            tops = edge_tops_;
        }
        alignas(8) uint8_t firsts[R];
        alignas(8) uint8_t seconds[R];
        alignas(8) uint8_t insides[R];
        if (!MINIMA || !edge_steps_of<true>(t, tops, cost, firsts, seconds, insides)) {
            edge_steps_of<false>(t, tops, cost, firsts, seconds, insides);
        }
        store_edge_moves(t, firsts, seconds, insides);
    }

    // The eight steps of the edge run at t, their selections and the lanes
    // inside into the bytes given, from the pass's state; BY_MINIMA, each
    // value as the minimum of its candidates (lane_costs.h's runs), where
    // a test afterwards says whether that gave the rule's values: if not,
    // nothing of the pass is changed but the last row's values, which the
    // rule's steps write again, and false is returned.
    template <bool BY_MINIMA>
    bool edge_steps_of(int64_t t, const double *tops, const D *cost, uint8_t *firsts,
                       uint8_t *seconds, uint8_t *insides)
    {
        D emitted = emitted_;
        D up_before = up_before_;
        const uintptr_t last_row = reinterpret_cast<uintptr_t>(last_row_);
        M bad = 0;
        for (uint32_t s = 0; s < R; ++s) {
            const int64_t now = t + static_cast<int64_t>(s);
            const M inside = inside_at(now);
            Selection<V> sel;
            if constexpr (BY_MINIMA) {
                constexpr int NAN_INFINITE_OR_NEGATIVE_ZERO = 0x9D;
                bad = static_cast<M>(bad | _mm512_mask_fpclass_pd_mask(
                                               inside, cost[s], NAN_INFINITE_OR_NEGATIVE_ZERO));
                const D up = shift_in(emitted, tops[s]);
                sel = select_among<V>(up, emitted, up_before);
                const D result =
                    V::add(_mm512_min_pd(_mm512_min_pd(emitted, up_before), up), cost[s]);
                up_before = up;
                emitted = _mm512_mask_mov_pd(dbl_max_, inside, result);
            } else {
                sel = step_on(emitted, up_before, dbl_max_, tops[s], cost[s], inside);
            }
            // A lane at its band column 0 takes the walk's move from its up
            // candidate alone: up (0) where it is a number not above
            // MISSING, else left (1).
            const M column0 = _mm512_cmpeq_epi64_mask(band_begins_, _mm512_set1_epi64(now));
            const M up_wins = _mm512_cmp_pd_mask(up_before, dbl_max_, _CMP_LE_OQ);
            firsts[s] = static_cast<uint8_t>((sel.first & ~column0) | (up_wins & column0));
            seconds[s] = static_cast<uint8_t>(sel.second | column0);
            insides[s] = inside;
            // The last row's value where lane 0 is inside; a masked store
            // writes, and may fault on, nothing outside its mask.
            _mm_mask_store_sd(
                reinterpret_cast<double *>(last_row + static_cast<uintptr_t>(now) * sizeof(double)),
                static_cast<M>(inside & 1u), _mm512_castpd512_pd128(emitted));
        }
        if constexpr (BY_MINIMA) {
            // As RunMoves::minima_held, the costs of the lanes inside alone.
            constexpr int NAN_OR_NEGATIVE_ZERO = 0x85;
            bad = static_cast<M>(bad | _mm512_fpclass_pd_mask(emitted_, NAN_OR_NEGATIVE_ZERO) |
                                 _mm512_fpclass_pd_mask(up_before_, NAN_OR_NEGATIVE_ZERO) |
                                 _mm512_fpclass_pd_mask(_mm512_loadu_pd(tops),
                                                        NAN_OR_NEGATIVE_ZERO));
            if (bad != 0) {
                return false;
            }
        }
        emitted_ = emitted;
        up_before_ = up_before;
        return true;
    }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    // Each lane's bits of eight bytes (bit w of byte s: lane w at step s)
    // as a 64-bit mask, lane w's eight steps at bits 8w .. 8w + 7.
    static __mmask64 lanes_of_steps(const uint8_t *bytes)
    {
        uint64_t bits;
        std::memcpy(&bits, bytes, sizeof bits);
        const __m512i lane_bits = _mm512_set_epi64(
            0x8080808080808080, 0x4040404040404040, 0x2020202020202020, 0x1010101010101010,
            0x0808080808080808, 0x0404040404040404, 0x0202020202020202, 0x0101010101010101);
        return _mm512_test_epi8_mask(_mm512_set1_epi64(static_cast<int64_t>(bits)), lane_bits);
    }

    // store_run_moves for an edge run: each row keeps the moves of its
    // cells inside its band alone.
    void store_edge_moves(int64_t t, const uint8_t *firsts, const uint8_t *seconds,
                          const uint8_t *insides) const
    {
        const __mmask64 first = lanes_of_steps(firsts);
        const __mmask64 second = lanes_of_steps(seconds);
        const __mmask64 inside = lanes_of_steps(insides);
        const __m512i codes = _mm512_mask_mov_epi8(
            _mm512_mask_blend_epi8(second, _mm512_set1_epi8(DIAGONAL), _mm512_set1_epi8(LEFT)),
            first, _mm512_setzero_si512());
        alignas(64) uint64_t words[R];
        _mm512_store_si512(words, codes);
        __asm__("" : : "r"(words) : "memory");
        for (uint32_t w = 0; w < R; ++w) {
            auto *at = reinterpret_cast<uint8_t *>(
                reinterpret_cast<uintptr_t>(moves_at_[R - 1 - w]) + static_cast<uintptr_t>(t));
            _mm_mask_storeu_epi8(at, static_cast<__mmask16>((inside >> (8 * w)) & 0xFF),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i *>(words + w)));
        }
    }

    // The costs of the run at t with each step's loads only in the lanes
    // inside (a lane outside may read past either end of the wave), so
    // those lanes' costs are garbage, never used.
    void masked_costs(int64_t t, D *cost) const
    {
        const uintptr_t first = reinterpret_cast<uintptr_t>(frames2_) +
                                static_cast<uintptr_t>(lane0_column(t)) * sizeof(double);
        const uintptr_t norms = reinterpret_cast<uintptr_t>(t_.norm2) +
                                static_cast<uintptr_t>(lane0_column(t)) * sizeof(double);
        auto frames = [&](uint32_t k, uint32_t s) {
            return reinterpret_cast<const double *>(first +
                                                    (flat(k, spacing_, 0) + s) * sizeof(double));
        };
        M inside[R];
        for (uint32_t s = 0; s < R; ++s) {
            inside[s] = inside_at(t + static_cast<int64_t>(s));
        }
        D dot[R];
        for (uint32_t s = 0; s < R; ++s) {
            dot[s] = t_.l == 0 ? V::zero()
                               : V::mul(first_frames_[0],
                                        _mm512_maskz_loadu_pd(inside[s], frames(0, s)));
        }
        for (uint32_t k = 1; k < t_.l; ++k) {
            const D coefficient = first_frames_[k];
            for (uint32_t s = 0; s < R; ++s) {
                dot[s] = plus_product<V>(dot[s], coefficient,
                                         _mm512_maskz_loadu_pd(inside[s], frames(k, s)));
            }
        }
        for (uint32_t s = 0; s < R; ++s) {
            const D norm2 = _mm512_maskz_loadu_pd(
                inside[s], reinterpret_cast<const double *>(norms + s * sizeof(double)));
            cost[s] = cost_from<Div>(dot[s], norm_product<V>(norm2, first_norms_));
        }
    }

    // The lanes whose rows are inside their bands at step t.
    M inside_at(int64_t t) const
    {
        const __m512i now = _mm512_set1_epi64(t);
        return static_cast<M>(_mm512_cmple_epi64_mask(band_begins_, now) &
                              _mm512_cmplt_epi64_mask(now, band_ends_));
    }

    const CostTask t_;
    const uint32_t i_;
    const uint32_t delta_;
    const int64_t *const stagger_;
    const uint32_t offset0_;
    const double *const above_;
    const uint32_t first_column_;
    const double *const frames2_;  // the second wave's rows, spacing_ frames apart
    const uint32_t spacing_;
    const D dbl_max_;
    double *last_row_;
    uint8_t *moves_at_[R] = {};
    D first_frames_[MAX_COEFFICIENTS];  // coefficient k of the block's frames, lane w row 7 - w
    D first_norms_;
    // The steps at which each lane's row enters its band and leaves it.
    __m512i band_begins_, band_ends_;
    // The values from above of a run that reaches past the band above.
    // Here rather than in RunMoves: an array inside it that its own
    // pointer may point to sends its state through memory at every step.
    alignas(64) double edge_tops_[R];
    D emitted_;    // each lane's cell of the last step
    D up_before_;  // each lane's up candidate of the last step
};

}  // namespace
}  // namespace velk

#endif  // VELK_CORE_SIMD_LANE_COSTS_H
