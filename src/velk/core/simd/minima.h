// The accumulation by minima, for rows whose values allow it.
//
// Where no candidate is NaN and none is -0, the rule's selection (rules.h)
// picks a candidate of the smallest value, and candidates of equal value
// have equal bits: the selected candidate is the minimum of the three, bit
// for bit, in whatever order the minimum is formed. A cell then costs two
// minima and an addition, with no compare, mask or blend, and the smaller
// of the two candidates above a cell can be taken before its left
// neighbour is known. Whether a run of rows qualifies is the caller's test:
// costs without NaN, without infinities and without -0, and a row above
// without NaN and -0. Every accumulated value after such a row qualifies as
// well: a sum is -0 only of two -0, and NaN only of a NaN or of infinities
// of both signs, and the costs hold neither.
//
// Row by row, the chain from cell to cell is then one minimum and one
// addition; the processor overlaps it with the next rows' chains by itself
// (measured as fast as rows run in pairs by hand).
#ifndef VELK_CORE_SIMD_MINIMA_H
#define VELK_CORE_SIMD_MINIMA_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "velk/core/rules.h"

namespace velk {
namespace {

// The cell of the row above that a row whose band starts `offset` columns
// further right sees at k: the candidates of its band column j are
// above_seen(j + 1) (up) and above_seen(j) (diagonal), MISSING outside the
// band above (offset wraps when the band moves left; the unsigned test
// refuses those cells as the rule's does).
inline double above_seen(const double *above, uint32_t offset, uint32_t delta, uint32_t k)
{
    const uint32_t column = offset + k - 1;
    return column < delta ? above[column] : MISSING;
}

// Row i, once row i - 1 is accumulated; cost may equal acc.
inline void accumulate_row_by_minima(const double *cost, double *acc, const uint32_t *centers,
                                     uint32_t delta, uint32_t i)
{
    const AccumulationRow row = accumulation_row(cost, acc, centers, delta, i);
    double before = above_seen(row.above, row.offset, delta, 0);
    double left = MISSING;
    for (uint32_t j = 0; j < delta; ++j) {
        const double now = above_seen(row.above, row.offset, delta, j + 1);
        left = std::min(std::min(now, before), left) + row.cost[j];
        before = now;
        row.current[j] = left;
    }
}

}  // namespace
}  // namespace velk

#endif  // VELK_CORE_SIMD_MINIMA_H
