// The one-shot alignment: cost, in-place accumulation and walk of one pair
// of waves, with the core's policy for doing it in as little memory and as
// few passes over memory as it can.
//
// Rows are computed and accumulated a block at a time while their costs are
// still in cache, so the matrix travels through memory once. Where it saves
// memory, not even the matrix is kept: the walk back needs, at each cell it
// reaches inside the bands, only which of the three neighbours it moves to,
// and that is settled once the cell's row is accumulated. The blocks then
// live in a small scratch buffer and what is kept of each cell is that
// move, one byte. Should the walk leave the bands where only values can
// steer it, the matrix is computed after all (the hand-back).
#include "velk/core/one_shot.h"

#include <algorithm>
#include <cstring>

#include "velk/core/buffers.h"
#include "velk/core/rules.h"
#include "velk/core/simd/kernels.h"
#include "velk/core/walk.h"

namespace velk {

namespace {

size_t forced_block_bytes = 0;

// Rows per block: about block_bytes() of them, a whole number of
// wavefronts, at least one wavefront.
uint32_t block_rows(const Kernels &kernels, uint32_t delta)
{
    const size_t row_bytes = static_cast<size_t>(delta) * sizeof(double);
    const size_t wave = kernels.rows_per_wavefront;
    size_t rows = std::max<size_t>(1, block_bytes() / row_bytes);
    rows = std::max(wave, (rows + wave - 1) / wave * wave);
    return static_cast<uint32_t>(std::min<size_t>(rows, UINT32_MAX - 1));
}

// What a pass needs before its first row: the norm vectors (both asked for
// before either is tested), then its scratch of `scratch_values` doubles;
// once both are held, the norm of every frame and the band of every row.
struct Pass {
    NormVectors norms;
    CBuffer<double> scratch;
};

velk_status start_pass(const Kernels &kernels, const double *mfcc1_ptr, const double *mfcc2_ptr,
                       uint32_t delta, uint32_t *centers_ptr, uint32_t n, uint32_t m, uint32_t l,
                       size_t scratch_values, Pass &pass)
{
    pass.norms = request_norm_vectors(n, m);
    if (!pass.norms.obtained()) {
        return VELK_NO_MEMORY_FOR_COST;
    }
    pass.scratch = calloc_buffer<double>(scratch_values);
    if (!pass.scratch) {
        return VELK_NO_MEMORY_FOR_ACCUMULATION;
    }
    kernels.norms(mfcc1_ptr, n, l, pass.norms.first.get());
    kernels.norms(mfcc2_ptr, m, l, pass.norms.second.get());
    for (uint32_t i = 0; i < n; ++i) {
        centers_ptr[i] = band_start(i, n, m, delta);
    }
    return VELK_DONE;
}

}  // namespace

size_t block_bytes()
{
    // About a quarter of a second-level cache: the block's costs, its
    // accumulated values and the row above stay there between passes.
    return forced_block_bytes != 0 ? forced_block_bytes : size_t(256) << 10;
}

void set_block_bytes(size_t bytes) { forced_block_bytes = bytes; }

bool moves_pay(uint32_t n, uint32_t delta)
{
    if (n < 2 || delta == 0) {
        return false;
    }
    // The block and the row above it must take less memory than the
    // matrix: (rows + 1) * delta doubles against n * delta doubles less the
    // n * delta bytes of moves.
    const uint64_t scratch_rows = static_cast<uint64_t>(block_rows(active_kernels(), delta)) + 1;
    return scratch_rows * sizeof(double) <= static_cast<uint64_t>(n) * 7;
}

velk_status cost_and_accumulate(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                uint32_t delta, double *cost_matrix_ptr, uint32_t *centers_ptr,
                                uint32_t n, uint32_t m, uint32_t l)
{
    const Kernels &kernels = active_kernels();
    // The kernels accumulate in place without a copy of the row; the
    // scratch row of the two-stage form is still obtained, so that the pass
    // fails, or not, as the two stages would.
    Pass pass;
    const velk_status started =
        start_pass(kernels, mfcc1_ptr, mfcc2_ptr, delta, centers_ptr, n, m, l, delta, pass);
    if (started != VELK_DONE) {
        return started;
    }
    advise_huge_pages_for(cost_matrix_ptr, flat(n, delta, 0));
    const double *norm1 = pass.norms.first.get(), *norm2 = pass.norms.second.get();
    const CostTask task = {mfcc1_ptr, mfcc2_ptr, norm1, norm2, centers_ptr, cost_matrix_ptr,
                           n,         m,         l,     delta};

    // Blocks of rows small enough to stay in cache between their cost pass
    // and their accumulation pass, in whole wavefronts. Row 0 is
    // accumulated on its own, so the first block's wavefronts start at row
    // 1 and every later block at a wavefront edge.
    const uint32_t block = block_rows(kernels, delta);
    for (uint32_t begin = 0; begin < n;) {
        const uint32_t size = begin == 0 ? block + 1 : block;
        const uint32_t end = n - begin > size ? begin + size : n;
        kernels.cost_rows(task, begin, end);
        if (begin == 0) {
            accumulate_first_row(cost_matrix_ptr, cost_matrix_ptr, delta);
        }
        kernels.accumulate_rows(cost_matrix_ptr, cost_matrix_ptr, centers_ptr, delta,
                                begin == 0 ? 1 : begin, end);
        begin = end;
    }
    return VELK_DONE;
}

velk_status cost_accumulate_moves(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                  uint32_t delta, uint8_t *moves_ptr, uint32_t *centers_ptr,
                                  uint32_t n, uint32_t m, uint32_t l)
{
    const Kernels &kernels = active_kernels();
    const uint32_t block = std::min(block_rows(kernels, delta), n - 1);
    // Row 0 of the scratch holds the accumulated row above the block, the
    // rows after it the block itself.
    Pass pass;
    const velk_status started = start_pass(kernels, mfcc1_ptr, mfcc2_ptr, delta, centers_ptr, n,
                                           m, l, flat(block + 1, delta, 0), pass);
    if (started != VELK_DONE) {
        return started;
    }
    advise_huge_pages_for(moves_ptr, flat(n, delta, 0));
    double *rows = pass.scratch.get();
    const double *norm1 = pass.norms.first.get(), *norm2 = pass.norms.second.get();

    // First block: rows 0 .. block, row 0 at scratch row 0.
    uint32_t end = std::min(block + 1, n);
    const CostTask first = {mfcc1_ptr, mfcc2_ptr, norm1, norm2, centers_ptr, rows,
                            n,         m,         l,     delta};
    kernels.cost_rows(first, 0, end);
    accumulate_first_row(rows, rows, delta);
    kernels.accumulate_moves_rows(rows, rows, centers_ptr, delta, 1, end, moves_ptr);

    // Every later block of rows [begin, end) is seen through pointers moved
    // to row begin - 1, which lies at scratch row 0: the kernels index rows
    // from there, and all strides stay those of the whole waves.
    uint32_t last = end - 1;  // scratch row of the block's last row
    for (uint32_t begin = end; begin < n; begin = end) {
        std::memcpy(rows, rows + flat(last, delta, 0), static_cast<size_t>(delta) * sizeof(double));
        end = n - begin > block ? begin + block : n;
        const uint32_t base = begin - 1;
        const uint32_t count = end - base;  // rows of the scratch in use
        const CostTask task = {mfcc1_ptr + base, mfcc2_ptr, norm1 + base, norm2,
                               centers_ptr + base, rows, n, m, l, delta};
        kernels.cost_rows(task, 1, count);
        kernels.accumulate_moves_rows(rows, rows, centers_ptr + base, delta, 1, count,
                                      moves_ptr + flat(base, delta, 0));
        last = count - 1;
    }
    return VELK_DONE;
}

velk_status best_path_from_moves(const uint8_t *moves_ptr, const uint32_t *centers_ptr,
                                 uint32_t n, uint32_t delta, PATH_CELL **best_path_ptr,
                                 uint32_t *best_path_len)
{
    return walk_back(centers_ptr, n, delta, best_path_ptr, best_path_len,
                     [&](uint32_t i, uint32_t j) -> unsigned {
                         const uint32_t r_j = j - centers_ptr[i];
                         // Outside the band no move was recorded.
                         return r_j < delta ? moves_ptr[flat(i, delta, r_j)] : HAND_BACK;
                     });
}

}  // namespace velk

extern "C" velk_status velk_best_path_at_once(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                              uint32_t delta, uint32_t n, uint32_t m, uint32_t l,
                                              const velk_memory *memory,
                                              PATH_CELL **best_path_ptr, uint32_t *best_path_len)
{
    using namespace velk;
    *best_path_ptr = nullptr;
    if (delta > m) {
        delta = m;
    }
    if (n == 0 || delta == 0) {
        // No cell exists, so there is no path to walk.
        *best_path_len = 0;
        return VELK_DONE;
    }
    // The room is refused before any buffer is obtained.
    if (!path_room_fits(path_room(n, delta, band_start(n - 1, n, m, delta)))) {
        return VELK_NO_MEMORY_FOR_PATH;
    }
    auto obtain = [&](velk_buffer_kind kind, uint32_t rows, uint32_t columns) {
        return memory->obtain(memory->context, kind, rows, columns);
    };
    uint32_t *centers_ptr = nullptr;
    if (moves_pay(n, delta)) {
        // The moves are obtained where the matrix would be, so that the
        // call's allocations keep their order.
        auto *moves_ptr = static_cast<uint8_t *>(obtain(VELK_BUFFER_MOVES, n, delta));
        if (moves_ptr == nullptr) {
            return VELK_NO_BUFFER;
        }
        centers_ptr = static_cast<uint32_t *>(obtain(VELK_BUFFER_CENTERS, n, 1));
        if (centers_ptr == nullptr) {
            return VELK_NO_BUFFER;
        }
        const velk_status made =
            cost_accumulate_moves(mfcc1_ptr, mfcc2_ptr, delta, moves_ptr, centers_ptr, n, m, l);
        if (made != VELK_DONE) {
            return made;
        }
        const velk_status walked = best_path_from_moves(moves_ptr, centers_ptr, n, delta,
                                                        best_path_ptr, best_path_len);
        if (walked != VELK_HANDED_BACK) {
            return walked;
        }
        memory->release_moves(memory->context);
    }
    auto *cost_matrix_ptr = static_cast<double *>(obtain(VELK_BUFFER_MATRIX, n, delta));
    if (cost_matrix_ptr == nullptr) {
        return VELK_NO_BUFFER;
    }
    if (centers_ptr == nullptr) {
        centers_ptr = static_cast<uint32_t *>(obtain(VELK_BUFFER_CENTERS, n, 1));
        if (centers_ptr == nullptr) {
            return VELK_NO_BUFFER;
        }
    }
    const velk_status made =
        cost_and_accumulate(mfcc1_ptr, mfcc2_ptr, delta, cost_matrix_ptr, centers_ptr, n, m, l);
    if (made != VELK_DONE) {
        return made;
    }
    return _compute_best_path(cost_matrix_ptr, centers_ptr, n, delta, best_path_ptr,
                              best_path_len) == 0
               ? VELK_DONE
               : VELK_NO_MEMORY_FOR_PATH;
}
