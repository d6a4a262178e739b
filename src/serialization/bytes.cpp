/*
 * Converts between Python objects and raw bytes without a round trip through Python where the
 * value allows it, and hands anything else to the struct module. init() must run first, because it
 * stores struct.pack and struct.error in process-lifetime references. The packers and unpackers
 * read and write those references. ByteView holds a buffer export for its whole scope, and
 * parse_from relies on that to keep protobuf input alive while it is parsed.
 */
#include "serialization/bytes.hpp"

#include "support/capi.hpp"

#include <cstdint>
#include <cstring>

namespace tolvar::serialization::bytes {
namespace {

using support::checked;
using support::ProcessLifetimeRef;
using support::raise;

ProcessLifetimeRef g_struct_error;  // struct.error
ProcessLifetimeRef g_struct_pack;   // struct.pack

// struct.pack(format, value) for the values the native path does not take:
// the struct module converts them, or raises its own error.
void pack_through_struct(const char *format, nb::handle value, char *out) {
    // For "=q" and "=d", struct.pack returns exactly 8 bytes, so copying 8 is in bounds. A value
    // struct refuses throws here, before `out` is touched.
    nb::object packed = g_struct_pack.get()(format, value);
    std::memcpy(out, PyBytes_AS_STRING(packed.ptr()), 8);
}

}  // namespace

ByteView::ByteView(nb::handle o) {
    if (PyObject_GetBuffer(o.ptr(), &view_, PyBUF_SIMPLE) != 0)
        throw nb::python_error();
    // Set only after the export succeeds, so the destructor never releases a view it does not
    // hold.
    held_ = true;
}

ByteView::ByteView(nb::handle o, std::nothrow_t) {
    held_ = PyObject_GetBuffer(o.ptr(), &view_, PyBUF_SIMPLE) == 0;
    if (!held_)
        PyErr_Clear();
}

void parse_from(nb::handle message, nb::handle data) {
    nb::object parse = message.attr("ParseFromString");
    if (!PyObject_CheckBuffer(data.ptr())) {
        parse(data);
        return;
    }
    // Getting the buffer fails for a released memoryview, raising ValueError before the runtime
    // sees it. While it is held, a bytearray cannot be resized under the parse.
    ByteView held(data);
    parse(data);
}

nb::object bytes_from(const char *data, std::size_t size) {
    return checked(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
}

void pack_int(nb::handle value, char *out) {
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // PyLong_Check also admits bool and int subclasses. An int beyond 64 bits sets `overflow`
        // and falls through, so struct.pack raises its out-of-range struct.error.
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            std::int64_t x = v;
            std::memcpy(out, &x, 8);
            return;
        }
        PyErr_Clear();
    }
    pack_through_struct("=q", value, out);
}

void pack_float(nb::handle value, char *out) {
    double d;
    if (PyFloat_Check(value.ptr())) {
        d = PyFloat_AS_DOUBLE(value.ptr());
    } else if (PyLong_CheckExact(value.ptr()) || PyBool_Check(value.ptr())) {
        // An int too large for a double sets OverflowError here. That error is cleared so that
        // struct produces its own error instead.
        d = PyLong_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            pack_through_struct("=d", value, out);
            return;
        }
    } else {
        // Anything else, such as an object with __float__, is converted or refused by struct.
        pack_through_struct("=d", value, out);
        return;
    }
    std::memcpy(out, &d, 8);
}

nb::object unpack_int(const char *data, std::size_t size) {
    // The size check comes before memcpy, so fewer than 8 readable bytes are never read.
    if (size != 8)
        raise(g_struct_error.ptr, "unpack requires a buffer of 8 bytes");
    std::int64_t v;
    std::memcpy(&v, data, 8);
    return checked(PyLong_FromLongLong(v));
}

nb::object unpack_float(const char *data, std::size_t size) {
    if (size != 8)
        raise(g_struct_error.ptr, "unpack requires a buffer of 8 bytes");
    double d;
    std::memcpy(&d, data, 8);
    return checked(PyFloat_FromDouble(d));
}

void init(nb::handle struct_module) {
    g_struct_error.set(struct_module.attr("error"));
    g_struct_pack.set(struct_module.attr("pack"));
}

}  // namespace tolvar::serialization::bytes
