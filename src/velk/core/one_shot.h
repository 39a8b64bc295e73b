/* Internal to the core and the module layer; not exported from the module.
 *
 * The cost and in-place accumulation stages of the one-shot alignment in one
 * call. Rows are accumulated while their costs are still in cache, so the
 * matrix travels through memory once; the result is bit for bit what
 * _compute_cost_matrix followed by _compute_accumulated_cost_matrix_in_place
 * leave in the buffer, and the memory held is the same single matrix.
 *
 * Needs 1 <= delta <= m and n >= 1. Returns 0 on success, 1 when the norm
 * vectors cannot be obtained (nothing written), 2 when the accumulation's
 * scratch row cannot be obtained.
 */
#ifndef VELK_ALIGN_H
#define VELK_ALIGN_H

#include <stdint.h>

#include "velk/velk_func.h"
#include "velk/velk_kernels.h"

#ifdef __cplusplus
extern "C" {
#endif

VELK_INTERNAL int _velk_cost_and_accumulate(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                            uint32_t delta, double *cost_matrix_ptr,
                                            uint32_t *centers_ptr, uint32_t n, uint32_t m,
                                            uint32_t l);

/* The one-shot alignment without the matrix. The walk back from the last
 * cell needs, at each cell it reaches inside the bands, only which of the
 * three neighbours it moves to, and that is settled once the cell's row is
 * accumulated. So the rows are computed and accumulated a block at a time
 * in a small scratch buffer, and what is kept of each cell is that move,
 * one byte (0 up, 1 left, 2 diagonal): an eighth of the matrix's memory,
 * written once. The path is the one _compute_best_path finds in the
 * accumulated matrix, cell for cell.
 *
 * _velk_moves_apply tells whether this pays for an n x delta problem (it
 * needs the vector kernels, and the scratch block must be smaller than the
 * matrix). _velk_cost_accumulate_moves fills centers and the n * delta
 * moves (row 0's bytes are left untouched: the walk never reads them); it
 * returns 0, 1 when the norm vectors cannot be obtained, 2 when the scratch
 * block cannot, 3 when it does not apply. _velk_best_path_from_moves walks
 * them: 0 with the path as _compute_best_path gives it, 1 when the path
 * buffer cannot be obtained, 2 when the walk leaves the bands at a cell
 * whose neighbours it would have to read (only possible through NaN,
 * infinite or DBL_MAX values); on 1 and 2 *best_path_ptr is null. */
VELK_INTERNAL int _velk_moves_apply(uint32_t n, uint32_t delta);
VELK_INTERNAL int _velk_cost_accumulate_moves(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                              uint32_t delta, uint8_t *moves_ptr,
                                              uint32_t *centers_ptr, uint32_t n, uint32_t m,
                                              uint32_t l);
VELK_INTERNAL int _velk_best_path_from_moves(const uint8_t *moves_ptr,
                                             const uint32_t *centers_ptr, uint32_t n,
                                             uint32_t delta, PATH_CELL **best_path_ptr,
                                             uint32_t *best_path_len);

#ifdef __cplusplus
}
#endif

#endif /* VELK_ALIGN_H */
