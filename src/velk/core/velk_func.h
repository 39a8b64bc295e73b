/* Banded DTW core: pure computation over caller-owned buffers. This is
 * its public door: the functions exported from the shared object.
 *
 * Every function here has C linkage, takes raw pointers and 32-bit sizes,
 * keeps no state and knows nothing of Python. The compute functions return
 * 0 on success and 1 when memory cannot be obtained, their only failure.
 *
 * Layouts
 *   MFCC matrix      l rows (coefficients) x n columns (frames), row-major:
 *                    coefficient k of frame i is at k*n + i.
 *   cost matrix      n rows x delta band columns, row-major; cell (i, jj)
 *                    pairs frame i with frame centers[i] + jj of the second
 *                    wave. The accumulated cost matrix has the same layout.
 *   centers          n uint32 values, the first global column of each band.
 */
#ifndef VELK_CORE_VELK_FUNC_H
#define VELK_CORE_VELK_FUNC_H

#include <stdint.h>

#if defined(_WIN32)
#define VELK_EXPORT __declspec(dllexport)
#else
#define VELK_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One cell of a path: row i (frame of the first wave), global column j
 * (frame of the second wave). */
typedef struct PATH_CELL {
    uint32_t i;
    uint32_t j;
} PATH_CELL;

/* center_j - half_delta, stopping at zero. */
VELK_EXPORT uint32_t _nonnegative_difference(uint32_t center_j, uint32_t half_delta);

/* Band placement and cosine cost. */
VELK_EXPORT void _compute_norm2(const double *mfcc_ptr, const uint32_t mfcc_len,
                                const uint32_t mfcc_size, double *norm2_ptr);
VELK_EXPORT int _compute_cost_matrix(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                     const uint32_t delta, double *cost_matrix_ptr,
                                     uint32_t *centers_ptr, const uint32_t n,
                                     const uint32_t m, const uint32_t l);

/* Accumulated cost. */
VELK_EXPORT double _three_way_min(double cost0, double cost1, double cost2);
VELK_EXPORT void _copy_cost_matrix_row(const double *cost_matrix_ptr, uint32_t row,
                                       uint32_t width, double *buffer_ptr);
VELK_EXPORT int _compute_accumulated_cost_matrix(const double *cost_matrix_ptr,
                                                 const uint32_t *centers_ptr, uint32_t n,
                                                 uint32_t delta,
                                                 double *accumulated_cost_matrix_ptr);
VELK_EXPORT int _compute_accumulated_cost_matrix_in_place(double *cost_matrix_ptr,
                                                          const uint32_t *centers_ptr,
                                                          uint32_t n, uint32_t delta);

/* Best-path traceback. */
VELK_EXPORT unsigned int _three_way_argmin(double cost0, double cost1, double cost2);
VELK_EXPORT void _append(PATH_CELL *best_path_ptr, uint32_t k, uint32_t i, uint32_t j);
VELK_EXPORT void _reverse(PATH_CELL *best_path_ptr, uint32_t best_path_len);
VELK_EXPORT int _compute_best_path(const double *accumulated_cost_matrix_ptr,
                                   const uint32_t *centers_ptr, uint32_t n, uint32_t delta,
                                   PATH_CELL **best_path_ptr, uint32_t *best_path_len);

#ifdef __cplusplus
}
#endif

#endif /* VELK_CORE_VELK_FUNC_H */
