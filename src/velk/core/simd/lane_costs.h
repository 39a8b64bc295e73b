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
// where they may (see RunMoves); TURNED: whether wide bands take the
// turned runs, whose dot products load each frame once (turned_runs).
template <class V, class Div, bool MINIMA = false, bool TURNED = false>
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
        for (uint32_t r = 0; r < R; ++r) {
            moves_at_[r] = moves + (flat(i + r, delta_, 0) - static_cast<size_t>(stagger[r]));
        }
        alignas(64) double lanes[R];
        for (uint32_t k = 0; k < t_.l; ++k) {
            for (uint32_t w = 0; w < R; ++w) {
                lanes[w] = t_.mfcc1[flat(k, t_.n, i + R - 1 - w)];
            }
            first_frames_[k] = V::load(lanes);
        }
        for (uint32_t w = 0; w < R; ++w) {
            lanes[w] = t_.norm1[i + R - 1 - w];
        }
        first_norms_ = V::load(lanes);
        alignas(64) int64_t steps[R];
        for (uint32_t w = 0; w < R; ++w) {
            steps[w] = stagger[R - 1 - w];
        }
        band_begins_ = _mm512_load_si512(steps);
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
        for (; t < full_end; ++t) {
            single_step(t);
        }
        edge_steps(t, steps);
    }

private:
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

    // One step of the recurrence in every lane, as Wavefront::step;
    // outside `inside` a lane emits MISSING.
    Selection<V> step(int64_t t, D cost, M inside)
    {
        return step_on(emitted_, up_before_, dbl_max_, above_at(t), cost, inside);
    }

    // The same step on a state held elsewhere, `top` the value from above
    // the block.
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

    // Each lane's move as a byte in the lane's 64 bits.
    static __m512i move_codes(const Selection<V> &s)
    {
        return _mm512_maskz_mov_epi64(
            static_cast<M>(~s.first),
            _mm512_mask_blend_epi64(s.second, _mm512_set1_epi64(2), _mm512_set1_epi64(1)));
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
        if constexpr (TURNED) {
            if (t_.l <= TURNED_COEFFICIENTS && full_end - t >= TURNED_FROM &&
                turned_fits(t, full_end)) {
                t = to_whole_lines(t);
                if (!turned_fits(t, full_end)) {
                    return t;
                }
                return turned_runs(t, full_end);
            }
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

    // Runs whose dot products load each coefficient's frames once a run.
    // A run's steps read eight frames side by side, one load a coefficient
    // and step, and seven of those eight loads cross a cache line: this
    // processor takes one such load a cycle against two on a line, and the
    // lanes' pass is held back by them. With its frames loaded once a
    // coefficient (wrong bits, a timing only) the pass took 1.5x less time
    // on the hour, and 1.27x with every product's coefficient read from a
    // table of 104 vectors beside them: the products formed here. Block c
    // (frames c .. c + 7) times the block's coefficients turned by r lanes
    // gives, in lane e, the dot product of frame c + e and of lane (e - r)
    // mod 8's row; its eight turns hold every cell of its eight frames,
    // each summed in coefficient order, and each turn is divided as it
    // stands by its frames' norms times the rows' norms turned alike, so
    // that every cell's cost has the usual bits. The run whose lane 0 reads
    // frame c takes step s's costs from turn s of blocks c and c + 8: lanes
    // s .. 7 of the first beside lanes 0 .. s - 1 of the second, one lane
    // shift a step. (Each step's frames formed by lane shifts of two loads
    // instead, four shifts of the seven a coefficient, took 0.78x: the
    // shifts take the pipes the multiplies and adds need.)
    //
    // As in run_beside_next, the run's divisions and steps are issued among
    // the multiplies and adds of the block two above its first (c + 16):
    // slot q divides turn q of block c + 8, joins it with turn q of block
    // c, kept in memory from the run before (turned_costs_), stores it
    // there for the run after, and takes step q - LAG. Frames of up to
    // TURNED_COEFFICIENTS coefficients take these runs (a table of 8 KB),
    // more the pipelined runs of single frames.
    static constexpr uint32_t TURNED_COEFFICIENTS = 16;
    // A block's turned runs start with two blocks' products and the table,
    // some three runs' work, and up to seven single steps (to_whole_lines):
    // with fewer than 32 runs to take, the runs of single frames were as
    // fast or faster. On the pass, the turned runs not on lines took 0.92x
    // at 100 columns, 0.99x at 150, 1.00-1.02x at 200 and 300, 1.04x at
    // 500, 1.06-1.07x from 800 on (2,000 or 20,000 rows); on lines, whole
    // calls from 20 runs on measured 0.996-1.003x at 150 and 200 columns.
    static constexpr int64_t TURNED_FROM = 32 * static_cast<int64_t>(R);

    // Where every coefficient row's frames lie alike on the cache lines (rows
    // a multiple of eight frames apart), single steps up to where lane 0
    // reads the first frame of a line: each turned run then loads its blocks
    // on whole lines, not one across two (1.05x on the pass at 20,000 x
    // 2,000, 90,000 x 1,500 and 20,000 x 600, 1.04-1.05x at 300 columns).
    // Returns where the runs start.
    int64_t to_whole_lines(int64_t t)
    {
        if (spacing_ % R == 0) {
            for (uint32_t k = 1; k < R && (reinterpret_cast<uintptr_t>(frames2_ + lane0_column(t)) &
                                           (R * sizeof(double) - 1)) != 0;
                 ++k) {
                single_step(t);
                ++t;
            }
        }
        return t;
    }

    // Whether the turned run at t may go: the run after it inside the band,
    // and the block it forms (frames c + 16 .. c + 23) inside the wave.
    bool turned_fits(int64_t t, int64_t full_end) const
    {
        return t + 2 * static_cast<int64_t>(R) <= full_end &&
               lane0_column(t) + static_cast<int64_t>(3 * R) <= static_cast<int64_t>(t_.m);
    }

    // The turned runs from t (turned_fits(t, full_end) true, 1 <= t_.l <=
    // TURNED_COEFFICIENTS); returns where the runs on their own take over.
    int64_t turned_runs(int64_t t, int64_t full_end)
    {
        turn_frames();
        const size_t column = static_cast<size_t>(lane0_column(t));
        D dots[R];
        block_products(column, dots);
        for (uint32_t r = 0; r < R; ++r) {
            turned_costs_[r] = turned_cost(dots[r], V::load(t_.norm2 + column), r);
        }
        block_products(column + R, dots);
        if (t_.l == USUAL_COEFFICIENTS) {
            for (; turned_fits(t, full_end); t += R) {
                turned_run<USUAL_COEFFICIENTS>(t, dots);
            }
        } else {
            for (; turned_fits(t, full_end); t += R) {
                turned_run<0>(t, dots);
            }
        }
        // The last run from the blocks already formed (the run before
        // reached it, so it lies inside the band).
        const D norms = V::load(t_.norm2 + static_cast<size_t>(lane0_column(t)) + R);
        D cost[R];
        RunMoves run(*this, t);
        for (uint32_t s = 0; s < R; ++s) {
            cost[s] = joined(s, turned_cost(dots[s], norms, s), turned_costs_ + s);
            run.step(s, cost[s]);
        }
        run.store();
        return t + R;
    }

    // Turn r of every coefficient's lanes, and of the rows' norms: lane e
    // of turn r holds lane (e - r) mod 8's.
    void turn_frames()
    {
        for (uint32_t r = 0; r < R; ++r) {
            alignas(64) int64_t lanes[R];
            for (uint32_t e = 0; e < R; ++e) {
                lanes[e] = static_cast<int64_t>((e + R - r) % R);
            }
            const __m512i index = _mm512_load_si512(lanes);
            for (uint32_t k = 0; k < t_.l; ++k) {
                turned_frames_[k][r] = _mm512_permutexvar_pd(index, first_frames_[k]);
            }
            turned_norms_[r] = _mm512_permutexvar_pd(index, first_norms_);
        }
    }

    // The dot products of block `column` in its eight turns.
    void block_products(size_t column, D *dot) const
    {
        const double *frames = frames2_ + column;
        const D frame = V::load(frames);
        for (uint32_t r = 0; r < R; ++r) {
            dot[r] = V::mul(turned_frames_[0][r], frame);
        }
        for (uint32_t k = 1; k < t_.l; ++k) {
            add_turned_coefficient(frames, k, dot);
        }
    }

    // Coefficient k's products added to the turned dot products of the
    // block whose lane 0 reads frames[0].
    void add_turned_coefficient(const double *frames, uint32_t k, D *dot) const
    {
        add_turned_coefficient(frames, k, dot, turned_frames_[0]);
    }

    void add_turned_coefficient(const double *frames, uint32_t k, D *dot, const D *table) const
    {
        const double *row = frames + flat(k, spacing_, 0);
        prefetch_ahead<R>(row);
        const D frame = V::load(row);
        for (uint32_t r = 0; r < R; ++r) {
            dot[r] = plus_product<V>(dot[r], table[k * R + r], frame);
        }
    }

    // Turn r's costs from its dot products; `norms` its frames' norms.
    D turned_cost(D dot, D norms, uint32_t r) const
    {
        return cost_from<Div>(dot, norm_product<V>(norms, turned_norms_[r]));
    }

    // Step s's costs: lanes s .. 7 of *low (turn s of the run's first
    // block) beside lanes 0 .. s - 1 of high (turn s of the block after).
    static D joined(uint32_t s, D high, const D *low)
    {
        const __m512i h = _mm512_castpd_si512(high);
        const __m512i l = _mm512_castpd_si512(_mm512_load_pd(reinterpret_cast<const double *>(low)));
        switch (s) {
        case 1: return _mm512_castsi512_pd(_mm512_alignr_epi64(h, l, 1));
        case 2: return _mm512_castsi512_pd(_mm512_alignr_epi64(h, l, 2));
        case 3: return _mm512_castsi512_pd(_mm512_alignr_epi64(h, l, 3));
        case 4: return _mm512_castsi512_pd(_mm512_alignr_epi64(h, l, 4));
        case 5: return _mm512_castsi512_pd(_mm512_alignr_epi64(h, l, 5));
        case 6: return _mm512_castsi512_pd(_mm512_alignr_epi64(h, l, 6));
        case 7: return _mm512_castsi512_pd(_mm512_alignr_epi64(h, l, 7));
        default: return _mm512_castsi512_pd(l);
        }
    }

    // The steps of the run at t, `dots` the turned dot products of block
    // c + 8 (c its lane 0's frame), while block c + 16's are formed into
    // `dots`; FIXED_L as in run_beside_next. Flattened: compiled into the
    // pass, GCC called the run's RunMoves constructor out of line, which
    // spills every vector register around the call (1.00x against 1.07x).
    template <uint32_t FIXED_L>
    __attribute__((flatten)) void turned_run(int64_t t, D *dots)
    {
        const uint32_t l = FIXED_L != 0 ? FIXED_L : t_.l;
        const size_t column = static_cast<size_t>(lane0_column(t));
        const double *frames = frames2_ + column + 2 * R;
        prefetch_ahead<R>(frames);
        // The table through a pointer the compiler cannot follow: seen as
        // the same from run to run, its 104 vectors were taken out of the
        // loop of runs into registers that then went through memory, one
        // more store and load a product (0.99x against 1.07x).
        const D *table = turned_frames_[0];
        __asm__("" : "+r"(table));
        D next[R];
        {
            const D frame = V::load(frames);
            for (uint32_t r = 0; r < R; ++r) {
                next[r] = V::mul(table[r], frame);
            }
        }
        const D norms = V::load(t_.norm2 + column + R);
        RunMoves run(*this, t);
        D cost[R];
#pragma GCC unroll 16
        for (uint32_t q = 0; q < R + LAG; ++q) {
            if (q + 1 < l) {
                add_turned_coefficient(frames, q + 1, next, table);
            }
            if (q < R) {
                const D high = turned_cost(dots[q], norms, q);
                cost[q] = joined(q, high, turned_costs_ + q);
                turned_costs_[q] = high;
            }
            if (q >= LAG) {
                run.template step<MINIMA>(q - LAG, cost[q - LAG]);
            }
        }
#pragma GCC unroll 16
        for (uint32_t k = R + LAG + 1; k < l; ++k) {
            add_turned_coefficient(frames, k, next, table);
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

    void single_step(int64_t t)
    {
        D cost;
        costs<1>(t, &cost);
        write_step(t, step(t, cost, 0xFF), 0xFF);
    }

    // A step with some lane outside its band: such lanes emit MISSING and
    // write nothing. Where the step's eight frames all lie inside the
    // second wave, every lane's cost is computed as in the full steps (the
    // lanes outside divide what they read, and it is dropped); at the ends
    // of the wave the lanes inside are computed one by one.
    void edge_step(int64_t t)
    {
        const M inside = inside_at(t);
        const int64_t first = lane0_column(t);
        D cost;
        if (first >= 0 && first + R <= static_cast<int64_t>(t_.m)) {
            costs<1>(t, &cost);
        } else {
            alignas(64) double cost_lanes[R] = {};
            for (uint32_t w = 0; w < R; ++w) {
                if ((inside >> w) & 1u) {
                    const uint32_t r = R - 1 - w;
                    const uint32_t column = static_cast<uint32_t>(t - stagger_[r]);
                    cost_lanes[w] = lane_cost(i_ + r, t_.centers[i_ + r] + column);
                }
            }
            cost = V::load(cost_lanes);
        }
        write_step(t, step(t, cost, inside), inside);
    }

    // The edge steps [t, end), eight at a time where all their frames lie
    // inside the second wave: their costs then come from one run's dot
    // products and divisions side by side, not one step's after another
    // (1.03-1.04x on the pass at 300 and 1,500 columns). Returns end.
    int64_t edge_steps(int64_t t, int64_t end)
    {
        for (; end - t >= static_cast<int64_t>(R) && lane0_column(t) >= 0 &&
               lane0_column(t) + static_cast<int64_t>(2 * R - 1) <= static_cast<int64_t>(t_.m);
             t += R) {
            D cost[R];
            costs<R>(t, cost);
            for (uint32_t s = 0; s < R; ++s) {
                const M inside = inside_at(t + s);
                write_step(t + s, step(t + s, cost[s], inside), inside);
            }
        }
        for (; t < end; ++t) {
            edge_step(t);
        }
        return end;
    }

    // The lanes whose rows are inside their bands at step t.
    M inside_at(int64_t t) const
    {
        const __m512i now = _mm512_set1_epi64(t);
        return static_cast<M>(_mm512_cmple_epi64_mask(band_begins_, now) &
                              _mm512_cmplt_epi64_mask(now, band_ends_));
    }

    // One cell's cost by the scalar rule: row of the task, global column.
    double lane_cost(uint32_t row, uint32_t column) const
    {
        double dot = 0.0;
        for (uint32_t k = 0; k < t_.l; ++k) {
            dot = plus_product<Scalar>(dot, t_.mfcc1[flat(k, t_.n, row)],
                                       t_.mfcc2[flat(k, t_.m, column)]);
        }
        return cell_cost<Scalar>(dot, t_.norm2[column], t_.norm1[row]);
    }

    // The moves and the last row's value of the step just taken, lane by
    // lane, for the lanes inside. A lane at its band column 0 takes the
    // walk's move from its up candidate alone (up_before_ after the step).
    void write_step(int64_t t, const Selection<V> &s, M inside)
    {
        alignas(64) uint64_t codes[R];
        _mm512_store_si512(codes, move_codes(s));
        alignas(64) double ups[R];
        V::store(ups, up_before_);
        for (uint32_t w = 0; w < R; ++w) {
            if (((inside >> w) & 1u) == 0) {
                continue;
            }
            const uint32_t r = R - 1 - w;
            moves_at_[r][t] = static_cast<uint8_t>(
                t == stagger_[r] ? walk_move({ups[w], MISSING, MISSING}) : codes[w]);
        }
        if ((inside & 1u) != 0) {
            _mm_store_sd(last_row_ + t, _mm512_castpd512_pd128(emitted_));
        }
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
    uint8_t *moves_at_[R];
    D first_frames_[MAX_COEFFICIENTS];  // coefficient k of the block's frames, lane w row 7 - w
    D first_norms_;
    // The turned runs' turns of them (turn_frames), and the turned costs
    // of a run's first block (turned_run).
    D turned_frames_[TURNED ? TURNED_COEFFICIENTS : 1][R];
    D turned_norms_[R];
    D turned_costs_[R];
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
