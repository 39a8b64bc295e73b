// velkalign._spectra: the mel band powers of a block of frames, for
// velkalign's features (velk/spectra/mel_power.h does the work). The
// arrays are velkalign's own, made for the call: each must already be
// float32, C-ordered and of its shape, and a ValueError says which is not,
// so that no call converts or copies anything.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <numpy/arrayobject.h>

#include <cstdint>

#include "velk/spectra/mel_power.h"

namespace {

// A float32 array of `dims` dimensions the kernel can read (and, with
// `writable`, write) as it is.
PyArrayObject *float_array(PyObject *obj, int dims, bool writable)
{
    // The array macros below read fields of an array object directly, so the type must be known
    // before the cast.
    if (!PyArray_Check(obj)) {
        return nullptr;
    }
    auto *array = reinterpret_cast<PyArrayObject *>(obj);
    // The kernel receives bare pointers and sizes, with no strides, so gaps, misalignment or
    // swapped bytes would be read as wrong values. A stepped slice such as x[::2] is refused here
    // for not being contiguous.
    const bool usable = PyArray_NDIM(array) == dims && PyArray_TYPE(array) == NPY_FLOAT32 &&
                        PyArray_ISCARRAY_RO(array) && PyArray_ISNOTSWAPPED(array) &&
                        (!writable || PyArray_ISWRITEABLE(array));
    // The result is a borrowed reference, so the caller must not release it. Null comes back with
    // no Python error set; mel_power raises one message for all four arrays.
    return usable ? array : nullptr;
}

// A range of bytes of an array.
struct Span {
    const void *begin;
    uint64_t bytes;
};

bool overlap(const Span &a, const Span &b)
{
    const auto at = reinterpret_cast<uintptr_t>(a.begin), bt = reinterpret_cast<uintptr_t>(b.begin);
    return a.bytes != 0 && b.bytes != 0 && at < bt + b.bytes && bt < at + a.bytes;
}

// Samples of transforms per slice of frames between two looks for a signal:
// a few milliseconds of work.
constexpr uint64_t SLICE_SAMPLES = uint64_t{1} << 22;

// UINT32_MAX itself passes and 2**32 does not. The narrowing casts in the velk_mel_power call rely
// on this check having been made for each size.
bool fits_32_bits(npy_intp value) { return value >= 0 && static_cast<uint64_t>(value) <= UINT32_MAX; }

const char MEL_POWER_DOC[] =
    "mel_power(signal, hop, count, window, filters, out, /)\n"
    "--\n\n"
    "The mel band powers of `count` frames: frame f is signal[f * hop : f * hop + n_fft]\n"
    "times window (n_fft values, a power of two), and out[f, i] the sum over the bins b\n"
    "of filters[i, b] * |DFT(frame f)[b]|^2, in float32.\n"
    ":param signal: float32 1D array, at least (count - 1) * hop + n_fft samples\n"
    ":param hop: samples from one frame to the next (at least 1)\n"
    ":param count: the number of frames\n"
    ":param window: float32 1D array of n_fft values\n"
    ":param filters: float32 2D array (n_mels, n_fft // 2 + 1)\n"
    ":param out: writable float32 2D array (at least count rows, n_mels columns) that\n"
    "    shares no memory with signal, window or filters\n"
    ":rtype: None";

PyObject *mel_power(PyObject *, PyObject *args)
{
    PyObject *signal_raw = nullptr, *window_raw = nullptr, *filters_raw = nullptr,
             *out_raw = nullptr;
    Py_ssize_t hop = 0, count = 0;
    if (!PyArg_ParseTuple(args, "OnnOOO:mel_power", &signal_raw, &hop, &count, &window_raw,
                          &filters_raw, &out_raw)) {
        return nullptr;
    }
    PyArrayObject *signal = float_array(signal_raw, 1, false);
    PyArrayObject *window = float_array(window_raw, 1, false);
    PyArrayObject *filters = float_array(filters_raw, 2, false);
    PyArrayObject *out = float_array(out_raw, 2, true);
    if (signal == nullptr || window == nullptr || filters == nullptr || out == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "signal and window must be C-ordered float32 vectors, filters and out "
                        "C-ordered float32 matrices (out writable)");
        return nullptr;
    }
    const npy_intp n_fft = PyArray_DIMS(window)[0];
    if (n_fft < 1 || !fits_32_bits(n_fft) || (n_fft & (n_fft - 1)) != 0) {
        PyErr_Format(PyExc_ValueError, "the window's length must be a power of two, got %zd",
                     static_cast<Py_ssize_t>(n_fft));
        return nullptr;
    }
    const npy_intp n_mels = PyArray_DIMS(filters)[0];
    if (PyArray_DIMS(filters)[1] != n_fft / 2 + 1 || !fits_32_bits(n_mels)) {
        PyErr_Format(PyExc_ValueError, "filters must have n_fft // 2 + 1 = %zd columns",
                     static_cast<Py_ssize_t>(n_fft / 2 + 1));
        return nullptr;
    }
    if (hop < 1 || !fits_32_bits(hop) || count < 0 || !fits_32_bits(count)) {
        PyErr_SetString(PyExc_ValueError,
                        "hop must be at least 1 and count at least 0 (both below 2**32)");
        return nullptr;
    }
    if (PyArray_DIMS(out)[0] < count || PyArray_DIMS(out)[1] != n_mels) {
        PyErr_Format(PyExc_ValueError, "out must have at least %zd rows and %zd columns", count,
                     static_cast<Py_ssize_t>(n_mels));
        return nullptr;
    }
    // Both below 2**32: the product fits in 64 bits.
    const uint64_t needed =
        count == 0 ? 0
                   : static_cast<uint64_t>(count - 1) * static_cast<uint64_t>(hop) +
                         static_cast<uint64_t>(n_fft);
    if (needed > static_cast<uint64_t>(PyArray_DIMS(signal)[0])) {
        PyErr_Format(PyExc_ValueError, "%zd frames of %zd samples %zd apart need %llu samples, "
                     "the signal has %zd",
                     count, static_cast<Py_ssize_t>(n_fft), hop,
                     static_cast<unsigned long long>(needed),
                     static_cast<Py_ssize_t>(PyArray_DIMS(signal)[0]));
        return nullptr;
    }
    // The rows written must not share a byte with what is read: the kernel
    // reads every input again for every group of frames.
    const Span written = {PyArray_DATA(out), static_cast<uint64_t>(count) *
                                                 static_cast<uint64_t>(n_mels) * sizeof(float)};
    const Span read[] = {
        {PyArray_DATA(signal), needed * sizeof(float)},
        {PyArray_DATA(window), static_cast<uint64_t>(n_fft) * sizeof(float)},
        {PyArray_DATA(filters), static_cast<uint64_t>(PyArray_NBYTES(filters))},
    };
    for (const Span &input : read) {
        if (overlap(written, input)) {
            PyErr_SetString(PyExc_ValueError,
                            "out must not overlap signal, window or filters");
            return nullptr;
        }
    }
    // The frames go to the kernel a slice at a time, each of about
    // SLICE_SAMPLES samples of transforms, so that a long call still sees
    // Ctrl-C (the kernel holds no Python state and cannot look for it).
    const auto *samples = static_cast<const float *>(PyArray_DATA(signal));
    auto *rows = static_cast<float *>(PyArray_DATA(out));
    const uint64_t slice =
        static_cast<uint64_t>(n_fft) >= SLICE_SAMPLES ? 16 : SLICE_SAMPLES / n_fft;
    for (uint64_t done = 0; done < static_cast<uint64_t>(count); done += slice) {
        const uint64_t left = static_cast<uint64_t>(count) - done;
        const uint32_t frames = static_cast<uint32_t>(left < slice ? left : slice);
        const int status = velk_mel_power(
            samples + done * static_cast<uint64_t>(hop), static_cast<uint32_t>(hop), frames,
            static_cast<const float *>(PyArray_DATA(window)), static_cast<uint32_t>(n_fft),
            static_cast<const float *>(PyArray_DATA(filters)), static_cast<uint32_t>(n_mels),
            rows + done * static_cast<uint64_t>(n_mels));
        if (status != 0) {
            return PyErr_NoMemory();
        }
        if (PyErr_CheckSignals() != 0) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

const char CHOOSE_DOC[] =
    "choose(name, /)\n"
    "--\n\n"
    "Run mel_power's variant `name` from now on (\"\" for the widest this processor offers).";

PyObject *choose(PyObject *, PyObject *args)
{
    const char *name = nullptr;
    // The s format refuses None and strings with embedded nulls, so name is a proper C string
    // here. Its bytes belong to the str object in args and must not be freed.
    if (!PyArg_ParseTuple(args, "s:choose", &name)) {
        return nullptr;
    }
    if (velk_mel_power_choose(name) != 0) {
        PyErr_Format(PyExc_ValueError, "%s is not a variant this build and processor offer",
                     name);
        return nullptr;
    }
    // Returning the name now in force tells a caller who passed "" which variant was picked.
    return PyUnicode_FromString(velk_mel_power_variant());
}

const char VARIANT_DOC[] = "variant()\n--\n\nThe name of the variant mel_power runs.";

// METH_NOARGS still calls with two parameters, the second of them null; neither is used.
PyObject *variant(PyObject *, PyObject *) { return PyUnicode_FromString(velk_mel_power_variant()); }

PyMethodDef spectra_methods[] = {
    {"mel_power", mel_power, METH_VARARGS, MEL_POWER_DOC},
    {"choose", choose, METH_VARARGS, CHOOSE_DOC},
    {"variant", variant, METH_NOARGS, VARIANT_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 declares that the module keeps its state in globals, such as the NumPy API table,
// and not per module object.
PyModuleDef spectra_module = {
    PyModuleDef_HEAD_INIT, "velkalign._spectra",
    "The mel band powers of blocks of frames, for velkalign's features.", -1, spectra_methods,
    nullptr, nullptr, nullptr, nullptr,
};

int bind_numpy()
{
    // This macro returns its argument from the enclosing function when the import fails, which is
    // why it sits in an int function of its own. It fills the table that PyArray_ calls go
    // through, so it must succeed before mel_power can run.
    import_array1(-1);
    return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__spectra(void)
{
    PyObject *module = PyModule_Create(&spectra_module);
    // The order matters: NumPy is bound only once the module exists, and a failure of either step
    // leaves its Python error set for the import to report.
    if (module == nullptr || bind_numpy() != 0) {
        Py_XDECREF(module);
        return nullptr;
    }
    return module;
}
