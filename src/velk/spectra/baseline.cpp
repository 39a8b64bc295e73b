// velk_mel_power's kernel for the variant "baseline" (its flags: CMakeLists.txt).
#define VELK_SPECTRA_VARIANT baseline
#include "velk/spectra/kernel.h"
