// The ordered list of kernel variants and the choice among them, once per
// process: the widest one this processor offers, or the one tuned for this
// kind of processor, unless the module layer names another at import
// (VELK_VARIANT).
//
// To add an instruction set: its kernel file beside the others, its table
// declared in kernels.h, one line below, one line in CMakeLists.txt (under
// its processor family's VELK_*_KERNELS).
#include "velk/core/simd/kernels.h"

#include <cstring>

#include "velk/core/velk_internal.h"

#if defined(VELK_X86_KERNELS) && defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#elif defined(VELK_X86_KERNELS)
#include <cpuid.h>
#endif

namespace velk {

namespace {

bool always() { return true; }

#if defined(VELK_X86_KERNELS)
#if defined(_MSC_VER) && !defined(__clang__)
// MSVC has no __builtin_cpu_supports: the same answers from CPUID, and
// from XGETBV whether the system saves the wide registers on a switch.
constexpr int ECX = 2, EBX = 1;
bool cpuid_bit(int leaf, int reg, int bit)
{
    int regs[4];
    __cpuidex(regs, leaf, 0);
    return (regs[reg] >> bit) & 1;
}
bool system_saves(unsigned long long state)
{
    return cpuid_bit(1, ECX, 27) /* OSXSAVE */ && (_xgetbv(0) & state) == state;
}
// AVX2: leaf 7 EBX bit 5, with the SSE and AVX states (XCR0 bits 1, 2).
bool has_avx2() { return system_saves(0x6) && cpuid_bit(7, EBX, 5); }
// F, DQ, BW, VL: leaf 7 EBX bits 16, 17, 30, 31, with the opmask and upper
// register states too (XCR0 bits 5 to 7).
bool has_avx512()
{
    return system_saves(0xE6) && cpuid_bit(7, EBX, 16) && cpuid_bit(7, EBX, 17) &&
           cpuid_bit(7, EBX, 30) && cpuid_bit(7, EBX, 31);
}
bool cpuid(unsigned leaf, unsigned regs[4])
{
    int words[4];
    __cpuid(words, 0);
    if (static_cast<unsigned>(words[0]) < leaf) {
        return false;
    }
    __cpuidex(words, static_cast<int>(leaf), 0);
    for (int k = 0; k < 4; ++k) {
        regs[k] = static_cast<unsigned>(words[k]);
    }
    return true;
}
#else
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

// CPUID leaf `leaf` into regs (EAX, EBX, ECX, EDX); false where the
// processor has no such leaf.
bool cpuid(unsigned leaf, unsigned regs[4])
{
    return __get_cpuid(leaf, &regs[0], &regs[1], &regs[2], &regs[3]) != 0;
}
#endif

// The vendor and family from CPUID: "GenuineIntel" or "AuthenticAMD" in
// EBX, EDX, ECX of leaf 0, and leaf 1's family (its base family, plus the
// extended family where the base one is 15).
enum class Vendor { other, intel, amd };
struct Family {
    Vendor vendor = Vendor::other;
    unsigned family = 0;
};
Family processor_family()
{
    Family found;
    unsigned regs[4];
    if (!cpuid(0, regs)) {
        return found;
    }
    if (regs[1] == 0x756e6547 && regs[3] == 0x49656e69 && regs[2] == 0x6c65746e) {
        found.vendor = Vendor::intel;
    } else if (regs[1] == 0x68747541 && regs[3] == 0x69746e65 && regs[2] == 0x444d4163) {
        found.vendor = Vendor::amd;
    }
    if (cpuid(1, regs)) {
        const unsigned base = (regs[0] >> 8) & 0xf;
        found.family = base == 0xf ? base + ((regs[0] >> 20) & 0xff) : base;
    }
    return found;
}

// Every Intel core with AVX-512 is of family 6.
bool intel_family_6()
{
    const Family f = processor_family();
    return f.vendor == Vendor::intel && f.family == 6;
}

// AMD family 26 (0x1a): Zen 5.
bool amd_family_26()
{
    const Family f = processor_family();
    return f.vendor == Vendor::amd && f.family == 26;
}
#endif

// Every build lists every variant; those of another processor family than
// the build's have no kernels, so that their names are variants this
// processor lacks rather than unknown ones.
#if defined(VELK_X86_KERNELS)
#define VELK_X86_TABLE(table) &table
#else
#define VELK_X86_TABLE(table) nullptr
bool has_avx2() { return false; }
bool has_avx512() { return false; }
bool intel_family_6() { return false; }
bool amd_family_26() { return false; }
#endif
#if defined(VELK_NEON_KERNELS)
#define VELK_NEON_TABLE(table) &table
#else
#define VELK_NEON_TABLE(table) nullptr
#endif

// Narrowest first within a family. SSE2 is part of every x86-64 processor,
// Advanced SIMD of every aarch64 one. A variant is offered wherever the
// processor has its instructions; where several use the same ones, the
// processor-specific entries come last, and the automatic choice is the
// last offered entry that is either general or tuned for this processor
// (TUNED).
const Variant VARIANTS[] = {
    {"scalar", always, &scalar_kernels},
    {"sse2", always, VELK_X86_TABLE(sse2_kernels)},
    {"avx2", has_avx2, VELK_X86_TABLE(avx2_kernels)},
    {"avx512", has_avx512, VELK_X86_TABLE(avx512_kernels)},
    {"avx512_intel", has_avx512, VELK_X86_TABLE(avx512_intel_kernels)},
    {"avx512_zen5", has_avx512, VELK_X86_TABLE(avx512_zen5_kernels)},
    {"neon", always, VELK_NEON_TABLE(neon_kernels)},
};
constexpr uint32_t VARIANT_COUNT = sizeof(VARIANTS) / sizeof(VARIANTS[0]);

// The entries whose kernels were chosen by measurement on one kind of
// processor, and that kind: elsewhere they run only when named
// (VELK_VARIANT), for comparisons. The instruction flags alone cannot tell
// one vendor's AVX-512 from another's, nor one generation from the next.
struct Tuning {
    const char *name;
    bool (*here)();
};
const Tuning TUNED[] = {
    {"avx512_intel", intel_family_6},
    {"avx512_zen5", amd_family_26},
};

bool chosen_automatically_here(const Variant &variant)
{
    for (const Tuning &tuning : TUNED) {
        if (std::strcmp(tuning.name, variant.name) == 0) {
            return tuning.here();
        }
    }
    return true;
}

const Variant &automatic_choice()
{
    for (uint32_t v = VARIANT_COUNT; v-- > 0;) {
        if (offered(VARIANTS[v]) && chosen_automatically_here(VARIANTS[v])) {
            return VARIANTS[v];
        }
    }
    return VARIANTS[0];
}

// Set by use_variant, which the module layer calls at most once, at import
// (test builds switch it between calls); null until then.
const Kernels *chosen = nullptr;

}  // namespace

const Variant *variant_list(uint32_t *count)
{
    *count = VARIANT_COUNT;
    return VARIANTS;
}

bool offered(const Variant &variant)
{
    return variant.kernels != nullptr && variant.available();
}

const Kernels &active_kernels()
{
    if (chosen != nullptr) {
        return *chosen;
    }
    // Decided on first use; the answer never changes within a process.
    static const Kernels *const automatic = automatic_choice().kernels;
    return *automatic;
}

const char *automatic_variant_name() { return automatic_choice().name; }

void use_variant(const Variant &variant) { chosen = variant.kernels; }

void use_widest_variant() { chosen = nullptr; }

}  // namespace velk

extern "C" velk_variant_choice velk_choose_variant(const char *name)
{
    if (name == nullptr || *name == '\0') {
        velk::use_widest_variant();
        return VELK_VARIANT_CHOSEN;
    }
    uint32_t count;
    const velk::Variant *variants = velk::variant_list(&count);
    for (uint32_t v = 0; v < count; ++v) {
        if (std::strcmp(variants[v].name, name) == 0) {
            if (!velk::offered(variants[v])) {
                return VELK_VARIANT_UNAVAILABLE;
            }
            velk::use_variant(variants[v]);
            return VELK_VARIANT_CHOSEN;
        }
    }
    return VELK_VARIANT_UNKNOWN;
}

extern "C" const char *velk_offered_variant(uint32_t index)
{
    uint32_t count;
    const velk::Variant *variants = velk::variant_list(&count);
    for (uint32_t v = 0; v < count; ++v) {
        if (velk::offered(variants[v]) && index-- == 0) {
            return variants[v].name;
        }
    }
    return nullptr;
}
