// The numeric rules of the banded DTW, each written once.
//
// The reference loops, every vector variant and the one-shot pipeline call
// these functions; none of them restates a rule. Where a rule has a vector
// form it is a template over a set of operations V: the plain loops use
// Scalar below (V::D is double), a vector variant its own traits, whose
// add, sub, mul, div, le and select act lane by lane and round exactly like
// the scalar operations. So a rule gives the same bits in every variant.
//
// Everything here sits in an anonymous namespace on purpose: each kernel
// file is compiled for its own instruction set, and an inline function that
// the linker could share between files might reach a processor in its AVX2
// or AVX-512 form. Each file keeps its own copy instead.
#ifndef VELK_CORE_RULES_H
#define VELK_CORE_RULES_H

#include <cfloat>
#include <cstddef>
#include <cstdint>

namespace velk {
namespace {

// The value of a predecessor that does not exist or lies outside its row's
// band: the largest finite double, so that it loses every comparison with a
// real cost and stays itself when a cost is added to it.
constexpr double MISSING = DBL_MAX;

// Flat offset of cell (row, column) of a row-major matrix `width` wide.
// Formed at size_t width so that it never wraps into memory outside the
// buffer; for a matrix of at most 2^32 cells it is the 32-bit offset.
inline size_t flat(uint32_t row, uint32_t width, uint32_t column)
{
    return static_cast<size_t>(row) * width + column;
}

// center_j - half_delta, stopping at zero (unsigned comparison).
inline uint32_t nonnegative_difference(uint32_t center_j, uint32_t half_delta)
{
    return center_j >= half_delta ? center_j - half_delta : 0u;
}

// The proportional position of row i in the second wave, (i / n) * m in
// double precision in exactly that order, truncated. p lies in [0, m) and
// m < 2^32: the truncation goes through 64 bits so that positions of 2^31
// and beyond stay well defined and exact.
inline uint32_t proportional_position(uint32_t i, uint32_t n, uint32_t m)
{
    const double p = (static_cast<double>(i) / static_cast<double>(n)) * static_cast<double>(m);
    return static_cast<uint32_t>(static_cast<int64_t>(p));
}

// First global column of the band of row i: its proportional position
// minus half the band, kept inside [0, m - delta]. Needs delta <= m, i < n.
inline uint32_t band_start(uint32_t i, uint32_t n, uint32_t m, uint32_t delta)
{
    uint32_t range_start = nonnegative_difference(proportional_position(i, n, m), delta >> 1);
    // The end is formed in 64 bits: for m near 2^32 a 32-bit sum could wrap
    // below m and let the band run past the last frame.
    const uint64_t range_end = static_cast<uint64_t>(range_start) + delta;
    if (static_cast<uint64_t>(m) < range_end) {
        range_start = m - delta;
    }
    return range_start;
}

// Cells the path buffer must have room for: n + delta + centers[n-1], one
// more than the longest walk. The walk refuses a room past 2^32 - 1 rather
// than let it wrap into a short buffer.
inline uint64_t path_room(uint32_t n, uint32_t delta, uint32_t last_center)
{
    return static_cast<uint64_t>(n) + delta + last_center;
}

inline bool path_room_fits(uint64_t room) { return room <= UINT32_MAX; }

// The plain operations, for the rules' scalar form.
struct Scalar {
    using D = double;
    using M = bool;
    static D set1(double x) { return x; }
    static D zero() { return 0.0; }
    static D add(D a, D b) { return a + b; }
    static D sub(D a, D b) { return a - b; }
    static D mul(D a, D b) { return a * b; }
    static D div(D a, D b) { return a / b; }
    static M le(D a, D b) { return a <= b; }
    static M mask_and(M a, M b) { return a && b; }
    static D select(M m, D t, D f) { return m ? t : f; }
};

// One term of a dot product in coefficient order: the product is rounded
// to double before it is added (contraction is off in every build).
template <class V>
inline typename V::D plus_product(typename V::D sum, typename V::D a, typename V::D b)
{
    return V::add(sum, V::mul(a, b));
}

// The cost of a cell from the dot product of its two frames and their
// norms: 1 - dot / (norm_j * norm_i), the product of the norms first, then
// the division, then the subtraction, with no guard against a zero norm.
// The two halves of it, for kernels that form the product of the norms
// when the dot product is done and divide later.
template <class V>
inline typename V::D norm_product(typename V::D norm_j, typename V::D norm_i)
{
    return V::mul(norm_j, norm_i);
}

template <class V>
inline typename V::D cost_from(typename V::D dot, typename V::D norms)
{
    return V::sub(V::set1(1.0), V::div(dot, norms));
}

template <class V>
inline typename V::D cell_cost(typename V::D dot, typename V::D norm_j, typename V::D norm_i)
{
    return cost_from<V>(dot, norm_product<V>(norm_j, norm_i));
}

// The selection among three candidates, cost0 (up), cost1 (left) and cost2
// (diagonal): cost0 when cost0 <= cost1 and cost0 <= cost2, else cost1 when
// cost1 <= cost2, else cost2. Every comparison is false on NaN, which fixes
// the NaN rule, and on ties the lower number wins.
template <class V>
struct Selection {
    typename V::M first;   // cost0 won
    typename V::M second;  // cost1 <= cost2
};

template <class V>
inline Selection<V> select_among(typename V::D cost0, typename V::D cost1, typename V::D cost2)
{
    return {V::mask_and(V::le(cost0, cost1), V::le(cost0, cost2)), V::le(cost1, cost2)};
}

// The selected candidate itself, bit for bit.
template <class V>
inline typename V::D selected(const Selection<V> &s, typename V::D cost0, typename V::D cost1,
                              typename V::D cost2)
{
    return V::select(s.first, cost0, V::select(s.second, cost1, cost2));
}

// The number of the selected candidate, which is also the walk's move out
// of a cell: 0 up, 1 left, 2 diagonal. (A vector variant's form of it is
// its traits' moves(first, second).)
enum Move : unsigned { UP = 0, LEFT = 1, DIAGONAL = 2 };

constexpr unsigned move_number(const Selection<Scalar> &s)
{
    return s.first ? UP : (s.second ? LEFT : DIAGONAL);
}

// The cell a move leads to from (i, j).
inline void take_move(unsigned move, uint32_t &i, uint32_t &j)
{
    if (move != LEFT) {
        --i;
    }
    if (move != UP) {
        --j;
    }
}

// The three candidates of a cell in band column j of a row whose band
// starts `offset` global columns right of the band above (offset wraps when
// the band moves left; the unsigned tests then refuse every predecessor
// left of the band above).
struct Candidates {
    double cost0, cost1, cost2;
};

// As the accumulation sees them: above is the accumulated row above,
// current the row being accumulated (cells before j already done).
inline Candidates accumulation_candidates(const double *above, const double *current,
                                          uint32_t offset, uint32_t delta, uint32_t j)
{
    return {offset + j < delta ? above[offset + j] : MISSING,
            j != 0 ? current[j - 1] : MISSING,
            offset + j - 1 < delta ? above[offset + j - 1] : MISSING};
}

// As the walk sees them at band column r (any value: the tests keep every
// read inside the bands). They differ from the accumulation's only in that
// the walk never takes the diagonal from band column 0.
inline Candidates walk_candidates(const double *above, const double *current, uint32_t offset,
                                  uint32_t delta, uint32_t r)
{
    return {r + offset < delta ? above[r + offset] : MISSING,
            r - 1 < delta ? current[r - 1] : MISSING,
            r != 0 && r + offset - 1 < delta ? above[r + offset - 1] : MISSING};
}

inline unsigned walk_move(const Candidates &c)
{
    return move_number(select_among<Scalar>(c.cost0, c.cost1, c.cost2));
}

// The accumulated value of a cell: its selected predecessor plus its cost.
inline double accumulated(const Candidates &c, double cost)
{
    return selected<Scalar>(select_among<Scalar>(c.cost0, c.cost1, c.cost2), c.cost0, c.cost1,
                            c.cost2) +
           cost;
}

// Row 0 of the accumulation: a running sum along the band from its first
// cell, whatever the row's band start. acc may equal cost (in place).
inline void accumulate_first_row(const double *cost, double *acc, uint32_t delta)
{
    acc[0] = cost[0];
    for (uint32_t j = 1; j < delta; ++j) {
        acc[j] = acc[j - 1] + cost[j];
    }
}

// What accumulating row i >= 1 works on: how many global columns its band
// starts right of the band above (wrapping when it moves left), the
// accumulated row above, the row being accumulated and its costs (which
// may be the same cells: in place).
struct AccumulationRow {
    uint32_t offset;
    const double *above;
    double *current;
    const double *cost;
};

inline AccumulationRow accumulation_row(const double *cost, double *acc,
                                        const uint32_t *centers, uint32_t delta, uint32_t i)
{
    return {centers[i] - centers[i - 1], acc + flat(i - 1, delta, 0), acc + flat(i, delta, 0),
            cost + flat(i, delta, 0)};
}

// Row i >= 1 of the accumulation, band columns left to right, once row
// i - 1 is done. cost may equal acc (in place): each cell's cost is read
// just before that cell is written, and nothing reads it afterwards.
inline void accumulate_row(const double *cost, double *acc, const uint32_t *centers,
                           uint32_t delta, uint32_t i)
{
    const AccumulationRow row = accumulation_row(cost, acc, centers, delta, i);
    for (uint32_t j = 0; j < delta; ++j) {
        row.current[j] = accumulated(
            accumulation_candidates(row.above, row.current, row.offset, delta, j), row.cost[j]);
    }
}

// The walk's move out of cell (i, r) of a finished accumulated matrix.
inline unsigned move_in_matrix(const double *acc, const uint32_t *centers, uint32_t delta,
                               uint32_t i, uint32_t r)
{
    return walk_move(walk_candidates(acc + flat(i - 1, delta, 0), acc + flat(i, delta, 0),
                                     centers[i] - centers[i - 1], delta, r));
}

}  // namespace
}  // namespace velk

#endif  // VELK_CORE_RULES_H
