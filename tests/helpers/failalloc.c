/* Allocation fault injection for the tests; loaded with LD_PRELOAD.
 *
 * Two independent counters, each armed for one call of the code under test:
 *
 *   - C heap: malloc, calloc and realloc calls made directly from a chosen
 *     set of shared objects (given by any address inside them), recognised by
 *     the return address of the call. Python's and NumPy's own allocations
 *     from other objects are neither counted nor failed. Every block handed
 *     to a chosen object is remembered until it is freed, so a test can tell
 *     whether anything obtained during the call is still held.
 *   - Python allocator: every call of the raw, mem and object domains,
 *     whoever makes it (tuples, ints, lists, array headers, ...).
 *
 * Arming with k >= 0 makes exactly the k-th counted call (from 0) fail and
 * lets every later one succeed; k < 0 only counts.
 *
 * The interpreter is single-threaded here, but helper threads of other
 * libraries may allocate at any time: they are never in scope for the C
 * counter, and the tests keep them idle while the Python counter is armed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <Python.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t nmemb, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void __libc_free(void *ptr);

#define MAX_SCOPES 8
#define MAX_LIVE 4096
#define MAX_LOG 256

enum { KIND_MALLOC = 0, KIND_CALLOC = 1, KIND_REALLOC = 2 };

struct log_entry {
    int kind;
    int failed;
    size_t nmemb;
    size_t size;
};

static const void *scopes[MAX_SCOPES];
static int scope_count;

static volatile int c_armed;
static long c_fail_at = -1;
static long c_counted;
static int c_fired;
static void *live[MAX_LIVE];
static long live_count;
static int live_overflow;
static struct log_entry c_log[MAX_LOG];

static __thread int in_hook __attribute__((tls_model("initial-exec")));

static int in_scope(const void *caller)
{
    Dl_info info;
    if (in_hook || scope_count == 0) {
        return 0;
    }
    in_hook = 1;
    int found = 0;
    if (dladdr(caller, &info) != 0) {
        for (int s = 0; s < scope_count; ++s) {
            if (info.dli_fbase == scopes[s]) {
                found = 1;
                break;
            }
        }
    }
    in_hook = 0;
    return found;
}

/* Counts one call from a chosen object; returns 1 when it must fail. */
static int take_turn(int kind, size_t nmemb, size_t size)
{
    long turn = c_counted++;
    int fail = (turn == c_fail_at);
    if (turn < MAX_LOG) {
        c_log[turn].kind = kind;
        c_log[turn].failed = fail;
        c_log[turn].nmemb = nmemb;
        c_log[turn].size = size;
    }
    if (fail) {
        c_fired = 1;
    }
    return fail;
}

static void remember(void *ptr)
{
    if (ptr == NULL) {
        return;
    }
    if (live_count < MAX_LIVE) {
        live[live_count++] = ptr;
    } else {
        live_overflow = 1;
    }
}

static int forget(void *ptr)
{
    for (long a = 0; a < live_count; ++a) {
        if (live[a] == ptr) {
            live[a] = live[--live_count];
            return 1;
        }
    }
    return 0;
}

void *malloc(size_t size)
{
    if (c_armed && in_scope(__builtin_return_address(0))) {
        if (take_turn(KIND_MALLOC, 1, size)) {
            errno = ENOMEM;
            return NULL;
        }
        void *ptr = __libc_malloc(size);
        remember(ptr);
        return ptr;
    }
    return __libc_malloc(size);
}

void *calloc(size_t nmemb, size_t size)
{
    if (c_armed && in_scope(__builtin_return_address(0))) {
        if (take_turn(KIND_CALLOC, nmemb, size)) {
            errno = ENOMEM;
            return NULL;
        }
        void *ptr = __libc_calloc(nmemb, size);
        remember(ptr);
        return ptr;
    }
    return __libc_calloc(nmemb, size);
}

void *realloc(void *ptr, size_t size)
{
    if (c_armed && in_scope(__builtin_return_address(0))) {
        if (take_turn(KIND_REALLOC, 1, size)) {
            /* A failed realloc leaves the old block allocated. */
            errno = ENOMEM;
            return NULL;
        }
        int was_ours = ptr != NULL && forget(ptr);
        void *moved = __libc_realloc(ptr, size);
        if (moved != NULL) {
            remember(moved);
        } else if (was_ours) {
            remember(ptr);
        }
        return moved;
    }
    if (c_armed && ptr != NULL && live_count > 0 && forget(ptr)) {
        /* A block of ours resized by someone else stays ours. */
        void *moved = __libc_realloc(ptr, size);
        remember(moved != NULL ? moved : ptr);
        return moved;
    }
    return __libc_realloc(ptr, size);
}

void free(void *ptr)
{
    if (ptr != NULL && live_count > 0) {
        forget(ptr);
    }
    __libc_free(ptr);
}

/* ---- control of the C heap counter ---- */

/* Chooses the objects whose calls are counted: each address names the
 * shared object that contains it. Returns the number recognised. */
int failalloc_scope(const void *const *addresses, int count)
{
    scope_count = 0;
    for (int a = 0; a < count && scope_count < MAX_SCOPES; ++a) {
        Dl_info info;
        if (dladdr(addresses[a], &info) != 0 && info.dli_fbase != NULL) {
            scopes[scope_count++] = info.dli_fbase;
        }
    }
    return scope_count;
}

void failalloc_arm(long k)
{
    c_armed = 0;
    c_fail_at = k;
    c_counted = 0;
    c_fired = 0;
    live_count = 0;
    live_overflow = 0;
    c_armed = 1;
}

/* Stops counting; returns the number of calls counted since arming. */
long failalloc_disarm(void)
{
    c_armed = 0;
    return c_counted;
}

int failalloc_fired(void) { return c_fired; }

/* Blocks handed to the chosen objects since arming and not yet freed
 * (-1 when there were too many to follow). */
long failalloc_live(void) { return live_overflow ? -1 : live_count; }

/* Kind, element count and element size of counted call `turn`; returns 1 if
 * that call was the one made to fail, -1 if the turn was not logged. */
int failalloc_call(long turn, int *kind, size_t *nmemb, size_t *size)
{
    if (turn < 0 || turn >= c_counted || turn >= MAX_LOG) {
        return -1;
    }
    *kind = c_log[turn].kind;
    *nmemb = c_log[turn].nmemb;
    *size = c_log[turn].size;
    return c_log[turn].failed;
}

/* ---- Python allocator counter ---- */

static PyMemAllocatorEx original[3];
static int hooks_installed;
static volatile int py_armed;
static long py_fail_at = -1;
static long py_counted;
static int py_fired;

static int py_turn(void)
{
    if (!py_armed) {
        return 0;
    }
    long turn = py_counted++;
    if (turn == py_fail_at) {
        py_fired = 1;
        return 1;
    }
    return 0;
}

static void *hook_malloc(void *ctx, size_t size)
{
    PyMemAllocatorEx *alloc = (PyMemAllocatorEx *)ctx;
    return py_turn() ? NULL : alloc->malloc(alloc->ctx, size);
}

static void *hook_calloc(void *ctx, size_t nelem, size_t elsize)
{
    PyMemAllocatorEx *alloc = (PyMemAllocatorEx *)ctx;
    return py_turn() ? NULL : alloc->calloc(alloc->ctx, nelem, elsize);
}

static void *hook_realloc(void *ctx, void *ptr, size_t size)
{
    PyMemAllocatorEx *alloc = (PyMemAllocatorEx *)ctx;
    return py_turn() ? NULL : alloc->realloc(alloc->ctx, ptr, size);
}

static void hook_free(void *ctx, void *ptr)
{
    PyMemAllocatorEx *alloc = (PyMemAllocatorEx *)ctx;
    alloc->free(alloc->ctx, ptr);
}

/* Wraps the three domains once; must be called with the GIL held. */
void failalloc_py_install(void)
{
    if (hooks_installed) {
        return;
    }
    const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                             PYMEM_DOMAIN_OBJ};
    for (int d = 0; d < 3; ++d) {
        PyMem_GetAllocator(domains[d], &original[d]);
        PyMemAllocatorEx hook = {&original[d], hook_malloc, hook_calloc, hook_realloc,
                                 hook_free};
        PyMem_SetAllocator(domains[d], &hook);
    }
    hooks_installed = 1;
}

void failalloc_py_arm(long k)
{
    py_armed = 0;
    py_fail_at = k;
    py_counted = 0;
    py_fired = 0;
    py_armed = 1;
}

long failalloc_py_disarm(void)
{
    py_armed = 0;
    return py_counted;
}

int failalloc_py_fired(void) { return py_fired; }
