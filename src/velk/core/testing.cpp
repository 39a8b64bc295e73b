// The core test library's own exports: the stages of the one-shot pipeline
// on raw buffers, and switches that a test changes between calls (the
// variant in use, the block size). Linked only into the test library
// (velk_core_testing) and the fuzzing harness, never into the module, whose
// variant is fixed at import.
#include <cstdlib>
#include <cstring>

#include "velk/core/buffers.h"
#include "velk/core/one_shot.h"
#include "velk/core/rules.h"
#include "velk/core/simd/kernels.h"
#include "velk/core/testing.h"
#include "velk/core/velk_func.h"
#include "velk/core/velk_internal.h"

extern "C" {

// The variant by name, as VELK_VARIANT names it; null for the automatic
// choice.
// Returns 0, or -1 when the name is unknown or the variant not offered.
VELK_EXPORT int velk_testing_force_variant(const char *name)
{
    return velk_choose_variant(name) == VELK_VARIANT_CHOSEN ? 0 : -1;
}

// The name of the index-th variant of the list, offered or not, null past
// the last.
VELK_EXPORT const char *velk_testing_variant_name(uint32_t index)
{
    uint32_t count;
    const velk::Variant *variants = velk::variant_list(&count);
    return index < count ? variants[index].name : nullptr;
}

// The name of the variant this processor gets when none is named.
VELK_EXPORT const char *velk_testing_automatic_variant() { return velk::automatic_variant_name(); }

VELK_EXPORT void velk_testing_set_block_bytes(size_t bytes) { velk::set_block_bytes(bytes); }

VELK_EXPORT int velk_testing_moves_pay(uint32_t n, uint32_t delta)
{
    return velk::moves_pay(n, delta) ? 1 : 0;
}

// The band starts of rows [begin, end) of an n-row wave into
// starts_ptr[i - begin], as the active variant places them (rows of any
// wave, however long, without its n-row buffer). Needs delta <= m.
VELK_EXPORT void velk_testing_place_bands(uint32_t n, uint32_t m, uint32_t delta, uint32_t begin,
                                          uint32_t end, uint32_t *starts_ptr)
{
    const velk::Kernels &kernels = velk::active_kernels();
    if (kernels.place_bands != nullptr) {
        kernels.place_bands(n, m, delta, begin, end, starts_ptr);
        return;
    }
    for (uint32_t i = begin; i < end; ++i) {
        starts_ptr[i - begin] = velk::band_start(i, n, m, delta);
    }
}

// The variant's packing of one row of moves (count bytes, each below 4)
// into (count + 3) / 4 bytes.
VELK_EXPORT void velk_testing_pack_moves(const uint8_t *moves_ptr, uint32_t count,
                                         uint8_t *packed_ptr)
{
    velk::active_kernels().pack_moves(moves_ptr, count, packed_ptr);
}

// The one-shot pipeline's fused pass; sizes outside its contract (no cell,
// or a band wider than the wave) go through the two exported stages.
VELK_EXPORT int _velk_cost_and_accumulate(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                          uint32_t delta, double *cost_matrix_ptr,
                                          uint32_t *centers_ptr, uint32_t n, uint32_t m,
                                          uint32_t l)
{
    if (n == 0 || delta == 0 || delta > m) {
        if (_compute_cost_matrix(mfcc1_ptr, mfcc2_ptr, delta, cost_matrix_ptr, centers_ptr, n, m,
                                 l) != 0) {
            return VELK_NO_MEMORY_FOR_COST;
        }
        return _compute_accumulated_cost_matrix_in_place(cost_matrix_ptr, centers_ptr, n, delta)
                   ? VELK_NO_MEMORY_FOR_ACCUMULATION
                   : VELK_DONE;
    }
    return velk::cost_and_accumulate(mfcc1_ptr, mfcc2_ptr, delta, cost_matrix_ptr, centers_ptr,
                                     n, m, l);
}

// The pass that keeps moves (1 <= delta <= m, n >= 2), a byte a cell into
// moves_ptr (n x delta; row 0 is left as it is): the pass packs them, and
// they come back out of the packed rows, so that tests see every move the
// walk would read. 1 when the packed rows cannot be obtained.
VELK_EXPORT int _velk_cost_accumulate_moves(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                            uint32_t delta, uint8_t *moves_ptr,
                                            uint32_t *centers_ptr, uint32_t n, uint32_t m,
                                            uint32_t l)
{
    const uint32_t row_bytes = velk::packed_row_bytes(delta);
    velk::CBuffer<uint8_t> packed = velk::calloc_buffer<uint8_t>(velk::flat(n, row_bytes, 0));
    if (!packed) {
        return 1;
    }
    const int status = velk::cost_accumulate_moves(mfcc1_ptr, mfcc2_ptr, delta, packed.get(),
                                                   centers_ptr, n, m, l);
    if (status == 0) {
        for (uint32_t i = 1; i < n; ++i) {
            velk::unpack_moves(packed.get() + velk::flat(i, row_bytes, 0), delta,
                               moves_ptr + velk::flat(i, delta, 0));
        }
    }
    return status;
}

// The same pass into the packed rows the walk reads (n rows of
// packed_row_bytes(delta) bytes each, row 0 left as it is), with nothing
// done after it: what a benchmark times as the pass alone. Unpacking a
// byte a cell, as the hook above does for the tests, costs about as much
// as the pass itself would be timed with.
VELK_EXPORT int velk_testing_cost_accumulate_packed_moves(
    const double *mfcc1_ptr, const double *mfcc2_ptr, uint32_t delta, uint8_t *packed_ptr,
    uint32_t *centers_ptr, uint32_t n, uint32_t m, uint32_t l)
{
    return velk::cost_accumulate_moves(mfcc1_ptr, mfcc2_ptr, delta, packed_ptr, centers_ptr, n,
                                       m, l);
}

// The walk over moves given a byte a cell (each below 3; row 0 is not
// read), packed first by the variant in use, as the pass packs its own.
VELK_EXPORT int velk_testing_best_path_from_moves(const uint8_t *moves_ptr,
                                                  const uint32_t *centers_ptr, uint32_t n,
                                                  uint32_t delta, PATH_CELL **best_path_ptr,
                                                  uint32_t *best_path_len)
{
    *best_path_ptr = nullptr;
    const uint32_t row_bytes = velk::packed_row_bytes(delta);
    velk::CBuffer<uint8_t> packed = velk::calloc_buffer<uint8_t>(velk::flat(n, row_bytes, 0));
    if (!packed) {
        return VELK_NO_MEMORY_FOR_PATH;
    }
    for (uint32_t i = 1; i < n; ++i) {
        velk::active_kernels().pack_moves(moves_ptr + velk::flat(i, delta, 0), delta,
                                          packed.get() + velk::flat(i, row_bytes, 0));
    }
    return velk::best_path_from_moves(packed.get(), centers_ptr, n, delta, best_path_ptr,
                                      best_path_len);
}

// The variant's accumulation with moves over a caller's cost matrix and any
// centers (n >= 1, delta >= 1), into acc_ptr.
VELK_EXPORT void velk_testing_accumulate_moves(const double *cost_matrix_ptr,
                                               const uint32_t *centers_ptr, uint32_t n,
                                               uint32_t delta, double *acc_ptr,
                                               uint8_t *moves_ptr)
{
    std::memcpy(acc_ptr, cost_matrix_ptr, velk::flat(n, delta, 0) * sizeof(double));
    velk::accumulate_first_row(acc_ptr, acc_ptr, delta);
    velk::active_kernels().accumulate_moves_rows(acc_ptr, acc_ptr, centers_ptr, delta, 1, n,
                                                 moves_ptr);
}

// The one-shot alignment with calloc'd buffers: 0 with the path (the
// caller frees it), or the status. How many buffers it obtained, of each
// kind, goes to obtained_ptr (matrix, moves, centers).
VELK_EXPORT int velk_testing_best_path_at_once(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                               uint32_t delta, uint32_t n, uint32_t m,
                                               uint32_t l, PATH_CELL **best_path_ptr,
                                               uint32_t *best_path_len, uint32_t *obtained_ptr)
{
    struct Held {
        void *buffers[3] = {nullptr, nullptr, nullptr};
        uint32_t *obtained;
    } held;
    held.obtained = obtained_ptr;
    const velk_memory memory = {
        &held,
        [](void *context, velk_buffer_kind kind, uint32_t rows, uint32_t columns) -> void * {
            Held &h = *static_cast<Held *>(context);
            const size_t size = kind == VELK_BUFFER_MATRIX ? sizeof(double)
                                : kind == VELK_BUFFER_MOVES ? 1
                                                            : sizeof(uint32_t);
            std::free(h.buffers[kind]);
            h.buffers[kind] = std::calloc(velk::flat(rows, columns, 0) + 1, size);
            ++h.obtained[kind];
            return h.buffers[kind];
        },
        [](void *context) {
            Held &h = *static_cast<Held *>(context);
            std::free(h.buffers[VELK_BUFFER_MOVES]);
            h.buffers[VELK_BUFFER_MOVES] = nullptr;
        },
    };
    const velk_status status = velk_best_path_at_once(mfcc1_ptr, mfcc2_ptr, delta, n, m, l,
                                                      &memory, best_path_ptr, best_path_len);
    for (void *buffer : held.buffers) {
        std::free(buffer);
    }
    return status;
}

}  // extern "C"
