// The vector kernels, written once over a small set of vector operations
// (the traits V of each kernel file) and compiled once per instruction set.
//
// Traits V: type D (W doubles) and mask type M; load/store (unaligned),
// set1, zero, add, sub, mul, div, sqrt; le (an ordered a <= b, false for
// NaN), mask_and, select(m, t, f) = m ? t : f, as the rules of rules.h
// need them. The accumulation also needs shift_in<G>(e, first, up): the G
// vectors e moved up by one lane as one long vector, lane 0 of up[0] taken
// from first; gather(p, t) = (p[0][t], ..., p[W-1][t]), scatter(p, t, v),
// transpose(v) of W vectors in place, and mask_from_bits(bits), one 64-bit
// all-ones or zero word a lane. The moves need moves(first, second), each
// lane's move (0 where first, else 1 where second, else 2) as a 64-bit
// integer in the lane's bits (the vector form of move_number), and
// store_moves(p, v), the W lanes of such a vector as W bytes; the table
// form (W of 2 or 4) also bits(m), lane w's mask as bit w.
//
// Everything is in an anonymous namespace: each instantiation must stay
// private to the object compiled for its instruction set, or the linker
// could hand the widest one to a processor that lacks it.
#ifndef VELK_CORE_SIMD_GENERIC_H
#define VELK_CORE_SIMD_GENERIC_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <cstring>

#include "velk/core/rules.h"
#include "velk/core/simd/kernels.h"
#include "velk/core/simd/wavefront.h"

// Unrolling hints where the compiler takes them (GCC, Clang); elsewhere the
// compiler unrolls as it sees fit. Either way the operations are the same.
#if defined(__GNUC__) || defined(__clang__)
#define VELK_PRAGMA(text) _Pragma(#text)
#define VELK_UNROLL(count) VELK_PRAGMA(GCC unroll count)
#else
#define VELK_UNROLL(count)
#endif

namespace velk {
namespace {

// The plain formula for one cell, for the few cells at the ends of a
// vector run.
inline double cost_cell(const CostTask &t, uint32_t i, uint32_t j)
{
    double dot = 0.0;
    for (uint32_t k = 0; k < t.l; ++k) {
        dot = plus_product<Scalar>(dot, t.mfcc1[flat(k, t.n, i)], t.mfcc2[flat(k, t.m, j)]);
    }
    return cell_cost<Scalar>(dot, t.norm2[j], t.norm1[i]);
}

template <class V>
void norms_kernel(const double *mfcc, uint32_t len, uint32_t size, double *norm)
{
    using D = typename V::D;
    constexpr uint32_t W = V::W;
    // Frames are the columns, so W neighbouring frames are one vector and
    // each lane keeps its own in-order sum.
    auto vector_at = [&](uint32_t i) {
        D sum = V::zero();
        for (uint32_t k = 0; k < size; ++k) {
            const D v = V::load(mfcc + flat(k, len, i));
            sum = plus_product<V>(sum, v, v);
        }
        V::store(norm + i, V::sqrt(sum));
    };
    uint32_t i = 0;
    for (; i + W <= len; i += W) {
        vector_at(i);
    }
    if (i < len && len >= W) {
        // The last frames as one more vector ending at the last frame: it
        // overlaps the vector before, whose frames get the same bits again,
        // in place of a chain of scalar sums per frame left over.
        vector_at(len - W);
        return;
    }
    for (; i < len; ++i) {
        double sum = 0.0;
        for (uint32_t k = 0; k < size; ++k) {
            const double v = mfcc[flat(k, len, i)];
            sum = plus_product<Scalar>(sum, v, v);
        }
        norm[i] = std::sqrt(sum);
    }
}

// How a kernel finishes a vector of cells once its sums are done. At once
// (FinishAtOnce): the product of the norms, the division, the subtraction.
// Or later (FinishLater): the sums and the product of the norms are kept,
// and the divisions run while the sums of the next vectors are formed, a
// few per coefficient. The divider is a unit of its own, and slow (on some
// processors as slow per double as all of a cell's multiplies and adds
// together); finished at once, a block's divisions queue behind each other
// with the multiply and add units idle, and the sums of the next block
// wait for them. Either way every cell gets the same operations on the
// same values, so the same bits; only when its cost is stored differs.
//
// A kernel calls overlap(l) once per coefficient of the sums it forms
// (l times for a block of vectors), finish_waiting() before it puts the
// block's vectors, and finish_waiting() again before it returns.
template <class V>
struct FinishAtOnce {
    using D = typename V::D;
    void put(double *dst, D dot, D norm_j, D norm_i)
    {
        V::store(dst, cell_cost<V>(dot, norm_j, norm_i));
    }
    void overlap(uint32_t) {}
    void finish_waiting() {}
};

template <class V, uint32_t CAPACITY, uint32_t PER_CALL = 1>
class FinishLater {
public:
    using D = typename V::D;
    void put(double *dst, D dot, D norm_j, D norm_i)
    {
        V::store(dots_ + count_ * V::W, dot);
        V::store(norms_ + count_ * V::W, norm_product<V>(norm_j, norm_i));
        dst_[count_++] = dst;
    }
    // PER_CALL waiting divisions per call, the same number at the same
    // calls for every block, so that the branches follow one pattern.
    void overlap(uint32_t)
    {
        for (uint32_t q = 0; q < PER_CALL && done_ < count_; ++q) {
            finish_one();
        }
    }
    void finish_waiting()
    {
        while (done_ < count_) {
            finish_one();
        }
        count_ = done_ = 0;
    }

private:
    void finish_one()
    {
        V::store(dst_[done_], cost_from<V>(V::load(dots_ + done_ * V::W),
                                           V::load(norms_ + done_ * V::W)));
        ++done_;
    }
    alignas(64) double dots_[CAPACITY * V::W];
    alignas(64) double norms_[CAPACITY * V::W];
    double *dst_[CAPACITY];
    uint32_t count_ = 0, done_ = 0;
};

// The W cells of row i from band column jj on (jj + W <= delta). A cell's
// value does not depend on which vector computes it, so vectors may overlap
// cells already written: they write the same bits again.
template <class V>
void cost_vector(const CostTask &t, uint32_t i, uint32_t jj)
{
    using D = typename V::D;
    const uint32_t j = t.centers[i] + jj;
    D s = V::zero();
    for (uint32_t k = 0; k < t.l; ++k) {
        s = plus_product<V>(s, V::set1(t.mfcc1[flat(k, t.n, i)]), V::load(t.mfcc2 + flat(k, t.m, j)));
    }
    V::store(t.cost + flat(i, t.delta, jj),
             cell_cost<V>(s, V::load(t.norm2 + j), V::set1(t.norm1[i])));
}

// One row at a time: W-cell vectors along the band, four of them in flight
// so that the in-order sums of neighbouring cells overlap.
template <class V>
void cost_one_row(const CostTask &t, uint32_t i)
{
    using D = typename V::D;
    constexpr uint32_t W = V::W;
    const uint32_t c = t.centers[i];
    double *row = t.cost + flat(i, t.delta, 0);
    const D norm_i = V::set1(t.norm1[i]);
    uint32_t jj = 0;
    for (; jj + 4 * W <= t.delta; jj += 4 * W) {
        D s0 = V::zero(), s1 = V::zero(), s2 = V::zero(), s3 = V::zero();
        for (uint32_t k = 0; k < t.l; ++k) {
            const D a = V::set1(t.mfcc1[flat(k, t.n, i)]);
            const double *b = t.mfcc2 + flat(k, t.m, c + jj);
            s0 = plus_product<V>(s0, a, V::load(b));
            s1 = plus_product<V>(s1, a, V::load(b + W));
            s2 = plus_product<V>(s2, a, V::load(b + 2 * W));
            s3 = plus_product<V>(s3, a, V::load(b + 3 * W));
        }
        const double *nb = t.norm2 + c + jj;
        V::store(row + jj, cell_cost<V>(s0, V::load(nb), norm_i));
        V::store(row + jj + W, cell_cost<V>(s1, V::load(nb + W), norm_i));
        V::store(row + jj + 2 * W, cell_cost<V>(s2, V::load(nb + 2 * W), norm_i));
        V::store(row + jj + 3 * W, cell_cost<V>(s3, V::load(nb + 3 * W), norm_i));
    }
    for (; jj + W <= t.delta; jj += W) {
        D s = V::zero();
        for (uint32_t k = 0; k < t.l; ++k) {
            s = plus_product<V>(s, V::set1(t.mfcc1[flat(k, t.n, i)]),
                                V::load(t.mfcc2 + flat(k, t.m, c + jj)));
        }
        V::store(row + jj, cell_cost<V>(s, V::load(t.norm2 + c + jj), norm_i));
    }
    if (jj < t.delta) {
        if (t.delta >= W) {
            cost_vector<V>(t, i, t.delta - W);  // overlaps the vector before
        } else {
            for (; jj < t.delta; ++jj) {
                row[jj] = cost_cell(t, i, c + jj);
            }
        }
    }
}

// R rows whose bands nearly coincide, U vectors of each at a time: each
// vector of the second wave is loaded once and used by all R rows, which
// cuts the traffic from the second wave's coefficient rows R-fold. A global
// column j belongs to band column j - centers[r] of row r.
template <class V, uint32_t R, uint32_t U, class F>
void cost_shared_block(const CostTask &t, uint32_t i, uint32_t lo, uint32_t hi, F &finish)
{
    using D = typename V::D;
    constexpr uint32_t W = V::W;
    constexpr uint32_t S = U * W;  // global columns per step
    double *rows[R];
    int64_t starts[R];
    for (uint32_t r = 0; r < R; ++r) {
        rows[r] = t.cost + flat(i + r, t.delta, 0);
        starts[r] = t.centers[i + r];
    }
    const double *a = t.mfcc1 + i;

    // The R x U sums of the S columns from j on, each in coefficient order.
    // The first product stands for +0.0 + product: the two differ only when
    // the product is -0.0, and a sum that differs from the plain loop's in
    // the sign of a zero alone still gives its cost, 1 - (+-0) / norms
    // being 1 exactly, or NaN for both.
    auto sums = [&](uint32_t j, D (&s)[R][U]) {
        const double *b = t.mfcc2 + j;
        const double *ak = a;
        auto products = [&](bool first) {
            D bk[U];
VELK_UNROLL(4)
            for (uint32_t u = 0; u < U; ++u) {
                bk[u] = V::load(b + u * W);
            }
VELK_UNROLL(16)
            for (uint32_t r = 0; r < R; ++r) {
                const D ar = V::set1(ak[r]);
VELK_UNROLL(4)
                for (uint32_t u = 0; u < U; ++u) {
                    s[r][u] = first ? V::mul(ar, bk[u]) : plus_product<V>(s[r][u], ar, bk[u]);
                }
            }
            b += t.m;
            ak += t.n;
            finish.overlap(t.l);
        };
        if (t.l == 0) {
VELK_UNROLL(16)
            for (uint32_t r = 0; r < R; ++r) {
VELK_UNROLL(4)
                for (uint32_t u = 0; u < U; ++u) {
                    s[r][u] = V::zero();
                }
            }
            return;
        }
        products(true);
        for (uint32_t k = 1; k < t.l; ++k) {
            products(false);
        }
    };

    // Steps over the global columns that lie in every row's band,
    // [hi, lo + delta), store whole vectors with no test; the few columns
    // left and right of them that only some rows have are computed row by
    // row, with vectors that may overlap the shared ones (delta >= W).
    uint32_t j = hi;
    for (; j + S <= lo + t.delta; j += S) {
        D s[R][U];
        sums(j, s);
        finish.finish_waiting();
        D nb[U];
VELK_UNROLL(4)
        for (uint32_t u = 0; u < U; ++u) {
            nb[u] = V::load(t.norm2 + j + u * W);
        }
VELK_UNROLL(16)
        for (uint32_t r = 0; r < R; ++r) {
            double *dst = rows[r] + (j - starts[r]);
VELK_UNROLL(4)
            for (uint32_t u = 0; u < U; ++u) {
                finish.put(dst + u * W, s[r][u], nb[u], V::set1(t.norm1[i + r]));
            }
        }
    }
    const uint32_t last_vector = t.delta - W;
    for (uint32_t r = 0; r < R; ++r) {
        const uint32_t c = t.centers[i + r];
        // Band columns [0, hi - c) before the shared steps, then
        // [j - c, delta) after them (all of the row when there were none).
        const uint32_t left_end = j > hi ? hi - c : 0;
        for (uint32_t jj = 0; jj < left_end; jj += W) {
            cost_vector<V>(t, i + r, std::min(jj, last_vector));
        }
        for (uint32_t jj = j > hi ? j - c : 0; jj < t.delta; jj += W) {
            cost_vector<V>(t, i + r, std::min(jj, last_vector));
        }
    }
}

template <class V, uint32_t R = 8, uint32_t U = 1, class F = FinishAtOnce<V>>
void cost_rows_kernel(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    F finish;
    uint32_t i = row_begin;
    while (i < row_end) {
        if (row_end - i >= R && t.delta >= V::W * U) {
            uint32_t lo = t.centers[i], hi = t.centers[i];
            for (uint32_t r = 1; r < R; ++r) {
                lo = std::min(lo, t.centers[i + r]);
                hi = std::max(hi, t.centers[i + r]);
            }
            // Sharing pays while the union of the bands is not much wider
            // than one band; far-apart bands go row by row.
            if (hi - lo <= t.delta / 2) {
                cost_shared_block<V, R, U>(t, i, lo, hi, finish);
                i += R;
                continue;
            }
        }
        cost_one_row<V>(t, i);
        ++i;
    }
    finish.finish_waiting();
}

// P vectors of each of R rows, [jj0, jj0 + P * W) of every row's band (a
// vector past the band's end moves back to end at it, overlapping the one
// before: delta >= W), with no sharing of loads between rows: R * P
// independent in-order sums in flight. For narrow bands, where few rows
// share a column and a row alone has one or two vectors, the sums are what
// wait: one vector's 13 dependent adds take far longer than its loads. As
// in cost_shared_block, the first product stands for +0.0 plus it.
template <class V, uint32_t R, uint32_t P, class F>
inline void cost_row_vectors(const CostTask &t, uint32_t i, uint32_t jj0, F &finish)
{
    using D = typename V::D;
    constexpr uint32_t W = V::W;
    const uint32_t last_vector = t.delta - W;
    uint32_t jj[P];
#pragma GCC unroll 8
    for (uint32_t p = 0; p < P; ++p) {
        jj[p] = std::min(jj0 + p * W, last_vector);
    }
    const double *b[R];
#pragma GCC unroll 8
    for (uint32_t r = 0; r < R; ++r) {
        b[r] = t.mfcc2 + t.centers[i + r];
    }
    const double *a = t.mfcc1 + i;
    D s[R][P];
#pragma GCC unroll 8
    for (uint32_t r = 0; r < R; ++r) {
        const D ar = V::set1(a[r]);
#pragma GCC unroll 8
        for (uint32_t p = 0; p < P; ++p) {
            s[r][p] = V::mul(ar, V::load(b[r] + jj[p]));
        }
    }
    finish.overlap(t.l);
    for (uint32_t k = 1; k < t.l; ++k) {
        a += t.n;
#pragma GCC unroll 8
        for (uint32_t r = 0; r < R; ++r) {
            b[r] += t.m;
            const D ar = V::set1(a[r]);
#pragma GCC unroll 8
            for (uint32_t p = 0; p < P; ++p) {
                s[r][p] = plus_product<V>(s[r][p], ar, V::load(b[r] + jj[p]));
            }
        }
        finish.overlap(t.l);
    }
    finish.finish_waiting();
#pragma GCC unroll 8
    for (uint32_t r = 0; r < R; ++r) {
        const D norm_i = V::set1(t.norm1[i + r]);
        const double *nb = t.norm2 + t.centers[i + r];
        double *row = t.cost + flat(i + r, t.delta, 0);
#pragma GCC unroll 8
        for (uint32_t p = 0; p < P; ++p) {
            finish.put(row + jj[p], s[r][p], V::load(nb + jj[p]), norm_i);
        }
    }
}

// Narrow bands: R rows at a time, four vectors of each per pass (fewer at
// a row's end), whatever the bands' positions. Rows left over, and bands
// narrower than a vector, go to cost_rows_kernel.
template <class V, uint32_t R = 4, class F = FinishAtOnce<V>>
void cost_rows_narrow(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    constexpr uint32_t W = V::W;
    F finish;
    uint32_t i = row_begin;
    if (t.delta >= W && t.l > 0) {
        const uint32_t vectors = (t.delta + W - 1) / W;
        for (; row_end - i >= R; i += R) {
            uint32_t v = 0;
            for (; v + 4 <= vectors; v += 4) {
                cost_row_vectors<V, R, 4>(t, i, v * W, finish);
            }
            switch (vectors - v) {
            case 3:
                cost_row_vectors<V, R, 3>(t, i, v * W, finish);
                break;
            case 2:
                cost_row_vectors<V, R, 2>(t, i, v * W, finish);
                break;
            case 1:
                cost_row_vectors<V, R, 1>(t, i, v * W, finish);
                break;
            default:
                break;
            }
        }
    }
    finish.finish_waiting();
    cost_rows_kernel<V, 8, 1, F>(t, i, row_end);
}

// Four moves as one little-endian word, from the lane bits of the two
// selections: bit w of first (cost0 won) and of second (cost1 <= cost2).
struct MoveWords {
    uint32_t word[256];
    constexpr MoveWords() : word()
    {
        for (uint32_t index = 0; index < 256; ++index) {
            uint32_t w = 0;
            for (uint32_t lane = 0; lane < 4; ++lane) {
                const Selection<Scalar> lane_selection = {((index >> lane) & 1) != 0,
                                                          ((index >> (4 + lane)) & 1) != 0};
                w |= move_number(lane_selection) << (8 * lane);
            }
            word[index] = w;
        }
    }
};
constexpr MoveWords move_words{};

// Four moves at a time from lane bits, for vectors of 2 or 4 lanes: cell u
// of the chunk has up[u] (cost0), left[u] (cost1) and up[u - 1] (cost2).
template <class V>
struct TableMoves {
    static constexpr uint32_t N = 4;
    static constexpr bool PARTIAL = false;  // no cells(): the rest cell by cell
    static void chunk(const double *up, const double *left, uint8_t *out)
    {
        static_assert(V::W == 2 || V::W == 4, "four moves make one word");
        unsigned first = 0, second = 0;
        for (uint32_t u = 0; u < N; u += V::W) {
            const Selection<V> s =
                select_among<V>(V::load(up + u), V::load(left + u), V::load(up + u - 1));
            first |= V::bits(s.first) << u;
            second |= V::bits(s.second) << u;
        }
        const uint32_t word = move_words.word[first | second << 4];
        std::memcpy(out, &word, sizeof word);
    }
};

// The move out of band column 0 of row i, where the walk refuses the
// diagonal (and the left neighbour lies outside the band).
inline uint8_t first_column_move(const double *acc, const uint32_t *centers, uint32_t delta,
                                 uint32_t i)
{
    return static_cast<uint8_t>(move_in_matrix(acc, centers, delta, i, 0));
}

// Moves of rows [row_begin, row_end) (row_begin >= 1) from their finished
// accumulated rows and the row above each, C::N cells at a time.
template <class C>
void moves_rows_kernel(const double *acc, const uint32_t *centers, uint32_t delta,
                       uint32_t row_begin, uint32_t row_end, uint8_t *moves)
{
    for (uint32_t i = row_begin; i < row_end; ++i) {
        const uint32_t offset = centers[i] - centers[i - 1];
        const double *above = acc + flat(i - 1, delta, 0);
        const double *current = acc + flat(i, delta, 0);
        uint8_t *out = moves + flat(i, delta, 0);
        out[0] = first_column_move(acc, centers, delta, i);
        uint32_t r = 1;
        if (offset < delta) {
            // Band columns [1, delta - offset) find both of their
            // neighbours in row i - 1 inside its band: no test per cell.
            const uint32_t end = delta - offset;
            const double *up = above + offset;
            for (; r + C::N <= end; r += C::N) {
                C::chunk(up + r, current + r - 1, out + r);
            }
            if constexpr (C::PARTIAL) {
                if (r < end) {
                    C::cells(up + r, current + r - 1, out + r, end - r);
                    r = end;
                }
            }
        }
        for (; r < delta; ++r) {
            out[r] = static_cast<uint8_t>(move_in_matrix(acc, centers, delta, i, r));
        }
    }
}

// Rows [row_begin, row_end) by wavefronts where they fit, else one by one;
// with Moves, also the walk's move of every cell, C::N cells at a time
// where a row goes alone.
template <class V, uint32_t G, bool Moves, class C = void, class IO = TransposedRows<V>,
          class Minima = void>
void accumulate_by_wavefronts(const double *cost, double *acc, const uint32_t *centers,
                              uint32_t delta, uint32_t row_begin, uint32_t row_end,
                              uint8_t *moves)
{
    constexpr bool MINIMA = !std::is_void_v<Minima>;
    using F = Wavefront<V, G, Moves, IO, MINIMA>;
    int64_t stagger[F::R];
    uint32_t i = row_begin;
    while (i < row_end) {
        if (row_end - i >= F::R && F::fits(centers, delta, i, stagger)) {
            bool by_minima = false;
            if constexpr (MINIMA) {
                by_minima = Minima::allowed(cost, acc, delta, i, i + F::R);
            }
            F(cost, acc, centers, delta, i, stagger, moves, by_minima).run();
            if constexpr (Moves) {
                for (uint32_t r = i; r < i + F::R; ++r) {
                    moves[flat(r, delta, 0)] = first_column_move(acc, centers, delta, r);
                }
            }
            i += F::R;
        } else {
            accumulate_row(cost, acc, centers, delta, i);
            if constexpr (Moves) {
                moves_rows_kernel<C>(acc, centers, delta, i, i + 1, moves);
            }
            ++i;
        }
    }
}

template <class V, uint32_t G>
void accumulate_rows_kernel(const double *cost, double *acc, const uint32_t *centers,
                            uint32_t delta, uint32_t row_begin, uint32_t row_end)
{
    accumulate_by_wavefronts<V, G, false>(cost, acc, centers, delta, row_begin, row_end, nullptr);
}

// Accumulated rows [row_begin, row_end) as accumulate_rows_kernel, and the
// walk's moves of each (moves_rows_kernel's bytes) as they are produced.
template <class V, uint32_t G, class C>
void accumulate_moves_rows_kernel(const double *cost, double *acc, const uint32_t *centers,
                                  uint32_t delta, uint32_t row_begin, uint32_t row_end,
                                  uint8_t *moves)
{
    accumulate_by_wavefronts<V, G, true, C>(cost, acc, centers, delta, row_begin, row_end, moves);
}

}  // namespace
}  // namespace velk

#endif  // VELK_CORE_SIMD_GENERIC_H
