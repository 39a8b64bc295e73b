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
// move, two bits (the kernels write a byte a cell into the scratch; each
// block's moves are packed four to a byte once it is done). Should the
// walk leave the bands where only values can steer it, the matrix is
// computed after all (the hand-back).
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

// Bytes a cell of a block takes: its value, and in the pass that keeps
// moves its move until the block's moves are packed.
constexpr size_t MATRIX_CELL_BYTES = sizeof(double);
constexpr size_t MOVES_CELL_BYTES = sizeof(double) + 1;

// Rows per block: about block_bytes() of them, a whole number of
// wavefronts, at least one wavefront.
uint32_t block_rows(const Kernels &kernels, uint32_t delta, size_t cell_bytes)
{
    const size_t row_bytes = static_cast<size_t>(delta) * cell_bytes;
    const size_t wave = kernels.rows_per_wavefront;
    size_t rows = std::max<size_t>(1, block_bytes() / row_bytes);
    rows = std::max(wave, (rows + wave - 1) / wave * wave);
    return static_cast<uint32_t>(std::min<size_t>(rows, UINT32_MAX - 1));
}

// How close to a multiple of 512 frames the second wave's length must be
// for its rows to be read from a spaced copy (DoubleFrames::spaced_frames).
constexpr uint32_t SPACED_WITHIN = 24;

// Where a pass reads the frames of the two waves. DoubleFrames hands the
// kernels the caller's double matrices. FloatFrames holds float matrices
// and converts, for each block of rows, the first wave's frames of those
// rows and the second wave's frames their bands reach into a scratch of
// doubles; every float is a double exactly, so each cell's cost is the one
// the double matrices give, and no double copy of a whole wave is made.
// With a factor above 1 its frames are the means of that many consecutive
// float frames, summed in double in their order and divided by the factor,
// the last frame of each wave given in double: the pooled levels of the
// multiscale alignment aligned without a double copy of the level.
// FloatFrames also takes each block's norms from its converted frames
// (a frame's norm reads that frame alone: any block gives the same norms),
// so it needs no norm vector of a whole wave (whole_norms).
struct DoubleFrames {
    static constexpr bool whole_norms = true;
    static constexpr bool fused_matrix = true;
    const double *mfcc1, *mfcc2;
    // The second wave with its rows moved apart, made at the first call
    // that may use it (see spaced_frames).
    CBuffer<double> spaced;
    uint32_t spacing = 0;
    bool spaced_tried = false;

    // Rows of m frames lie m * 8 bytes apart; when that is within a few
    // frames of a multiple of 4 KB, the l rows that the lanes' pass reads
    // side by side fall into the same few sets of L1 and evict each other
    // (whole calls at n = 20,000, delta = 1,500: 1.45x slower at m =
    // 20,480, 1.27x at 20,488). A copy with rows 136 frames past a multiple
    // of 512 apart reads at the usual speed, for l * spacing doubles made
    // once. The copy pays only that close: measured on the pass at delta =
    // 1,500, it gained 1.23x, 1.14x and 1.10x at 8, 16 and 24 frames from
    // the multiple, nothing at 32; 48 frames away (m = 2,000) it cost
    // 1.07-1.26x at 64 to 300 columns, and 1.47x where its memory came
    // fresh from the system at every call. Without the memory for it the
    // pass reads the caller's matrix, only slower.
    const double *spaced_frames(const Kernels &kernels, uint32_t m, uint32_t l, uint32_t delta)
    {
        if (!spaced_tried) {
            spaced_tried = true;
            const uint32_t residue = m % 512;
            if (kernels.reads_rows_side_by_side != nullptr &&
                kernels.reads_rows_side_by_side(delta, l) && l > 1 &&
                (residue <= SPACED_WITHIN || residue >= 512 - SPACED_WITHIN) &&
                m <= UINT32_MAX - 1024) {
                spacing = m - residue + (residue <= SPACED_WITHIN ? 136 : 648);
                spaced = calloc_buffer<double>(flat(l, spacing, 0));
                if (spaced) {
                    for (uint32_t k = 0; k < l; ++k) {
                        std::memcpy(spaced.get() + flat(k, spacing, 0), mfcc2 + flat(k, m, 0),
                                    static_cast<size_t>(m) * sizeof(double));
                    }
                }
            }
        }
        return spaced.get();
    }

    bool norms(const Kernels &kernels, uint32_t n, uint32_t m, uint32_t l, double *norm1,
               double *norm2)
    {
        kernels.norms(mfcc1, n, l, norm1);
        kernels.norms(mfcc2, m, l, norm2);
        return true;
    }

    // Rows [begin, end) of `task`, whose row 0 is row `base` of the waves.
    bool cost_rows(const Kernels &kernels, CostTask task, uint32_t base, uint32_t begin,
                   uint32_t end)
    {
        task.mfcc1 = mfcc1 + base;
        task.mfcc2 = mfcc2;
        kernels.cost_rows(task, begin, end);
        return true;
    }

    // Rows [begin, end) (the row above accumulated unless begin is 0)
    // costed and accumulated in one pass (Kernels::cost_accumulate_rows).
    bool cost_accumulate_rows(const Kernels &kernels, CostTask task, uint32_t base,
                              uint32_t begin, uint32_t end)
    {
        task.mfcc1 = mfcc1 + base;
        task.mfcc2 = mfcc2;
        kernels.cost_accumulate_rows(task, begin, end);
        return true;
    }

    // The moves of rows [begin, end) (begin >= 1) straight from the frames
    // (Kernels::cost_accumulate_moves_rows), rows counted as in cost_rows.
    bool cost_accumulate_moves_rows(const Kernels &kernels, CostTask task, uint32_t base,
                                    uint32_t begin, uint32_t end, uint8_t *moves)
    {
        task.mfcc1 = mfcc1 + base;
        task.mfcc2 = mfcc2;
        task.mfcc2_spaced = spaced_frames(kernels, task.m, task.l, task.delta);
        task.spacing = spacing;
        kernels.cost_accumulate_moves_rows(task, begin, end, moves);
        return true;
    }
};

// A scratch that grows to the largest block asked for.
template <class T>
struct Scratch {
    CBuffer<T> values;
    size_t size = 0;

    T *at_least(size_t count)
    {
        if (!values || count > size) {
            values = calloc_buffer<T>(count);  // one value for a count of 0
            size = values ? count : 0;
        }
        return values.get();
    }
};

struct FloatFrames {
    static constexpr bool whole_norms = false;
    static constexpr bool fused_matrix = false;
    const float *mfcc1, *mfcc2;
    Scratch<double> first, second;
    Scratch<uint32_t> starts;
    // Pooling (factor above 1): the float matrices' own frame counts (their
    // strides) and each wave's last frame, l doubles.
    uint32_t factor = 1;
    uint32_t stride1 = 0, stride2 = 0;
    const double *last1 = nullptr, *last2 = nullptr;
    // Each block's norms.
    Scratch<double> first_norms{}, second_norms{};

    // Frames of a wave of `frames` frames (the second wave's with `second`)
    // from `begin` on, `count` of them, into a double matrix of stride
    // `width` >= count, zeros past them.
    void convert(const float *mfcc, bool second, uint32_t frames, uint32_t l, uint32_t begin,
                 uint32_t count, uint32_t width, double *out) const
    {
        for (uint32_t k = 0; k < l; ++k) {
            std::fill(out + flat(k, width, count), out + flat(k, width, width), 0.0);
        }
        if (factor == 1) {
            for (uint32_t k = 0; k < l; ++k) {
                const float *from = mfcc + flat(k, frames, begin);
                double *to = out + flat(k, width, 0);
                for (uint32_t r = 0; r < count; ++r) {
                    to[r] = static_cast<double>(from[r]);
                }
            }
            return;
        }
        const uint32_t stride = second ? stride2 : stride1;
        const double *last = second ? last2 : last1;
        const double divisor = static_cast<double>(factor);
        for (uint32_t k = 0; k < l; ++k) {
            const float *from = mfcc + flat(k, stride, 0);
            double *to = out + flat(k, width, 0);
            for (uint32_t r = 0; r < count; ++r) {
                const uint32_t frame = begin + r;
                if (frame + 1 == frames) {
                    to[r] = last[k];
                    continue;
                }
                const float *group = from + static_cast<size_t>(frame) * factor;
                double sum = static_cast<double>(group[0]);
                for (uint32_t q = 1; q < factor; ++q) {
                    sum += static_cast<double>(group[q]);
                }
                to[r] = sum / divisor;
            }
        }
    }

    // Each block's norms are its own (block): none of the whole waves.
    bool norms(const Kernels &, uint32_t, uint32_t, uint32_t, double *, double *)
    {
        return true;
    }

    // Rows [begin, end) of `task` (begin < end) as a task of their own over
    // converted frames: its row 0 is row `begin`, its columns start at the
    // first one their bands reach, both strides those of the converted
    // frames, with the norms of those frames.
    bool block(const Kernels &kernels, const CostTask &task, uint32_t base, uint32_t begin,
               uint32_t end, CostTask &out)
    {
        const uint32_t count = end - begin;
        uint32_t lo = task.centers[begin], hi = task.centers[begin];
        for (uint32_t r = begin + 1; r < end; ++r) {
            lo = std::min(lo, task.centers[r]);
            hi = std::max(hi, task.centers[r]);
        }
        const uint32_t span = hi - lo + task.delta;  // the bands lie inside the wave
        // The converted second wave's rows a whole number of eight frames
        // apart, zeros past the span (no band reaches them): every row then
        // lies alike on the cache lines, where the Zen 5 lanes' pass loads
        // its blocks on whole lines (LaneCostWavefront::to_whole_lines).
        const uint32_t width = span <= UINT32_MAX - 7 ? (span + 7) / 8 * 8 : span;
        double *rows = first.at_least(flat(task.l, count, 0));
        double *columns = second.at_least(flat(task.l, width, 0));
        uint32_t *starts_ptr = starts.at_least(count);
        double *norm1 = first_norms.at_least(count);
        double *norm2 = second_norms.at_least(width);
        if (rows == nullptr || columns == nullptr || starts_ptr == nullptr || norm1 == nullptr ||
            norm2 == nullptr) {
            return false;
        }
        convert(mfcc1, false, task.n, task.l, base + begin, count, count, rows);
        convert(mfcc2, true, task.m, task.l, lo, span, width, columns);
        kernels.norms(rows, count, task.l, norm1);
        kernels.norms(columns, width, task.l, norm2);
        for (uint32_t r = 0; r < count; ++r) {
            starts_ptr[r] = task.centers[begin + r] - lo;
        }
        out = {rows,   columns, norm1,  norm2,   starts_ptr, task.cost + flat(begin, task.delta, 0),
               count,  width,   task.l, task.delta};
        return true;
    }

    bool cost_rows(const Kernels &kernels, CostTask task, uint32_t base, uint32_t begin,
                   uint32_t end)
    {
        if (begin >= end) {
            return true;
        }
        CostTask rows;
        if (!block(kernels, task, base, begin, end, rows)) {
            return false;
        }
        kernels.cost_rows(rows, 0, end - begin);
        return true;
    }

    // The block starts one row early, at the accumulated row above.
    bool cost_accumulate_moves_rows(const Kernels &kernels, CostTask task, uint32_t base,
                                    uint32_t begin, uint32_t end, uint8_t *moves)
    {
        if (begin >= end) {
            return true;
        }
        CostTask rows;
        if (!block(kernels, task, base, begin - 1, end, rows)) {
            return false;
        }
        kernels.cost_accumulate_moves_rows(rows, 1, end - begin + 1,
                                           moves + flat(begin - 1, task.delta, 0));
        return true;
    }
};

// What a pass needs before its first row: the norm vectors (both asked for
// before either is tested), then its scratch of `scratch_values` doubles;
// once both are held, the norm of every frame and, unless the caller gave
// the bands (place_ptr null), the band of every row placed into place_ptr.
struct Pass {
    NormVectors norms;
    CBuffer<double> scratch;
};

template <class Frames>
velk_status start_pass(const Kernels &kernels, Frames &frames, uint32_t delta,
                       uint32_t *place_ptr, uint32_t n, uint32_t m, uint32_t l,
                       size_t scratch_values, Pass &pass)
{
    pass.norms = Frames::whole_norms ? request_norm_vectors(n, m) : request_norm_vectors(0, 0);
    if (!pass.norms.obtained()) {
        return VELK_NO_MEMORY_FOR_COST;
    }
    pass.scratch = calloc_buffer<double>(scratch_values);
    if (!pass.scratch) {
        return VELK_NO_MEMORY_FOR_ACCUMULATION;
    }
    if (!frames.norms(kernels, n, m, l, pass.norms.first.get(), pass.norms.second.get())) {
        return VELK_NO_MEMORY_FOR_COST;
    }
    if (place_ptr != nullptr) {
        place_bands(n, m, delta, place_ptr);
    }
    return VELK_DONE;
}

// The two passes over bands that are placed (place_ptr == centers_ptr) or
// given (place_ptr null, centers_ptr the caller's); what they compute from
// the bands is the same either way.
template <class Frames>
velk_status accumulate_pass(Frames &frames, uint32_t delta, double *cost_matrix_ptr,
                            const uint32_t *centers_ptr, uint32_t *place_ptr, uint32_t n,
                            uint32_t m, uint32_t l);
template <class Frames>
velk_status moves_pass(Frames &frames, uint32_t delta, uint8_t *packed_ptr,
                       const uint32_t *centers_ptr, uint32_t *place_ptr, uint32_t n, uint32_t m,
                       uint32_t l);

}  // namespace

size_t block_bytes()
{
    // About a quarter of a second-level cache: the block's costs, its
    // accumulated values and the row above stay there between passes.
    return forced_block_bytes != 0 ? forced_block_bytes : size_t(256) << 10;
}

void set_block_bytes(size_t bytes) { forced_block_bytes = bytes; }

void place_bands(uint32_t n, uint32_t m, uint32_t delta, uint32_t *centers)
{
    const Kernels &kernels = active_kernels();
    if (kernels.place_bands != nullptr) {
        kernels.place_bands(n, m, delta, 0, n, centers);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        centers[i] = band_start(i, n, m, delta);
    }
}

bool moves_pay(uint32_t n, uint32_t delta)
{
    if (n < 2 || delta == 0) {
        return false;
    }
    // The block and the row above it, with the block's moves a byte a cell,
    // and the packed moves must take less memory than the matrix.
    const uint64_t scratch_rows =
        static_cast<uint64_t>(block_rows(active_kernels(), delta, MOVES_CELL_BYTES)) + 1;
    const uint64_t scratch = scratch_rows * delta * MOVES_CELL_BYTES;
    const uint64_t packed = static_cast<uint64_t>(n) * packed_row_bytes(delta);
    return scratch + packed <= static_cast<uint64_t>(n) * delta * sizeof(double);
}

uint32_t packed_row_bytes(uint32_t delta) { return delta / 4 + (delta % 4 != 0 ? 1 : 0); }

void pack_moves(const uint8_t *moves, uint32_t count, uint8_t *packed)
{
    size_t r = 0;
    for (; count - r >= 4; r += 4) {
        const uint32_t word = static_cast<uint32_t>(moves[r]) |
                              static_cast<uint32_t>(moves[r + 1]) << 8 |
                              static_cast<uint32_t>(moves[r + 2]) << 16 |
                              static_cast<uint32_t>(moves[r + 3]) << 24;
        // Move q, at bit 8q, is multiplied to bit 8q + 6 (4 - q) = 24 + 2q;
        // every other partial product lands below bit 24, without a carry
        // into it (the moves are below 4), or at bit 32 and above.
        packed[r / 4] = static_cast<uint8_t>((word * 0x01041040u) >> 24);
    }
    if (r < count) {
        unsigned last = 0;
        for (size_t q = 0; r + q < count; ++q) {
            last |= static_cast<unsigned>(moves[r + q]) << (2 * q);
        }
        packed[r / 4] = static_cast<uint8_t>(last);
    }
}

void unpack_moves(const uint8_t *packed, uint32_t count, uint8_t *moves)
{
    for (uint32_t r = 0; r < count; ++r) {
        moves[r] = static_cast<uint8_t>(packed_move(packed, r));
    }
}

velk_status cost_and_accumulate(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                uint32_t delta, double *cost_matrix_ptr, uint32_t *centers_ptr,
                                uint32_t n, uint32_t m, uint32_t l)
{
    DoubleFrames frames = {mfcc1_ptr, mfcc2_ptr, {}, 0, false};
    return accumulate_pass(frames, delta, cost_matrix_ptr, centers_ptr, centers_ptr, n, m, l);
}

velk_status cost_accumulate_moves(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                  uint32_t delta, uint8_t *packed_ptr, uint32_t *centers_ptr,
                                  uint32_t n, uint32_t m, uint32_t l)
{
    DoubleFrames frames = {mfcc1_ptr, mfcc2_ptr, {}, 0, false};
    return moves_pass(frames, delta, packed_ptr, centers_ptr, centers_ptr, n, m, l);
}

namespace {

template <class Frames>
velk_status accumulate_pass(Frames &frames, uint32_t delta, double *cost_matrix_ptr,
                            const uint32_t *centers_ptr, uint32_t *place_ptr, uint32_t n,
                            uint32_t m, uint32_t l)
{
    const Kernels &kernels = active_kernels();
    // The kernels accumulate in place without a copy of the row; the
    // scratch row of the two-stage form is still obtained, so that the pass
    // fails, or not, as the two stages would.
    Pass pass;
    const velk_status started =
        start_pass(kernels, frames, delta, place_ptr, n, m, l, delta, pass);
    if (started != VELK_DONE) {
        return started;
    }
    advise_huge_pages_for(cost_matrix_ptr, flat(n, delta, 0));
    const double *norm1 = pass.norms.first.get(), *norm2 = pass.norms.second.get();
    const CostTask task = {nullptr, nullptr, norm1, norm2, centers_ptr, cost_matrix_ptr,
                           n,       m,       l,     delta};

    // Blocks of rows small enough to stay in cache between their cost pass
    // and their accumulation pass, in whole wavefronts. Row 0 is
    // accumulated on its own, so the first block's wavefronts start at row
    // 1 and every later block at a wavefront edge.
    const uint32_t block = block_rows(kernels, delta, MATRIX_CELL_BYTES);
    for (uint32_t begin = 0; begin < n;) {
        const uint32_t size = begin == 0 ? block + 1 : block;
        const uint32_t end = n - begin > size ? begin + size : n;
        if constexpr (Frames::fused_matrix) {
            if (kernels.cost_accumulate_rows != nullptr) {
                if (!frames.cost_accumulate_rows(kernels, task, 0, begin, end)) {
                    return VELK_NO_MEMORY_FOR_COST;
                }
                begin = end;
                continue;
            }
        }
        if (!frames.cost_rows(kernels, task, 0, begin, end)) {
            return VELK_NO_MEMORY_FOR_COST;
        }
        if (begin == 0) {
            accumulate_first_row(cost_matrix_ptr, cost_matrix_ptr, delta);
        }
        kernels.accumulate_rows(cost_matrix_ptr, cost_matrix_ptr, centers_ptr, delta,
                                begin == 0 ? 1 : begin, end);
        begin = end;
    }
    return VELK_DONE;
}

template <class Frames>
velk_status moves_pass(Frames &frames, uint32_t delta, uint8_t *packed_ptr,
                       const uint32_t *centers_ptr, uint32_t *place_ptr, uint32_t n, uint32_t m,
                       uint32_t l)
{
    const Kernels &kernels = active_kernels();
    const uint32_t block = std::min(block_rows(kernels, delta, MOVES_CELL_BYTES), n - 1);
    // Row 0 of the scratch holds the accumulated row above the block, the
    // rows after it the block itself; then come the block's moves, a byte a
    // cell and rows counted alike, as the kernels write them, until they
    // are packed.
    const size_t block_cells = flat(block + 1, delta, 0);
    Pass pass;
    const velk_status started =
        start_pass(kernels, frames, delta, place_ptr, n, m, l,
                   block_cells + (block_cells + sizeof(double) - 1) / sizeof(double), pass);
    if (started != VELK_DONE) {
        return started;
    }
    const uint32_t row_bytes = packed_row_bytes(delta);
    advise_huge_pages_for(packed_ptr, flat(n, row_bytes, 0));
    double *rows = pass.scratch.get();
    uint8_t *block_moves_ptr = reinterpret_cast<uint8_t *>(rows + block_cells);
    // Rows [begin, end) of the block whose row 0 is row `base`.
    auto pack_rows = [&](uint32_t base, uint32_t begin, uint32_t end) {
        for (uint32_t r = begin; r < end; ++r) {
            kernels.pack_moves(block_moves_ptr + flat(r, delta, 0), delta,
                               packed_ptr + flat(base + r, row_bytes, 0));
        }
    };
    const double *norm1 = pass.norms.first.get(), *norm2 = pass.norms.second.get();

    // The moves of rows [begin, end) of `task` (begin >= 1, the row above
    // accumulated): from the frames directly where the variant can, else
    // through the block's costs.
    auto block_moves = [&](const CostTask &task, uint32_t base, uint32_t begin, uint32_t end,
                           uint8_t *moves) {
        if (kernels.cost_accumulate_moves_rows != nullptr) {
            return frames.cost_accumulate_moves_rows(kernels, task, base, begin, end, moves);
        }
        if (!frames.cost_rows(kernels, task, base, begin, end)) {
            return false;
        }
        kernels.accumulate_moves_rows(task.cost, task.cost, task.centers, delta, begin, end, moves);
        return true;
    };

    // First block: rows 0 .. block, row 0 at scratch row 0.
    uint32_t end = std::min(block + 1, n);
    const CostTask first = {nullptr, nullptr, norm1, norm2, centers_ptr, rows,
                            n,       m,       l,     delta};
    if (!frames.cost_rows(kernels, first, 0, 0, 1)) {
        return VELK_NO_MEMORY_FOR_COST;
    }
    accumulate_first_row(rows, rows, delta);
    if (!block_moves(first, 0, 1, end, block_moves_ptr)) {
        return VELK_NO_MEMORY_FOR_COST;
    }
    pack_rows(0, 1, end);

    // Every later block of rows [begin, end) is seen through pointers moved
    // to row begin - 1, which lies at scratch row 0: the kernels index rows
    // from there, and all strides stay those of the whole waves.
    uint32_t last = end - 1;  // scratch row of the block's last row
    for (uint32_t begin = end; begin < n; begin = end) {
        std::memcpy(rows, rows + flat(last, delta, 0), static_cast<size_t>(delta) * sizeof(double));
        end = n - begin > block ? begin + block : n;
        const uint32_t base = begin - 1;
        const uint32_t count = end - base;  // rows of the scratch in use
        // Frames that bring each block's own norms hold no vector of the
        // whole wave's, so there is no row `base` of it to point at.
        const double *block_norm1 = Frames::whole_norms ? norm1 + base : norm1;
        const CostTask task = {nullptr, nullptr, block_norm1, norm2, centers_ptr + base,
                               rows,    n,       m,       l,     delta};
        if (!block_moves(task, base, 1, count, block_moves_ptr)) {
            return VELK_NO_MEMORY_FOR_COST;
        }
        pack_rows(base, 1, count);
        last = count - 1;
    }
    return VELK_DONE;
}

// The one-shot pipeline once the sizes are settled (n >= 1, 1 <= delta <=
// m, the path room fits): over the bands it places, or over given_ptr's.
template <class Frames>
velk_status align_in_bands(Frames &frames, uint32_t delta, uint32_t n, uint32_t m, uint32_t l,
                           const uint32_t *given_ptr, const velk_memory *memory,
                           PATH_CELL **best_path_ptr, uint32_t *best_path_len)
{
    auto obtain = [&](velk_buffer_kind kind, uint32_t rows, uint32_t columns) {
        return memory->obtain(memory->context, kind, rows, columns);
    };
    // Placed bands go into a centers buffer of the caller's, obtained after
    // the moves or the matrix so that the call's allocations keep their
    // order; given ones are only read.
    uint32_t *place_ptr = nullptr;
    const uint32_t *centers_ptr = given_ptr;
    auto obtain_centers = [&]() {
        if (centers_ptr == nullptr) {
            place_ptr = static_cast<uint32_t *>(obtain(VELK_BUFFER_CENTERS, n, 1));
            centers_ptr = place_ptr;
        }
        return centers_ptr != nullptr;
    };
    if (moves_pay(n, delta)) {
        // The moves are obtained where the matrix would be.
        auto *moves_ptr =
            static_cast<uint8_t *>(obtain(VELK_BUFFER_MOVES, n, packed_row_bytes(delta)));
        if (moves_ptr == nullptr || !obtain_centers()) {
            return VELK_NO_BUFFER;
        }
        const velk_status made =
            moves_pass(frames, delta, moves_ptr, centers_ptr, place_ptr, n, m, l);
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
    if (cost_matrix_ptr == nullptr || !obtain_centers()) {
        return VELK_NO_BUFFER;
    }
    // After a hand-back placed bands are placed again, to the same values.
    const velk_status made =
        accumulate_pass(frames, delta, cost_matrix_ptr, centers_ptr, place_ptr, n, m, l);
    if (made != VELK_DONE) {
        return made;
    }
    return _compute_best_path(cost_matrix_ptr, centers_ptr, n, delta, best_path_ptr,
                              best_path_len) == 0
               ? VELK_DONE
               : VELK_NO_MEMORY_FOR_PATH;
}

}  // namespace

velk_status best_path_from_moves(const uint8_t *packed_ptr, const uint32_t *centers_ptr,
                                 uint32_t n, uint32_t delta, PATH_CELL **best_path_ptr,
                                 uint32_t *best_path_len)
{
    const uint32_t row_bytes = packed_row_bytes(delta);
    return walk_back(centers_ptr, n, delta, best_path_ptr, best_path_len,
                     [&](uint32_t i, uint32_t j) -> unsigned {
                         const uint32_t r_j = j - centers_ptr[i];
                         // Outside the band no move was recorded.
                         if (r_j >= delta) {
                             return HAND_BACK;
                         }
                         return packed_move(packed_ptr + flat(i, row_bytes, 0), r_j);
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
    DoubleFrames frames = {mfcc1_ptr, mfcc2_ptr, {}, 0, false};
    return align_in_bands(frames, delta, n, m, l, nullptr, memory, best_path_ptr,
                          best_path_len);
}

namespace {

template <class Frames>
velk_status best_path_in_given_bands(Frames &frames, const uint32_t *starts_ptr, uint32_t width,
                                     uint32_t n, uint32_t m, uint32_t l,
                                     const velk_memory *memory, PATH_CELL **best_path_ptr,
                                     uint32_t *best_path_len)
{
    using namespace velk;
    *best_path_ptr = nullptr;
    if (n == 0 || width == 0 || width > m) {
        // Outside the contract: no band of cells exists to walk through.
        *best_path_len = 0;
        return VELK_DONE;
    }
    if (!path_room_fits(path_room(n, width, starts_ptr[n - 1]))) {
        return VELK_NO_MEMORY_FOR_PATH;
    }
    return align_in_bands(frames, width, n, m, l, starts_ptr, memory, best_path_ptr,
                          best_path_len);
}

}  // namespace

extern "C" velk_status velk_best_path_in_bands(const double *mfcc1_ptr, const double *mfcc2_ptr,
                                               const uint32_t *starts_ptr, uint32_t width,
                                               uint32_t n, uint32_t m, uint32_t l,
                                               const velk_memory *memory,
                                               PATH_CELL **best_path_ptr, uint32_t *best_path_len)
{
    velk::DoubleFrames frames = {mfcc1_ptr, mfcc2_ptr, {}, 0, false};
    return best_path_in_given_bands(frames, starts_ptr, width, n, m, l, memory, best_path_ptr,
                                    best_path_len);
}

extern "C" velk_status velk_best_path_in_bands_float(
    const float *mfcc1_ptr, const float *mfcc2_ptr, const uint32_t *starts_ptr, uint32_t width,
    uint32_t n, uint32_t m, uint32_t l, const velk_memory *memory, PATH_CELL **best_path_ptr,
    uint32_t *best_path_len)
{
    velk::FloatFrames frames = {mfcc1_ptr, mfcc2_ptr, {}, {}, {}};
    return best_path_in_given_bands(frames, starts_ptr, width, n, m, l, memory, best_path_ptr,
                                    best_path_len);
}

extern "C" velk_status velk_best_path_in_pooled_bands_float(
    const float *mfcc1_ptr, const float *mfcc2_ptr, uint32_t frames1, uint32_t frames2,
    uint32_t factor, const double *last1_ptr, const double *last2_ptr,
    const uint32_t *starts_ptr, uint32_t width, uint32_t l, const velk_memory *memory,
    PATH_CELL **best_path_ptr, uint32_t *best_path_len)
{
    *best_path_ptr = nullptr;
    *best_path_len = 0;
    if (factor == 0 || frames1 == 0 || frames2 == 0) {
        return VELK_DONE;  // no frame to pool, no cell
    }
    const uint32_t n = frames1 / factor + (frames1 % factor != 0 ? 1 : 0);
    const uint32_t m = frames2 / factor + (frames2 % factor != 0 ? 1 : 0);
    velk::FloatFrames frames = {mfcc1_ptr, mfcc2_ptr, {}, {}, {},
                                factor,    frames1,   frames2, last1_ptr, last2_ptr};
    return best_path_in_given_bands(frames, starts_ptr, width, n, m, l, memory, best_path_ptr,
                                    best_path_len);
}
