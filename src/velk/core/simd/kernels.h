// The kernel table: the core's inner loops as one variant implements them,
// and the ordered list of variants. Internal to the core.
//
// Every variant produces the bits of the plain loops (the "scalar" variant,
// core/reference.cpp). The vector variants vectorise across cells, never
// across coefficients: each lane still sums k = 0, 1, ... in order from
// +0.0 with every product rounded before the add, and the selections are
// the same comparisons in the same order (core/rules.h).
#ifndef VELK_CORE_SIMD_KERNELS_H
#define VELK_CORE_SIMD_KERNELS_H

#include <cstddef>
#include <cstdint>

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
    // A copy of the second wave whose coefficient rows lie `spacing`
    // frames apart, or null: for the one-shot pass's lanes, which read
    // every row side by side (one_shot.cpp says when it is made). The
    // other kernels read mfcc2.
    const double *mfcc2_spaced = nullptr;
    uint32_t spacing = 0;
};

struct Kernels {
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
    // of it leaves no row to the one-row recurrence.
    uint32_t rows_per_wavefront;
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
    // Where a variant has it (else null): the moves of rows [row_begin,
    // row_end), row_begin >= 1, computed from the frames with the costs
    // never stored: the moves accumulate_moves_rows gives once cost_rows
    // has filled task.cost. task.cost holds row row_begin - 1 accumulated
    // and receives the accumulated row row_end - 1; the rows between are
    // left in any state.
    void (*cost_accumulate_moves_rows)(const CostTask &task, uint32_t row_begin, uint32_t row_end,
                                       uint8_t *moves);
    // The moves of one row, count bytes (each below 4), packed two bits a
    // cell: cell r into bits 2 (r % 4) of byte r / 4, the last byte whole.
    void (*pack_moves)(const uint8_t *moves, uint32_t count, uint8_t *packed);
    // Whether cost_accumulate_moves_rows reads the second wave's l rows
    // side by side for this band (its lanes' pass), or null for never; the
    // one-shot pass then spaces those rows apart where they would meet in
    // L1 (one_shot.cpp).
    bool (*reads_rows_side_by_side)(uint32_t delta, uint32_t l) = nullptr;
    // Where a variant has it (else null): band_start(i, n, m, delta) of
    // rows [begin, end) into starts[i - begin], the same starts lane by
    // lane (needs delta <= m and end <= n).
    void (*place_bands)(uint32_t n, uint32_t m, uint32_t delta, uint32_t begin, uint32_t end,
                        uint32_t *starts) = nullptr;
    // Where a variant has it (else null): rows [row_begin, row_end) costed
    // and accumulated into task.cost, which holds row row_begin - 1
    // accumulated unless row_begin is 0: what cost_rows and then
    // accumulate_first_row and accumulate_rows leave there, for the pass
    // that keeps the matrix.
    void (*cost_accumulate_rows)(const CostTask &task, uint32_t row_begin,
                                 uint32_t row_end) = nullptr;
};

// That packing in plain code, for the variants with no vector one and for
// the end of a row the vector ones leave; one_shot.cpp.
void pack_moves(const uint8_t *moves, uint32_t count, uint8_t *packed);

// One entry of the variant list (simd/variants.cpp): its name (the value
// of VELK_VARIANT that forces it), whether this processor has the
// instructions it needs, and its kernels.
struct Variant {
    const char *name;
    bool (*available)();
    const Kernels *kernels;
};

// The variants of this build in order, narrowest first; `count` receives
// their number. The first, "scalar", is always there.
const Variant *variant_list(uint32_t *count);

// Whether this build has the variant and this processor can run it.
bool offered(const Variant &variant);

// The kernels every computation uses: the variant chosen for the process
// (the automatic choice unless another was chosen).
const Kernels &active_kernels();

// The name of the variant the automatic choice takes on this processor:
// the widest offered one, or the one tuned for this kind of processor.
const char *automatic_variant_name();

// Makes `variant` the one in use (it must be offered), or the automatic
// choice again.
void use_variant(const Variant &variant);
void use_widest_variant();

// The kernel tables, one per variant file. The build compiles the files of
// one processor family, the one it targets, and says so with
// VELK_X86_KERNELS or VELK_NEON_KERNELS (neither for another processor,
// nor under VELK_SCALAR_ONLY); only those tables are declared and listed.
extern const Kernels scalar_kernels;
#if defined(VELK_X86_KERNELS)
extern const Kernels sse2_kernels;
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;
extern const Kernels avx512_intel_kernels;
extern const Kernels avx512_zen5_kernels;
#endif
#if defined(VELK_NEON_KERNELS)
extern const Kernels neon_kernels;
#endif

}  // namespace velk

#endif  // VELK_CORE_SIMD_KERNELS_H
