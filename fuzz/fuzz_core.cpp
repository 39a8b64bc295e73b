// libFuzzer harness over the exported core functions.
//
// Each input describes either two waves (sizes, coefficients of every kind:
// NaN, infinities, subnormals, huge magnitudes) or a caller-built banded
// matrix with arbitrary centers. Every buffer is allocated at its exact size,
// so AddressSanitizer reports any read or write outside it. Results are
// compared bit for bit (any NaN matching any NaN) with a plain reference
// written here from the rules of the core, for every vector variant the
// processor has, and the walk is checked for its invariants: it starts at
// (0, 0), ends at the start cell, moves by (0, 1), (1, 0) or (1, 1), and
// stays below its room, whose tail stays zero.
#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velk/core/testing.h"
#include "velk/core/velk_func.h"

// The pipeline's hand-back status: the walk over the moves needs values.
constexpr int HANDED_BACK = 5;

namespace {

[[noreturn]] void fail(const char *what, long a = 0, long b = 0)
{
    std::fprintf(stderr, "velk_fuzz_core: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

void expect(bool ok, const char *what, long a = 0, long b = 0)
{
    if (!ok) {
        fail(what, a, b);
    }
}

bool same_bits(double x, double y)
{
    if (std::isnan(x) && std::isnan(y)) {
        return true;  // NaN payloads are not part of the contract
    }
    uint64_t bx, by;
    std::memcpy(&bx, &x, 8);
    std::memcpy(&by, &y, 8);
    return bx == by;
}

void expect_same(const double *got, const double *want, size_t count, const char *what)
{
    for (size_t c = 0; c < count; ++c) {
        if (!same_bits(got[c], want[c])) {
            fail(what, static_cast<long>(c), static_cast<long>(count));
        }
    }
}

// Buffers at their exact size, so that the sanitizer sees every overrun.
template <typename T>
struct Exact {
    explicit Exact(size_t count) : count(count), data(static_cast<T *>(std::malloc(count * sizeof(T) + (count == 0)))) {}
    ~Exact() { std::free(data); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    size_t count;
    T *data;
};

double any_double(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: {
        uint64_t bits = in.ConsumeIntegral<uint64_t>();
        double v;
        std::memcpy(&v, &bits, 8);
        return v;  // any pattern: NaN payloads, infinities, subnormals
    }
    case 1:
        return 0.0;
    case 2:
        return -0.0;
    case 3:
        return std::ldexp(static_cast<double>(in.ConsumeIntegralInRange<int>(-3, 3)),
                          in.ConsumeIntegralInRange<int>(-1074, -1000));
    case 4:
        return std::ldexp(static_cast<double>(in.ConsumeIntegralInRange<int>(-3, 3)),
                          in.ConsumeIntegralInRange<int>(500, 1023));
    case 5:
        return in.ConsumeBool() ? DBL_MAX : -DBL_MAX;
    default:
        return static_cast<double>(in.ConsumeIntegralInRange<int>(-4, 4));
    }
}

// ---- reference, straight from the rules ----

uint32_t ref_center(uint32_t i, uint32_t n, uint32_t m, uint32_t delta)
{
    double q = static_cast<double>(i) / static_cast<double>(n);
    double p = q * static_cast<double>(m);
    uint32_t center_j = static_cast<uint32_t>(static_cast<int64_t>(p));
    uint32_t half = delta >> 1;
    uint32_t start = center_j >= half ? center_j - half : 0;
    if (m < start + delta) {
        start = m - delta;
    }
    return start;
}

double ref_min(double c0, double c1, double c2)
{
    if (c0 <= c1 && c0 <= c2) return c0;
    if (c1 <= c2) return c1;
    return c2;
}

unsigned ref_argmin(double c0, double c1, double c2)
{
    if (c0 <= c1 && c0 <= c2) return 0;
    if (c1 <= c2) return 1;
    return 2;
}

void ref_accumulate(const double *cost, const uint32_t *centers, uint32_t n, uint32_t delta,
                    double *acc)
{
    acc[0] = cost[0];
    for (uint32_t j = 1; j < delta; ++j) acc[j] = acc[j - 1] + cost[j];
    for (uint32_t i = 1; i < n; ++i) {
        uint32_t offset = centers[i] - centers[i - 1];
        for (uint32_t j = 0; j < delta; ++j) {
            // Band columns of row i - 1, wrapped in 32 bits before the test.
            const uint32_t b0 = offset + j, b2 = offset + j - 1;
            size_t up = static_cast<size_t>(i - 1) * delta;
            double c0 = b0 < delta ? acc[up + b0] : DBL_MAX;
            double c1 = j != 0 ? acc[static_cast<size_t>(i) * delta + j - 1] : DBL_MAX;
            double c2 = b2 < delta ? acc[up + b2] : DBL_MAX;
            acc[static_cast<size_t>(i) * delta + j] =
                ref_min(c0, c1, c2) + cost[static_cast<size_t>(i) * delta + j];
        }
    }
}

// The walk's move out of band column r of row i >= 1: 0 up, 1 left, 2 diagonal.
unsigned ref_move(const double *acc, const uint32_t *centers, uint32_t delta, uint32_t i,
                  uint32_t r)
{
    uint32_t offset = centers[i] - centers[i - 1];
    const uint32_t b0 = r + offset, b1 = r - 1, b2 = r + offset - 1;
    size_t up = static_cast<size_t>(i - 1) * delta;
    double c0 = b0 < delta ? acc[up + b0] : DBL_MAX;
    double c1 = b1 < delta ? acc[static_cast<size_t>(i) * delta + b1] : DBL_MAX;
    double c2 = (r != 0 && b2 < delta) ? acc[up + b2] : DBL_MAX;
    return ref_argmin(c0, c1, c2);
}

std::vector<PATH_CELL> ref_walk(const double *acc, const uint32_t *centers, uint32_t n,
                                uint32_t delta)
{
    std::vector<PATH_CELL> path;
    uint32_t i = n - 1, j = centers[n - 1] + delta - 1;
    path.push_back({i, j});
    while (i != 0 || j != 0) {
        if (i == 0) {
            --j;
        } else if (j == 0) {
            --i;
        } else {
            switch (ref_move(acc, centers, delta, i, j - centers[i])) {
            case 0: --i; break;
            case 1: --j; break;
            default: --i; --j; break;
            }
        }
        path.push_back({i, j});
    }
    return std::vector<PATH_CELL>(path.rbegin(), path.rend());
}

// ---- checks of the core ----

void check_walk(const double *acc, const uint32_t *centers, uint32_t n, uint32_t delta)
{
    const uint64_t room = static_cast<uint64_t>(n) + delta + centers[n - 1];
    PATH_CELL *path = reinterpret_cast<PATH_CELL *>(0x1);
    uint32_t length = 0xA5A5A5A5u;
    if (room > UINT32_MAX) {
        // Refused: a room that wrapped would be a buffer shorter than the walk.
        expect(_compute_best_path(acc, centers, n, delta, &path, &length) == 1, "room refused");
        expect(path == nullptr && length == 0xA5A5A5A5u, "refusal left outputs");
        return;
    }
    if (room > (1u << 20)) {
        return;  // a walk that long only costs time
    }
    expect(_compute_best_path(acc, centers, n, delta, &path, &length) == 0, "walk status");
    expect(path != nullptr, "walk buffer");
    const uint32_t start_j = centers[n - 1] + delta - 1;
    expect(length >= 1 && length <= room - 1, "length within the room", length, (long)room);
    expect(path[0].i == 0 && path[0].j == 0, "path starts at (0, 0)");
    expect(path[length - 1].i == n - 1 && path[length - 1].j == start_j, "path ends at the start");
    for (uint32_t k = 1; k < length; ++k) {
        uint32_t di = path[k].i - path[k - 1].i, dj = path[k].j - path[k - 1].j;
        expect((di == 0 && dj == 1) || (di == 1 && dj == 0) || (di == 1 && dj == 1),
               "unit step", k, (long)di * 2 + dj);
    }
    for (uint64_t k = length; k < room; ++k) {
        expect(path[k].i == 0 && path[k].j == 0, "room tail written", (long)k);
    }
    std::vector<PATH_CELL> want = ref_walk(acc, centers, n, delta);
    expect(want.size() == length, "walk length", length, (long)want.size());
    for (uint32_t k = 0; k < length; ++k) {
        expect(want[k].i == path[k].i && want[k].j == path[k].j, "walk cell", k);
    }
    std::free(path);
}

void check_accumulation(const double *cost, const uint32_t *centers, uint32_t n, uint32_t delta)
{
    const size_t cells = static_cast<size_t>(n) * delta;
    Exact<double> want(cells), out(cells), inplace(cells);
    ref_accumulate(cost, centers, n, delta, want.data);
    expect(_compute_accumulated_cost_matrix(cost, centers, n, delta, out.data) == 0,
           "out-of-place status");
    expect_same(out.data, want.data, cells, "out-of-place accumulation");
    std::memcpy(inplace.data, cost, cells * sizeof(double));
    expect(_compute_accumulated_cost_matrix_in_place(inplace.data, centers, n, delta) == 0,
           "in-place status");
    expect_same(inplace.data, want.data, cells, "in-place accumulation");
    check_walk(want.data, centers, n, delta);
    Exact<double> with_moves(cells);
    Exact<uint8_t> moves(cells);
    velk_testing_accumulate_moves(cost, centers, n, delta, with_moves.data, moves.data);
    expect_same(with_moves.data, want.data, cells, "accumulation with moves");
    for (uint32_t i = 1; i < n; ++i) {
        for (uint32_t r = 0; r < delta; ++r) {
            expect(moves.data[static_cast<size_t>(i) * delta + r] ==
                       ref_move(want.data, centers, delta, i, r),
                   "move", i, r);
        }
    }
}

// The one-shot alignment kept as moves: the reference walk's path, or a
// hand-back exactly when that path leaves the bands above row 0 and right
// of column 0.
void check_moves_walk(const double *mfcc1, const double *mfcc2, const double *cost,
                      const uint32_t *centers, uint32_t n, uint32_t m, uint32_t l,
                      uint32_t delta, size_t block_bytes)
{
    const size_t cells = static_cast<size_t>(n) * delta;
    Exact<uint8_t> moves(cells);
    Exact<uint32_t> moves_centers(n);
    if (n < 2) {
        return;  // a single row has no moves
    }
    velk_testing_set_block_bytes(block_bytes);
    const int status =
        _velk_cost_accumulate_moves(mfcc1, mfcc2, delta, moves.data, moves_centers.data, n, m, l);
    velk_testing_set_block_bytes(0);
    expect(status == 0, "moves status", status);
    expect(std::memcmp(moves_centers.data, centers, n * sizeof(uint32_t)) == 0, "moves centers");
    const uint64_t room = static_cast<uint64_t>(n) + delta + centers[n - 1];
    if (room > (1u << 20)) {
        return;
    }
    Exact<double> acc(cells);
    ref_accumulate(cost, centers, n, delta, acc.data);
    const std::vector<PATH_CELL> want = ref_walk(acc.data, centers, n, delta);
    bool leaves = false;
    for (const PATH_CELL &c : want) {
        leaves = leaves || (c.i != 0 && c.j != 0 && c.j - centers[c.i] >= delta);
    }
    PATH_CELL *path = reinterpret_cast<PATH_CELL *>(0x1);
    uint32_t length = 0xA5A5A5A5u;
    const int walked =
        velk_testing_best_path_from_moves(moves.data, centers, n, delta, &path, &length);
    if (leaves) {
        expect(walked == HANDED_BACK && path == nullptr && length == 0xA5A5A5A5u,
               "moves hand-back", walked);
        return;
    }
    expect(walked == 0 && path != nullptr, "moves walk status", walked);
    expect(length == want.size(), "moves walk length", length, (long)want.size());
    for (uint32_t k = 0; k < length; ++k) {
        expect(want[k].i == path[k].i && want[k].j == path[k].j, "moves walk cell", k);
    }
    std::free(path);
}

void run_waves(FuzzedDataProvider &in)
{
    const uint32_t l = in.ConsumeIntegralInRange<uint32_t>(0, 6);
    const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    const uint32_t m = in.ConsumeIntegralInRange<uint32_t>(0, 60);
    uint32_t delta = in.ConsumeBool() ? m : in.ConsumeIntegralInRange<uint32_t>(0, m + 2);
    Exact<double> mfcc1(static_cast<size_t>(l) * n), mfcc2(static_cast<size_t>(l) * m);
    for (size_t c = 0; c < mfcc1.count; ++c) mfcc1.data[c] = any_double(in);
    for (size_t c = 0; c < mfcc2.count; ++c) mfcc2.data[c] = any_double(in);
    const size_t cells = static_cast<size_t>(n) * delta;
    Exact<double> cost(cells);
    Exact<uint32_t> centers(n);
    expect(_compute_cost_matrix(mfcc1.data, mfcc2.data, delta, cost.data, centers.data, n, m,
                                l) == 0,
           "cost status");
    if (delta > m) {
        return;  // outside the contract: only the absence of faults counts
    }
    std::vector<double> norm1(n), norm2(m);
    _compute_norm2(mfcc1.data, n, l, norm1.data());
    _compute_norm2(mfcc2.data, m, l, norm2.data());
    for (uint32_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (uint32_t k = 0; k < l; ++k) {
            double v = mfcc1.data[static_cast<size_t>(k) * n + i];
            s = s + v * v;
        }
        expect(same_bits(norm1[i], std::sqrt(s)), "norm", i);
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t start = ref_center(i, n, m, delta);
        expect(centers.data[i] == start, "center", i, centers.data[i]);
        expect(static_cast<uint64_t>(start) + delta <= m, "band inside the wave", i);
        expect(i == 0 ? start == 0 || delta == 0 : start >= centers.data[i - 1],
               "centers never decrease", i);
        for (uint32_t jj = 0; jj < delta; ++jj) {
            const uint32_t j = start + jj;
            double s = 0.0;
            for (uint32_t k = 0; k < l; ++k) {
                s = s + mfcc1.data[static_cast<size_t>(k) * n + i] *
                            mfcc2.data[static_cast<size_t>(k) * m + j];
            }
            const double want = 1.0 - s / (norm2[j] * norm1[i]);
            expect(same_bits(cost.data[static_cast<size_t>(i) * delta + jj], want), "cost cell",
                   i, jj);
        }
    }
    if (n == 0 || delta == 0) {
        return;
    }
    {
        Exact<double> fused(cells), acc(cells);
        Exact<uint32_t> fused_centers(n);
        expect(_velk_cost_and_accumulate(mfcc1.data, mfcc2.data, delta, fused.data,
                                         fused_centers.data, n, m, l) == 0,
               "fused status");
        expect(std::memcmp(fused_centers.data, centers.data, n * sizeof(uint32_t)) == 0,
               "fused centers");
        ref_accumulate(cost.data, centers.data, n, delta, acc.data);
        expect_same(fused.data, acc.data, cells, "fused accumulation");
    }
    {
        static const size_t blocks[] = {0, 8, 64, 200, 1000, 4096};
        const size_t block = blocks[in.ConsumeIntegralInRange<size_t>(0, 5)];
        check_moves_walk(mfcc1.data, mfcc2.data, cost.data, centers.data, n, m, l, delta, block);
    }
    check_accumulation(cost.data, centers.data, n, delta);
}

void run_banded(FuzzedDataProvider &in)
{
    const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(1, 48);
    const uint32_t delta = in.ConsumeIntegralInRange<uint32_t>(1, 40);
    Exact<uint32_t> centers(n);
    uint32_t previous = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t c;
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: c = in.ConsumeIntegral<uint32_t>(); break;
        case 1: c = UINT32_MAX - in.ConsumeIntegralInRange<uint32_t>(0, 2 * delta); break;
        case 2: c = previous - in.ConsumeIntegralInRange<uint32_t>(0, delta + 1); break;
        default: c = previous + in.ConsumeIntegralInRange<uint32_t>(0, delta + 1); break;
        }
        centers.data[i] = previous = c;
    }
    const size_t cells = static_cast<size_t>(n) * delta;
    Exact<double> cost(cells);
    for (size_t c = 0; c < cells; ++c) cost.data[c] = any_double(in);
    check_accumulation(cost.data, centers.data, n, delta);
    // Any matrix may be walked, not only an accumulated one.
    check_walk(cost.data, centers.data, n, delta);
}

void run_selection(FuzzedDataProvider &in)
{
    const double c0 = any_double(in), c1 = any_double(in), c2 = any_double(in);
    const double candidates[3] = {c0, c1, c2};
    const unsigned a = _three_way_argmin(c0, c1, c2);
    expect(a == ref_argmin(c0, c1, c2), "argmin", a);
    const double chosen = _three_way_min(c0, c1, c2);
    expect(std::memcmp(&chosen, &candidates[a], 8) == 0, "min is the argmin's candidate", a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange<int>(0, 2);
    // A variant of the list by number (the widest when the processor lacks
    // it); numbers past the list's end wrap around. The number's two low
    // bits come from the input, the next one from the input's length: every
    // variant of the list is reached, and the kept inputs of even length
    // (the regression inputs among them) still pick the variants 0-3 they
    // were found with.
    uint32_t count = 0;
    while (velk_testing_variant_name(count) != nullptr) {
        ++count;
    }
    const uint32_t number =
        in.ConsumeIntegralInRange<uint32_t>(0, 3) + 4 * static_cast<uint32_t>(size & 1);
    const uint32_t variant = number % count;
    if (velk_testing_force_variant(velk_testing_variant_name(variant)) != 0) {
        velk_testing_force_variant(nullptr);
    }
    switch (mode) {
    case 0: run_waves(in); break;
    case 1: run_banded(in); break;
    default: run_selection(in); break;
    }
    return 0;
}
