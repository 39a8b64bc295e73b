// velk_mel_power's kernel for the variant "avx512" (its flags: CMakeLists.txt).
#define VELK_SPECTRA_VARIANT avx512
#include "velk/spectra/kernel.h"
