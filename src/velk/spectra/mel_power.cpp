// velk_mel_power's variants and the choice among them: the widest this
// processor offers, unless a name is chosen (velkalign._spectra passes
// VELK_VARIANT's).
#include "velk/spectra/mel_power.h"

#include <cstring>

namespace velk_spectra {

using Analyse = int (*)(const float *, uint32_t, uint32_t, const float *, uint32_t,
                        const float *, uint32_t, float *);

namespace baseline {
int analyse(const float *, uint32_t, uint32_t, const float *, uint32_t, const float *, uint32_t,
            float *);
}
#if defined(VELK_SPECTRA_X86)
namespace avx2 {
int analyse(const float *, uint32_t, uint32_t, const float *, uint32_t, const float *, uint32_t,
            float *);
}
namespace avx512 {
int analyse(const float *, uint32_t, uint32_t, const float *, uint32_t, const float *, uint32_t,
            float *);
}
#endif

namespace {

bool always() { return true; }
#if defined(VELK_SPECTRA_X86)
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() { return __builtin_cpu_supports("avx512f"); }
#endif

// One row of the table below. offered is asked before analyse may be picked, since running
// instructions the processor lacks would fault.
struct Variant {
    const char *name;
    bool (*offered)();
    Analyse analyse;
};

// Narrowest first.
const Variant variants[] = {
    {"baseline", always, baseline::analyse},
#if defined(VELK_SPECTRA_X86)
    {"avx2", has_avx2, avx2::analyse},
    {"avx512", has_avx512, avx512::analyse},
#endif
};

// Null until the first use or choice; after that it points into variants, whose static storage
// keeps it valid for the whole run.
const Variant *chosen = nullptr;

const Variant &widest()
{
    // The baseline row is a valid start because its test always passes.
    const Variant *best = &variants[0];
    for (const Variant &variant : variants) {
        if (variant.offered()) {
            // A later match replaces an earlier one, so table order is the ranking: with avx2
            // offered and avx512 not, best moves from baseline to avx2 and stays there.
            best = &variant;
        }
    }
    return *best;
}

const Variant &active()
{
    // Detection waits for the first use, and a name chosen earlier is kept.
    if (chosen == nullptr) {
        chosen = &widest();
    }
    return *chosen;
}

}  // namespace

}  // namespace velk_spectra

extern "C" int velk_mel_power(const float *signal, uint32_t hop, uint32_t count,
                              const float *window, uint32_t n_fft, const float *filters,
                              uint32_t n_mels, float *out)
{
    return velk_spectra::active().analyse(signal, hop, count, window, n_fft, filters, n_mels,
                                          out);
}

extern "C" int velk_mel_power_choose(const char *name)
{
    using namespace velk_spectra;
    // This also drops a name forced before.
    if (name == nullptr || *name == '\0') {
        chosen = &widest();
        return 0;
    }
    for (const Variant &variant : variants) {
        // The match is exact and case-sensitive. A listed name the processor lacks falls through
        // to the 1 below, leaving chosen as it was.
        if (std::strcmp(variant.name, name) == 0 && variant.offered()) {
            chosen = &variant;
            return 0;
        }
    }
    return 1;
}

// Settles the choice if none was made yet. The string is a literal, not to be freed.
extern "C" const char *velk_mel_power_variant(void) { return velk_spectra::active().name; }
