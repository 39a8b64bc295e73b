/* The processor's own limits for the core's inner loops: throughput of
 * vector adds and divisions at 256 and 512 bits, and whether divisions and
 * adds run side by side. Built and run by floor.py; every figure comes from
 * independent chains held in registers (one chain per variable, no memory
 * in the loop), the best of several runs. Then 512-bit loads on one cache
 * line and across two, and whether lane shifts take the multiplies' and
 * adds' pipes. Last, the dot products of the one-shot pass's lanes alone,
 * with the frames they read held in L1 or streamed from L2, without and
 * with a prefetch ahead; and the pass's turned runs built up from their
 * dot products to their steps and selections. */
#include <immintrin.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

#define TWELVE(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
#define FOUR(X) X(0) X(1) X(2) X(3)
#define EIGHT_(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)
#define RUNS 5
#define N 20000000L

static double sink;

__attribute__((target("avx2"))) static double adds_256(void)
{
#define D256(i) __m256d a##i = _mm256_set1_pd(i * 0.001);
    TWELVE(D256)
    const __m256d b = _mm256_set1_pd(1e-9);
    double t = now();
    for (long k = 0; k < N; ++k) {
#define A256(i) a##i = _mm256_add_pd(a##i, b);
        TWELVE(A256)
    }
    t = now() - t;
#define S256(i) sink += a##i[0];
    TWELVE(S256)
    return N * 12.0 * 4 / t * 1e-9;
}

__attribute__((target("avx512f"))) static double adds_512(void)
{
#define D512(i) __m512d a##i = _mm512_set1_pd(i * 0.001);
    TWELVE(D512)
    const __m512d b = _mm512_set1_pd(1e-9);
    double t = now();
    for (long k = 0; k < N; ++k) {
#define A512(i) a##i = _mm512_add_pd(a##i, b);
        TWELVE(A512)
    }
    t = now() - t;
#define S512(i) sink += a##i[0];
    TWELVE(S512)
    return N * 12.0 * 8 / t * 1e-9;
}

__attribute__((target("avx2"))) static double divisions_256(void)
{
#define Q256(i) __m256d q##i = _mm256_set1_pd(1.0 + i);
    FOUR(Q256)
    const __m256d y = _mm256_set1_pd(3.0);
    double t = now();
    for (long k = 0; k < N / 8; ++k) {
#define V256(i) q##i = _mm256_div_pd(y, q##i);
        FOUR(V256)
    }
    t = now() - t;
#define T256(i) sink += q##i[0];
    FOUR(T256)
    return t / (N / 8 * 4.0 * 4) * 1e9;
}

/* Four independent 512-bit divisions per iteration, with `adds` independent
 * 512-bit adds beside them (0, 12, 24 or 48): nanoseconds per iteration. */
__attribute__((target("avx512f"))) static double divisions_512(int adds)
{
#define Q512(i) __m512d r##i = _mm512_set1_pd(1.0 + i);
    FOUR(Q512)
    TWELVE(D512)
    const __m512d y = _mm512_set1_pd(3.0), b = _mm512_set1_pd(1e-9);
    double t = now();
    for (long k = 0; k < N / 8; ++k) {
#define V512(i) r##i = _mm512_div_pd(y, r##i);
        FOUR(V512)
        if (adds >= 12) { TWELVE(A512) }
        if (adds >= 24) { TWELVE(A512) }
        if (adds >= 36) { TWELVE(A512) }
        if (adds >= 48) { TWELVE(A512) }
    }
    t = now() - t;
#define T512(i) sink += r##i[0];
    FOUR(T512)
    TWELVE(S512)
    return t / (N / 8) * 1e9;
}

/* 512-bit loads from a buffer held in L1, eight independent ones per
 * iteration into eight chains of integer ors (cheaper than the loads):
 * loads per ns with every load on one cache line (offset 0) or across two
 * (offset 8 bytes). */
__attribute__((target("avx512f"))) static double loads_512(const double *buffer, long offset)
{
#define O512(i) __m512i o##i = _mm512_setzero_si512();
    EIGHT_(O512)
    const char *base = (const char *)buffer + offset;
    double t = now();
    for (long k = 0; k < N / 4; ++k) {
        const char *p = base + (k & 31) * 512;
#define L512(i) o##i = _mm512_or_si512(o##i, _mm512_loadu_si512((const void *)(p + 64 * i)));
        EIGHT_(L512)
    }
    t = now() - t;
#define R512(i) sink += (double)_mm512_reduce_or_epi64(o##i);
    EIGHT_(R512)
    return N / 4 * 8.0 / t * 1e-9;
}

/* Eight independent 512-bit multiplies and eight adds per iteration, with
 * `shifts` (0 or 8) independent lane shifts (valignq) beside them:
 * nanoseconds per iteration. */
__attribute__((target("avx512f"))) static double shifts_beside_512(int shifts)
{
    EIGHT_(D512)
#define M512(i) __m512d m##i = _mm512_set1_pd(1.0 + i * 0.001);
    EIGHT_(M512)
    __m512i s0 = _mm512_set1_epi64(1), s1 = _mm512_set1_epi64(2), s2 = _mm512_set1_epi64(3),
            s3 = _mm512_set1_epi64(4), s4 = _mm512_set1_epi64(5), s5 = _mm512_set1_epi64(6),
            s6 = _mm512_set1_epi64(7), s7 = _mm512_set1_epi64(8);
    const __m512d b = _mm512_set1_pd(1e-9), c = _mm512_set1_pd(1.0 + 1e-12);
    const __m512i z = _mm512_set1_epi64(9);
    double t = now();
    for (long k = 0; k < N / 4; ++k) {
#define MUL8(i) m##i = _mm512_mul_pd(m##i, c);
        EIGHT_(MUL8)
#define ADD8(i) a##i = _mm512_add_pd(a##i, b);
        EIGHT_(ADD8)
        if (shifts) {
#define SHIFT8(i) s##i = _mm512_alignr_epi64(s##i, z, 1);
            EIGHT_(SHIFT8)
        }
    }
    t = now() - t;
#define SM8(i) sink += m##i[0] + a##i[0] + (double)_mm512_reduce_add_epi64(s##i);
    EIGHT_(SM8)
    return t / (N / 4) * 1e9;
}

#define COEFFICIENTS 13
#define EIGHT(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)

/* Runs of eight steps over `columns` frames of a second wave whose
 * coefficient rows lie `stride` doubles apart: each step's eight lanes sum
 * thirteen products of eight consecutive frames, in coefficient order, as
 * the pass does. With `ahead` > 0 every row's line `ahead` frames on is
 * prefetched each run. Nanoseconds per cell. */
__attribute__((target("avx512f"))) static double dots_512(const double *frames, long columns,
                                                          long stride, long ahead)
{
    __m512d first[COEFFICIENTS];
    for (int k = 0; k < COEFFICIENTS; ++k) {
        first[k] = _mm512_set1_pd(0.999 - 0.001 * k);
    }
    __m512d total = _mm512_setzero_pd();
    const long repeats = 4000000L / columns;
    double t = now();
    for (long r = 0; r < repeats; ++r) {
        for (long c = 0; c + 16 <= columns; c += 8) {
            const double *f = frames + c;
            if (ahead > 0) {
                _mm_prefetch((const char *)(f + ahead), _MM_HINT_T0);
            }
#define FIRST(s) __m512d d##s = _mm512_mul_pd(first[0], _mm512_loadu_pd(f + s));
            EIGHT(FIRST)
            for (int k = 1; k < COEFFICIENTS; ++k) {
                const double *g = frames + k * stride + c;
                if (ahead > 0) {
                    _mm_prefetch((const char *)(g + ahead), _MM_HINT_T0);
                }
                const __m512d a = first[k];
#define MORE(s) d##s = _mm512_add_pd(d##s, _mm512_mul_pd(a, _mm512_loadu_pd(g + s)));
                EIGHT(MORE)
            }
#define SUM(s) total = _mm512_add_pd(total, d##s);
            EIGHT(SUM)
        }
    }
    t = now() - t;
    sink += total[0];
    return t / (repeats * (double)((columns - 8) / 8 * 8) * 8) * 1e9;
}

/* The pass's turned runs built up stage by stage over `columns` frames at
 * `stride` (each coefficient row's block of eight frames loaded once, on
 * one cache line, and multiplied by a table of the rows' coefficients
 * turned 0-7 lanes): `stage` 0 the dot products alone; 1 with each turn's
 * cost (the norms' product, the division, the subtraction from one); 2
 * with each step's costs joined from two blocks by a lane shift; 3 with
 * the eight steps of a run by minima (the lane shift of the values from
 * above, two minima, the addition); 4 with the steps' two selections,
 * compared and stored as masks. The values are not the pass's (one block
 * stands for both of a step's), the work a cell is. Nanoseconds per cell. */
__attribute__((target("avx512f,avx512bw,avx512dq"))) static double turned_512(
    const double *frames, const double *table, long columns, long stride, int stage)
{
    const __m512d one = _mm512_set1_pd(1.0), norms = _mm512_set1_pd(1.5);
    const __m512d top = _mm512_set1_pd(1e300);
    __m512d emitted = top, up_before = top, before = _mm512_setzero_pd();
    static unsigned char masks[2][64];
    const long repeats = 4000000L / columns;
    double t = now();
    for (long r = 0; r < repeats; ++r) {
        for (long c = 0; c + 8 <= columns; c += 8) {
            const double *f = frames + c;
            _mm_prefetch((const char *)(f + 48), _MM_HINT_T0);
            const __m512d first = _mm512_load_pd(f);
#define T_FIRST(s) __m512d d##s = _mm512_mul_pd(_mm512_load_pd(table + 8 * (s)), first);
            EIGHT(T_FIRST)
            for (int k = 1; k < COEFFICIENTS; ++k) {
                const double *g = frames + k * stride + c;
                _mm_prefetch((const char *)(g + 48), _MM_HINT_T0);
                const __m512d frame = _mm512_load_pd(g);
#define T_MORE(s) d##s = _mm512_add_pd(d##s, _mm512_mul_pd(_mm512_load_pd(table + 8 * (8 * k + (s))), frame));
                EIGHT(T_MORE)
            }
            if (stage >= 1) {
#define T_COST(s) d##s = _mm512_sub_pd(one, _mm512_div_pd(d##s, _mm512_mul_pd(norms, _mm512_load_pd(table + 8 * (s)))));
                EIGHT(T_COST)
            }
            if (stage >= 2) {
                const __m512i b = _mm512_castpd_si512(before);
                before = d7;
#define T_JOIN(s) d##s = _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(d##s), b, (s)));
                EIGHT(T_JOIN)
            }
            if (stage >= 3) {
#define T_STEP(s) {                                                                              \
        const __m512d up = _mm512_castsi512_pd(_mm512_alignr_epi64(                              \
            _mm512_castpd_si512(top), _mm512_castpd_si512(emitted), 1));                         \
        const __m512d low = _mm512_min_pd(emitted, up_before);                                   \
        if (stage >= 4) {                                                                        \
            masks[0][(c + (s)) & 63] = _mm512_cmp_pd_mask(up, low, _CMP_LE_OQ);                   \
            masks[1][(c + (s)) & 63] = _mm512_cmp_pd_mask(emitted, up_before, _CMP_LE_OQ);        \
        }                                                                                        \
        emitted = _mm512_add_pd(_mm512_min_pd(low, up), d##s);                                   \
        up_before = up;                                                                          \
    }
                EIGHT(T_STEP)
            } else {
#define T_KEEP(s) before = _mm512_add_pd(before, d##s);
                EIGHT(T_KEEP)
            }
        }
    }
    t = now() - t;
    sink += emitted[0] + before[0] + masks[0][1] + masks[1][2];
    return t / (repeats * (double)(columns / 8 * 8) * 8) * 1e9;
}

int main(void)
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) {
        printf("no AVX2: nothing to measure\n");
        return 0;
    }
    double x;
    x = 0; for (int r = 0; r < RUNS; ++r) { double v = adds_256(); if (v > x) x = v; }
    printf("256-bit adds, 12 chains:       %6.2f lane-adds/ns\n", x);
    x = 1e9; for (int r = 0; r < RUNS; ++r) { double v = divisions_256(); if (v < x) x = v; }
    printf("256-bit divisions, 4 chains:   %6.3f ns per double\n", x);
    if (__builtin_cpu_supports("avx512f")) {
        x = 0; for (int r = 0; r < RUNS; ++r) { double v = adds_512(); if (v > x) x = v; }
        printf("512-bit adds, 12 chains:       %6.2f lane-adds/ns\n", x);
        for (int adds = 0; adds <= 48; adds += 12) {
            x = 1e9; for (int r = 0; r < RUNS; ++r) { double v = divisions_512(adds); if (v < x) x = v; }
            printf("4 512-bit divisions + %2d adds: %6.2f ns (%.3f ns per double divided)\n", adds,
                   x, x / 32);
        }
        double *lines = aligned_alloc(64, 32 * 512 + 128);
        if (lines != NULL) {
            for (int i = 0; i < 32 * 64 + 16; ++i) {
                lines[i] = 1.0;
            }
            for (long offset = 0; offset <= 8; offset += 8) {
                x = 0; for (int r = 0; r < RUNS; ++r) { double v = loads_512(lines, offset); if (v > x) x = v; }
                printf("512-bit loads, %s: %6.2f per ns\n",
                       offset == 0 ? "on one line    " : "across two lines", x);
            }
            free(lines);
        }
        for (int shifts = 0; shifts <= 8; shifts += 8) {
            x = 1e9; for (int r = 0; r < RUNS; ++r) { double v = shifts_beside_512(shifts); if (v < x) x = v; }
            printf("8 multiplies + 8 adds + %d lane shifts: %5.2f ns\n", shifts, x);
        }
        /* Frames at the pass's 20,000-frame spacing, 1,500 columns (the
         * hour's band: 156 KB, past L1) or 200 (21 KB). */
        const long stride = 20000;
        double *frames = malloc(sizeof(double) * COEFFICIENTS * stride + 1024);
        if (frames != NULL) {
            for (long i = 0; i < COEFFICIENTS * stride + 128; ++i) {
                frames[i] = 1.0 + 1e-9 * (double)i;
            }
            const struct { long columns, ahead; const char *what; } cases[] = {
                {200, 0, "200 columns (L1):"},
                {1500, 0, "1,500 columns (L2):"},
                {1500, 48, "1,500 columns, prefetch 48:"},
            };
            for (int c = 0; c < 3; ++c) {
                x = 1e9;
                for (int r = 0; r < RUNS; ++r) {
                    double v = dots_512(frames, cases[c].columns, stride, cases[c].ahead);
                    if (v < x) x = v;
                }
                printf("lanes' dot products, %-27s %6.3f ns/cell\n", cases[c].what, x);
            }
            /* The turned runs at the hour's band, on aligned frames. */
            double *table = aligned_alloc(64, sizeof(double) * 8 * 8 * COEFFICIENTS);
            double *lined = aligned_alloc(64, sizeof(double) * COEFFICIENTS * stride + 1024);
            if (table != NULL && lined != NULL) {
                for (long i = 0; i < 8 * 8 * COEFFICIENTS; ++i) {
                    table[i] = 0.5 + 1e-4 * (double)i;
                }
                for (long i = 0; i < COEFFICIENTS * stride + 128; ++i) {
                    lined[i] = 1.0 + 1e-9 * (double)i;
                }
                static const char *const stages[] = {
                    "dot products alone:", "+ costs (divisions):", "+ joins (lane shifts):",
                    "+ steps by minima:", "+ selections stored:"};
                for (int stage = 0; stage < 5; ++stage) {
                    x = 1e9;
                    for (int r = 0; r < RUNS; ++r) {
                        double v = turned_512(lined, table, 1500, stride, stage);
                        if (v < x) x = v;
                    }
                    printf("turned runs, 1,500 columns, %-24s %6.3f ns/cell\n", stages[stage], x);
                }
            }
            free(table);
            free(lined);
            free(frames);
        }
    }
    return sink == 12345.678;
}
