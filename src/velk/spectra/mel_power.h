/* Mel band powers of many frames of one signal at once, for velkalign's
 * features: each frame windowed, its real FFT, the power of every bin and
 * the sum of the powers each mel filter weighs, in float32.
 *
 * Frame f is the n_fft samples from signal + f * hop. The FFT runs over
 * LANES frames at once, one frame per lane of the vector registers: every
 * lane does the same operations in the same order, so the result is the
 * same, bit for bit, whatever the register width of the variant that runs
 * (no fused multiply-add: the project's builds never contract). */
#ifndef VELK_SPECTRA_MEL_POWER_H
#define VELK_SPECTRA_MEL_POWER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* out[f * n_mels + i] = sum over bins b of filters[i * (n_fft / 2 + 1) + b]
 * * |X_f[b]|^2, X_f the DFT of frame f times window, for f < count. Needs
 * n_fft a power of two, hop >= 1, (count - 1) * hop + n_fft samples in
 * signal (when count > 0); the caller checks them. Returns 0, or 1 when
 * its scratch cannot be obtained (out is then incomplete). */
int velk_mel_power(const float *signal, uint32_t hop, uint32_t count, const float *window,
                   uint32_t n_fft, const float *filters, uint32_t n_mels, float *out);

/* The variant velk_mel_power runs: null or "" for the widest this
 * processor offers, else "baseline", "avx2" or "avx512". Returns 0, or 1
 * for a name this build or processor does not offer (nothing changes). */
int velk_mel_power_choose(const char *name);

/* The name of the variant velk_mel_power runs. */
const char *velk_mel_power_variant(void);

#ifdef __cplusplus
}
#endif

#endif /* VELK_SPECTRA_MEL_POWER_H */
