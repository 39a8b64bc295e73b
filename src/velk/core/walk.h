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

// The path buffer of a walk from the last cell of the last band, with that
// cell in it: null when no start cell exists (n or delta 0), when the room
// does not fit in 32 bits or when the buffer cannot be obtained.
inline PATH_CELL *start_walk(const uint32_t *centers_ptr, uint32_t n, uint32_t delta)
{
    if (n == 0 || delta == 0) {
        // No start cell exists; refuse before allocating anything.
        return nullptr;
    }
    const uint64_t room = path_room(n, delta, centers_ptr[n - 1]);
    if (!path_room_fits(room)) {
        return nullptr;
    }
    const uint32_t max_path_len = static_cast<uint32_t>(room);
    auto *path = static_cast<PATH_CELL *>(std::calloc(max_path_len, sizeof(PATH_CELL)));
    if (path != nullptr) {
        append_cell(path, 0, n - 1, centers_ptr[n - 1] + delta - 1);
    }
    return path;
}

// The walk's end: its k cells turned into forward order and handed over.
inline velk_status finish_walk(CBuffer<PATH_CELL> &path, uint32_t k, PATH_CELL **best_path_ptr,
                               uint32_t *best_path_len)
{
    *best_path_len = k;
    reverse_cells(path.get(), k);
    *best_path_ptr = path.release();
    return VELK_DONE;
}

template <typename Choose>
velk_status walk_back(const uint32_t *centers_ptr, uint32_t n, uint32_t delta,
                      PATH_CELL **best_path_ptr, uint32_t *best_path_len, Choose choose)
{
    *best_path_ptr = nullptr;
    CBuffer<PATH_CELL> path(start_walk(centers_ptr, n, delta));
    if (!path) {
        return VELK_NO_MEMORY_FOR_PATH;
    }
    uint32_t i = path.get()[0].i;
    uint32_t j = path.get()[0].j;
    uint32_t k = 1;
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
    return finish_walk(path, k, best_path_ptr, best_path_len);
}

// walk_back over a finished accumulated matrix, each step's move that of
// move_in_matrix. The walk is one chain: a step's reads wait on the move
// before it. So the step carries its row along instead of finding it
// again: the row's pointer, and the band starts of the row and of the two
// above it (the third is read a step before any move can need it), so that
// between one move and the next reads there is no multiplication and no
// read of the band starts.
inline velk_status walk_back_matrix(const double *acc, const uint32_t *centers_ptr, uint32_t n,
                                    uint32_t delta, PATH_CELL **best_path_ptr,
                                    uint32_t *best_path_len)
{
    *best_path_ptr = nullptr;
    CBuffer<PATH_CELL> path(start_walk(centers_ptr, n, delta));
    if (!path) {
        return VELK_NO_MEMORY_FOR_PATH;
    }
    uint32_t i = path.get()[0].i;
    uint32_t j = path.get()[0].j;
    uint32_t k = 1;
    const double *row = acc + flat(i, delta, 0);
    uint32_t start = centers_ptr[i];
    uint32_t start_above = i >= 1 ? centers_ptr[i - 1] : 0;
    uint32_t start_two_above = i >= 2 ? centers_ptr[i - 2] : 0;
    while (i != 0 && j != 0) {
        const unsigned move = walk_move(
            walk_candidates(row - delta, row, start - start_above, delta, j - start));
        if (move != LEFT) {
            --i;
            row -= delta;
            start = start_above;
            start_above = start_two_above;
            start_two_above = i >= 2 ? centers_ptr[i - 2] : 0;
        }
        if (move != UP) {
            --j;
        }
        append_cell(path.get(), k++, i, j);
    }
    // Along row 0 or column 0 the walk runs straight to (0, 0).
    while (j != 0) {
        append_cell(path.get(), k++, i, --j);
    }
    while (i != 0) {
        append_cell(path.get(), k++, --i, j);
    }
    return finish_walk(path, k, best_path_ptr, best_path_len);
}

}  // namespace velk

#endif  // VELK_CORE_WALK_H
