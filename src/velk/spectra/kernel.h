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
#include <memory>

#if defined(__GNUC__) || defined(__clang__) || defined(_MSC_VER)
#define VELK_SPECTRA_RESTRICT __restrict
#else
#define VELK_SPECTRA_RESTRICT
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
// on rows [from, to), a whole number of blocks of 2h rows.
inline void split_stage(Complex *z, const float *stage, uint32_t h, uint32_t from, uint32_t to)
{
    for (uint32_t b = from; b < to; b += 2 * h) {
        for (uint32_t j = 0; j < h; ++j) {
            const float wr = stage[2 * static_cast<size_t>(h + j)];
            const float wi = stage[2 * static_cast<size_t>(h + j) + 1];
            float *VELK_SPECTRA_RESTRICT ar = z[b + j].re;
            float *VELK_SPECTRA_RESTRICT ai = z[b + j].im;
            float *VELK_SPECTRA_RESTRICT cr = z[b + j + h].re;
            float *VELK_SPECTRA_RESTRICT ci = z[b + j + h].im;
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
    Aligned<float> twiddles(2 * static_cast<size_t>(rows) + 2 * static_cast<size_t>(bins));
    Aligned<uint32_t> reversed(rows), ranges(2 * static_cast<size_t>(n_mels) + 1);
    if (values.values == nullptr || power.values == nullptr ||
        twiddles.values == nullptr || reversed.values == nullptr || ranges.values == nullptr) {
        return 1;
    }
    Complex *z = values.values;
    Row *VELK_SPECTRA_RESTRICT pw = power.values;

    // Butterflies of the stage between transforms of 2h and of h points
    // take exp(-2 pi i j / 2h) from stage[2 (h + j)]; the separating pass takes
    // exp(-2 pi i k / n_fft) from split[2k], k = 0 ... half. Each is
    // computed in double and rounded once.
    const double pi = 3.14159265358979323846;
    float *stage = twiddles.values;
    float *split = twiddles.values + 2 * static_cast<size_t>(rows);
    for (uint32_t h = 1; h < half; h <<= 1) {
        for (uint32_t j = 0; j < h; ++j) {
            const double angle = pi * j / h;
            stage[2 * static_cast<size_t>(h + j)] = static_cast<float>(std::cos(angle));
            stage[2 * static_cast<size_t>(h + j) + 1] = static_cast<float>(-std::sin(angle));
        }
    }
    for (uint32_t k = 0; k <= half && half > 0; ++k) {
        const double angle = 2.0 * pi * k / n_fft;
        split[2 * static_cast<size_t>(k)] = static_cast<float>(std::cos(angle));
        split[2 * static_cast<size_t>(k) + 1] = static_cast<float>(-std::sin(angle));
    }
    uint32_t bits = 0;
    while ((1u << bits) < half) {
        ++bits;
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

    for (uint32_t group = 0; group < count; group += LANES) {
        const uint32_t used = count - group < LANES ? count - group : LANES;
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
            // Decimation in frequency: the stage splitting transforms of 2h
            // points into two of h, from h = half / 2 down to 1; Z[k] ends
            // in row reversed[k]. A stage works within blocks of 2h rows, so
            // once the blocks are small each one goes through all the stages
            // left while it is in cache: the same butterflies in another
            // order of blocks, the same bits.
            uint32_t h = half / 2;
            for (; h >= 1 && 2 * h > CACHED_ROWS; h >>= 1) {
                split_stage(z, stage, h, 0, half);
            }
            for (uint32_t from = 0; from < half && h >= 1; from += 2 * h) {
                for (uint32_t g = h; g >= 1; g >>= 1) {
                    split_stage(z, stage, g, from, from + 2 * h);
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
            // The sums in a row of the scratch, one per lane: the compiler
            // keeps the lanes together instead of running along the bins.
            float *VELK_SPECTRA_RESTRICT sum = z[0].re;
            for (uint32_t v = 0; v < LANES; ++v) {
                sum[v] = 0.0f;
            }
            for (uint32_t b = first_bin[m]; b < end_bin[m]; ++b) {
                const float w = weights[b];
                const float *VELK_SPECTRA_RESTRICT p = pw[b];
                for (uint32_t v = 0; v < LANES; ++v) {
                    sum[v] = sum[v] + w * p[v];
                }
            }
            for (uint32_t v = 0; v < used; ++v) {
                out[static_cast<size_t>(group + v) * n_mels + m] = sum[v];
            }
        }
    }
    return 0;
}

}  // namespace VELK_SPECTRA_VARIANT
}  // namespace velk_spectra
