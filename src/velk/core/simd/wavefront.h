// The accumulation with rows in lanes: G vectors of W rows run a staggered
// wavefront over a block of R = G*W rows.
//
// Row r of the block runs stagger[r] steps behind the block's first row,
// with stagger[r] = stagger[r-1] + offset[r] + 1, so that at every step the
// cells it needs from row r-1 (band columns offset + j and offset + j - 1)
// are the ones row r-1 produced one and two steps earlier: they pass from
// lane to lane in registers. Each lane emits MISSING while outside its
// band, which is exactly the value the recurrence's tests give a missing
// predecessor; its own previous emission is its left candidate. Only the
// block's first row reads the row above from memory, with the recurrence's
// own wrapped tests. The selection is the rule's (rules.h), lane by lane;
// with MINIMA, a block whose values allow it (the caller's test, as for
// the rows by minima, minima.h) takes each step's value as the minimum of
// its three candidates, which is the rule's bit for bit there, and leaves
// the selections, which only the moves need, off the chain from step to
// step.
//
// A run goes through three kinds of step: edge steps while some lane is
// outside its band (before the last row starts, after the first row ends),
// W steps at a time through a W x W transpose while every lane is inside,
// and single gathered steps for the few left over.
#ifndef VELK_CORE_SIMD_WAVEFRONT_H
#define VELK_CORE_SIMD_WAVEFRONT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velk/core/rules.h"

namespace velk {
namespace {

// Whether rows [i, i + rows) can run as one wavefront, their staggers
// into stagger: each row's band starts at most delta columns right of the
// band above (so the rows above it feed it through the lane shift), and the
// stagger is shorter than the band, so most steps keep every lane busy.
// Each row runs `behind` steps more than its band's offset behind the row
// above (one here; the eight-lane accumulation takes two).
inline bool wavefront_fits(const uint32_t *centers, uint32_t delta, uint32_t i, uint32_t rows,
                           int64_t *stagger, int64_t behind = 1)
{
    int64_t d = 0;
    stagger[0] = 0;
    for (uint32_t r = 1; r < rows; ++r) {
        const uint32_t offset = centers[i + r] - centers[i + r - 1];
        if (offset > delta) {
            return false;
        }
        d += static_cast<int64_t>(offset) + behind;
        stagger[r] = d;
    }
    return d < static_cast<int64_t>(delta);
}

// How W steps of W rows pass between row-major memory and the lanes: W
// loads and a W x W transpose, the transpose and W stores, the moves
// likewise. A variant may give its own (load_rows, store_rows,
// store_moves_rows with these meanings) where its shuffles are scarce.
template <class V>
struct TransposedRows {
    using D = typename V::D;
    // block[s] = lanes (rows[0][t + s], ..., rows[W-1][t + s]).
    static void load_rows(const double *const *rows, int64_t t, D *block)
    {
        for (uint32_t w = 0; w < V::W; ++w) {
            block[w] = V::load(rows[w] + t);
        }
        V::transpose(block);
    }
    // The inverse: rows[w][t + s] = lane w of block[s]; block is spent.
    static void store_rows(double *const *rows, int64_t t, D *block)
    {
        V::transpose(block);
        for (uint32_t w = 0; w < V::W; ++w) {
            V::store(rows[w] + t, block[w]);
        }
    }
    // The same for moves (V::moves vectors), one byte a cell.
    static void store_moves_rows(uint8_t *const *rows, int64_t t, D *codes)
    {
        V::transpose(codes);
        for (uint32_t w = 0; w < V::W; ++w) {
            V::store_moves(rows[w] + t, codes[w]);
        }
    }
};

template <class V, uint32_t G, bool Moves, class IO = TransposedRows<V>, bool MINIMA = false>
class Wavefront {
public:
    using D = typename V::D;
    using M = typename V::M;
    static constexpr uint32_t W = V::W;
    static constexpr uint32_t R = G * W;

    static bool fits(const uint32_t *centers, uint32_t delta, uint32_t i, int64_t *stagger)
    {
        return wavefront_fits(centers, delta, i, R, stagger);
    }

    // Rows [i, i + R), once row i - 1 is accumulated and fits() has filled
    // stagger. With Moves every cell the run writes also gets the walk's
    // move in moves (same layout as acc), from the masks of its own
    // selection: they are the walk's tests on the same three values, except
    // at band column 0, which the caller sets afterwards.
    Wavefront(const double *cost, double *acc, const uint32_t *centers, uint32_t delta, uint32_t i,
              const int64_t *stagger, uint8_t *moves, bool by_minima = false)
        : by_minima_(by_minima),
          delta_(delta),
          stagger_(stagger),
          offset0_(centers[i] - centers[i - 1]),
          above_(acc + flat(i - 1, delta, 0)),
          dbl_max_(V::set1(MISSING))
    {
        for (uint32_t r = 0; r < R; ++r) {
            // Step t reads and writes element t of these: band column
            // t - stagger[r] of row i + r. Only steps inside the band use
            // them, so the offsets stay within the matrix.
            const size_t base = flat(i + r, delta, 0) - static_cast<size_t>(stagger[r]);
            cost_at_[r] = cost + base;
            acc_at_[r] = acc + base;
            moves_at_[r] = Moves ? moves + base : nullptr;
        }
        for (uint32_t g = 0; g < G; ++g) {
            emitted_[g] = dbl_max_;
            up_before_[g] = dbl_max_;
        }
        V::template shift_in<1>(&dbl_max_, V::set1(above_at(-1)), up_before_);
    }

    void run()
    {
        const int64_t last = stagger_[R - 1];
        const int64_t steps = static_cast<int64_t>(delta_) + last;
        const int64_t full_end = static_cast<int64_t>(delta_);
        int64_t t = 0;
        for (; t < std::min(last, steps); ++t) {
            edge_step(t);
        }
        for (; t + W <= full_end; t += W) {
            transposed_steps(t);
        }
        for (; t < full_end; ++t) {
            gathered_step(t);
        }
        for (; t < steps; ++t) {
            edge_step(t);
        }
    }

private:
    // Row i's up candidate at step t is band column offset0 + t of the row
    // above, under the recurrence's wrapped test; step -1 gives the
    // diagonal candidate of step 0.
    double above_at(int64_t t) const
    {
        const uint32_t column = offset0_ + static_cast<uint32_t>(t);
        return column < delta_ ? above_[column] : MISSING;
    }

    // One step of the recurrence in every lane: emitted_ becomes the
    // step's cells (MISSING where inside is false), codes their moves.
    void step(int64_t t, const D *cost_now, const M *inside, D *codes)
    {
        D ups[G];
        V::template shift_in<G>(emitted_, V::set1(above_at(t)), ups);
        for (uint32_t g = 0; g < G; ++g) {
            const D up = ups[g];
            const Selection<V> s = select_among<V>(up, emitted_[g], up_before_[g]);
            D best;
            if constexpr (MINIMA) {
                best = by_minima_ ? V::min(V::min(emitted_[g], up_before_[g]), up)
                                  : selected<V>(s, up, emitted_[g], up_before_[g]);
            } else {
                best = selected<V>(s, up, emitted_[g], up_before_[g]);
            }
            if constexpr (Moves) {
                codes[g] = V::moves(s.first, s.second);
            }
            const D result = V::add(best, cost_now[g]);
            up_before_[g] = up;
            emitted_[g] = inside ? V::select(inside[g], result, dbl_max_) : result;
        }
    }

    // One step's results and moves, lane by lane, for the rows marked
    // (every row when inside_bits is null).
    void write_lanes(int64_t t, const D *codes, const uint64_t *inside_bits)
    {
        alignas(64) double out[R];
        alignas(64) double code_out[R];
        for (uint32_t g = 0; g < G; ++g) {
            V::store(out + g * W, emitted_[g]);
            if constexpr (Moves) {
                V::store(code_out + g * W, codes[g]);
            }
        }
        for (uint32_t r = 0; r < R; ++r) {
            if (inside_bits == nullptr || inside_bits[r]) {
                acc_at_[r][t] = out[r];
                if constexpr (Moves) {
                    uint64_t code;
                    std::memcpy(&code, code_out + r, sizeof code);
                    moves_at_[r][t] = static_cast<uint8_t>(code);
                }
            }
        }
    }

    // A step with some lane outside its band: such lanes read a cell of
    // their own row clamped into the band and write nothing.
    void edge_step(int64_t t)
    {
        alignas(64) double cost_lanes[R];
        alignas(64) uint64_t inside_bits[R];
        for (uint32_t r = 0; r < R; ++r) {
            const int64_t column = t - stagger_[r];
            const bool in = column >= 0 && column < static_cast<int64_t>(delta_);
            const int64_t safe = std::min<int64_t>(std::max<int64_t>(column, 0),
                                                   static_cast<int64_t>(delta_) - 1);
            cost_lanes[r] = cost_at_[r][safe + stagger_[r]];
            inside_bits[r] = in ? ~uint64_t(0) : 0;
        }
        D cost_now[G];
        M inside[G];
        for (uint32_t g = 0; g < G; ++g) {
            cost_now[g] = V::load(cost_lanes + g * W);
            inside[g] = V::mask_from_bits(inside_bits + g * W);
        }
        D codes[G];
        step(t, cost_now, inside, codes);
        write_lanes(t, codes, inside_bits);
    }

    // W steps with every lane inside its band: each row's W cells read and
    // written as one vector, turned between row-major and lane-per-row
    // order by a W x W transpose; the moves likewise.
    void transposed_steps(int64_t t)
    {
        D block[G][W];
        D code_block[G][W];
        for (uint32_t g = 0; g < G; ++g) {
            IO::load_rows(cost_at_ + g * W, t, block[g]);
        }
        for (uint32_t s = 0; s < W; ++s) {
            D cost_now[G];
            for (uint32_t g = 0; g < G; ++g) {
                cost_now[g] = block[g][s];
            }
            D codes[G];
            step(t + s, cost_now, nullptr, codes);
            for (uint32_t g = 0; g < G; ++g) {
                block[g][s] = emitted_[g];
                if constexpr (Moves) {
                    code_block[g][s] = codes[g];
                }
            }
        }
        for (uint32_t g = 0; g < G; ++g) {
            IO::store_rows(acc_at_ + g * W, t, block[g]);
            if constexpr (Moves) {
                IO::store_moves_rows(moves_at_ + g * W, t, code_block[g]);
            }
        }
    }

    // One step with every lane inside its band, its cells gathered and
    // scattered lane by lane.
    void gathered_step(int64_t t)
    {
        D cost_now[G];
        for (uint32_t g = 0; g < G; ++g) {
            cost_now[g] = V::gather(cost_at_ + g * W, t);
        }
        D codes[G];
        step(t, cost_now, nullptr, codes);
        if constexpr (Moves) {
            write_lanes(t, codes, nullptr);
        } else {
            for (uint32_t g = 0; g < G; ++g) {
                V::scatter(acc_at_ + g * W, t, emitted_[g]);
            }
        }
    }

    const bool by_minima_;
    const uint32_t delta_;
    const int64_t *const stagger_;
    const uint32_t offset0_;
    const double *const above_;
    const D dbl_max_;
    const double *cost_at_[R];
    double *acc_at_[R];
    uint8_t *moves_at_[R];
    D emitted_[G];    // each lane's cell of the last step
    D up_before_[G];  // each lane's up candidate of the last step
};

}  // namespace
}  // namespace velk

#endif  // VELK_CORE_SIMD_WAVEFRONT_H
