// Vectorised variants of the core's three inner loops, and the choice among
// them. Internal to the core: nothing here is exported from the module.
//
// Every variant produces the same bits as the plain loops of velk_func.cpp.
// They vectorise across cells, never across coefficients: each lane still
// sums k = 0, 1, ... in order from +0.0 with every product rounded before
// the add, and the selections use the same comparisons in the same order.
// Vector add, mul, div and sqrt round exactly like their scalar forms.
#ifndef VELK_KERNELS_H
#define VELK_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#if defined(VELK_TEST_HOOKS)
#define VELK_INTERNAL __attribute__((visibility("default")))
#else
#define VELK_INTERNAL __attribute__((visibility("hidden")))
#endif

#ifdef __cplusplus
namespace velk {

// Everything the cost loop reads, for any range of rows. centers must
// already hold every row's band start.
struct CostTask {
    const double *mfcc1;
    const double *mfcc2;
    const double *norm1;
    const double *norm2;
    const uint32_t *centers;
    double *cost;
    uint32_t n, m, l, delta;
};

struct Kernels {
    const char *name;
    // The norm of every frame, as _compute_norm2.
    void (*norms)(const double *mfcc, uint32_t len, uint32_t size, double *norm);
    // Cost cells of rows [row_begin, row_end).
    void (*cost_rows)(const CostTask &task, uint32_t row_begin, uint32_t row_end);
    // Accumulated rows [row_begin, row_end), row_begin >= 1, once every row
    // above row_begin is accumulated. cost may equal acc (in place): each
    // cell's cost is read before that cell is written, and nothing reads it
    // afterwards.
    void (*accumulate_rows)(const double *cost, double *acc, const uint32_t *centers,
                            uint32_t delta, uint32_t row_begin, uint32_t row_end);
    // Rows that accumulate_rows runs together; a range that is a multiple
    // of it leaves no row to the plain recurrence.
    uint32_t wavefront_rows;
    // accumulate_rows, and the walk's move out of every cell of those rows
    // (one byte a cell, same layout: 0 up, 1 left, 2 diagonal), as the walk
    // over the finished matrix would choose it on reaching that cell.
    void (*accumulate_moves_rows)(const double *cost, double *acc, const uint32_t *centers,
                                  uint32_t delta, uint32_t row_begin, uint32_t row_end,
                                  uint8_t *moves);
    // accumulate_rows over whole matrices in memory (the step entries'
    // accumulation): there the rows stream from and to memory, and fewer
    // rows in flight can be faster than the in-cache width.
    void (*accumulate_matrix_rows)(const double *cost, double *acc, const uint32_t *centers,
                                   uint32_t delta, uint32_t row_begin, uint32_t row_end);
};

// Variant numbers, widest last.
enum Variant { VARIANT_SCALAR = 0, VARIANT_SSE2 = 1, VARIANT_AVX2 = 2, VARIANT_AVX512 = 3 };

// The kernels to use, or null for the plain loops (the scalar build, or the
// scalar variant when forced).
const Kernels *active_kernels();

extern const Kernels sse2_kernels;
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;

// Hints that a large matrix about to be written for the first time be
// backed by huge pages, so that filling it takes a few hundred page faults
// instead of a quarter of a million. Contents are unaffected.
void advise_huge_pages(void *buffer, size_t bytes);

// Bytes of the blocks of rows that the one-shot alignment computes and
// accumulates while they stay in cache.
size_t block_bytes();

}  // namespace velk
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VELK_TEST_HOOKS)
// Test builds only: 0 scalar, 1 SSE2, 2 AVX2, 3 AVX-512, negative for the
// automatic choice. Returns 0, or -1 when the processor lacks the variant.
VELK_INTERNAL int velk_testing_force_variant(int variant);
// Test builds only: blocks of this many bytes of rows instead of the usual
// ones, 0 for the usual; small blocks put many block edges in small inputs.
VELK_INTERNAL void velk_testing_set_block_bytes(size_t bytes);
#endif

#ifdef __cplusplus
}
#endif

#endif /* VELK_KERNELS_H */
