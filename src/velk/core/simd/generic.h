// The vector loops, written once over a small set of vector operations and
// compiled once per instruction set. Include only from a kernel source,
// after defining that source's vector traits, inside its anonymous
// namespace: each instantiation must stay private to the object compiled
// for its instruction set, or the linker could hand the widest one to a
// processor that lacks it.
//
// Traits V: type D (W doubles), load/store (unaligned), set1, zero, add,
// sub, mul, div, sqrt; and for the accumulation, a mask type from le (an
// ordered a <= b, false for NaN), mask_and, select(m, t, f) = m ? t : f,
// shift_in<G>(e, first, up): the G vectors e moved up by one lane as one
// long vector, lane 0 of up[0] taken from first; gather(p, t) =
// (p[0][t], ..., p[W-1][t]),
// scatter(p, t, v), and transpose(v) of W vectors in place; for the moves,
// bits(m), lane w's mask as bit w (W is 2 or 4 there), moves(first,
// second), each lane's move (0 where first, else 1 where second, else 2)
// as a 64-bit integer in the lane's bits, and store_moves(p, v), the W
// lanes of such a vector as W bytes.
#ifndef VELK_KERNELS_IMPL_H
#define VELK_KERNELS_IMPL_H

// The including source has already included <algorithm>, <cfloat>,
// <cstddef>, <cstdint> and velk_kernels.h, outside its namespace.

inline size_t at(uint32_t row, uint32_t width, uint32_t column)
{
    return static_cast<size_t>(row) * width + column;
}

// The plain per-cell formula, for the few cells at the ends of a vector run.
inline double cost_cell(const velk::CostTask &t, uint32_t i, uint32_t j)
{
    double sum = 0.0;
    for (uint32_t k = 0; k < t.l; ++k) {
        sum = sum + t.mfcc1[at(k, t.n, i)] * t.mfcc2[at(k, t.m, j)];
    }
    return 1.0 - sum / (t.norm2[j] * t.norm1[i]);
}

template <class V>
void norms_kernel(const double *mfcc, uint32_t len, uint32_t size, double *norm)
{
    using D = typename V::D;
    constexpr uint32_t W = V::W;
    // Frames are the columns, so W neighbouring frames are one vector and
    // each lane keeps its own in-order sum.
    uint32_t i = 0;
    for (; i + W <= len; i += W) {
        D sum = V::zero();
        for (uint32_t k = 0; k < size; ++k) {
            const D v = V::load(mfcc + at(k, len, i));
            sum = V::add(sum, V::mul(v, v));
        }
        V::store(norm + i, V::sqrt(sum));
    }
    for (; i < len; ++i) {
        double sum = 0.0;
        for (uint32_t k = 0; k < size; ++k) {
            const double v = mfcc[at(k, len, i)];
            sum = sum + v * v;
        }
        norm[i] = __builtin_sqrt(sum);
    }
}

// The W cells of row i from band column jj on (jj + W <= delta). A cell's
// value does not depend on which vector computes it, so vectors may overlap
// cells already written: they write the same bits again.
template <class V>
void cost_vector(const velk::CostTask &t, uint32_t i, uint32_t jj)
{
    using D = typename V::D;
    const uint32_t j = t.centers[i] + jj;
    D s = V::zero();
    for (uint32_t k = 0; k < t.l; ++k) {
        s = V::add(s, V::mul(V::set1(t.mfcc1[at(k, t.n, i)]), V::load(t.mfcc2 + at(k, t.m, j))));
    }
    const D q = V::sub(V::set1(1.0),
                       V::div(s, V::mul(V::load(t.norm2 + j), V::set1(t.norm1[i]))));
    V::store(t.cost + at(i, t.delta, jj), q);
}

// One row at a time: W-cell vectors along the band, four of them in flight
// so that the in-order sums of neighbouring cells overlap.
template <class V>
void cost_one_row(const velk::CostTask &t, uint32_t i)
{
    using D = typename V::D;
    constexpr uint32_t W = V::W;
    const uint32_t c = t.centers[i];
    double *row = t.cost + at(i, t.delta, 0);
    const D norm_i = V::set1(t.norm1[i]);
    const D one = V::set1(1.0);
    uint32_t jj = 0;
    for (; jj + 4 * W <= t.delta; jj += 4 * W) {
        D s0 = V::zero(), s1 = V::zero(), s2 = V::zero(), s3 = V::zero();
        for (uint32_t k = 0; k < t.l; ++k) {
            const D a = V::set1(t.mfcc1[at(k, t.n, i)]);
            const double *b = t.mfcc2 + at(k, t.m, c + jj);
            s0 = V::add(s0, V::mul(a, V::load(b)));
            s1 = V::add(s1, V::mul(a, V::load(b + W)));
            s2 = V::add(s2, V::mul(a, V::load(b + 2 * W)));
            s3 = V::add(s3, V::mul(a, V::load(b + 3 * W)));
        }
        const double *nb = t.norm2 + c + jj;
        V::store(row + jj, V::sub(one, V::div(s0, V::mul(V::load(nb), norm_i))));
        V::store(row + jj + W, V::sub(one, V::div(s1, V::mul(V::load(nb + W), norm_i))));
        V::store(row + jj + 2 * W, V::sub(one, V::div(s2, V::mul(V::load(nb + 2 * W), norm_i))));
        V::store(row + jj + 3 * W, V::sub(one, V::div(s3, V::mul(V::load(nb + 3 * W), norm_i))));
    }
    for (; jj + W <= t.delta; jj += W) {
        D s = V::zero();
        for (uint32_t k = 0; k < t.l; ++k) {
            s = V::add(s, V::mul(V::set1(t.mfcc1[at(k, t.n, i)]),
                                 V::load(t.mfcc2 + at(k, t.m, c + jj))));
        }
        V::store(row + jj, V::sub(one, V::div(s, V::mul(V::load(t.norm2 + c + jj), norm_i))));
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
template <class V, uint32_t R, uint32_t U>
void cost_shared_block(const velk::CostTask &t, uint32_t i, uint32_t lo, uint32_t hi)
{
    using D = typename V::D;
    constexpr uint32_t W = V::W;
    constexpr uint32_t S = U * W;  // global columns per step
    double *rows[R];
    int64_t starts[R];
    for (uint32_t r = 0; r < R; ++r) {
        rows[r] = t.cost + at(i + r, t.delta, 0);
        starts[r] = t.centers[i + r];
    }
    const D one = V::set1(1.0);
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
#pragma GCC unroll 4
            for (uint32_t u = 0; u < U; ++u) {
                bk[u] = V::load(b + u * W);
            }
#pragma GCC unroll 16
            for (uint32_t r = 0; r < R; ++r) {
                const D ar = V::set1(ak[r]);
#pragma GCC unroll 4
                for (uint32_t u = 0; u < U; ++u) {
                    s[r][u] = first ? V::mul(ar, bk[u]) : V::add(s[r][u], V::mul(ar, bk[u]));
                }
            }
            b += t.m;
            ak += t.n;
        };
        if (t.l == 0) {
#pragma GCC unroll 16
            for (uint32_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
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
    auto cost_of = [&](const D &s, const D &nb, uint32_t r) {
        return V::sub(one, V::div(s, V::mul(nb, V::set1(t.norm1[i + r]))));
    };

    // Steps over the global columns that lie in every row's band,
    // [hi, lo + delta), store whole vectors with no test; the few columns
    // left and right of them that only some rows have are computed row by
    // row, with vectors that may overlap the shared ones (delta >= W).
    uint32_t j = hi;
    for (; j + S <= lo + t.delta; j += S) {
        D s[R][U];
        sums(j, s);
        D nb[U];
#pragma GCC unroll 4
        for (uint32_t u = 0; u < U; ++u) {
            nb[u] = V::load(t.norm2 + j + u * W);
        }
#pragma GCC unroll 16
        for (uint32_t r = 0; r < R; ++r) {
            double *dst = rows[r] + (j - starts[r]);
#pragma GCC unroll 4
            for (uint32_t u = 0; u < U; ++u) {
                V::store(dst + u * W, cost_of(s[r][u], nb[u], r));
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

template <class V, uint32_t R = 8, uint32_t U = 1>
void cost_rows_kernel(const velk::CostTask &t, uint32_t row_begin, uint32_t row_end)
{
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
                cost_shared_block<V, R, U>(t, i, lo, hi);
                i += R;
                continue;
            }
        }
        cost_one_row<V>(t, i);
        ++i;
    }
}

// The plain recurrence for one row, used where the wavefront does not fit.
inline void accumulate_one_row(const double *cost, double *acc, const uint32_t *centers,
                               uint32_t delta, uint32_t i)
{
    const uint32_t offset = centers[i] - centers[i - 1];
    const double *above = acc + at(i - 1, delta, 0);
    double *current = acc + at(i, delta, 0);
    const double *cost_row = cost + at(i, delta, 0);
    double left = DBL_MAX;
    for (uint32_t j = 0; j < delta; ++j) {
        const double cost0 = offset + j < delta ? above[offset + j] : DBL_MAX;
        const double cost2 = offset + j - 1 < delta ? above[offset + j - 1] : DBL_MAX;
        double best;
        if (cost0 <= left && cost0 <= cost2) {
            best = cost0;
        } else if (left <= cost2) {
            best = left;
        } else {
            best = cost2;
        }
        left = best + cost_row[j];
        current[j] = left;
    }
}

// Rows in lanes, G vectors of W rows: a staggered wavefront over a block of
// G*W rows. Row r of the block runs D[r] steps behind the block's first row,
// with D[r] = D[r-1] + offset[r] + 1, so that at every step the cells it
// needs from row r-1 (band columns offset + j and offset + j - 1) are the
// ones row r-1 produced one and two steps earlier: they pass from lane to
// lane in registers. Each lane emits DBL_MAX while outside its band, which
// is exactly the value the recurrence's tests give a missing predecessor;
// its own previous emission is its left candidate. Only the block's first
// row reads the row above from memory, with the recurrence's own wrapped
// tests. The selection is the plain one, branch-free: cost0 when
// cost0 <= cost1 and cost0 <= cost2, else cost1 when cost1 <= cost2, else
// cost2, every comparison false on NaN.
template <class V, uint32_t G>
struct Wavefront {
    using D = typename V::D;
    static constexpr uint32_t W = V::W;
    static constexpr uint32_t R = G * W;

    // Whether rows [i, i + R) can run as one wavefront: each row's band
    // starts at most delta columns right of the band above (so the rows
    // above it feed it through the lane shift), and the stagger is shorter
    // than the band, so most steps keep every lane busy.
    static bool fits(const uint32_t *centers, uint32_t delta, uint32_t i, int64_t *stagger)
    {
        int64_t d = 0;
        stagger[0] = 0;
        for (uint32_t r = 1; r < R; ++r) {
            const uint32_t offset = centers[i + r] - centers[i + r - 1];
            if (offset > delta) {
                return false;
            }
            d += static_cast<int64_t>(offset) + 1;
            stagger[r] = d;
        }
        return d < static_cast<int64_t>(delta);
    }

    // With Moves, every cell the run writes also gets the walk's move in
    // moves (same layout as acc), from the masks of its own selection:
    // they are the walk's tests on the same three values, except at band
    // column 0, which the caller sets afterwards.
    template <bool Moves>
    static void run(const double *cost, double *acc, const uint32_t *centers, uint32_t delta,
                    uint32_t i, const int64_t *stagger, uint8_t *moves)
    {
        const double *cost_at[R];
        double *acc_at[R];
        uint8_t *moves_at[R];
        for (uint32_t r = 0; r < R; ++r) {
            // Step t reads and writes element t of these: band column
            // t - stagger[r] of row i + r. Only steps inside the band use
            // them, so the offsets stay within the matrix.
            const size_t base = at(i + r, delta, 0) - static_cast<size_t>(stagger[r]);
            cost_at[r] = cost + base;
            acc_at[r] = acc + base;
            moves_at[r] = Moves ? moves + base : nullptr;
        }
        const uint32_t offset0 = centers[i] - centers[i - 1];
        const double *above = acc + at(i - 1, delta, 0);
        const int64_t last = stagger[R - 1];
        const int64_t steps = static_cast<int64_t>(delta) + last;
        const D dbl_max = V::set1(DBL_MAX);

        D emitted[G], up_before[G];
        for (uint32_t g = 0; g < G; ++g) {
            emitted[g] = dbl_max;
            up_before[g] = dbl_max;
        }
        // Row i's up candidate at step t is band column offset0 + t of the
        // row above, under the recurrence's wrapped test; step -1 gives the
        // diagonal candidate of step 0.
        auto above_at = [&](int64_t t) {
            const uint32_t column = offset0 + static_cast<uint32_t>(t);
            return column < delta ? above[column] : DBL_MAX;
        };
        V::template shift_in<1>(&dbl_max, V::set1(above_at(-1)), up_before);

        // codes[g] receives the moves of the step's cells (Moves only).
        auto step = [&](int64_t t, const D *cost_now, const typename V::M *inside, D *codes) {
            D ups[G];
            V::template shift_in<G>(emitted, V::set1(above_at(t)), ups);
            for (uint32_t g = 0; g < G; ++g) {
                const D up = ups[g];
                const auto first = V::mask_and(V::le(up, emitted[g]), V::le(up, up_before[g]));
                const auto second = V::le(emitted[g], up_before[g]);
                const D best = V::select(first, up, V::select(second, emitted[g], up_before[g]));
                if constexpr (Moves) {
                    codes[g] = V::moves(first, second);
                }
                const D result = V::add(best, cost_now[g]);
                up_before[g] = up;
                emitted[g] = inside ? V::select(inside[g], result, dbl_max) : result;
            }
        };
        // One step's results and moves, lane by lane, for the rows marked.
        auto write_lanes = [&](int64_t t, const D *codes, const uint64_t *inside_bits) {
            alignas(64) double out[R];
            alignas(64) double code_out[R];
            for (uint32_t g = 0; g < G; ++g) {
                V::store(out + g * W, emitted[g]);
                if constexpr (Moves) {
                    V::store(code_out + g * W, codes[g]);
                }
            }
            for (uint32_t r = 0; r < R; ++r) {
                if (inside_bits == nullptr || inside_bits[r]) {
                    acc_at[r][t] = out[r];
                    if constexpr (Moves) {
                        uint64_t code;
                        __builtin_memcpy(&code, code_out + r, sizeof code);
                        moves_at[r][t] = static_cast<uint8_t>(code);
                    }
                }
            }
        };

        int64_t t = 0;
        // Steps with some lane outside its band: lanes read a cell of their
        // own row clamped into the band and write nothing.
        auto edge_step = [&](int64_t t) {
            alignas(64) double cost_lanes[R];
            typename V::M inside[G];
            alignas(64) uint64_t inside_bits[R];
            for (uint32_t r = 0; r < R; ++r) {
                const int64_t column = t - stagger[r];
                const bool in = column >= 0 && column < static_cast<int64_t>(delta);
                const int64_t safe = std::min<int64_t>(std::max<int64_t>(column, 0),
                                                       static_cast<int64_t>(delta) - 1);
                cost_lanes[r] = cost_at[r][safe + stagger[r]];
                inside_bits[r] = in ? ~uint64_t(0) : 0;
            }
            D cost_now[G];
            for (uint32_t g = 0; g < G; ++g) {
                cost_now[g] = V::load(cost_lanes + g * W);
                inside[g] = V::mask_from_bits(inside_bits + g * W);
            }
            D codes[G];
            step(t, cost_now, inside, codes);
            write_lanes(t, codes, inside_bits);
        };
        const int64_t full_begin = last;
        const int64_t full_end = static_cast<int64_t>(delta);
        for (; t < std::min(full_begin, steps); ++t) {
            edge_step(t);
        }
        // Every lane inside its band: W steps at a time, each row's W cells
        // read and written as one vector and turned between row-major and
        // lane-per-row order by a W x W transpose; the moves likewise.
        for (; t + W <= full_end; t += W) {
            D block[G][W];
            D code_block[G][W];
            for (uint32_t g = 0; g < G; ++g) {
                for (uint32_t w = 0; w < W; ++w) {
                    block[g][w] = V::load(cost_at[g * W + w] + t);
                }
                V::transpose(block[g]);
            }
            for (uint32_t s = 0; s < W; ++s) {
                D cost_now[G];
                for (uint32_t g = 0; g < G; ++g) {
                    cost_now[g] = block[g][s];
                }
                D codes[G];
                step(t + s, cost_now, nullptr, codes);
                for (uint32_t g = 0; g < G; ++g) {
                    block[g][s] = emitted[g];
                    if constexpr (Moves) {
                        code_block[g][s] = codes[g];
                    }
                }
            }
            for (uint32_t g = 0; g < G; ++g) {
                V::transpose(block[g]);
                for (uint32_t w = 0; w < W; ++w) {
                    V::store(acc_at[g * W + w] + t, block[g][w]);
                }
                if constexpr (Moves) {
                    V::transpose(code_block[g]);
                    for (uint32_t w = 0; w < W; ++w) {
                        V::store_moves(moves_at[g * W + w] + t, code_block[g][w]);
                    }
                }
            }
        }
        for (; t < full_end; ++t) {
            D cost_now[G];
            for (uint32_t g = 0; g < G; ++g) {
                cost_now[g] = V::gather(cost_at + g * W, t);
            }
            D codes[G];
            step(t, cost_now, nullptr, codes);
            if constexpr (Moves) {
                write_lanes(t, codes, nullptr);
            } else {
                for (uint32_t g = 0; g < G; ++g) {
                    V::scatter(acc_at + g * W, t, emitted[g]);
                }
            }
        }
        for (; t < steps; ++t) {
            edge_step(t);
        }
    }
};

// The walk's move out of an accumulated cell, one byte a cell: 0 up, 1 left,
// 2 diagonal. It is decided from the same three values, by the same tests
// and the same selection as the walk over the matrix would decide it when
// it reaches that cell, band column 0 included, where the walk refuses the
// diagonal (and the left neighbour lies outside the band).
inline uint8_t move_of(const double *above, const double *current, uint32_t offset,
                       uint32_t delta, uint32_t r)
{
    const double cost0 = r + offset < delta ? above[r + offset] : DBL_MAX;
    const double cost1 = r != 0 ? current[r - 1] : DBL_MAX;
    const double cost2 = r != 0 && r + offset - 1 < delta ? above[r + offset - 1] : DBL_MAX;
    if (cost0 <= cost1 && cost0 <= cost2) {
        return 0;
    }
    return cost1 <= cost2 ? 1 : 2;
}

// Four moves as one little-endian word, from the lane bits of the two
// selections: bit w of first (cost0 won) and of left (cost1 <= cost2).
struct MoveWords {
    uint32_t word[256];
    constexpr MoveWords() : word()
    {
        for (uint32_t index = 0; index < 256; ++index) {
            uint32_t w = 0;
            for (uint32_t lane = 0; lane < 4; ++lane) {
                const uint32_t move =
                    (index >> lane) & 1 ? 0 : ((index >> (4 + lane)) & 1 ? 1 : 2);
                w |= move << (8 * lane);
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
    static void chunk(const double *up, const double *left, uint8_t *out)
    {
        using D = typename V::D;
        static_assert(V::W == 2 || V::W == 4, "four moves make one word");
        unsigned first = 0, second = 0;
        for (uint32_t u = 0; u < N; u += V::W) {
            const D c0 = V::load(up + u);
            const D c1 = V::load(left + u);
            const D c2 = V::load(up + u - 1);
            first |= V::bits(V::mask_and(V::le(c0, c1), V::le(c0, c2))) << u;
            second |= V::bits(V::le(c1, c2)) << u;
        }
        const uint32_t word = move_words.word[first | second << 4];
        __builtin_memcpy(out, &word, sizeof word);
    }
};

// Moves of rows [row_begin, row_end) (row_begin >= 1) from their finished
// accumulated rows and the row above each, C::N cells at a time.
template <class C>
void moves_rows_kernel(const double *acc, const uint32_t *centers, uint32_t delta,
                       uint32_t row_begin, uint32_t row_end, uint8_t *moves)
{
    for (uint32_t i = row_begin; i < row_end; ++i) {
        const uint32_t offset = centers[i] - centers[i - 1];
        const double *above = acc + at(i - 1, delta, 0);
        const double *current = acc + at(i, delta, 0);
        uint8_t *out = moves + at(i, delta, 0);
        out[0] = move_of(above, current, offset, delta, 0);
        uint32_t r = 1;
        if (offset < delta) {
            // Band columns [1, delta - offset) find both of their
            // neighbours in row i - 1 inside its band: no test per cell.
            const uint32_t end = delta - offset;
            const double *up = above + offset;
            for (; r + C::N <= end; r += C::N) {
                C::chunk(up + r, current + r - 1, out + r);
            }
        }
        for (; r < delta; ++r) {
            out[r] = move_of(above, current, offset, delta, r);
        }
    }
}

// Rows [row_begin, row_end) by wavefronts where they fit, else one by one;
// with Moves, also the walk's move of every cell, C::N cells at a time
// where a row goes alone.
template <class V, uint32_t G, bool Moves, class C = void>
void wavefront_rows(const double *cost, double *acc, const uint32_t *centers, uint32_t delta,
                    uint32_t row_begin, uint32_t row_end, uint8_t *moves)
{
    using F = Wavefront<V, G>;
    int64_t stagger[F::R];
    uint32_t i = row_begin;
    while (i < row_end) {
        if (row_end - i >= F::R && F::fits(centers, delta, i, stagger)) {
            F::template run<Moves>(cost, acc, centers, delta, i, stagger, moves);
            if constexpr (Moves) {
                // Band column 0, where the walk refuses the diagonal.
                for (uint32_t r = i; r < i + F::R; ++r) {
                    moves[at(r, delta, 0)] =
                        move_of(acc + at(r - 1, delta, 0), acc + at(r, delta, 0),
                                centers[r] - centers[r - 1], delta, 0);
                }
            }
            i += F::R;
        } else {
            accumulate_one_row(cost, acc, centers, delta, i);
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
    wavefront_rows<V, G, false>(cost, acc, centers, delta, row_begin, row_end, nullptr);
}

// Accumulated rows [row_begin, row_end) as accumulate_rows_kernel, and the
// walk's moves of each (moves_rows_kernel's bytes) as they are produced.
template <class V, uint32_t G, class C>
void accumulate_moves_rows_kernel(const double *cost, double *acc, const uint32_t *centers,
                                  uint32_t delta, uint32_t row_begin, uint32_t row_end,
                                  uint8_t *moves)
{
    wavefront_rows<V, G, true, C>(cost, acc, centers, delta, row_begin, row_end, moves);
}

#endif /* VELK_KERNELS_IMPL_H */
