// The stages of the one-shot pipeline (one_shot.cpp), for the core's own
// test library and fuzzing harness; the module layer calls
// velk_best_path_at_once (velk_internal.h) instead.
#ifndef VELK_CORE_ONE_SHOT_H
#define VELK_CORE_ONE_SHOT_H

#include <cstddef>
#include <cstdint>

#include "velk/core/velk_internal.h"

namespace velk {

// Bytes of the blocks of rows that the pipeline computes and accumulates
// while they stay in cache; 0 restores the usual size. Small blocks put
// many block edges in small inputs (tests only).
size_t block_bytes();
void set_block_bytes(size_t bytes);

// The band start of every row i < n (band_start) into centers[i], with the
// active variant's place_bands where it has one. Needs delta <= m.
void place_bands(uint32_t n, uint32_t m, uint32_t delta, uint32_t *centers);

// Whether keeping the walk's moves pays for an n x delta problem: more than
// one row, and a scratch block smaller than the matrix it stands in for.
bool moves_pay(uint32_t n, uint32_t delta);

// Cost and in-place accumulation in one pass over the matrix, bit for bit
// what _compute_cost_matrix then _compute_accumulated_cost_matrix_in_place
// leave in it. Needs 1 <= delta <= m and n >= 1.
velk_status cost_and_accumulate(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                uint32_t delta, double *cost_matrix_ptr, uint32_t *centers_ptr,
                                uint32_t n, uint32_t m, uint32_t l);

// The walk's moves, two bits a cell (0 up, 1 left, 2 diagonal): cell r of
// a row in bits 2 (r % 4) of the row's byte r / 4, every row starting on a
// byte of its own. A pass writes its moves once and the walk reads a few of
// them far later, so their memory is what they cost: a quarter of one byte
// a cell, and a quarter of the fresh pages to clear.
// The active variant packs them (Kernels::pack_moves).
uint32_t packed_row_bytes(uint32_t delta);
inline unsigned packed_move(const uint8_t *row, uint32_t r)
{
    return (row[r / 4] >> (2 * (r % 4))) & 3u;
}
void unpack_moves(const uint8_t *packed, uint32_t count, uint8_t *moves);

// The same pass keeping only the walk's move out of every cell, packed
// into n rows of packed_row_bytes(delta) (row 0 is left untouched: the walk
// never reads it). Needs 1 <= delta <= m and n >= 2.
velk_status cost_accumulate_moves(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                  uint32_t delta, uint8_t *packed_ptr, uint32_t *centers_ptr,
                                  uint32_t n, uint32_t m, uint32_t l);

// The walk over those moves: the path _compute_best_path finds in the
// accumulated matrix, or VELK_HANDED_BACK when it leaves the bands at a
// cell whose neighbours it would have to read.
velk_status best_path_from_moves(const uint8_t *packed_ptr, const uint32_t *centers_ptr,
                                 uint32_t n, uint32_t delta, PATH_CELL **best_path_ptr,
                                 uint32_t *best_path_len);

}  // namespace velk

#endif  // VELK_CORE_ONE_SHOT_H
