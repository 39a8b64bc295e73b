// velk_mel_power's kernel for the variant "avx2" (its flags: CMakeLists.txt).
#define VELK_SPECTRA_VARIANT avx2
#include "velk/spectra/kernel.h"
