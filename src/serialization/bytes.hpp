// Bytes in and out of the codecs: a borrowed view of any bytes-like input, a
// protobuf parse of one, a new bytes object, and the 8-byte numbers of the
// FLOAT and INT payload kinds (struct formats "=d" and "=q", host byte
// order).
//
// Everything here needs the GIL and throws nb::python_error carrying the
// exception the buffer protocol or the struct module would raise.
//
// A helper of tolvar.serialization's basic, base, numpy_serializer,
// protobuf_generic, imu and lidar modules, of the image codecs and of the
// pickle loader, not a module.
#pragma once

#include "support/python.hpp"

#include <cstddef>
#include <new>

namespace tolvar::serialization::bytes {

// A contiguous view of a bytes-like object, held (and so kept from being
// resized) for the life of the view. Raises the buffer protocol's TypeError
// ("a bytes-like object is required, not ...") for anything else.
class ByteView {
public:
    explicit ByteView(nb::handle o);
    // For an object that may have no such buffer: valid() tells, and no error
    // is left pending.
    ByteView(nb::handle o, std::nothrow_t);
    ~ByteView() {
        if (held_)
            PyBuffer_Release(&view_);
    }
    ByteView(const ByteView &) = delete;
    ByteView &operator=(const ByteView &) = delete;
    bool valid() const { return held_; }
    const char *data() const { return static_cast<const char *>(view_.buf); }
    const unsigned char *bytes() const { return static_cast<const unsigned char *>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }
    bool readonly() const { return view_.readonly != 0; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// message.ParseFromString(data), with the buffer of a bytes-like `data`
// taken first and held until the parse ends: the protobuf runtime reads a
// released memoryview's memory, so such a one raises ValueError here.
// Objects without a buffer go to the runtime as they are, which refuses them
// in its own words.
void parse_from(nb::handle message, nb::handle data);

// A new bytes object holding a copy of `size` bytes at `data`.
nb::object bytes_from(const char *data, std::size_t size);

// struct.pack("=q", value) / struct.pack("=d", value) into `out` (8 bytes).
// Raise struct.error for a value the format refuses.
void pack_int(nb::handle value, char *out);
void pack_float(nb::handle value, char *out);

// struct.unpack("=q" / "=d", ...)[0] of `size` bytes at `data`. Raise
// struct.error "unpack requires a buffer of 8 bytes" for any other size.
nb::object unpack_int(const char *data, std::size_t size);
nb::object unpack_float(const char *data, std::size_t size);

// Takes struct.pack and struct.error from the struct module; run as
// tolvar.serialization.basic loads.
void init(nb::handle struct_module);

}  // namespace tolvar::serialization::bytes
