// Banded DTW core: the exported functions.
//
// Exact arithmetic, relied on by every caller and by every variant of the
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
// The rules themselves live in rules.h; the loops over rows and cells are
// those of the variant in use (simd/kernels.h), the plain ones
// (reference.cpp) among them. This file only gives each exported function
// its contract: sizes it accepts, memory it obtains, status it returns.
#include "velk/core/velk_func.h"

#include <cstring>

#include "velk/core/buffers.h"
#include "velk/core/one_shot.h"
#include "velk/core/rules.h"
#include "velk/core/simd/kernels.h"
#include "velk/core/walk.h"

extern "C" {

VELK_EXPORT uint32_t _nonnegative_difference(uint32_t center_j, uint32_t half_delta)
{
    return velk::nonnegative_difference(center_j, half_delta);
}

VELK_EXPORT void _compute_norm2(const double *mfcc_ptr, const uint32_t mfcc_len,
                                const uint32_t mfcc_size, double *norm2_ptr)
{
    velk::active_kernels().norms(mfcc_ptr, mfcc_len, mfcc_size, norm2_ptr);
}

VELK_EXPORT int _compute_cost_matrix(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                     const uint32_t delta, double *cost_matrix_ptr,
                                     uint32_t *centers_ptr, const uint32_t n,
                                     const uint32_t m, const uint32_t l)
{
    const velk::NormVectors norms = velk::request_norm_vectors(n, m);
    if (!norms.obtained()) {
        return 1;
    }
    const velk::Kernels &kernels = velk::active_kernels();
    kernels.norms(mfcc1_ptr, n, l, norms.first.get());
    kernels.norms(mfcc2_ptr, m, l, norms.second.get());
    if (delta > m) {
        // Outside the contract: the band cannot fit in the wave, so no cost
        // cell is written and the band starts have no meaning.
        for (uint32_t i = 0; i < n; ++i) {
            centers_ptr[i] = m - delta;
        }
        return 0;
    }
    velk::place_bands(n, m, delta, centers_ptr);
    velk::advise_huge_pages_for(cost_matrix_ptr, velk::flat(n, delta, 0));
    const velk::CostTask task = {mfcc1_ptr,   mfcc2_ptr,       norms.first.get(), norms.second.get(),
                                 centers_ptr, cost_matrix_ptr, n,                 m,
                                 l,           delta};
    kernels.cost_rows(task, 0, n);
    return 0;
}

VELK_EXPORT double _three_way_min(double cost0, double cost1, double cost2)
{
    using velk::Scalar;
    return velk::selected<Scalar>(velk::select_among<Scalar>(cost0, cost1, cost2), cost0, cost1,
                                  cost2);
}

VELK_EXPORT void _copy_cost_matrix_row(const double *cost_matrix_ptr, uint32_t row,
                                       uint32_t width, double *buffer_ptr)
{
    std::memcpy(buffer_ptr, cost_matrix_ptr + velk::flat(row, width, 0),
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
    double *acc = accumulated_cost_matrix_ptr;
    velk::advise_huge_pages_for(acc, velk::flat(n, delta, 0));
    velk::accumulate_first_row(cost_matrix_ptr, acc, delta);
    velk::active_kernels().accumulate_matrix_rows(cost_matrix_ptr, acc, centers_ptr, delta, 1, n);
    return 0;
}

VELK_EXPORT int _compute_accumulated_cost_matrix_in_place(double *cost_matrix_ptr,
                                                          const uint32_t *centers_ptr,
                                                          uint32_t n, uint32_t delta)
{
    if (n == 0 || delta == 0) {
        return 0;
    }
    // Every variant reads each cell's cost just before overwriting it and
    // needs no copy of the row; the scratch row is still obtained, so that
    // a call fails, or not, as the contract says.
    velk::CBuffer<double> current_row = velk::calloc_buffer<double>(delta);
    if (!current_row) {
        return 1;
    }
    velk::accumulate_first_row(cost_matrix_ptr, cost_matrix_ptr, delta);
    velk::active_kernels().accumulate_matrix_rows(cost_matrix_ptr, cost_matrix_ptr, centers_ptr,
                                                  delta, 1, n);
    return 0;
}

VELK_EXPORT unsigned int _three_way_argmin(double cost0, double cost1, double cost2)
{
    return velk::move_number(velk::select_among<velk::Scalar>(cost0, cost1, cost2));
}

VELK_EXPORT void _append(PATH_CELL *best_path_ptr, uint32_t k, uint32_t i, uint32_t j)
{
    velk::append_cell(best_path_ptr, k, i, j);
}

VELK_EXPORT void _reverse(PATH_CELL *best_path_ptr, uint32_t best_path_len)
{
    velk::reverse_cells(best_path_ptr, best_path_len);
}

VELK_EXPORT int _compute_best_path(const double *accumulated_cost_matrix_ptr,
                                   const uint32_t *centers_ptr, uint32_t n, uint32_t delta,
                                   PATH_CELL **best_path_ptr, uint32_t *best_path_len)
{
    const velk_status status = velk::walk_back_matrix(accumulated_cost_matrix_ptr, centers_ptr,
                                                      n, delta, best_path_ptr, best_path_len);
    return status == VELK_DONE ? 0 : 1;
}

}  // extern "C"
