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
// move, and the accumulated values of the block's last row (lane 0: one
// scalar store a step, or one vector store a run of eight steps by
// minima), which the rows below start from. The rows above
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
// where they may (see RunMoves); DEFERRED: whether the runs' moves go to
// their rows a chunk of steps later (see flush_moves); TURNED: whether
// wide bands take the turned runs, whose dot products load each frame once
// (turned_runs).
template <class V, class Div, bool MINIMA = false, bool DEFERRED = false, bool TURNED = false>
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
        flush_all_moves(t);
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
    // a mask operation, two blends and the addition. With no NaN up is no
    // greater than both others exactly where it is no greater than the
    // first minimum, so the first selection is one compare against it
    // instead of two and a mask and.
    static Selection<V> step_by_minima(D &emitted, D &up_before, double top, D cost)
    {
        const D up = shift_in(emitted, top);
        const D low = _mm512_min_pd(emitted, up_before);
        const Selection<V> s = {V::le(up, low), V::le(emitted, up_before)};
        const D result = V::add(_mm512_min_pd(low, up), cost);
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
                tops_ = pass.edge_tops(t);
            }
            if constexpr (DEFERRED) {
                if (pass.runs_begin_ < 0) {
                    pass.runs_begin_ = t;
                    pass.flushed_ = t;
                }
                slot_ = static_cast<uint32_t>(t - pass.runs_begin_) % (2 * CHUNK);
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
            if constexpr (DEFERRED) {
                pass_.ring_first_[slot_ + s] = sel.first;
                pass_.ring_second_[slot_ + s] = sel.second;
            } else {
                firsts_[s] = sel.first;
                seconds_[s] = sel.second;
            }
            if constexpr (BY_MINIMA) {
                // Lane 0 of each step's values shifted in from the top, so
                // that after the eighth step the vector holds the last
                // row's eight values in order: one lane shift a step in
                // place of a scalar store, and one vector store a run
                // (with the first selections above and edge_tops below,
                // 1.034x on the pass at 20,000 and 90,000 x 1,500). Were
                // the values from above shifted in by the same operation
                // (lane 0 of this vector), the shift would join the chain
                // from step to step: 0.96x.
                last_values_ = _mm512_castsi512_pd(_mm512_alignr_epi64(
                    _mm512_castpd_si512(emitted_), _mm512_castpd_si512(last_values_), 1));
                if (s == R - 1) {
                    _mm512_storeu_pd(last_row_, last_values_);
                }
            } else {
                _mm_store_sd(last_row_ + s, _mm512_castpd512_pd128(emitted_));
            }
        }

        void store()
        {
            pass_.emitted_ = emitted_;
            pass_.up_before_ = up_before_;
            if constexpr (DEFERRED) {
                // A chunk done: the one before it, its masks stored a chunk
                // ago, goes to the rows.
                if ((slot_ + R) % CHUNK == 0 && t_ + static_cast<int64_t>(R) - pass_.flushed_ >=
                                                    2 * static_cast<int64_t>(CHUNK)) {
                    pass_.flush_moves(pass_.flushed_, CHUNK);
                }
            } else {
                pass_.store_run_moves(t_, firsts_, seconds_);
            }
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
        uint32_t slot_ = 0;
        D last_values_ = _mm512_undefined_pd();
        // Bit w of byte s: lane w's selection at step s.
        alignas(8) uint8_t firsts_[R];
        alignas(8) uint8_t seconds_[R];
    };

    // The values from above of the run at t where some of them lie past
    // the band above, in edge_tops_. Out of line: inlined into the runs,
    // GCC kept the columns of the eight values as counters in memory, five
    // loads and stores a run on the way to a branch that is rarely taken.
    [[gnu::noinline]] const double *edge_tops(int64_t t)
    {
        for (uint32_t s = 0; s < R; ++s) {
            edge_tops_[s] = above_at(t + s);
        }
        return edge_tops_;
    }

    // The moves of the run of eight steps at t from its selections (bit w
    // of byte s: lane w at step s): each lane's eight moves a byte apart in
    // its 64 bits, one 8-byte store a row. The eight bytes are broadcast to
    // every lane, and lane w keeps bit w of each byte. The eight rows never
    // overlap (every lane is inside its band), so the order of the stores
    // does not matter.
    // The deferred moves: each run step's two selection masks go to a ring
    // of two chunks of CHUNK steps, and a chunk's moves go to their rows
    // once the chunk after it is done, a whole row's 64 moves in one
    // masked store. Formed at each run's end (store_run_moves), the moves
    // waited on the run's eight mask stores of each plane, which one
    // 8-byte load cannot take its value from before they reach the cache,
    // and their stores went out a word a row; a chunk later those stores
    // are long done (whole calls 1.10x on the hour, 1.12x at 20,000 x
    // 2,000, 1.07x at 20,000 x 300, against eight words a run by one
    // scatter, itself 1.09x against eight stores).
    static constexpr uint32_t CHUNK = 64;

    // The moves of the `count` run steps from `from` (a chunk's start, count
    // a multiple of eight up to CHUNK) from their masks in the ring: lane
    // w's steps are bit w of each byte, one test a plane, and its row's
    // moves one masked store.
    void flush_moves(int64_t from, uint32_t count)
    {
        const uint32_t slot = static_cast<uint32_t>(from - runs_begin_) % (2 * CHUNK);
        const __m512i first_planes = _mm512_load_si512(ring_first_ + slot);
        const __m512i second_planes = _mm512_load_si512(ring_second_ + slot);
        const __mmask64 bytes = count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
        for (uint32_t w = 0; w < R; ++w) {
            const __m512i bit = _mm512_set1_epi8(static_cast<char>(1u << w));
            const __m512i codes = move_bytes(_mm512_test_epi8_mask(first_planes, bit),
                                             _mm512_test_epi8_mask(second_planes, bit));
            _mm512_mask_storeu_epi8(moves_at_[R - 1 - w] + from, bytes, codes);
        }
        flushed_ = from + count;
    }

    // The run steps' moves not yet flushed, at the end of the runs (their
    // end: `end`).
    void flush_all_moves(int64_t end)
    {
        if constexpr (DEFERRED) {
            if (runs_begin_ < 0) {
                return;
            }
            while (flushed_ < end) {
                const int64_t left = end - flushed_;
                flush_moves(flushed_, static_cast<uint32_t>(left < CHUNK ? left : CHUNK));
            }
        }
    }

    void store_run_moves(int64_t t, const uint8_t *firsts, const uint8_t *seconds) const
    {
        const __m512i codes = move_bytes(lanes_of_steps(firsts), lanes_of_steps(seconds));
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
            uint32_t count = 0;
            while (count + 1 < R &&
                   (reinterpret_cast<uintptr_t>(frames2_ + lane0_column(t + count)) &
                    (R * sizeof(double) - 1)) != 0) {
                ++count;
            }
            if (count != 0) {
                edge_run(t, count);
                t += count;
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
        finish_run(run, t, cost, next, dots);
    }

    // The end of the run at t, whose steps took their values by minima
    // where MINIMA: taken again by the rule from the same state where the
    // minima did not hold, its state and moves handed to the pass, and the
    // next run's dot products made the ones the next run steps on.
    [[gnu::always_inline]] void finish_run(RunMoves &run, int64_t t, const D *cost,
                                           const D *next, D *dots)
    {
        if (MINIMA && !run.minima_held(cost)) {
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
        finish_run(run, t, cost, next, dots);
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
    // The first `count` steps of it alone, where fewer than eight are left
    // to take before the runs (to_whole_lines).
    void edge_run(int64_t t, uint32_t count = R)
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
        if (!MINIMA || !edge_steps_of<true>(t, tops, cost, firsts, seconds, insides, count)) {
            edge_steps_of<false>(t, tops, cost, firsts, seconds, insides, count);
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
                       uint8_t *seconds, uint8_t *insides, uint32_t count)
    {
        for (uint32_t s = count; s < R; ++s) {
            firsts[s] = seconds[s] = insides[s] = 0;  // no step taken, nothing written
        }
        D emitted = emitted_;
        D up_before = up_before_;
        const uintptr_t last_row = reinterpret_cast<uintptr_t>(last_row_);
        M bad = 0;
        for (uint32_t s = 0; s < count; ++s) {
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

    // The move byte of each cell from its two selections' bits: up where
    // the first held, else left where the second did, else diagonal.
    static __m512i move_bytes(__mmask64 first, __mmask64 second)
    {
        return _mm512_mask_mov_epi8(
            _mm512_mask_blend_epi8(second, _mm512_set1_epi8(DIAGONAL), _mm512_set1_epi8(LEFT)),
            first, _mm512_setzero_si512());
    }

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
        const __m512i codes = move_bytes(lanes_of_steps(firsts), lanes_of_steps(seconds));
        const __mmask64 inside = lanes_of_steps(insides);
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
    // The run steps' selections, two chunks of them (bit w of byte s: lane
    // w at step s), and where the runs began and up to where their moves
    // are in the rows.
    alignas(64) uint8_t ring_first_[2 * CHUNK];
    alignas(64) uint8_t ring_second_[2 * CHUNK];
    int64_t runs_begin_ = -1;
    int64_t flushed_ = 0;
    D emitted_;    // each lane's cell of the last step
    D up_before_;  // each lane's up candidate of the last step
};

}  // namespace
}  // namespace velk

#endif  // VELK_CORE_SIMD_LANE_COSTS_H
