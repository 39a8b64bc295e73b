/* The core's second door, for the module layer alone; nothing here is
 * exported from the shared object.
 *
 * It offers what the exported functions of velk_func.h do not: the whole
 * one-shot alignment as one call, with the core's own policy inside (blocks
 * of rows kept in cache, the walk's moves kept instead of the matrix where
 * that saves memory, the hand-back to the matrix, the path room), and the
 * choice of the kernel variant for the process.
 */
#ifndef VELK_CORE_VELK_INTERNAL_H
#define VELK_CORE_VELK_INTERNAL_H

#include <stdint.h>

#include "velk/core/velk_func.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The outcome of a stage of the core, or of the whole one-shot alignment. */
typedef enum velk_status {
    VELK_DONE = 0,
    /* The norm vectors of the cost stage cannot be obtained. */
    VELK_NO_MEMORY_FOR_COST = 1,
    /* The accumulation's scratch (a row, or a block of rows) cannot be
     * obtained. */
    VELK_NO_MEMORY_FOR_ACCUMULATION = 2,
    /* The path buffer cannot be obtained, or its room n + delta +
     * centers[n-1] does not fit in 32 bits. */
    VELK_NO_MEMORY_FOR_PATH = 3,
    /* The caller's memory hook gave no buffer; whatever error it recorded
     * stands. */
    VELK_NO_BUFFER = 4,
    /* Within the pipeline only: the walk over the moves reached a cell
     * outside the bands where the accumulated values must steer it (only
     * NaN, infinite or DBL_MAX values lead there). */
    VELK_HANDED_BACK = 5
} velk_status;

/* The buffers of the one-shot alignment, obtained from the caller so that
 * they are its own objects (the module layer makes NumPy arrays): an n x
 * delta matrix of doubles, or in its place the moves, n rows of
 * (delta + 3) / 4 bytes (two bits a cell), and n band starts. obtain returns null when it cannot; each kind is asked for
 * at most once per call, except that after release_moves the matrix may be
 * asked for. Whatever obtain gave stays the caller's to release. */
typedef enum velk_buffer_kind {
    VELK_BUFFER_MATRIX = 0,
    VELK_BUFFER_MOVES = 1,
    VELK_BUFFER_CENTERS = 2
} velk_buffer_kind;

typedef struct velk_memory {
    void *context;
    void *(*obtain)(void *context, velk_buffer_kind kind, uint32_t rows, uint32_t columns);
    /* The moves are no longer needed: the matrix comes next, in their place. */
    void (*release_moves)(void *context);
} velk_memory;

/* The best path of two waves at once: the cost matrix, its in-place
 * accumulation and the walk back, as the three stages in turn would give
 * it, cell for cell. delta is clamped to m first. On
 * VELK_DONE *best_path_ptr holds the path (null with length 0 when n or the
 * clamped delta is 0: no cell, no path), which the caller frees; otherwise
 * it is null. */
velk_status velk_best_path_at_once(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                   uint32_t delta, uint32_t n, uint32_t m, uint32_t l,
                                   const velk_memory *memory, PATH_CELL **best_path_ptr,
                                   uint32_t *best_path_len);

/* The best path through given bands, by the same cost, accumulation and
 * walk as velk_best_path_at_once: row i is compared with frames
 * starts_ptr[i] ... starts_ptr[i] + width - 1 of the second wave, in place
 * of the bands the core would place. Needs n >= 1, 1 <= width <= m and
 * starts_ptr[i] + width <= m for every row (the caller checks them; with
 * n, width or m outside them no cell exists and the result is VELK_DONE
 * with no path); the path ends at (n - 1, starts_ptr[n - 1] + width - 1).
 * The memory hook is asked for the moves or the matrix, never for centers.
 * With the starts the core places for width it gives exactly
 * velk_best_path_at_once's path. */
velk_status velk_best_path_in_bands(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                    const uint32_t *starts_ptr, uint32_t width, uint32_t n,
                                    uint32_t m, uint32_t l, const velk_memory *memory,
                                    PATH_CELL **best_path_ptr, uint32_t *best_path_len);

/* The same for float matrices (same layout), with the path the double
 * matrices holding the same values give: each block of rows converts its
 * frames to double, exactly, into scratch of its own, so no double copy of
 * a whole wave is made. VELK_NO_MEMORY_FOR_COST also stands for that
 * scratch. */
velk_status velk_best_path_in_bands_float(const float *mfcc1_ptr, const float *mfcc2_ptr,
                                          const uint32_t *starts_ptr, uint32_t width, uint32_t n,
                                          uint32_t m, uint32_t l, const velk_memory *memory,
                                          PATH_CELL **best_path_ptr, uint32_t *best_path_len);

/* The same over the float matrices pooled by `factor` (at least 1): the
 * waves have ceil(frames1 / factor) and ceil(frames2 / factor) frames, frame
 * i the mean of float frames i * factor ... i * factor + factor - 1, summed
 * in double in their order and divided by the factor, except each wave's
 * last frame, which is given (l doubles, last1_ptr and last2_ptr: a last
 * group may be shorter). The matrices have frames1 and frames2 columns;
 * starts_ptr and width are the pooled waves' bands, as above. */
velk_status velk_best_path_in_pooled_bands_float(
    const float *mfcc1_ptr, const float *mfcc2_ptr, uint32_t frames1, uint32_t frames2,
    uint32_t factor, const double *last1_ptr, const double *last2_ptr,
    const uint32_t *starts_ptr, uint32_t width, uint32_t l, const velk_memory *memory,
    PATH_CELL **best_path_ptr, uint32_t *best_path_len);

/* The kernel variant the process uses: null or "" for the automatic choice
 * (the widest one this processor offers, or the one tuned for its kind),
 * else a variant's name. Meant to be called once, before any computation. */
typedef enum velk_variant_choice {
    VELK_VARIANT_CHOSEN = 0,
    VELK_VARIANT_UNKNOWN = 1,     /* no variant of that name */
    VELK_VARIANT_UNAVAILABLE = 2  /* this build or processor lacks it */
} velk_variant_choice;

velk_variant_choice velk_choose_variant(const char *name);

/* The name of the index-th variant this processor offers, narrowest first,
 * or null past the last. */
const char *velk_offered_variant(uint32_t index);

#ifdef __cplusplus
}
#endif

#endif /* VELK_CORE_VELK_INTERNAL_H */
