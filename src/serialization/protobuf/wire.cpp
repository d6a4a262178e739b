/*
 * Implements the out-of-line NumPy and list helpers of the wire encoder: float32 arrays from C++
 * data, typed one-dimensional array views, and plain float lists. It also writes packed float and
 * uint64 fields, directly when possible or through the runtime's message class otherwise, so bytes
 * and errors match the runtime.
 */
#include "serialization/protobuf/wire.hpp"

#include "support/capi.hpp"

namespace tolvar::serialization::protobuf {

// np.empty leaves the memory uninitialized, so callers must fill all n elements through *data.
nb::object new_array(nb::handle np, const char *dtype, std::size_t n, void **data) {
    nb::object arr = np.attr("empty")(n, "dtype"_a = dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw nb::python_error();
    *data = view.buf;  // the array owns the memory; the view is only a way in
    PyBuffer_Release(&view);
    return arr;
}

ArrayView::ArrayView(nb::handle obj, char format) {
    // When the buffer request fails, the error is cleared and held_ and ok_ stay false, so callers
    // fall back instead of raising.
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return;
    }
    held_ = true;
    // A missing format counts as unsigned bytes; a '<', '=' or '@' prefix is skipped, so '<f'
    // matches 'f' while '>f' does not.
    const char *f = view_.format ? view_.format : "B";
    if (*f == '<' || *f == '=' || *f == '@')
        ++f;
    ok_ = view_.ndim == 1 && f[0] == format && f[1] == '\0';
}

ArrayView::~ArrayView() {
    if (held_)
        PyBuffer_Release(&view_);
}

nb::object float_array(nb::handle np, const float *v, std::size_t n) {
    void *p;
    nb::object arr = new_array(np, "float32", n, &p);
    if (n)
        std::memcpy(p, v, n * 4);
    return arr;
}

bool plain_floats(nb::handle values, std::vector<float> &out) {
    if (!PyList_Check(values.ptr()))
        return false;
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(values.ptr(), i);
        double d;
        // Only exact float and int items are read; anything else, subclasses included, returns
        // false and leaves the list to the runtime.
        if (PyFloat_CheckExact(item)) {
            d = PyFloat_AS_DOUBLE(item);
        } else if (PyLong_CheckExact(item)) {
            d = PyLong_AsDouble(item);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
        } else {
            return false;
        }
        out.push_back(static_cast<float>(d));
    }
    return true;
}

bool put_float32_array(std::string &out, std::uint32_t number, nb::handle value) {
    ArrayView view(value, 'f');
    if (!view.valid() || !is_plain_ndarray(value))
        return false;
    put_packed_floats(out, number, static_cast<const float *>(view.data()), view.size());
    return true;
}

void append_float_list(std::string &out, std::uint32_t number, const char *field, nb::handle values,
                       nb::handle cls) {
    std::vector<float> floats;
    if (plain_floats(values, floats))
        put_packed_floats(out, number, floats.data(), floats.size());
    else
        append_through_runtime(out, cls, field, values);
}

void append_through_runtime(std::string &out, nb::handle cls, const char *field, nb::handle values) {
    nb::object msg = cls();
    msg.attr(field).attr("extend")(values);
    nb::bytes b = nb::cast<nb::bytes>(msg.attr("SerializeToString")());
    out.append(b.c_str(), b.size());
}

void append_uint64(std::string &out, std::uint32_t number, const char *field, nb::handle value,
                   nb::handle cls) {
    // Values outside uint64, for example -1 or 2**64, make the conversion fail; the value is then
    // assigned on a runtime message, whose error or bytes are used.
    nb::object v = nb::steal(PyNumber_Long(value.ptr()));
    if (!v.is_valid())
        throw nb::python_error();
    unsigned long long x = PyLong_AsUnsignedLongLong(v.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        nb::object msg = cls();
        msg.attr(field) = v;
        nb::bytes b = nb::cast<nb::bytes>(msg.attr("SerializeToString")());
        out.append(b.c_str(), b.size());
        return;
    }
    // The key is number << 3, so field 1 gives the byte 0x08, followed by the value as a varint.
    put_tag(out, number, kVarint);
    put_varint(out, x);
}

bool is_plain_ndarray(nb::handle obj) {
    // The ndarray type is looked up once and kept for the process; the exact type comparison
    // rejects subclasses.
    static const support::ProcessLifetimeRef ndarray =
        support::ProcessLifetimeRef::of(nb::module_::import_("numpy").attr("ndarray"));
    return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == ndarray.ptr;
}

}  // namespace tolvar::serialization::protobuf
