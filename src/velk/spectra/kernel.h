// The kernel of velk_mel_power (mel_power.h), compiled once per variant:
// the including file names the namespace, VELK_SPECTRA_VARIANT, and its
// build gives it its instruction set. The code is plain loops over the
// LANES frames of a group, which the compiler turns into vector operations
// of whatever width the instruction set has; each lane's operations, and
// their order, are those written, so every variant gives the same bits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__GNUC__) || defined(__clang__) || defined(_MSC_VER)
#define VELK_SPECTRA_RESTRICT __restrict
#else
#define VELK_SPECTRA_RESTRICT
#endif

// Before a loop over the lanes whose rows never overlap: without it the
// compiler would test every pair of rows at run time, or, past a few rows,
// give up vector code.
#if defined(__clang__)
#define VELK_SPECTRA_LANES _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define VELK_SPECTRA_LANES _Pragma("GCC ivdep")
#elif defined(_MSC_VER)
#define VELK_SPECTRA_LANES __pragma(loop(ivdep))
#else
#define VELK_SPECTRA_LANES
#endif

namespace velk_spectra {
namespace VELK_SPECTRA_VARIANT {

namespace {

// Frames transformed at once: one lane each, 64 bytes of floats per value,
// a whole number of vectors for every instruction set up to 512 bits.
constexpr uint32_t LANES = 16;

struct Free {
    void operator()(void *p) const noexcept { std::free(p); }
};

// Scratch of `count` values aligned to 64 bytes (calloc's own alignment
// may be less), released with the holder.
template <typename T>
struct Aligned {
    std::unique_ptr<unsigned char[], Free> raw;
    T *values = nullptr;

    explicit Aligned(size_t count)
        : raw(static_cast<unsigned char *>(std::calloc(count * sizeof(T) + 64, 1)))
    {
        if (raw) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(raw.get());
            values = reinterpret_cast<T *>(raw.get() + ((64 - at % 64) % 64));
        }
    }
};

using Row = float[LANES];

// One complex value of every lane: its real and imaginary parts side by
// side, so that a butterfly touches two such rows and nothing else.
struct Complex {
    float re[LANES];
    float im[LANES];
};

// Rows of the transform whose later stages run together while they stay
// in the first-level cache (16 KB).
constexpr uint32_t CACHED_ROWS = 128;

// The butterflies of the stage between transforms of 2h and of h points
// on rows [from, to), a whole number of blocks of 2h rows; twiddles[2j],
// twiddles[2j + 1] hold exp(-2 pi i j / 2h).
inline void radix2_stage(Complex *z, const float *twiddles, uint32_t h, uint32_t from,
                         uint32_t to)
{
    for (uint32_t b = from; b < to; b += 2 * h) {
        for (uint32_t j = 0; j < h; ++j) {
            const float wr = twiddles[2 * static_cast<size_t>(j)];
            const float wi = twiddles[2 * static_cast<size_t>(j) + 1];
            float *VELK_SPECTRA_RESTRICT ar = z[b + j].re;
            float *VELK_SPECTRA_RESTRICT ai = z[b + j].im;
            float *VELK_SPECTRA_RESTRICT cr = z[b + j + h].re;
            float *VELK_SPECTRA_RESTRICT ci = z[b + j + h].im;
            VELK_SPECTRA_LANES
            for (uint32_t v = 0; v < LANES; ++v) {
                const float dr = ar[v] - cr[v];
                const float di = ai[v] - ci[v];
                ar[v] = ar[v] + cr[v];
                ai[v] = ai[v] + ci[v];
                cr[v] = wr * dr - wi * di;
                ci[v] = wr * di + wi * dr;
            }
        }
    }
}

// Two stages at once, from transforms of 4q points to four of q: on rows
// [from, to), a whole number of blocks of 4q rows, the four values q apart
// become (x0 + x2) + (x1 + x3), ((x0 + x2) - (x1 + x3)) W^2j,
// ((x0 - x2) - i (x1 - x3)) W^j and ((x0 - x2) + i (x1 - x3)) W^3j, W =
// exp(-2 pi i / 4q): what two stages of halves give, in the same rows, with
// half the passes over them. twiddles[6j ...] holds W^j, W^2j, W^3j.
inline void radix4_stage(Complex *z, const float *twiddles, uint32_t q, uint32_t from,
                         uint32_t to)
{
    for (uint32_t b = from; b < to; b += 4 * q) {
        for (uint32_t j = 0; j < q; ++j) {
            const float *w = twiddles + 6 * static_cast<size_t>(j);
            const float w1r = w[0], w1i = w[1], w2r = w[2], w2i = w[3], w3r = w[4], w3i = w[5];
            float *VELK_SPECTRA_RESTRICT r0 = z[b + j].re;
            float *VELK_SPECTRA_RESTRICT i0 = z[b + j].im;
            float *VELK_SPECTRA_RESTRICT r1 = z[b + j + q].re;
            float *VELK_SPECTRA_RESTRICT i1 = z[b + j + q].im;
            float *VELK_SPECTRA_RESTRICT r2 = z[b + j + 2 * q].re;
            float *VELK_SPECTRA_RESTRICT i2 = z[b + j + 2 * q].im;
            float *VELK_SPECTRA_RESTRICT r3 = z[b + j + 3 * q].re;
            float *VELK_SPECTRA_RESTRICT i3 = z[b + j + 3 * q].im;
            VELK_SPECTRA_LANES
            for (uint32_t v = 0; v < LANES; ++v) {
                const float sr02 = r0[v] + r2[v], si02 = i0[v] + i2[v];
                const float dr02 = r0[v] - r2[v], di02 = i0[v] - i2[v];
                const float sr13 = r1[v] + r3[v], si13 = i1[v] + i3[v];
                const float dr13 = r1[v] - r3[v], di13 = i1[v] - i3[v];
                r0[v] = sr02 + sr13;
                i0[v] = si02 + si13;
                const float ar = sr02 - sr13, ai = si02 - si13;
                r1[v] = w2r * ar - w2i * ai;
                i1[v] = w2r * ai + w2i * ar;
                const float br = dr02 + di13, bi = di02 - dr13;  // (x0 - x2) - i (x1 - x3)
                r2[v] = w1r * br - w1i * bi;
                i2[v] = w1r * bi + w1i * br;
                const float cr = dr02 - di13, ci = di02 + dr13;  // (x0 - x2) + i (x1 - x3)
                r3[v] = w3r * cr - w3i * ci;
                i3[v] = w3r * ci + w3i * cr;
            }
        }
    }
}

// sum[v] = the sum of weights[b] * power[b][v] over b = begin ... end - 1,
// in that order. The sums stay in registers across the bins: GCC and Clang
// are told so by a vector type of all the lanes (elementwise IEEE
// operations, the same as the loop's); other compilers run the loop.
#if defined(__GNUC__) || defined(__clang__)
typedef float Lanes __attribute__((vector_size(sizeof(Row)), aligned(4)));

inline void band_sum(const Row *power, const float *weights, uint32_t begin, uint32_t end,
                     float *sum)
{
    Lanes total = {};
    for (uint32_t b = begin; b < end; ++b) {
        Lanes p;
        std::memcpy(&p, power[b], sizeof(Row));
        total = total + weights[b] * p;
    }
    std::memcpy(sum, &total, sizeof(Row));
}
#else
inline void band_sum(const Row *power, const float *weights, uint32_t begin, uint32_t end,
                     float *sum)
{
    for (uint32_t v = 0; v < LANES; ++v) {
        sum[v] = 0.0f;
    }
    for (uint32_t b = begin; b < end; ++b) {
        for (uint32_t v = 0; v < LANES; ++v) {
            sum[v] = sum[v] + weights[b] * power[b][v];
        }
    }
}
#endif

}  // namespace

int analyse(const float *signal, uint32_t hop, uint32_t count, const float *window,
            uint32_t n_fft, const float *filters, uint32_t n_mels, float *out)
{
    // The real FFT of n_fft samples as a complex FFT of half = n_fft / 2
    // points, z[k] = x[2k] + i x[2k + 1], and one pass that separates the
    // transforms of the even and odd samples again.
    const uint32_t half = n_fft / 2;
    const uint32_t bins = half + 1;
    const size_t rows = half == 0 ? 1 : half;
    Aligned<Complex> values(rows);
    Aligned<Row> power(bins);
    Aligned<float> twiddles(4 * static_cast<size_t>(rows) + 2 * static_cast<size_t>(bins));
    Aligned<uint32_t> reversed(rows), ranges(2 * static_cast<size_t>(n_mels) + 1);
    if (values.values == nullptr || power.values == nullptr ||
        twiddles.values == nullptr || reversed.values == nullptr || ranges.values == nullptr) {
        return 1;
    }
    Complex *z = values.values;
    Row *VELK_SPECTRA_RESTRICT pw = power.values;

    // The transform runs in stages of four (radix4_stage), with one stage
    // of halves first when half is not a power of four. The stage of
    // quarter q finds its twiddles at quad + 6q, the stage of halves at
    // first; the separating pass takes exp(-2 pi i k / n_fft) from
    // split[2k], k = 0 ... half. Each is computed in double and rounded once.
    uint32_t bits = 0;
    while ((1u << bits) < half) {
        ++bits;
    }
    const double pi = 3.14159265358979323846;
    float *first = twiddles.values;
    float *quad = first + rows;
    float *split = quad + 3 * static_cast<size_t>(rows);
    const uint32_t first_h = bits % 2 == 1 ? half / 2 : 0;
    for (uint32_t j = 0; j < first_h; ++j) {
        const double angle = pi * j / first_h;
        first[2 * static_cast<size_t>(j)] = static_cast<float>(std::cos(angle));
        first[2 * static_cast<size_t>(j) + 1] = static_cast<float>(-std::sin(angle));
    }
    for (uint32_t q = (first_h != 0 ? first_h : half) / 4; q >= 1; q /= 4) {
        float *w = quad + 6 * static_cast<size_t>(q);
        for (uint32_t j = 0; j < q; ++j) {
            for (uint32_t p = 1; p <= 3; ++p) {
                const double angle = 2.0 * pi * (static_cast<double>(p) * j) / (4.0 * q);
                w[6 * static_cast<size_t>(j) + 2 * (p - 1)] = static_cast<float>(std::cos(angle));
                w[6 * static_cast<size_t>(j) + 2 * (p - 1) + 1] =
                    static_cast<float>(-std::sin(angle));
            }
        }
    }
    for (uint32_t k = 0; k <= half && half > 0; ++k) {
        const double angle = 2.0 * pi * k / n_fft;
        split[2 * static_cast<size_t>(k)] = static_cast<float>(std::cos(angle));
        split[2 * static_cast<size_t>(k) + 1] = static_cast<float>(-std::sin(angle));
    }
    for (uint32_t k = 0; k < half; ++k) {
        uint32_t r = 0;
        for (uint32_t b = 0; b < bits; ++b) {
            r |= ((k >> b) & 1u) << (bits - 1 - b);
        }
        reversed.values[k] = r;
    }
    // Each filter's first and last bin with a weight: the sum over them is
    // the sum over all bins, in the same order, without the zeros.
    uint32_t *first_bin = ranges.values, *end_bin = ranges.values + n_mels;
    for (uint32_t m = 0; m < n_mels; ++m) {
        const float *weights = filters + static_cast<size_t>(m) * bins;
        uint32_t lo = 0, hi = 0;
        for (uint32_t b = 0; b < bins; ++b) {
            if (weights[b] != 0.0f) {
                if (hi == 0) {
                    lo = b;
                }
                hi = b + 1;
            }
        }
        first_bin[m] = lo;
        end_bin[m] = hi;
    }

    // The group counter is 64 bits wide: in 32 bits a count within LANES
    // of 2^32 would wrap it back to 0, and the loop would never end.
    for (uint64_t group = 0; group < count; group += LANES) {
        const uint32_t used = count - group < LANES ? static_cast<uint32_t>(count - group) : LANES;
        // Lanes past the last frame repeat the group's first frame: the
        // loops stay whole vectors, and those lanes are never written out.
        const float *frame[LANES];
        for (uint32_t v = 0; v < LANES; ++v) {
            frame[v] = signal + static_cast<size_t>(group + (v < used ? v : 0)) * hop;
        }
        if (half == 0) {
            for (uint32_t v = 0; v < LANES; ++v) {
                const float x = frame[v][0] * window[0];
                pw[0][v] = x * x;
            }
        } else {
            // The windowed samples in their own order, one value of all the
            // lanes at a time, so that every store is one whole row.
            for (uint32_t k = 0; k < half; ++k) {
                const float we = window[2 * k], wo = window[2 * k + 1];
                float *VELK_SPECTRA_RESTRICT re = z[k].re;
                float *VELK_SPECTRA_RESTRICT im = z[k].im;
                for (uint32_t v = 0; v < LANES; ++v) {
                    re[v] = frame[v][2 * k] * we;
                    im[v] = frame[v][2 * k + 1] * wo;
                }
            }
            // Decimation in frequency, from the whole transform down to
            // transforms of one point; Z[k] ends in row reversed[k]. A stage
            // works within blocks of its own size, so once the blocks are
            // small each one goes through all the stages left while it is
            // in cache: the same butterflies in another order of blocks, the
            // same bits.
            uint32_t size = half;  // the transforms the next stage splits
            if (first_h != 0) {
                radix2_stage(z, first, first_h, 0, half);
                size = first_h;
            }
            for (; size >= 4 && size > CACHED_ROWS; size /= 4) {
                radix4_stage(z, quad + 6 * static_cast<size_t>(size / 4), size / 4, 0, half);
            }
            for (uint32_t from = 0; from < half && size >= 4; from += size) {
                for (uint32_t s4 = size; s4 >= 4; s4 /= 4) {
                    radix4_stage(z, quad + 6 * static_cast<size_t>(s4 / 4), s4 / 4, from,
                                 from + size);
                }
            }
            // X[k] = E[k] + exp(-2 pi i k / n_fft) O[k], with E and O the
            // transforms of the even and odd samples: E = (Z[k] +
            // conj Z[half - k]) / 2, O = (Z[k] - conj Z[half - k]) / 2i,
            // Z periodic (Z[half] = Z[0]).
            for (uint32_t k = 0; k <= half; ++k) {
                const uint32_t a = reversed.values[k == half ? 0 : k];
                const uint32_t c = reversed.values[k == 0 ? 0 : half - k];
                const float cr = split[2 * static_cast<size_t>(k)];
                const float ci = split[2 * static_cast<size_t>(k) + 1];
                const float *VELK_SPECTRA_RESTRICT ar = z[a].re;
                const float *VELK_SPECTRA_RESTRICT ai = z[a].im;
                const float *VELK_SPECTRA_RESTRICT br = z[c].re;
                const float *VELK_SPECTRA_RESTRICT bi = z[c].im;
                float *VELK_SPECTRA_RESTRICT p = pw[k];
                VELK_SPECTRA_LANES
                for (uint32_t v = 0; v < LANES; ++v) {
                    const float er = (ar[v] + br[v]) * 0.5f;
                    const float ei = (ai[v] - bi[v]) * 0.5f;
                    const float orr = (ai[v] + bi[v]) * 0.5f;
                    const float oi = (br[v] - ar[v]) * 0.5f;
                    const float xr = er + (cr * orr - ci * oi);
                    const float xi = ei + (cr * oi + ci * orr);
                    p[v] = xr * xr + xi * xi;
                }
            }
        }
        for (uint32_t m = 0; m < n_mels; ++m) {
            const float *weights = filters + static_cast<size_t>(m) * bins;
            float sum[LANES];
            band_sum(pw, weights, first_bin[m], end_bin[m], sum);
            for (uint32_t v = 0; v < used; ++v) {
                out[static_cast<size_t>(group + v) * n_mels + m] = sum[v];
            }
        }
    }
    return 0;
}

}  // namespace VELK_SPECTRA_VARIANT
}  // namespace velk_spectra
