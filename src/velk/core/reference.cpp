// The plain loops: the rules of rules.h applied one cell at a time, in the
// order the contract states. They are the "scalar" variant, the one every
// build has and every other variant must match bit for bit.
#include <cmath>

#include "velk/core/rules.h"
#include "velk/core/simd/kernels.h"

namespace velk {

namespace {

void norms(const double *mfcc, uint32_t len, uint32_t size, double *norm)
{
    for (uint32_t i = 0; i < len; ++i) {
        double sum = 0.0;
        for (uint32_t k = 0; k < size; ++k) {
            const double v = mfcc[flat(k, len, i)];
            sum = plus_product<Scalar>(sum, v, v);
        }
        norm[i] = std::sqrt(sum);
    }
}

void cost_rows(const CostTask &t, uint32_t row_begin, uint32_t row_end)
{
    for (uint32_t i = row_begin; i < row_end; ++i) {
        double *row = t.cost + flat(i, t.delta, 0);
        for (uint32_t jj = 0; jj < t.delta; ++jj) {
            const uint32_t j = t.centers[i] + jj;
            double dot = 0.0;
            for (uint32_t k = 0; k < t.l; ++k) {
                dot = plus_product<Scalar>(dot, t.mfcc1[flat(k, t.n, i)], t.mfcc2[flat(k, t.m, j)]);
            }
            row[jj] = cell_cost<Scalar>(dot, t.norm2[j], t.norm1[i]);
        }
    }
}

void accumulate_rows(const double *cost, double *acc, const uint32_t *centers, uint32_t delta,
                     uint32_t row_begin, uint32_t row_end)
{
    for (uint32_t i = row_begin; i < row_end; ++i) {
        accumulate_row(cost, acc, centers, delta, i);
    }
}

void accumulate_moves_rows(const double *cost, double *acc, const uint32_t *centers,
                           uint32_t delta, uint32_t row_begin, uint32_t row_end, uint8_t *moves)
{
    for (uint32_t i = row_begin; i < row_end; ++i) {
        accumulate_row(cost, acc, centers, delta, i);
        uint8_t *out = moves + flat(i, delta, 0);
        for (uint32_t r = 0; r < delta; ++r) {
            out[r] = static_cast<uint8_t>(move_in_matrix(acc, centers, delta, i, r));
        }
    }
}

}  // namespace

extern const Kernels scalar_kernels = {
    norms,   cost_rows, accumulate_rows, 1, accumulate_moves_rows, accumulate_rows,
    nullptr, pack_moves,
};

}  // namespace velk
