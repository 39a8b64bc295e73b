// velkalign._bands: the banded alignment through bands the caller chooses.
//
// velk places each row's band around its proportional position; the
// multiscale alignment of velkalign chooses its own bands instead, one
// start per row and one common width. This module hands them to the same
// core (its cost of a cell, accumulation, walk, vector kernels and moves)
// and stands beside velk, whose module surface stays its four entries.
// Every failure it detects is a ValueError saying what is wrong; memory
// that runs out or an interrupt while an argument converts keeps its kind.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "velk/core/velk_internal.h"

namespace {

struct Release {
    void operator()(PyObject *obj) const noexcept { Py_XDECREF(obj); }
};
using Owned = std::unique_ptr<PyObject, Release>;
using PathBuffer = std::unique_ptr<PATH_CELL, void (*)(void *)>;

PyArrayObject *as_array(const Owned &obj) { return reinterpret_cast<PyArrayObject *>(obj.get()); }

PyObject *to_matrix(PyObject *obj)
{
    return PyArray_FromAny(obj, PyArray_DescrFromType(NPY_DOUBLE), 2, 2, NPY_ARRAY_DEFAULT,
                           nullptr);
}

// A float32 matrix the core can read as it is: two dimensions, C order,
// aligned, in the machine's byte order.
bool is_float_matrix(PyObject *obj)
{
    if (!PyArray_Check(obj)) {
        return false;
    }
    auto *array = reinterpret_cast<PyArrayObject *>(obj);
    return PyArray_NDIM(array) == 2 && PyArray_TYPE(array) == NPY_FLOAT32 &&
           PyArray_ISCARRAY_RO(array) && PyArray_ISNOTSWAPPED(array);
}

bool dimension(PyArrayObject *array, int axis, uint32_t *out)
{
    const npy_intp dim = PyArray_DIMS(array)[axis];
    *out = static_cast<uint32_t>(dim);
    return static_cast<uint64_t>(dim) <= UINT32_MAX;
}

// The moves or the matrix the core asks for, as NumPy arrays owned here.
void *obtain_array(void *context, velk_buffer_kind kind, uint32_t rows, uint32_t columns)
{
    Owned &owner = *static_cast<Owned *>(context);
    npy_intp dimensions[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    owner.reset(PyArray_SimpleNew(2, dimensions,
                                  kind == VELK_BUFFER_MOVES ? NPY_UINT8 : NPY_DOUBLE));
    return owner ? PyArray_DATA(as_array(owner)) : nullptr;
}

void release_moves(void *context) { static_cast<Owned *>(context)->reset(); }

// The checks of the bands, in the order a caller would fix them. On false
// the ValueError is set.
bool check_bands(PyObject *starts_raw, Py_ssize_t width, uint32_t n, uint32_t m, Owned &starts)
{
    if (!PyArray_Check(starts_raw) ||
        PyArray_TYPE(reinterpret_cast<PyArrayObject *>(starts_raw)) != NPY_UINT32 ||
        PyArray_NDIM(reinterpret_cast<PyArrayObject *>(starts_raw)) != 1 ||
        PyArray_DIMS(reinterpret_cast<PyArrayObject *>(starts_raw))[0] != n) {
        PyErr_Format(PyExc_ValueError,
                     "starts must be an array of %u uint32 values (one band start per frame of "
                     "the first wave)",
                     n);
        return false;
    }
    if (width < 1) {
        PyErr_Format(PyExc_ValueError, "width must be at least 1 frame, got %zd", width);
        return false;
    }
    if (static_cast<uint64_t>(width) > m) {
        PyErr_Format(PyExc_ValueError, "width %zd is wider than the second wave (%u frames)",
                     width, m);
        return false;
    }
    starts.reset(PyArray_FromAny(starts_raw, PyArray_DescrFromType(NPY_UINT32), 1, 1,
                                 NPY_ARRAY_DEFAULT, nullptr));
    return starts != nullptr;
}

// The bands' own checks, once every argument is converted. A path starts
// at (0, 0) and goes on from a cell only to its right, below or diagonally
// below; in a row it can reach every cell from the leftmost cell it enters
// to the band's end. velk's walk back never leaves a band's first column
// diagonally, so a row's first cell must have the band above over it. A
// band that starts right of the end of the band above, or ends left of
// every cell a path can have reached above, cannot be walked inside, and
// the walk back would leave the bands: such bands are refused, so that a
// path returned runs through cells of the bands only.
bool check_walkable(const uint32_t *begin, uint64_t width, uint32_t n, uint32_t m)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (static_cast<uint64_t>(begin[i]) + width > m) {
            PyErr_Format(PyExc_ValueError,
                         "the band of row %u (%u + %llu frames) leaves the second wave (%u frames)",
                         i, begin[i], static_cast<unsigned long long>(width), m);
            return false;
        }
    }
    if (begin[0] != 0) {
        PyErr_Format(PyExc_ValueError,
                     "the band of row 0 must start at frame 0, where every path starts; it "
                     "starts at %u",
                     begin[0]);
        return false;
    }
    // reach: the leftmost cell of row i - 1 a path can reach (the band
    // starts' running maximum, as long as the rows connect).
    uint32_t reach = 0;
    for (uint32_t i = 1; i < n; ++i) {
        const uint64_t above_end = static_cast<uint64_t>(begin[i - 1]) + width - 1;
        const uint64_t end = static_cast<uint64_t>(begin[i]) + width - 1;
        if (begin[i] > above_end) {
            PyErr_Format(PyExc_ValueError,
                         "the band of row %u starts at %u, right of the end of row %u's band "
                         "(%llu): no path can go on inside the bands",
                         i, begin[i], i - 1, static_cast<unsigned long long>(above_end));
            return false;
        }
        if (reach > end) {
            PyErr_Format(PyExc_ValueError,
                         "the band of row %u ends at %llu, before %u, the first cell of row %u "
                         "a path through the bands reaches",
                         i, static_cast<unsigned long long>(end), reach, i - 1);
            return false;
        }
        reach = begin[i] > reach ? begin[i] : reach;
    }
    return true;
}

// A kind of error that is not the argument's fault, and keeps its own kind:
// memory that ran out, an interrupt.
bool keeps_own_kind()
{
    return PyErr_ExceptionMatches(PyExc_MemoryError) ||
           !PyErr_ExceptionMatches(PyExc_Exception);
}

// Once a matrix failed to convert: the ValueError, or the error that keeps
// its kind.
PyObject *conversion_failed()
{
    if (!keeps_own_kind()) {
        PyErr_SetString(PyExc_ValueError,
                        "mfcc1 and mfcc2 must convert to two-dimensional float64 matrices");
    }
    return nullptr;
}

// The same for the last pooled frames, whose message names them.
PyObject *last_conversion_failed()
{
    if (!keeps_own_kind()) {
        PyErr_SetString(PyExc_ValueError,
                        "last1 and last2 must convert to one-dimensional float64 arrays");
    }
    return nullptr;
}

// What the call reads of a matrix: its memory, element type, layout and
// sizes.
struct Layout {
    const void *data;
    int type;
    bool usable;
    npy_intp rows, columns;
    bool operator==(const Layout &other) const
    {
        return data == other.data && type == other.type && usable == other.usable &&
               rows == other.rows && columns == other.columns;
    }
};

Layout layout(PyArrayObject *array)
{
    return {PyArray_DATA(array), PyArray_TYPE(array),
            PyArray_ISCARRAY_RO(array) && PyArray_ISNOTSWAPPED(array), PyArray_DIMS(array)[0],
            PyArray_DIMS(array)[1]};
}

// The coefficients per frame (l) and the frames (n, m) of two matrices,
// which must fit 32 bits, agree on l and hold frames; else a ValueError.
bool matrix_sizes(PyArrayObject *mfcc1, PyArrayObject *mfcc2, uint32_t *l, uint32_t *n,
                  uint32_t *m)
{
    uint32_t l2;
    if (!dimension(mfcc1, 0, l) || !dimension(mfcc1, 1, n) || !dimension(mfcc2, 0, &l2) ||
        !dimension(mfcc2, 1, m)) {
        PyErr_SetString(PyExc_ValueError, "Array dimensions must be less than 2**32");
        return false;
    }
    if (*l != l2) {
        PyErr_SetString(PyExc_ValueError, "The number of MFCCs must be the same for both waves");
        return false;
    }
    if (*n == 0 || *m == 0) {
        PyErr_SetString(PyExc_ValueError, "cannot align a wave without frames");
        return false;
    }
    return true;
}

// What the core's call came to, for the caller: the path as an int64
// array (length, 2), or the error it met.
// The band starts of an entry, converted into `starts` after the matrices
// were read: null with the ValueError set unless they are bands a path can
// be walked through and the matrices are still as they were read (their
// layouts; `changed` says what was converted in between).
const uint32_t *walkable_starts(PyObject *starts_raw, Py_ssize_t width, uint32_t n, uint32_t m,
                                const Owned &mfcc1, const Layout &layout1, const Owned &mfcc2,
                                const Layout &layout2, const char *changed, Owned &starts)
{
    if (!check_bands(starts_raw, width, n, m, starts)) {
        return nullptr;
    }
    if (!(layout(as_array(mfcc1)) == layout1) || !(layout(as_array(mfcc2)) == layout2)) {
        PyErr_SetString(PyExc_ValueError, changed);
        return nullptr;
    }
    const auto *starts_ptr = static_cast<const uint32_t *>(PyArray_DATA(as_array(starts)));
    return check_walkable(starts_ptr, static_cast<uint64_t>(width), n, m) ? starts_ptr : nullptr;
}

PyObject *path_array(velk_status status, const PATH_CELL *best_path, uint32_t length)
{
    if (status == VELK_NO_BUFFER) {
        return nullptr;  // NumPy's error stands
    }
    if (status != VELK_DONE) {
        return PyErr_NoMemory();
    }
    npy_intp dimensions[2] = {static_cast<npy_intp>(length), 2};
    PyObject *out = PyArray_SimpleNew(2, dimensions, NPY_INT64);
    if (out == nullptr) {
        return nullptr;
    }
    auto *cells = static_cast<int64_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out)));
    for (uint32_t k = 0; k < length; ++k) {
        cells[2 * static_cast<size_t>(k)] = best_path[k].i;
        cells[2 * static_cast<size_t>(k) + 1] = best_path[k].j;
    }
    return out;
}

const char BEST_PATH_IN_BANDS_DOC[] =
    "best_path_in_bands(mfcc1, mfcc2, starts, width, /)\n"
    "--\n\n"
    "The best DTW path through exactly the given bands, by velk's rules.\n"
    "Two C-contiguous float32 matrices are read as they are (the path is the one of\n"
    "their float64 values); anything else is converted to float64.\n"
    ":param mfcc1: numpy 2D matrix (mfcc_size, n) of MFCCs of the first wave\n"
    ":param mfcc2: numpy 2D matrix (mfcc_size, m) of MFCCs of the second wave\n"
    ":param starts: numpy uint32 array of n band starts: row i is compared with frames\n"
    "    starts[i] ... starts[i] + width - 1 of the second wave. The first band starts at\n"
    "    frame 0 and each band must be reachable from the one above: it starts no later\n"
    "    than that band's end, and ends no earlier than the leftmost cell a path can\n"
    "    reach in the rows above (bands that cannot be walked are refused)\n"
    ":param width: the band width, in frames (1 to m)\n"
    ":rtype: an int64 array (length, 2) of (i, j), from (0, 0) to the last cell of the\n"
    "    last band, (n-1, starts[n-1] + width - 1), every cell inside its row's band as\n"
    "    long as the costs are numbers (frames of zero norm, NaN or infinite values give\n"
    "    costs that are not, and velk's walk through them, which can leave its bands)";

PyObject *best_path_in_bands(PyObject *, PyObject *args)
{
    PyObject *mfcc1_raw = nullptr, *mfcc2_raw = nullptr, *starts_raw = nullptr;
    Py_ssize_t width = 0;
    if (!PyArg_ParseTuple(args, "OOOn:best_path_in_bands", &mfcc1_raw, &mfcc2_raw, &starts_raw,
                          &width)) {
        return nullptr;
    }
    // Two float32 matrices are read as they are, converted a block at a
    // time inside the core; anything else becomes float64 matrices. The
    // second is not converted once the first has failed: a conversion may
    // run the caller's code, which must not run with an error set.
    const bool floats = is_float_matrix(mfcc1_raw) && is_float_matrix(mfcc2_raw);
    Owned mfcc1(floats ? (Py_INCREF(mfcc1_raw), mfcc1_raw) : to_matrix(mfcc1_raw));
    if (!mfcc1) {
        return conversion_failed();
    }
    Owned mfcc2(floats ? (Py_INCREF(mfcc2_raw), mfcc2_raw) : to_matrix(mfcc2_raw));
    if (!mfcc2) {
        return conversion_failed();
    }
    uint32_t l1, n, m;
    if (!matrix_sizes(as_array(mfcc1), as_array(mfcc2), &l1, &n, &m)) {
        return nullptr;
    }
    // Converting the starts may run the caller's code too (a subclass's
    // __array_finalize__), which can resize or retype a matrix already
    // read; the matrices must still be what was checked.
    const Layout layout1 = layout(as_array(mfcc1)), layout2 = layout(as_array(mfcc2));
    Owned starts;
    const uint32_t *starts_ptr = walkable_starts(starts_raw, width, n, m, mfcc1, layout1, mfcc2,
                                                 layout2, "mfcc1 or mfcc2 changed while the starts were converted", starts);
    if (starts_ptr == nullptr) {
        return nullptr;
    }
    Owned matrix;  // the moves, or the matrix in their place
    const velk_memory memory = {&matrix, obtain_array, release_moves};
    PATH_CELL *best_path = nullptr;
    uint32_t length = 0;
    const velk_status status =
        floats ? velk_best_path_in_bands_float(
                     static_cast<const float *>(PyArray_DATA(as_array(mfcc1))),
                     static_cast<const float *>(PyArray_DATA(as_array(mfcc2))), starts_ptr,
                     static_cast<uint32_t>(width), n, m, l1, &memory, &best_path, &length)
               : velk_best_path_in_bands(
                     static_cast<const double *>(PyArray_DATA(as_array(mfcc1))),
                     static_cast<const double *>(PyArray_DATA(as_array(mfcc2))), starts_ptr,
                     static_cast<uint32_t>(width), n, m, l1, &memory, &best_path, &length);
    PathBuffer path_owner(best_path, std::free);
    matrix.reset();
    return path_array(status, best_path, length);
}

const char BEST_PATH_IN_POOLED_BANDS_DOC[] =
    "best_path_in_pooled_bands(mfcc1, mfcc2, factor, last1, last2, starts, width, /)\n"
    "--\n\n"
    "best_path_in_bands over the two float32 matrices pooled by factor, pooled while\n"
    "they are aligned, so that no double copy of the pooled frames is made: pooled\n"
    "frame i is the mean of frames i * factor ... i * factor + factor - 1, summed in\n"
    "float64 in their order and divided by factor; each wave's last pooled frame is\n"
    "given instead (its group may be shorter). By factor 1 the frames are the float32\n"
    "frames themselves and last1 and last2 are not read.\n"
    ":param mfcc1: C-contiguous float32 matrix (mfcc_size, N) of the first wave\n"
    ":param mfcc2: C-contiguous float32 matrix (mfcc_size, M) of the second wave\n"
    ":param factor: frames pooled into one, 1 to 2**32 - 1\n"
    ":param last1: mfcc_size float64 values, the first wave's last pooled frame\n"
    ":param last2: the same for the second wave\n"
    ":param starts: numpy uint32 array of n = ceil(N / factor) band starts over the\n"
    "    m = ceil(M / factor) pooled frames of the second wave, as best_path_in_bands'\n"
    ":param width: the band width, in pooled frames (1 to m)\n"
    ":rtype: the path over the pooled frames, as best_path_in_bands gives it";

PyObject *best_path_in_pooled_bands(PyObject *, PyObject *args)
{
    PyObject *mfcc1_raw = nullptr, *mfcc2_raw = nullptr, *last1_raw = nullptr,
             *last2_raw = nullptr, *starts_raw = nullptr;
    Py_ssize_t factor = 0, width = 0;
    if (!PyArg_ParseTuple(args, "OOnOOOn:best_path_in_pooled_bands", &mfcc1_raw, &mfcc2_raw,
                          &factor, &last1_raw, &last2_raw, &starts_raw, &width)) {
        return nullptr;
    }
    if (!is_float_matrix(mfcc1_raw) || !is_float_matrix(mfcc2_raw)) {
        PyErr_SetString(PyExc_ValueError,
                        "mfcc1 and mfcc2 must be C-contiguous float32 matrices to be pooled");
        return nullptr;
    }
    if (factor < 1) {
        PyErr_Format(PyExc_ValueError, "factor must be at least 1, got %zd", factor);
        return nullptr;
    }
    if (static_cast<uint64_t>(factor) > UINT32_MAX) {
        PyErr_Format(PyExc_ValueError, "factor must be less than 2**32, got %zd", factor);
        return nullptr;
    }
    Owned mfcc1((Py_INCREF(mfcc1_raw), mfcc1_raw)), mfcc2((Py_INCREF(mfcc2_raw), mfcc2_raw));
    uint32_t l1, frames1, frames2;
    if (!matrix_sizes(as_array(mfcc1), as_array(mfcc2), &l1, &frames1, &frames2)) {
        return nullptr;
    }
    const auto pooled = [&](uint32_t frames) {
        return static_cast<uint32_t>((static_cast<uint64_t>(frames) + factor - 1) / factor);
    };
    const uint32_t n = pooled(frames1), m = pooled(frames2);
    // Converting the last frames and the starts may run the caller's code
    // (a subclass's __array_finalize__): the matrices must still be what was
    // checked.
    const Layout layout1 = layout(as_array(mfcc1)), layout2 = layout(as_array(mfcc2));
    Owned last1(PyArray_FromAny(last1_raw, PyArray_DescrFromType(NPY_DOUBLE), 1, 1,
                                NPY_ARRAY_DEFAULT, nullptr));
    if (!last1) {
        return last_conversion_failed();
    }
    Owned last2(PyArray_FromAny(last2_raw, PyArray_DescrFromType(NPY_DOUBLE), 1, 1,
                                NPY_ARRAY_DEFAULT, nullptr));
    if (!last2) {
        return last_conversion_failed();
    }
    if (PyArray_DIMS(as_array(last1))[0] != static_cast<npy_intp>(l1) ||
        PyArray_DIMS(as_array(last2))[0] != static_cast<npy_intp>(l1)) {
        PyErr_Format(PyExc_ValueError,
                     "last1 and last2 must hold %u values each (one pooled frame)", l1);
        return nullptr;
    }
    Owned starts;
    const uint32_t *starts_ptr = walkable_starts(starts_raw, width, n, m, mfcc1, layout1, mfcc2,
                                                 layout2, "mfcc1 or mfcc2 changed while the other arguments were converted", starts);
    if (starts_ptr == nullptr) {
        return nullptr;
    }
    Owned matrix;  // the moves, or the matrix in their place
    const velk_memory memory = {&matrix, obtain_array, release_moves};
    PATH_CELL *best_path = nullptr;
    uint32_t length = 0;
    const velk_status status = velk_best_path_in_pooled_bands_float(
        static_cast<const float *>(PyArray_DATA(as_array(mfcc1))),
        static_cast<const float *>(PyArray_DATA(as_array(mfcc2))), frames1, frames2,
        static_cast<uint32_t>(factor),
        static_cast<const double *>(PyArray_DATA(as_array(last1))),
        static_cast<const double *>(PyArray_DATA(as_array(last2))), starts_ptr,
        static_cast<uint32_t>(width), l1, &memory, &best_path, &length);
    PathBuffer path_owner(best_path, std::free);
    matrix.reset();
    return path_array(status, best_path, length);
}

PyMethodDef bands_methods[] = {
    {"best_path_in_bands", best_path_in_bands, METH_VARARGS, BEST_PATH_IN_BANDS_DOC},
    {"best_path_in_pooled_bands", best_path_in_pooled_bands, METH_VARARGS,
     BEST_PATH_IN_POOLED_BANDS_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef bands_module = {
    PyModuleDef_HEAD_INIT, "velkalign._bands",
    "The banded alignment of velk's core through bands the caller chooses.", -1, bands_methods,
    nullptr, nullptr, nullptr, nullptr,
};

int bind_numpy()
{
    import_array1(-1);
    return 0;
}

// This module holds its own copy of the core, so it reads velk's switch
// VELK_VARIANT itself, with velk's meaning: the kernel variant every call
// uses in place of the widest one the processor offers. velk's own refusal
// lists the variants offered.
int choose_variant()
{
    const char *name = std::getenv("VELK_VARIANT");
    if (velk_choose_variant(name) == VELK_VARIANT_CHOSEN) {
        return 0;
    }
    PyErr_Format(PyExc_ImportError, "VELK_VARIANT=%s is not a variant this processor offers",
                 name);
    return -1;
}

}  // namespace

PyMODINIT_FUNC PyInit__bands(void)
{
    PyObject *module = PyModule_Create(&bands_module);
    if (module == nullptr || bind_numpy() != 0 || choose_variant() != 0) {
        Py_XDECREF(module);
        return nullptr;
    }
    return module;
}
