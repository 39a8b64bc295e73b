// The walk back from the last cell of the last band to (0, 0), shared by
// the walk over an accumulated matrix (_compute_best_path) and the walk over
// the moves of the one-shot pipeline.
#ifndef VELK_CORE_WALK_H
#define VELK_CORE_WALK_H

#include <cstdint>

#include "velk/core/buffers.h"
#include "velk/core/rules.h"
#include "velk/core/velk_func.h"
#include "velk/core/velk_internal.h"

namespace velk {

// choose(i, j) gives the move out of (i, j) for i >= 1 and j >= 1, or
// HAND_BACK to give up. Returns VELK_DONE with the path in forward order in
// *best_path_ptr and its length in *best_path_len; VELK_NO_MEMORY_FOR_PATH
// when the buffer cannot be obtained, when no start cell exists (n or delta
// 0) or when the room does not fit in 32 bits; VELK_HANDED_BACK when choose
// gave up. *best_path_ptr is null but on success, *best_path_len untouched.
constexpr unsigned HAND_BACK = 3;

// Cell k of a path buffer becomes (i, j): _append's work, here so that the
// walk has it inline. The exported function may be interposed, so a call of
// it from inside the library goes through the procedure linkage table at
// every step of the walk (about a tenth of a call at n = 100, delta = 10).
inline void append_cell(PATH_CELL *path, uint32_t k, uint32_t i, uint32_t j)
{
    path[k].i = i;
    path[k].j = j;
}

// The first `length` cells reversed in place: _reverse's work, likewise.
inline void reverse_cells(PATH_CELL *path, uint32_t length)
{
    if (length < 2) {
        return;
    }
    for (uint32_t a = 0, b = length - 1; a < length / 2; ++a, --b) {
        const uint32_t tmp_i = path[a].i;
        const uint32_t tmp_j = path[a].j;
        path[a] = path[b];
        path[b].i = tmp_i;
        path[b].j = tmp_j;
    }
}

template <typename Choose>
velk_status walk_back(const uint32_t *centers_ptr, uint32_t n, uint32_t delta,
                      PATH_CELL **best_path_ptr, uint32_t *best_path_len, Choose choose)
{
    *best_path_ptr = nullptr;
    if (n == 0 || delta == 0) {
        // No start cell exists; refuse before allocating anything.
        return VELK_NO_MEMORY_FOR_PATH;
    }
    const uint64_t room = path_room(n, delta, centers_ptr[n - 1]);
    if (!path_room_fits(room)) {
        return VELK_NO_MEMORY_FOR_PATH;
    }
    const uint32_t max_path_len = static_cast<uint32_t>(room);
    CBuffer<PATH_CELL> path(
        static_cast<PATH_CELL *>(std::calloc(max_path_len, sizeof(PATH_CELL))));
    if (!path) {
        return VELK_NO_MEMORY_FOR_PATH;
    }
    uint32_t i = n - 1;
    uint32_t j = centers_ptr[n - 1] + delta - 1;
    uint32_t k = 0;
    append_cell(path.get(), k++, i, j);
    while (i != 0 || j != 0) {
        if (i == 0) {
            --j;
        } else if (j == 0) {
            --i;
        } else {
            const unsigned move = choose(i, j);
            if (move == HAND_BACK) {
                return VELK_HANDED_BACK;
            }
            take_move(move, i, j);
        }
        append_cell(path.get(), k++, i, j);
    }
    *best_path_len = k;
    reverse_cells(path.get(), k);
    *best_path_ptr = path.release();
    return VELK_DONE;
}

}  // namespace velk

#endif  // VELK_CORE_WALK_H
