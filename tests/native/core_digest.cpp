// Every exported stage of the core on a fixed table of generated inputs,
// under every variant the processor has, reduced to one digest line a case.
//
// Within one run, each variant's outputs must equal the plain loops' bit for
// bit (any NaN matching any NaN), or the program names the case and fails.
// Across machines, the printed lines are what is compared: the inputs come
// from a seeded generator that uses integer arithmetic alone, so two builds
// for different processors (x86-64 natively, aarch64 under an emulator) read
// the same doubles and must print the same digests.
//
// Usage: core_digest (no arguments); the digests go to standard output.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velk/core/testing.h"
#include "velk/core/velk_func.h"

namespace {

struct Rng {
    uint64_t state;
    uint64_t next()
    {
        // splitmix64: integer operations only, the same on every processor.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }
    // A double built from integers and a power of two: exact everywhere.
    double value(int min_exp, int max_exp)
    {
        const int64_t mantissa = static_cast<int64_t>(next() >> 11) - (int64_t(1) << 52);
        const int e = min_exp + static_cast<int>(below(static_cast<uint32_t>(max_exp - min_exp + 1)));
        return std::ldexp(static_cast<double>(mantissa), e - 52);
    }
};

double bits_double(uint64_t b)
{
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

const double SPECIAL[] = {0.0,     -0.0,    1.0,      -1.0,   3.0,     1e200,   -1e200,
                          1e-200,  5e-324, INFINITY, -INFINITY, NAN,  DBL_MAX, -DBL_MAX};

enum Flavour { NORMAL, TIES, SPECIALS };

std::vector<double> mfcc(Rng &rng, uint32_t l, uint32_t frames, Flavour flavour)
{
    std::vector<double> a(static_cast<size_t>(l) * frames);
    for (double &v : a) {
        switch (flavour) {
        case NORMAL:
            v = rng.value(-3, 3);
            break;
        case TIES:
            v = static_cast<double>(static_cast<int>(rng.below(3)) - 1);
            break;
        case SPECIALS:
            v = rng.below(4) == 0 ? SPECIAL[rng.below(sizeof SPECIAL / sizeof SPECIAL[0])]
                                  : rng.value(-8, 8);
            break;
        }
    }
    if (frames > 1 && l > 0 && flavour != NORMAL) {
        const uint32_t zero = rng.below(frames);
        for (uint32_t k = 0; k < l; ++k) {
            a[static_cast<size_t>(k) * frames + zero] = 0.0;
        }
    }
    return a;
}

struct Digest {
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    void byte(uint8_t b)
    {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    void u32(uint32_t v)
    {
        for (int s = 0; s < 32; s += 8) byte(static_cast<uint8_t>(v >> s));
    }
    void f64(double v)
    {
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        if (std::isnan(v)) {
            b = 0x7FF8000000000000ull;  // a NaN's payload and sign are no result
        }
        for (int s = 0; s < 64; s += 8) byte(static_cast<uint8_t>(b >> s));
    }
    void doubles(const std::vector<double> &v)
    {
        u32(static_cast<uint32_t>(v.size()));
        for (double x : v) f64(x);
    }
    void u32s(const std::vector<uint32_t> &v)
    {
        u32(static_cast<uint32_t>(v.size()));
        for (uint32_t x : v) u32(x);
    }
    void path(int status, const PATH_CELL *cells, uint32_t length)
    {
        u32(static_cast<uint32_t>(status));
        if (status == 0) {
            u32(length);
            for (uint32_t k = 0; k < length; ++k) {
                u32(cells[k].i);
                u32(cells[k].j);
            }
        }
    }
};

// One line of output: the stage digests of a case, in a fixed order.
using Stages = std::vector<std::pair<std::string, uint64_t>>;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "core_digest: %s\n", what.c_str());
    std::exit(1);
}

void walk_digest(Digest &d, const double *acc, const uint32_t *centers, uint32_t n, uint32_t delta)
{
    // A band far out along the second wave makes a walk of billions of
    // cells along row 0: that costs only time.
    const uint64_t room = static_cast<uint64_t>(n) + delta + centers[n - 1];
    if (room > (uint64_t(1) << 20)) {
        d.u32(0xFFFFFFFFu);
        return;
    }
    PATH_CELL *path = nullptr;
    uint32_t length = 0;
    const int status = _compute_best_path(acc, centers, n, delta, &path, &length);
    d.path(status, path, length);
    std::free(path);
}

// Two waves: every stage from the matrices on.
// Both accumulations of `cost`, out of place and in place, digested
// together as "acc"; the out-of-place matrix is returned for the walk.
std::vector<double> accumulations(Stages &out, const std::vector<double> &cost,
                                  const std::vector<uint32_t> &centers, uint32_t n,
                                  uint32_t delta)
{
    Digest acc_d;
    std::vector<double> acc(cost.size(), -7.0), in_place = cost;
    acc_d.u32(static_cast<uint32_t>(
        _compute_accumulated_cost_matrix(cost.data(), centers.data(), n, delta, acc.data())));
    acc_d.doubles(acc);
    acc_d.u32(static_cast<uint32_t>(
        _compute_accumulated_cost_matrix_in_place(in_place.data(), centers.data(), n, delta)));
    acc_d.doubles(in_place);
    out.emplace_back("acc", acc_d.h);
    return acc;
}

Stages run_waves(uint64_t seed, uint32_t l, uint32_t n, uint32_t m, uint32_t delta,
                 Flavour flavour, size_t block_bytes)
{
    Rng rng{seed};
    const std::vector<double> a = mfcc(rng, l, n, flavour), b = mfcc(rng, l, m, flavour);
    const size_t cells = static_cast<size_t>(n) * delta;
    Stages out;

    Digest norms;
    std::vector<double> norm1(n), norm2(m);
    _compute_norm2(a.data(), n, l, norm1.data());
    _compute_norm2(b.data(), m, l, norm2.data());
    norms.doubles(norm1);
    norms.doubles(norm2);
    out.emplace_back("norms", norms.h);

    Digest cost_d;
    std::vector<double> cost(cells, -7.0);
    std::vector<uint32_t> centers(n, 7);
    cost_d.u32(static_cast<uint32_t>(
        _compute_cost_matrix(a.data(), b.data(), delta, cost.data(), centers.data(), n, m, l)));
    cost_d.u32s(centers);
    cost_d.doubles(cost);
    out.emplace_back("cost", cost_d.h);
    if (n == 0 || delta == 0) {
        return out;
    }

    const std::vector<double> acc = accumulations(out, cost, centers, n, delta);

    Digest walk;
    walk_digest(walk, acc.data(), centers.data(), n, delta);
    out.emplace_back("path", walk.h);

    velk_testing_set_block_bytes(block_bytes);
    Digest fused_d;
    std::vector<double> fused(cells, -7.0);
    std::vector<uint32_t> fused_centers(n, 7);
    fused_d.u32(static_cast<uint32_t>(_velk_cost_and_accumulate(
        a.data(), b.data(), delta, fused.data(), fused_centers.data(), n, m, l)));
    fused_d.u32s(fused_centers);
    fused_d.doubles(fused);
    out.emplace_back("fused", fused_d.h);

    // The moves exist only where vector kernels do: their status is not a
    // result, the path they give (when they give one) must be the walk's.
    std::vector<uint8_t> moves(cells, 0);
    std::vector<uint32_t> moves_centers(n, 7);
    if (_velk_cost_accumulate_moves(a.data(), b.data(), delta, moves.data(),
                                    moves_centers.data(), n, m, l) == 0) {
        PATH_CELL *path = nullptr;
        uint32_t length = 0;
        const int status = velk_testing_best_path_from_moves(moves.data(), moves_centers.data(), n,
                                                      delta, &path, &length);
        if (status == 0) {
            Digest moves_walk;
            moves_walk.path(0, path, length);
            if (moves_walk.h != walk.h || moves_centers != centers) {
                die("the moves' path is not the walk's");
            }
        }
        std::free(path);
    }
    velk_testing_set_block_bytes(0);
    return out;
}

// A caller-built banded matrix with centers of any kind.
// With wrapping, the bands start near 2^32 and now and then jump anywhere,
// so that band columns wrap before their tests; without, they stay near
// the start and every walk is short enough to take.
Stages run_banded(uint64_t seed, uint32_t n, uint32_t delta, bool wrapping)
{
    Rng rng{seed};
    std::vector<uint32_t> centers(n);
    uint32_t previous = wrapping ? UINT32_MAX - 2 * delta : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t kind = rng.below(24);
        uint32_t step = rng.below(3);
        if (kind == 0) step = delta;
        if (kind == 1) step = delta + 1 + rng.below(5);
        if (kind == 2) step = 0u - 1u - rng.below(delta + 1);
        if (kind == 3 && wrapping) step = static_cast<uint32_t>(rng.next());
        centers[i] = previous = (i == 0 ? previous : previous + step);
    }
    const size_t cells = static_cast<size_t>(n) * delta;
    std::vector<double> cost(cells);
    for (double &v : cost) {
        const uint32_t kind = rng.below(40);
        v = kind == 0   ? SPECIAL[rng.below(sizeof SPECIAL / sizeof SPECIAL[0])]
            : kind == 1 ? bits_double(rng.next())
            : kind < 20 ? static_cast<double>(rng.below(4))
                        : rng.value(-4, 2);
    }
    Stages out;
    const std::vector<double> acc = accumulations(out, cost, centers, n, delta);
    Digest walk;
    walk_digest(walk, acc.data(), centers.data(), n, delta);
    // Any matrix may be walked, not only an accumulated one.
    walk_digest(walk, cost.data(), centers.data(), n, delta);
    out.emplace_back("path", walk.h);
    return out;
}

struct WaveCase {
    uint32_t l, n, m, delta;
    Flavour flavour;
    size_t block_bytes;  // 0: the usual blocks; small ones put block edges everywhere
};

// Shapes that reach every path of the kernels: empty and single frames,
// bands of one column and of the whole wave, odd and even widths, bands
// pinned at either end, disjoint bands, and sizes that fill several
// wavefronts and blocks with ragged ends.
const WaveCase WAVE_CASES[] = {
    {0, 3, 4, 2, NORMAL, 0},       {3, 0, 5, 0, NORMAL, 0},
    {3, 5, 0, 0, NORMAL, 0},       {2, 1, 1, 1, SPECIALS, 0},
    {13, 22, 22, 1, NORMAL, 0},    {4, 10, 90, 9, TIES, 0},
    {5, 2, 100, 10, NORMAL, 0},    {3, 10, 10, 4, TIES, 0},
    {3, 4, 8, 5, SPECIALS, 0},     {6, 17, 17, 17, NORMAL, 0},
    {7, 37, 23, 3, SPECIALS, 0},   {13, 64, 64, 16, NORMAL, 512},
    {13, 101, 77, 31, TIES, 1000}, {20, 150, 140, 33, NORMAL, 0},
    {20, 150, 140, 33, SPECIALS, 2048},
    {13, 257, 300, 40, NORMAL, 4096},
    {20, 600, 500, 80, NORMAL, 0},   {20, 600, 500, 80, TIES, 8192},
    {13, 900, 2000, 120, SPECIALS, 0}, {40, 1500, 1400, 200, NORMAL, 0},
};

struct BandedCase {
    uint32_t n, delta;
    bool wrapping;
};

const BandedCase BANDED_CASES[] = {
    {1, 1, false},    {3, 2, false},    {9, 1, false},
    {40, 5, false},   {64, 8, false},   {200, 13, false},
    {333, 40, false}, {1000, 64, false}, {9, 1, true},
    {64, 8, true},    {333, 40, true},  {1000, 64, true},
};

}  // namespace

int main()
{
    // Every variant of the list that this processor offers; the first is
    // the plain loops.
    std::vector<std::string> variants;
    for (uint32_t v = 0; const char *name = velk_testing_variant_name(v); ++v) {
        if (velk_testing_force_variant(name) == 0) variants.emplace_back(name);
    }
    velk_testing_force_variant(nullptr);
    if (variants.empty() || variants[0] != "scalar") {
        die("the plain loops are not the first variant");
    }
    std::string offered;
    for (const std::string &v : variants) offered += " " + v;
    std::fprintf(stderr, "core_digest: variants%s\n", offered.c_str());

    auto report = [&](const std::string &name, auto run) {
        Stages want;
        for (const std::string &v : variants) {
            velk_testing_force_variant(v.c_str());
            const Stages got = run();
            if (v == variants[0]) {
                want = got;
            } else if (got != want) {
                for (size_t s = 0; s < got.size() && s < want.size(); ++s) {
                    if (got[s] != want[s]) {
                        die(name + ": variant " + v + " differs from the plain loops in stage " +
                            got[s].first);
                    }
                }
                die(name + ": variant " + v + " ran other stages");
            }
        }
        velk_testing_force_variant(nullptr);
        std::printf("%s", name.c_str());
        for (const auto &stage : want) {
            std::printf(" %s=%016llx", stage.first.c_str(),
                        static_cast<unsigned long long>(stage.second));
        }
        std::printf("\n");
    };

    uint64_t seed = 1;
    for (const WaveCase &c : WAVE_CASES) {
        ++seed;
        char name[96];
        std::snprintf(name, sizeof name, "waves l=%u n=%u m=%u delta=%u flavour=%d block=%zu",
                      c.l, c.n, c.m, c.delta, static_cast<int>(c.flavour), c.block_bytes);
        report(name, [&] { return run_waves(seed, c.l, c.n, c.m, c.delta, c.flavour, c.block_bytes); });
    }
    for (const BandedCase &c : BANDED_CASES) {
        ++seed;
        char name[64];
        std::snprintf(name, sizeof name, "banded n=%u delta=%u wrapping=%d", c.n, c.delta,
                      static_cast<int>(c.wrapping));
        report(name, [&] { return run_banded(seed, c.n, c.delta, c.wrapping); });
    }
    return 0;
}
