// Banded DTW core.
//
// Exact arithmetic, relied on by every caller and by every variant of these
// loops: each sum runs k = 0, 1, ... in order, starting from +0.0; each
// product is rounded to double before it is added (the build turns off
// floating-point contraction, so no fused multiply-add); every operation is
// one IEEE-754 double operation rounded to nearest, in the order written.
// No reduction is reordered, split or vectorised across coefficients.
//
// Sizes, indices and band arithmetic are uint32_t and wrap modulo 2^32 where
// the candidate tests rely on it. Flat buffer offsets and byte counts are
// formed at size_t width instead, so that they never wrap into memory
// outside the buffers; for every matrix of at most 2^32 cells they are the
// same numbers.
//
// The loops written out below are the reference. Where the processor allows,
// the exported functions hand their inner loops to a vectorised variant
// (velk_kernels.h) that gives the same bits; the scalar build
// (VELK_SCALAR_ONLY) and the forced scalar variant run these loops alone.
#include "velk/velk_func.h"

#include "velk/velk_align.h"
#include "velk/velk_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using CBuffer = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
CBuffer<T> calloc_buffer(size_t count)
{
    // A request for zero values is not a failure, even where calloc answers
    // it with a null pointer: ask for one element instead.
    size_t elements = count == 0 ? 1 : count;
    return CBuffer<T>(static_cast<T *>(std::calloc(elements, sizeof(T))));
}

inline size_t flat(uint32_t row, uint32_t width, uint32_t column)
{
    return static_cast<size_t>(row) * width + column;
}

void place_bands(uint32_t *centers_ptr, uint32_t n, uint32_t m, uint32_t delta)
{
    for (uint32_t i = 0; i < n; ++i) {
        centers_ptr[i] = _velk_band_start(i, n, m, delta);
    }
}

// Row 0 of the in-place accumulation, in the reference's operand order:
// its own cost (still in the cell) plus the cell before.
void accumulate_first_row_in_place(double *acc, uint32_t delta)
{
    for (uint32_t j = 1; j < delta; ++j) {
        acc[j] = acc[j] + acc[j - 1];
    }
}

// Rows per block of the one-shot alignment: about velk::block_bytes() of
// them, a whole number of wavefronts, at least one wavefront.
uint32_t block_rows(const velk::Kernels *kernels, uint32_t delta)
{
    const size_t row_bytes = static_cast<size_t>(delta) * sizeof(double);
    const size_t wave = kernels->wavefront_rows;
    size_t rows = std::max<size_t>(1, velk::block_bytes() / row_bytes);
    rows = std::max(wave, (rows + wave - 1) / wave * wave);
    return static_cast<uint32_t>(std::min<size_t>(rows, UINT32_MAX - 1));
}

// The walk back from the last cell of the last band to (0, 0), the moves
// chosen by choose(i, j) for cells with i >= 1 and j >= 1: 0 up, 1 left, 2
// diagonal, or HAND_BACK to give up. Returns 0 with the path in forward
// order in *best_path_ptr, 1 when its buffer cannot be obtained (or the
// room does not fit in 32 bits), 2 when choose gave up; *best_path_ptr is
// null but on success.
constexpr unsigned HAND_BACK = 3;

template <typename Choose>
int walk_back(const uint32_t *centers_ptr, uint32_t n, uint32_t delta,
              PATH_CELL **best_path_ptr, uint32_t *best_path_len, Choose choose)
{
    *best_path_ptr = nullptr;
    if (n == 0 || delta == 0) {
        // No start cell exists; refuse before allocating anything.
        return 1;
    }
    // The room must hold the longest walk, n + centers[n-1] + delta - 1
    // cells; a room that does not fit in 32 bits is refused rather than
    // allowed to wrap into a short buffer.
    const uint64_t room = static_cast<uint64_t>(n) + delta + centers_ptr[n - 1];
    if (room > UINT32_MAX) {
        return 1;
    }
    const uint32_t max_path_len = static_cast<uint32_t>(room);
    CBuffer<PATH_CELL> path(static_cast<PATH_CELL *>(std::calloc(max_path_len, sizeof(PATH_CELL))));
    if (!path) {
        return 1;
    }
    uint32_t i = n - 1;
    uint32_t j = centers_ptr[n - 1] + delta - 1;
    uint32_t k = 0;
    _append(path.get(), k++, i, j);
    while (i != 0 || j != 0) {
        if (i == 0) {
            --j;
        } else if (j == 0) {
            --i;
        } else {
            switch (choose(i, j)) {
            case 0:
                --i;
                break;
            case 1:
                --j;
                break;
            case 2:
                --i;
                --j;
                break;
            default:
                return 2;
            }
        }
        _append(path.get(), k++, i, j);
    }
    *best_path_len = k;
    _reverse(path.get(), k);
    *best_path_ptr = path.release();
    return 0;
}

}  // namespace

extern "C" {

VELK_EXPORT uint32_t _nonnegative_difference(uint32_t center_j, uint32_t half_delta)
{
    return center_j >= half_delta ? center_j - half_delta : 0u;
}

VELK_EXPORT void _compute_norm2(const double *mfcc_ptr, const uint32_t mfcc_len,
                                const uint32_t mfcc_size, double *norm2_ptr)
{
    if (const velk::Kernels *kernels = velk::active_kernels()) {
        kernels->norms(mfcc_ptr, mfcc_len, mfcc_size, norm2_ptr);
        return;
    }
    for (uint32_t i = 0; i < mfcc_len; ++i) {
        double sum = 0.0;
        for (uint32_t k = 0; k < mfcc_size; ++k) {
            double v = mfcc_ptr[flat(k, mfcc_len, i)];
            sum = sum + v * v;
        }
        norm2_ptr[i] = std::sqrt(sum);
    }
}

VELK_EXPORT int _compute_cost_matrix(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                     const uint32_t delta, double *cost_matrix_ptr,
                                     uint32_t *centers_ptr, const uint32_t n,
                                     const uint32_t m, const uint32_t l)
{
    // Both requests are made before either is tested.
    CBuffer<double> norm2_1 = calloc_buffer<double>(n);
    CBuffer<double> norm2_2 = calloc_buffer<double>(m);
    if (!norm2_1 || !norm2_2) {
        return 1;
    }
    _compute_norm2(mfcc1_ptr, n, l, norm2_1.get());
    _compute_norm2(mfcc2_ptr, m, l, norm2_2.get());

    const velk::Kernels *kernels = velk::active_kernels();
    if (kernels != nullptr && delta <= m) {
        place_bands(centers_ptr, n, m, delta);
        const size_t cells = static_cast<size_t>(n) * delta;
        velk::advise_huge_pages(cost_matrix_ptr, cells * sizeof(double));
        const velk::CostTask task = {mfcc1_ptr,   mfcc2_ptr, norm2_1.get(), norm2_2.get(),
                                     centers_ptr, cost_matrix_ptr, n, m, l, delta};
        kernels->cost_rows(task, 0, n);
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t range_start;
        if (delta <= m) {
            range_start = _velk_band_start(i, n, m, delta);
        } else {
            // Outside the contract: the band start has no meaning and no
            // cost cell is written, as the band cannot fit in the wave.
            range_start = m - delta;
        }
        centers_ptr[i] = range_start;
        if (delta > m) {
            continue;
        }
        double *row = cost_matrix_ptr + flat(i, delta, 0);
        const double norm_i = norm2_1[i];
        for (uint32_t jj = 0; jj < delta; ++jj) {
            const uint32_t j = range_start + jj;
            double sum = 0.0;
            for (uint32_t k = 0; k < l; ++k) {
                sum = sum + mfcc1_ptr[flat(k, n, i)] * mfcc2_ptr[flat(k, m, j)];
            }
            row[jj] = 1.0 - sum / (norm2_2[j] * norm_i);
        }
    }
    return 0;
}

VELK_EXPORT double _three_way_min(double cost0, double cost1, double cost2)
{
    // Comparisons with NaN are false, which fixes the NaN rule; on ties the
    // earlier candidate wins.
    if (cost0 <= cost1 && cost0 <= cost2) {
        return cost0;
    }
    if (cost1 <= cost2) {
        return cost1;
    }
    return cost2;
}

VELK_EXPORT void _copy_cost_matrix_row(const double *cost_matrix_ptr, uint32_t row,
                                       uint32_t width, double *buffer_ptr)
{
    std::memcpy(buffer_ptr, cost_matrix_ptr + flat(row, width, 0),
                static_cast<size_t>(width) * sizeof(double));
}

VELK_EXPORT int _compute_accumulated_cost_matrix(const double *cost_matrix_ptr,
                                                 const uint32_t *centers_ptr, uint32_t n,
                                                 uint32_t delta,
                                                 double *accumulated_cost_matrix_ptr)
{
    if (n == 0 || delta == 0) {
        return 0;
    }
    const double *cost = cost_matrix_ptr;
    double *acc = accumulated_cost_matrix_ptr;
    const velk::Kernels *kernels = velk::active_kernels();
    if (kernels != nullptr) {
        velk::advise_huge_pages(acc, static_cast<size_t>(n) * delta * sizeof(double));
    }

    acc[0] = cost[0];
    for (uint32_t j = 1; j < delta; ++j) {
        acc[j] = acc[j - 1] + cost[j];
    }
    if (kernels != nullptr) {
        kernels->accumulate_matrix_rows(cost, acc, centers_ptr, delta, 1, n);
        return 0;
    }
    for (uint32_t i = 1; i < n; ++i) {
        // offset wraps when the band moves left; the unsigned tests below
        // then refuse every predecessor left of the previous band.
        const uint32_t offset = centers_ptr[i] - centers_ptr[i - 1];
        const double *above = acc + flat(i - 1, delta, 0);
        double *current = acc + flat(i, delta, 0);
        const double *cost_row = cost + flat(i, delta, 0);
        for (uint32_t j = 0; j < delta; ++j) {
            const double cost0 = offset + j < delta ? above[offset + j] : DBL_MAX;
            const double cost1 = j != 0 ? current[j - 1] : DBL_MAX;
            const double cost2 = offset + j - 1 < delta ? above[offset + j - 1] : DBL_MAX;
            current[j] = _three_way_min(cost0, cost1, cost2) + cost_row[j];
        }
    }
    return 0;
}

VELK_EXPORT int _compute_accumulated_cost_matrix_in_place(double *cost_matrix_ptr,
                                                          const uint32_t *centers_ptr,
                                                          uint32_t n, uint32_t delta)
{
    if (n == 0 || delta == 0) {
        return 0;
    }
    CBuffer<double> scratch = calloc_buffer<double>(delta);
    if (!scratch) {
        return 1;
    }
    double *current_row_ptr = scratch.get();
    double *acc = cost_matrix_ptr;

    if (const velk::Kernels *kernels = velk::active_kernels()) {
        // The variants read each cell's cost just before overwriting it and
        // need no copy; the scratch row is still obtained, so that a call
        // fails, or not, exactly as the plain loop does.
        accumulate_first_row_in_place(acc, delta);
        kernels->accumulate_matrix_rows(acc, acc, centers_ptr, delta, 1, n);
        return 0;
    }
    _copy_cost_matrix_row(acc, 0, delta, current_row_ptr);
    for (uint32_t j = 1; j < delta; ++j) {
        acc[j] = current_row_ptr[j] + acc[j - 1];
    }
    for (uint32_t i = 1; i < n; ++i) {
        // Row i still holds its costs: keep them before it is overwritten.
        _copy_cost_matrix_row(acc, i, delta, current_row_ptr);
        const uint32_t offset = centers_ptr[i] - centers_ptr[i - 1];
        const double *above = acc + flat(i - 1, delta, 0);
        double *current = acc + flat(i, delta, 0);
        for (uint32_t j = 0; j < delta; ++j) {
            const double cost0 = offset + j < delta ? above[offset + j] : DBL_MAX;
            const double cost1 = j != 0 ? current[j - 1] : DBL_MAX;
            const double cost2 = offset + j - 1 < delta ? above[offset + j - 1] : DBL_MAX;
            current[j] = _three_way_min(cost0, cost1, cost2) + current_row_ptr[j];
        }
    }
    return 0;
}

VELK_EXPORT unsigned int _three_way_argmin(double cost0, double cost1, double cost2)
{
    if (cost0 <= cost1 && cost0 <= cost2) {
        return 0;
    }
    if (cost1 <= cost2) {
        return 1;
    }
    return 2;
}

VELK_EXPORT void _append(PATH_CELL *best_path_ptr, uint32_t k, uint32_t i, uint32_t j)
{
    best_path_ptr[k].i = i;
    best_path_ptr[k].j = j;
}

VELK_EXPORT void _reverse(PATH_CELL *best_path_ptr, uint32_t best_path_len)
{
    if (best_path_len < 2) {
        return;
    }
    for (uint32_t a = 0, b = best_path_len - 1; a < best_path_len / 2; ++a, --b) {
        const uint32_t tmp_i = best_path_ptr[a].i;
        const uint32_t tmp_j = best_path_ptr[a].j;
        best_path_ptr[a] = best_path_ptr[b];
        best_path_ptr[b].i = tmp_i;
        best_path_ptr[b].j = tmp_j;
    }
}

VELK_EXPORT int _compute_best_path(const double *accumulated_cost_matrix_ptr,
                                   const uint32_t *centers_ptr, uint32_t n, uint32_t delta,
                                   PATH_CELL **best_path_ptr, uint32_t *best_path_len)
{
    const double *acc = accumulated_cost_matrix_ptr;
    return walk_back(centers_ptr, n, delta, best_path_ptr, best_path_len,
                     [&](uint32_t i, uint32_t j) {
                         const uint32_t r_j = j - centers_ptr[i];
                         const uint32_t offset = centers_ptr[i] - centers_ptr[i - 1];
                         const double *above = acc + flat(i - 1, delta, 0);
                         const double cost0 =
                             r_j + offset < delta ? above[r_j + offset] : DBL_MAX;
                         const double cost1 =
                             r_j - 1 < delta ? acc[flat(i, delta, r_j - 1)] : DBL_MAX;
                         // The diagonal is never taken from band column 0.
                         const double cost2 = (r_j != 0 && r_j + offset - 1 < delta)
                                                  ? above[r_j + offset - 1]
                                                  : DBL_MAX;
                         return _three_way_argmin(cost0, cost1, cost2);
                     });
}

VELK_INTERNAL int _velk_cost_and_accumulate(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                            uint32_t delta, double *cost_matrix_ptr,
                                            uint32_t *centers_ptr, uint32_t n, uint32_t m,
                                            uint32_t l)
{
    const velk::Kernels *kernels = velk::active_kernels();
    if (kernels == nullptr || n == 0 || delta == 0 || delta > m) {
        // The plain loops, two passes over the matrix; also every call with
        // no cell to fill or outside the band contract.
        if (_compute_cost_matrix(mfcc1_ptr, mfcc2_ptr, delta, cost_matrix_ptr, centers_ptr, n, m,
                                 l) != 0) {
            return 1;
        }
        return _compute_accumulated_cost_matrix_in_place(cost_matrix_ptr, centers_ptr, n, delta)
                   ? 2
                   : 0;
    }
    CBuffer<double> norm2_1 = calloc_buffer<double>(n);
    CBuffer<double> norm2_2 = calloc_buffer<double>(m);
    if (!norm2_1 || !norm2_2) {
        return 1;
    }
    CBuffer<double> scratch = calloc_buffer<double>(delta);
    if (!scratch) {
        return 2;
    }
    kernels->norms(mfcc1_ptr, n, l, norm2_1.get());
    kernels->norms(mfcc2_ptr, m, l, norm2_2.get());
    place_bands(centers_ptr, n, m, delta);
    velk::advise_huge_pages(cost_matrix_ptr, static_cast<size_t>(n) * delta);
    const velk::CostTask task = {mfcc1_ptr,   mfcc2_ptr, norm2_1.get(), norm2_2.get(),
                                 centers_ptr, cost_matrix_ptr, n, m, l, delta};

    // Blocks of rows small enough to stay in cache between their cost pass
    // and their accumulation pass, in whole wavefronts. Row 0 is
    // accumulated on its own, so the first block's wavefronts start at row
    // 1 and every later block at a wavefront edge.
    const uint32_t block = block_rows(kernels, delta);
    for (uint32_t begin = 0; begin < n;) {
        const uint32_t size = begin == 0 ? block + 1 : block;
        const uint32_t end = n - begin > size ? begin + size : n;
        kernels->cost_rows(task, begin, end);
        if (begin == 0) {
            accumulate_first_row_in_place(cost_matrix_ptr, delta);
            kernels->accumulate_rows(cost_matrix_ptr, cost_matrix_ptr, centers_ptr, delta, 1, end);
        } else {
            kernels->accumulate_rows(cost_matrix_ptr, cost_matrix_ptr, centers_ptr, delta, begin,
                                     end);
        }
        begin = end;
    }
    return 0;
}

VELK_INTERNAL int _velk_moves_apply(uint32_t n, uint32_t delta)
{
    const velk::Kernels *kernels = velk::active_kernels();
    if (kernels == nullptr || n < 2 || delta == 0) {
        return 0;
    }
    // The block and the row above it must take less memory than the
    // matrix they stand in for.
    const uint64_t scratch_rows = static_cast<uint64_t>(block_rows(kernels, delta)) + 1;
    return scratch_rows * sizeof(double) <= static_cast<uint64_t>(n) * 7 ? 1 : 0;
}

VELK_INTERNAL int _velk_cost_accumulate_moves(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                              uint32_t delta, uint8_t *moves_ptr,
                                              uint32_t *centers_ptr, uint32_t n, uint32_t m,
                                              uint32_t l)
{
    const velk::Kernels *kernels = velk::active_kernels();
    if (kernels == nullptr || n < 2 || delta == 0 || delta > m) {
        return 3;
    }
    CBuffer<double> norm2_1 = calloc_buffer<double>(n);
    CBuffer<double> norm2_2 = calloc_buffer<double>(m);
    if (!norm2_1 || !norm2_2) {
        return 1;
    }
    const uint32_t block = std::min(block_rows(kernels, delta), n - 1);
    // Row 0 of the scratch holds the accumulated row above the block, the
    // rows after it the block itself.
    CBuffer<double> scratch = calloc_buffer<double>((static_cast<size_t>(block) + 1) * delta);
    if (!scratch) {
        return 2;
    }
    kernels->norms(mfcc1_ptr, n, l, norm2_1.get());
    kernels->norms(mfcc2_ptr, m, l, norm2_2.get());
    place_bands(centers_ptr, n, m, delta);
    velk::advise_huge_pages(moves_ptr, static_cast<size_t>(n) * delta);
    double *rows = scratch.get();

    // First block: rows 0 .. block, row 0 at scratch row 0.
    uint32_t end = std::min(block + 1, n);
    const velk::CostTask first = {mfcc1_ptr,   mfcc2_ptr, norm2_1.get(), norm2_2.get(),
                                  centers_ptr, rows,      n,             m,
                                  l,           delta};
    kernels->cost_rows(first, 0, end);
    accumulate_first_row_in_place(rows, delta);
    kernels->accumulate_moves_rows(rows, rows, centers_ptr, delta, 1, end, moves_ptr);

    // Every later block of rows [begin, end) is seen through pointers moved
    // to row begin - 1, which lies at scratch row 0: the kernels index rows
    // from there, and all strides stay those of the whole waves.
    uint32_t last = end - 1;  // scratch row of the block's last row
    for (uint32_t begin = end; begin < n; begin = end) {
        std::memcpy(rows, rows + flat(last, delta, 0), static_cast<size_t>(delta) * sizeof(double));
        end = n - begin > block ? begin + block : n;
        const uint32_t base = begin - 1;
        const uint32_t count = end - base;  // rows of the scratch in use
        const velk::CostTask task = {mfcc1_ptr + base, mfcc2_ptr,         norm2_1.get() + base,
                                     norm2_2.get(),    centers_ptr + base, rows,
                                     n,                m,                  l,
                                     delta};
        kernels->cost_rows(task, 1, count);
        kernels->accumulate_moves_rows(rows, rows, centers_ptr + base, delta, 1, count,
                                       moves_ptr + flat(base, delta, 0));
        last = count - 1;
    }
    return 0;
}

VELK_INTERNAL int _velk_best_path_from_moves(const uint8_t *moves_ptr,
                                             const uint32_t *centers_ptr, uint32_t n,
                                             uint32_t delta, PATH_CELL **best_path_ptr,
                                             uint32_t *best_path_len)
{
    return walk_back(centers_ptr, n, delta, best_path_ptr, best_path_len,
                     [&](uint32_t i, uint32_t j) -> unsigned {
                         const uint32_t r_j = j - centers_ptr[i];
                         // Outside the band no move was recorded; the
                         // caller walks the matrix itself.
                         return r_j < delta ? moves_ptr[flat(i, delta, r_j)] : HAND_BACK;
                     });
}

#if defined(VELK_TEST_HOOKS)
// Test builds only: the forced variant's accumulation with moves over a
// caller's cost matrix and any centers (n >= 1, delta >= 1). Returns -1
// when no vector variant is active.
VELK_INTERNAL int velk_testing_accumulate_moves(const double *cost_matrix_ptr,
                                                const uint32_t *centers_ptr, uint32_t n,
                                                uint32_t delta, double *acc_ptr,
                                                uint8_t *moves_ptr)
{
    const velk::Kernels *kernels = velk::active_kernels();
    if (kernels == nullptr) {
        return -1;
    }
    std::memcpy(acc_ptr, cost_matrix_ptr, flat(n, delta, 0) * sizeof(double));
    accumulate_first_row_in_place(acc_ptr, delta);
    kernels->accumulate_moves_rows(acc_ptr, acc_ptr, centers_ptr, delta, 1, n, moves_ptr);
    return 0;
}
#endif

}  // extern "C"

