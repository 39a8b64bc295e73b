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

#include "velk/velk_kernels.h"

#ifdef __cplusplus
extern "C" {
#endif

VELK_INTERNAL int _velk_cost_and_accumulate(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                            uint32_t delta, double *cost_matrix_ptr,
                                            uint32_t *centers_ptr, uint32_t n, uint32_t m,
                                            uint32_t l);

#ifdef __cplusplus
}
#endif

#endif /* VELK_ALIGN_H */
