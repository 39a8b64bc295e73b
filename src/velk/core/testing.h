/* The core test library's own exports (testing.cpp): the stages of the
 * one-shot pipeline on raw buffers, and the switches a test changes between
 * calls. Declared once here for the native drivers (the fuzzing harness and
 * the digest driver); the Python tests reach them through ctypes. */
#ifndef VELK_CORE_TESTING_H
#define VELK_CORE_TESTING_H

#include <stddef.h>
#include <stdint.h>

#include "velk/core/velk_func.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the banded alignment stage by stage on raw buffers, or at once, so a driver can compare
   results. MFCC matrices become costs inside the bands, then accumulated values or moves, and from
   these a path. The band starts tie the stages together: a cell's global column is its row's start
   plus its offset, so the walk needs the same starts and delta as the accumulation before it. */
VELK_EXPORT int velk_testing_force_variant(const char *name);
VELK_EXPORT const char *velk_testing_variant_name(uint32_t index);
VELK_EXPORT void velk_testing_set_block_bytes(size_t bytes);
VELK_EXPORT int velk_testing_moves_pay(uint32_t n, uint32_t delta);
VELK_EXPORT void velk_testing_place_bands(uint32_t n, uint32_t m, uint32_t delta, uint32_t begin,
                                          uint32_t end, uint32_t *starts_ptr);
VELK_EXPORT void velk_testing_pack_moves(const uint8_t *moves_ptr, uint32_t count,
                                         uint8_t *packed_ptr);
VELK_EXPORT int _velk_cost_and_accumulate(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                          uint32_t delta, double *cost_matrix_ptr,
                                          uint32_t *centers_ptr, uint32_t n, uint32_t m,
                                          uint32_t l);
VELK_EXPORT int _velk_cost_accumulate_moves(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                            uint32_t delta, uint8_t *moves_ptr,
                                            uint32_t *centers_ptr, uint32_t n, uint32_t m,
                                            uint32_t l);
/* At two bits a cell, delta = 100 takes (100 + 3) / 4 = 25 bytes a row, against 800 for a row of
   doubles. */
VELK_EXPORT int velk_testing_cost_accumulate_packed_moves(
    const double *mfcc1_ptr, const double *mfcc2_ptr, uint32_t delta, uint8_t *packed_ptr,
    uint32_t *centers_ptr, uint32_t n, uint32_t m, uint32_t l);
/* Moves alone cannot steer a walk that leaves the bands; there the one-shot pipeline turns to the
   accumulated matrix instead. */
VELK_EXPORT int velk_testing_best_path_from_moves(const uint8_t *moves_ptr,
                                                  const uint32_t *centers_ptr, uint32_t n,
                                                  uint32_t delta, PATH_CELL **best_path_ptr,
                                                  uint32_t *best_path_len);
VELK_EXPORT void velk_testing_accumulate_moves(const double *cost_matrix_ptr,
                                               const uint32_t *centers_ptr, uint32_t n,
                                               uint32_t delta, double *acc_ptr,
                                               uint8_t *moves_ptr);
/* The one-shot alignment clamps delta to m first, so m = 5 and delta = 8 run as delta = 5, where
   _compute_cost_matrix would write no cost. */
VELK_EXPORT int velk_testing_best_path_at_once(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                               uint32_t delta, uint32_t n, uint32_t m,
                                               uint32_t l, PATH_CELL **best_path_ptr,
                                               uint32_t *best_path_len, uint32_t *obtained_ptr);

#ifdef __cplusplus
}
#endif

#endif
