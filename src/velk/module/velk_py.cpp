// Python module layer: Python objects in, Python objects out.
//
// Parsing, conversion, shape checks, result objects, the exact messages and
// reference ownership live here; every number is computed by the core,
// reached only through its header. Every failure the layer detects becomes a
// ValueError with a fixed message that replaces whatever error the failed
// call set. A result object that cannot be created (memory exhausted) lets
// the interpreter's or NumPy's own error stand.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "velk/core/velk_func.h"
#include "velk/core/velk_internal.h"

namespace {

// Owns one reference; releases it when it goes out of scope.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *obj) : obj_(obj) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(obj_); }

    void reset(PyObject *obj = nullptr)
    {
        PyObject *old = obj_;
        obj_ = obj;
        Py_XDECREF(old);
    }
    PyObject *get() const { return obj_; }
    PyArrayObject *array() const { return reinterpret_cast<PyArrayObject *>(obj_); }
    PyObject *release()
    {
        PyObject *obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    PyObject *obj_ = nullptr;
};

// Owns a path buffer that the core handed over; frees it when it goes out
// of scope.
using PathBuffer = std::unique_ptr<PATH_CELL, void (*)(void *)>;

const char *const PARSE_OOI_MESSAGE = "Error while parsing the arguments with the OOOOi mask";
const char *const PARSE_OO_MESSAGE = "Error while parsing the arguments";
const char *const CONVERT_MESSAGE =
    "Error while converting arguments using PyArray_ContiguousFromAny";
const char *const MFCC_COUNT_MESSAGE = "The number of MFCCs must be the same for both waves";
const char *const DIMENSION_MESSAGE = "Array dimensions must be less than 2**32";
const char *const COST_MESSAGE = "Error while computing cost matrix";
const char *const ACCUMULATED_MESSAGE = "Error while computing accumulated cost matrix";
const char *const BEST_PATH_MESSAGE = "Error while computing best path";

// Sets the ValueError of a failure the layer detected, replacing any error
// the failed call set; returns the null that an entry then returns.
PyObject *value_error(const char *message)
{
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

// PyArray_ContiguousFromAny with the given element type and exact rank.
PyObject *to_contiguous_array(PyObject *obj, int type_num, int rank)
{
    return PyArray_FromAny(obj, PyArray_DescrFromType(type_num), rank, rank,
                           NPY_ARRAY_DEFAULT, nullptr);
}

// An array that the conversion would hand back as it stands, with a new
// reference: of the element type's own descriptor (native float64, so no
// cast is needed), of the rank asked for, C-contiguous, aligned and
// writeable (NPY_ARRAY_DEFAULT's requirements). The conversion then makes
// no copy and calls no code of the caller's, so its result is this very
// object; testing that takes a few field reads instead of the
// conversion's discovery of type and shape (about 2 % of a call at n =
// 100, delta = 10). Anything else goes through the conversion.
PyObject *as_it_stands(PyObject *obj, int type_num, int rank)
{
    if (!PyArray_Check(obj)) {
        return nullptr;
    }
    PyArrayObject *array = reinterpret_cast<PyArrayObject *>(obj);
    PyArray_Descr *own = PyArray_DescrFromType(type_num);
    const bool same_type = PyArray_DESCR(array) == own;
    Py_DECREF(own);
    if (!same_type || PyArray_NDIM(array) != rank ||
        !PyArray_CHKFLAGS(array, NPY_ARRAY_DEFAULT)) {
        return nullptr;
    }
    Py_INCREF(obj);
    return obj;
}

PyObject *to_matrix(PyObject *obj)
{
    PyObject *standing = as_it_stands(obj, NPY_DOUBLE, 2);
    return standing != nullptr ? standing : to_contiguous_array(obj, NPY_DOUBLE, 2);
}
PyObject *to_centers(PyObject *obj)
{
    PyObject *standing = as_it_stands(obj, NPY_UINT, 1);
    return standing != nullptr ? standing : to_contiguous_array(obj, NPY_UINT, 1);
}

// The core works on 32-bit sizes. A dimension that does not fit would be
// silently truncated into a different, smaller problem, so it is refused.
bool read_dimension(const Ref &array, int axis, uint32_t *out)
{
    const npy_intp dim = PyArray_DIMS(array.array())[axis];
    if (static_cast<uint64_t>(dim) > UINT32_MAX) {
        return false;
    }
    *out = static_cast<uint32_t>(dim);
    return true;
}

PyObject *new_matrix(uint32_t rows, uint32_t columns)
{
    npy_intp dimensions[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    return PyArray_SimpleNew(2, dimensions, NPY_DOUBLE);
}

PyObject *new_moves(uint32_t rows, uint32_t columns)
{
    npy_intp dimensions[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    return PyArray_SimpleNew(2, dimensions, NPY_UINT8);
}

PyObject *new_centers(uint32_t rows)
{
    npy_intp centers_dimensions[1] = {static_cast<npy_intp>(rows)};
    return PyArray_SimpleNew(1, centers_dimensions, NPY_UINT);
}

double *double_data(const Ref &array) { return static_cast<double *>(PyArray_DATA(array.array())); }
uint32_t *uint_data(const Ref &array)
{
    return static_cast<uint32_t *>(PyArray_DATA(array.array()));
}

// The ints of a path's pairs. A path's i and j each run through their
// values in order, and mostly through the same values (a path near the
// diagonal pairs frame v with frames near v), so each value's int is made
// once and shared by every pair that holds it, as CPython shares its small
// ints: about half the objects of one int per coordinate. Without memory
// for the table every int is made anew; the list is the same.
//
// Both coordinates only grow along the path, so its last cell holds the
// largest value of either. Below SHARED_INTS every value's int is the
// interpreter's own shared one (what PyLong_FromUnsignedLong returns for
// it), the very object the table would hold: a path that stays there needs
// no table (at n = 100 the table's setup and release were a tenth of the
// list's making).
constexpr uint32_t SHARED_INTS = 257;

class PathInts {
public:
    PathInts(const PATH_CELL *cells, uint32_t length)
    {
        if (length == 0) {
            return;
        }
        const uint32_t top = std::max(cells[length - 1].i, cells[length - 1].j);
        if (top >= SHARED_INTS) {
            size_ = static_cast<size_t>(top) + 1;
            table_ = static_cast<PyObject **>(PyMem_Calloc(size_, sizeof(PyObject *)));
        }
    }
    PathInts(const PathInts &) = delete;
    PathInts &operator=(const PathInts &) = delete;
    ~PathInts()
    {
        if (table_ != nullptr) {
            for (size_t v = 0; v < size_; ++v) {
                Py_XDECREF(table_[v]);
            }
            PyMem_Free(table_);
        }
    }
    // A new reference to the int of value v, or null with the error set.
    PyObject *get(uint32_t v)
    {
        if (table_ == nullptr) {
            return PyLong_FromUnsignedLong(v);
        }
        PyObject *&slot = table_[v];
        if (slot == nullptr) {
            // The int that Py_BuildValue("I", v) makes, without parsing a
            // format string per pair.
            slot = PyLong_FromUnsignedLong(v);
            if (slot == nullptr) {
                return nullptr;
            }
        }
        Py_INCREF(slot);
        return slot;
    }

private:
    PyObject **table_ = nullptr;
    size_t size_ = 0;
};

// A new (i, j) tuple of Python ints, or null with the error set.
PyObject *new_pair(PathInts &ints, uint32_t i, uint32_t j)
{
    Ref tuple(PyTuple_New(2));
    if (!tuple) {
        return nullptr;
    }
    PyObject *first = ints.get(i);
    if (first == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(tuple.get(), 0, first);
    PyObject *second = ints.get(j);
    if (second == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(tuple.get(), 1, second);
    // Two ints can take part in no reference cycle: the collector, which
    // would find as much at its first look and stop tracking the tuple
    // then, need not walk the path's tuples on every collection while the
    // list is built (a path of an hour makes 180,000 of them).
    PyObject_GC_UnTrack(tuple.get());
    return tuple.release();
}

// Appends the path's (i, j) tuples to list; the list keeps the only
// reference to each.
int _array_to_list(const PATH_CELL *best_path, uint32_t best_path_length, PyObject *list)
{
    PathInts ints(best_path, best_path_length);
    for (uint32_t k = 0; k < best_path_length; ++k) {
        Ref pair(new_pair(ints, best_path[k].i, best_path[k].j));
        if (!pair || PyList_Append(list, pair.get()) != 0) {
            return -1;
        }
    }
    return 0;
}

// Converts a finished path buffer into a new list, or null with the error of
// the failed creation set.
PyObject *path_to_list(const PATH_CELL *best_path, uint32_t best_path_length)
{
    // The list this call returns, made at its final length and filled in
    // place: the same list as appending each pair to an empty one, without
    // growing it step by step. A failure leaves empty slots, which the
    // list's release skips.
    Ref list(PyList_New(static_cast<Py_ssize_t>(best_path_length)));
    if (!list) {
        return nullptr;
    }
    PathInts ints(best_path, best_path_length);
    for (uint32_t k = 0; k < best_path_length; ++k) {
        PyObject *pair = new_pair(ints, best_path[k].i, best_path[k].j);
        if (pair == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), pair);
    }
    return list.release();
}

// The list of a path the core has walked; its buffer is released whether
// or not the list can be built.
PyObject *walked_path_to_list(PATH_CELL *best_path, uint32_t best_path_length)
{
    PathBuffer path_owner(best_path, std::free);
    return path_to_list(best_path, best_path_length);
}

// Both matrices are converted before either result is tested. On false the
// ValueError is set and whatever was converted stays with the caller's Refs.
// A conversion may run the caller's code, which must not start with an
// error set: the first conversion's error is dropped before the second,
// since the ValueError replaces it either way.
bool convert_waves(PyObject *mfcc1_raw, PyObject *mfcc2_raw, Ref &mfcc1, Ref &mfcc2,
                        uint32_t *l, uint32_t *n, uint32_t *m)
{
    mfcc1.reset(to_matrix(mfcc1_raw));
    if (!mfcc1) {
        PyErr_Clear();
    }
    mfcc2.reset(to_matrix(mfcc2_raw));
    if (!mfcc1 || !mfcc2) {
        value_error(CONVERT_MESSAGE);
        return false;
    }
    uint32_t l1, l2;
    if (!read_dimension(mfcc1, 0, &l1) || !read_dimension(mfcc1, 1, n) ||
        !read_dimension(mfcc2, 0, &l2) || !read_dimension(mfcc2, 1, m)) {
        value_error(DIMENSION_MESSAGE);
        return false;
    }
    if (l1 != l2) {
        value_error(MFCC_COUNT_MESSAGE);
        return false;
    }
    *l = l1;
    return true;
}

// The arguments (mfcc1, mfcc2, delta) of the two entries that take waves:
// parsed, both matrices converted and their sizes read and checked. On false
// the ValueError is set.
bool parse_waves(PyObject *args, Ref &mfcc1, Ref &mfcc2, uint32_t *delta, uint32_t *l,
                 uint32_t *n, uint32_t *m)
{
    PyObject *mfcc1_raw = nullptr;
    PyObject *mfcc2_raw = nullptr;
    unsigned int parsed_delta = 0;
    if (PyTuple_GET_SIZE(args) == 3 && PyLong_CheckExact(PyTuple_GET_ITEM(args, 2))) {
        // What the "OOI" parse gives for three arguments whose last is an
        // int: the objects as they are, and the int's low 32 bits (the
        // unit's masked conversion, which cannot fail on an int), without
        // reading a format string at every call.
        mfcc1_raw = PyTuple_GET_ITEM(args, 0);
        mfcc2_raw = PyTuple_GET_ITEM(args, 1);
        parsed_delta =
            static_cast<unsigned int>(PyLong_AsUnsignedLongMask(PyTuple_GET_ITEM(args, 2)));
    } else if (!PyArg_ParseTuple(args, "OOI", &mfcc1_raw, &mfcc2_raw, &parsed_delta)) {
        value_error(PARSE_OOI_MESSAGE);
        return false;
    }
    *delta = parsed_delta;
    return convert_waves(mfcc1_raw, mfcc2_raw, mfcc1, mfcc2, l, n, m);
}

// Converts a banded matrix and its centers and checks that they agree; the
// second conversion is not attempted once the first has failed.
bool convert_banded(PyObject *matrix_raw, PyObject *centers_raw, Ref &matrix,
                         Ref &centers, uint32_t *n, uint32_t *delta, const char *rows_message)
{
    matrix.reset(to_matrix(matrix_raw));
    if (!matrix) {
        value_error(CONVERT_MESSAGE);
        return false;
    }
    centers.reset(to_centers(centers_raw));
    if (!centers) {
        value_error(CONVERT_MESSAGE);
        return false;
    }
    if (!read_dimension(matrix, 0, n) || !read_dimension(matrix, 1, delta)) {
        value_error(DIMENSION_MESSAGE);
        return false;
    }
    if (static_cast<npy_intp>(*n) != PyArray_SIZE(centers.array())) {
        value_error(rows_message);
        return false;
    }
    return true;
}

// The one-shot call's arrays, made when the core asks for them: the matrix
// (or the moves in its place) and the centers. Created through the NumPy
// API like every other array of the layer, so that their creation fails,
// and is reported, in the same way.
struct OneShotArrays {
    Ref *cost_matrix;
    Ref *centers;
};

void *obtain_array(void *context, velk_buffer_kind kind, uint32_t rows, uint32_t columns)
{
    OneShotArrays &arrays = *static_cast<OneShotArrays *>(context);
    Ref &owner = kind == VELK_BUFFER_CENTERS ? *arrays.centers : *arrays.cost_matrix;
    switch (kind) {
    case VELK_BUFFER_MATRIX:
        owner.reset(new_matrix(rows, columns));
        break;
    case VELK_BUFFER_MOVES:
        owner.reset(new_moves(rows, columns));
        break;
    case VELK_BUFFER_CENTERS:
        owner.reset(new_centers(rows));
        break;
    }
    return owner ? PyArray_DATA(owner.array()) : nullptr;
}

void release_moves(void *context) { static_cast<OneShotArrays *>(context)->cost_matrix->reset(); }

// The message of each way the one-shot alignment can fail.
const char *one_shot_message(velk_status status)
{
    switch (status) {
    case VELK_NO_MEMORY_FOR_COST:
        return COST_MESSAGE;
    case VELK_NO_MEMORY_FOR_ACCUMULATION:
        return ACCUMULATED_MESSAGE;
    default:
        return BEST_PATH_MESSAGE;
    }
}

PyObject *compute_best_path(PyObject *, PyObject *args)
{
    // Declared in reverse so that they are released in the order mfcc1,
    // mfcc2, cost_matrix, centers on every path.
    Ref centers, cost_matrix, mfcc2, mfcc1;
    uint32_t delta, l, n, m;
    if (!parse_waves(args, mfcc1, mfcc2, &delta, &l, &n, &m)) {
        return nullptr;
    }
    OneShotArrays arrays = {&cost_matrix, &centers};
    const velk_memory memory = {&arrays, obtain_array, release_moves};
    PATH_CELL *best_path = nullptr;
    uint32_t best_path_length = 0;
    // The core clamps delta to m, as the cost step entry does.
    const velk_status status = velk_best_path_at_once(double_data(mfcc1), double_data(mfcc2),
                                                      delta, n, m, l, &memory, &best_path,
                                                      &best_path_length);
    if (status == VELK_NO_BUFFER) {
        return nullptr;  // NumPy's error stands
    }
    if (status != VELK_DONE) {
        return value_error(one_shot_message(status));
    }
    return walked_path_to_list(best_path, best_path_length);
}

PyObject *compute_cost_matrix_step(PyObject *, PyObject *args)
{
    // Released in the order mfcc1, mfcc2, cost_matrix, centers.
    Ref centers, cost_matrix, mfcc2, mfcc1;
    uint32_t delta, l, n, m;
    if (!parse_waves(args, mfcc1, mfcc2, &delta, &l, &n, &m)) {
        return nullptr;
    }
    if (delta > m) {
        delta = m;
    }
    cost_matrix.reset(new_matrix(n, delta));
    if (!cost_matrix) {
        return nullptr;
    }
    centers.reset(new_centers(n));
    if (!centers) {
        return nullptr;
    }
    if (_compute_cost_matrix(double_data(mfcc1), double_data(mfcc2), delta,
                             double_data(cost_matrix), uint_data(centers), n, m, l) != 0) {
        return value_error(COST_MESSAGE);
    }
    mfcc1.reset();
    mfcc2.reset();

    Ref tuple(PyTuple_New(2));
    if (!tuple) {
        return nullptr;
    }
    PyTuple_SetItem(tuple.get(), 0, PyArray_Return(cost_matrix.array()));
    cost_matrix.release();
    PyTuple_SetItem(tuple.get(), 1, PyArray_Return(centers.array()));
    centers.release();
    return tuple.release();
}

PyObject *compute_accumulated_cost_matrix_step(PyObject *, PyObject *args)
{
    PyObject *cost_matrix_raw = nullptr;
    PyObject *centers_raw = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &cost_matrix_raw, &centers_raw)) {
        return value_error(PARSE_OO_MESSAGE);
    }
    // Released in the order cost_matrix, centers, accumulated_cost_matrix.
    Ref accumulated_cost_matrix, centers, cost_matrix;
    uint32_t n, delta;
    if (!convert_banded(cost_matrix_raw, centers_raw, cost_matrix, centers, &n, &delta,
                       "The number of rows of cost_matrix must be equal to the number of "
                       "elements of centers")) {
        return nullptr;
    }
    accumulated_cost_matrix.reset(new_matrix(n, delta));
    if (!accumulated_cost_matrix) {
        return nullptr;
    }
    // With no cell the core leaves the empty (n, delta) array as it stands.
    if (_compute_accumulated_cost_matrix(double_data(cost_matrix), uint_data(centers), n, delta,
                                         double_data(accumulated_cost_matrix)) != 0) {
        return value_error(ACCUMULATED_MESSAGE);
    }
    cost_matrix.reset();
    centers.reset();
    return PyArray_Return(reinterpret_cast<PyArrayObject *>(accumulated_cost_matrix.release()));
}

PyObject *compute_best_path_step(PyObject *, PyObject *args)
{
    PyObject *accumulated_cost_matrix_raw = nullptr;
    PyObject *centers_raw = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &accumulated_cost_matrix_raw, &centers_raw)) {
        return value_error(PARSE_OO_MESSAGE);
    }
    // Released in the order accumulated_cost_matrix, centers.
    Ref centers, accumulated_cost_matrix;
    uint32_t n, delta;
    if (!convert_banded(accumulated_cost_matrix_raw, centers_raw, accumulated_cost_matrix,
                       centers, &n, &delta,
                       "The number of rows of accumulated_cost_matrix must be equal to the "
                       "number of elements of centers")) {
        return nullptr;
    }
    if (n == 0 || delta == 0) {
        return PyList_New(0);
    }
    const uint32_t *centers_ptr = uint_data(centers);
    Ref list(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    PATH_CELL *best_path = nullptr;
    uint32_t best_path_length = 0;
    if (_compute_best_path(double_data(accumulated_cost_matrix), centers_ptr, n, delta,
                           &best_path, &best_path_length) != 0) {
        return value_error(BEST_PATH_MESSAGE);
    }
    PathBuffer path_owner(best_path, std::free);
    if (_array_to_list(best_path, best_path_length, list.get()) != 0) {
        return nullptr;
    }
    return list.release();
}

const char COMPUTE_BEST_PATH_DOC[] =
    "Given the MFCCs of the two waves, compute and return the DTW best path at once\n"
    ":param object mfcc1: numpy 2D matrix (mfcc_size, n) of MFCCs of the first wave\n"
    ":param object mfcc2: numpy 2D matrix (mfcc_size, m) of MFCCs of the second wave\n"
    ":param uint delta: the margin, in number of frames\n"
    ":rtype: a list of tuples (i, j), from (0, 0) to (n-1, m-1) representing the best path";

const char COMPUTE_COST_MATRIX_STEP_DOC[] =
    "Given the MFCCs of the two waves, compute and return the DTW cost matrix\n"
    ":param object mfcc1: numpy 2D matrix (mfcc_size, n) of MFCCs of the first wave\n"
    ":param object mfcc2: numpy 2D matrix (mfcc_size, m) of MFCCs of the second wave\n"
    ":param uint delta: the margin, in number of frames\n"
    ":rtype: tuple (cost_matrix, centers)";

const char COMPUTE_ACCUMULATED_COST_MATRIX_STEP_DOC[] =
    "Given the DTW cost matrix, compute and return the DTW accumulated cost matrix\n"
    ":param object cost_matrix: the cost matrix (n, delta)\n"
    ":param object centers: the centers (n)\n"
    ":rtype: the accumulated cost matrix";

const char COMPUTE_BEST_PATH_STEP_DOC[] =
    "Given the DTW accumulated cost matrix, compute and return the DTW best path\n"
    ":param object accumulated_cost_matrix: the accumulated cost matrix (n, delta)\n"
    ":param object centers: the centers (n)\n"
    ":rtype: a list of tuples (i, j), from (0, 0) to (n-1, m-1) representing the best path";

PyMethodDef velk_methods[] = {
    {"compute_best_path", compute_best_path, METH_VARARGS, COMPUTE_BEST_PATH_DOC},
    {"compute_cost_matrix_step", compute_cost_matrix_step, METH_VARARGS,
     COMPUTE_COST_MATRIX_STEP_DOC},
    {"compute_accumulated_cost_matrix_step", compute_accumulated_cost_matrix_step,
     METH_VARARGS, COMPUTE_ACCUMULATED_COST_MATRIX_STEP_DOC},
    {"compute_best_path_step", compute_best_path_step, METH_VARARGS,
     COMPUTE_BEST_PATH_STEP_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "velk",        // m_name
    "velk",        // m_doc: the module's documentation string is its name
    -1,            // m_size: the only state is the process-wide NumPy API table
    velk_methods,  // m_methods
    nullptr,       // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

PyObject *moduleinit() { return PyModule_Create(&moduledef); }

// NumPy's own import routine: on failure it prints the pending error and
// raises ImportError with NumPy's text.
int bind_numpy()
{
    import_array1(-1);
    return 0;
}

// VELK_VARIANT, a developer's switch read once here: the name of the kernel
// variant every call of the process uses, in place of the widest one the
// processor offers (to compare variants, or to run the plain loops). A name
// that is unknown, or a variant the processor lacks, fails the import with
// an ImportError that names the variants it offers.
int choose_variant()
{
    const char *name = std::getenv("VELK_VARIANT");
    const velk_variant_choice choice = velk_choose_variant(name);
    if (choice == VELK_VARIANT_CHOSEN) {
        return 0;
    }
    std::string offered;
    for (uint32_t v = 0; const char *variant = velk_offered_variant(v); ++v) {
        offered += (v == 0 ? "" : ", ");
        offered += variant;
    }
    PyErr_Format(PyExc_ImportError,
                 choice == VELK_VARIANT_UNKNOWN
                     ? "VELK_VARIANT=%s names no variant of velk; this processor offers: %s"
                     : "VELK_VARIANT=%s names a variant this processor lacks; it offers: %s",
                 name, offered.c_str());
    return -1;
}

}  // namespace

PyMODINIT_FUNC PyInit_velk(void)
{
    PyObject *ret = moduleinit();
    if (bind_numpy() != 0 || choose_variant() != 0) {
        // No module object survives a failed binding or choice.
        Py_XDECREF(ret);
        return nullptr;
    }
    return ret;
}
