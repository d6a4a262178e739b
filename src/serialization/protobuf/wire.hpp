// Protobuf wire encoding for the packed sensor messages (IMU, 2-D lidar): the
// codecs write and read the message bytes directly and hand the runtime only
// what they cannot settle themselves, so both must agree byte for byte.
//
// A helper of tolvar.serialization's imu and lidar modules, not a module.
#pragma once

#include "serialization/bytes.hpp"
#include "support/python.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvar::serialization::protobuf {

enum Wire : std::uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

inline void put_varint(std::string &out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

inline void put_tag(std::string &out, std::uint32_t field, Wire wire) {
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | wire);
}

inline void put_fixed32(std::string &out, std::uint32_t field, float v) {
    put_tag(out, field, kFixed32);
    char b[4];
    std::memcpy(b, &v, 4);  // little-endian host
    out.append(b, 4);
}

inline void put_packed_floats(std::string &out, std::uint32_t field, const float *v, std::size_t n) {
    if (n == 0)
        return;
    put_tag(out, field, kLength);
    put_varint(out, static_cast<std::uint64_t>(n) * 4);
    out.append(reinterpret_cast<const char *>(v), n * 4);
}

// Reads the message bytes; every method returns false on anything it does
// not accept as well-formed, and the caller then leaves the bytes to the
// protobuf runtime, which decides (and raises its own error).
class Reader {
public:
    Reader(const char *p, std::size_t n)
        : p_(reinterpret_cast<const unsigned char *>(p)), end_(p_ + n) {}

    bool done() const { return p_ == end_; }

    // A varint of at most `max_bytes` bytes (a value fits in 10).
    bool varint(std::uint64_t &v, int max_bytes = 10) {
        v = 0;
        for (int i = 0; i < max_bytes; ++i) {
            if (p_ == end_)
                return false;
            std::uint64_t b = *p_++;
            if (i == 9 && b > 1)
                return false;
            v |= (b & 0x7F) << (7 * i);
            if (b < 0x80)
                return true;
        }
        return false;
    }

    // The runtime reads a field's key in at most 5 bytes and refuses the
    // message when it runs longer, even with zero padding.
    bool tag(std::uint32_t &field, std::uint32_t &wire) {
        std::uint64_t key;
        if (!varint(key, 5) || key > 0xFFFFFFFFu)
            return false;
        field = static_cast<std::uint32_t>(key >> 3);
        wire = static_cast<std::uint32_t>(key & 7);
        return field != 0;
    }

    bool fixed32(float &v) {
        if (end_ - p_ < 4)
            return false;
        std::memcpy(&v, p_, 4);
        p_ += 4;
        return true;
    }

    // A length-delimited payload: [*data, *data + *size) inside the buffer.
    bool bytes(const unsigned char *&data, std::size_t &size) {
        std::uint64_t n;
        if (!varint(n) || n > static_cast<std::uint64_t>(end_ - p_))
            return false;
        data = p_;
        size = static_cast<std::size_t>(n);
        p_ += size;
        return true;
    }

private:
    const unsigned char *p_;
    const unsigned char *end_;
};

// Reads every field of the message in [data, data + size) with
// `field(reader, number, wire)`, which reads the field's value and returns
// false on anything it does not accept; false when a field or its key does.
template <class Field>
bool read_fields(const char *data, std::size_t size, Field &&field) {
    Reader r(data, size);
    while (!r.done()) {
        std::uint32_t number, wire;
        if (!r.tag(number, wire) || !field(r, number, wire))
            return false;
    }
    return true;
}

// The message in `data` as a `Message`: read by `parse(data, size, message)`
// when `data` is bytes that it accepts, else parsed by the runtime's message
// class `cls` (which raises its own error for bytes it refuses) and read from
// that by `read(msg, message)`.
template <class Message, class Parse, class Read>
Message parse_message(nb::handle data, nb::handle cls, Parse &&parse, Read &&read) {
    Message message;
    if (PyBytes_Check(data.ptr()) &&
        parse(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())), message))
        return message;
    message = Message{};
    nb::object msg = cls();
    bytes::parse_from(msg, data);
    read(msg, message);
    return message;
}

// One record of a repeated float field: a packed run or a single value.
inline bool read_floats(Reader &r, std::uint32_t wire, std::vector<float> &v) {
    if (wire == kFixed32) {
        float f;
        if (!r.fixed32(f))
            return false;
        v.push_back(f);
        return true;
    }
    const unsigned char *p;
    std::size_t n;
    if (wire != kLength || !r.bytes(p, n) || n % 4 != 0)
        return false;
    if (n == 0)
        return true;  // an empty packed run: v.data() may be null
    std::size_t old = v.size();
    v.resize(old + n / 4);
    std::memcpy(v.data() + old, p, n);
    return true;
}

// NumPy glue for the codecs: new arrays filled from C++, and read access to
// one-dimensional native arrays.
nb::object new_array(nb::handle np, const char *dtype, std::size_t n, void **data);

// A read view of a one-dimensional, contiguous, native-order array of the
// buffer format `format` ("f" float32, "I" uint32, "d" float64); invalid
// when `obj` is anything else.
class ArrayView {
public:
    ArrayView(nb::handle obj, char format);
    ~ArrayView();
    ArrayView(const ArrayView &) = delete;
    ArrayView &operator=(const ArrayView &) = delete;
    bool valid() const { return ok_; }
    const void *data() const { return view_.buf; }
    std::size_t size() const { return ok_ ? static_cast<std::size_t>(view_.shape[0]) : 0; }

private:
    Py_buffer view_{};
    bool held_ = false;
    bool ok_ = false;
};

// A new float32 array holding `v`.
nb::object float_array(nb::handle np, const float *v, std::size_t n);
inline nb::object float_array(nb::handle np, const std::vector<float> &v) {
    return float_array(np, v.data(), v.size());
}

// Converts a list of plain floats and ints to float32 as the runtime does
// (a C cast); false, with `out` unspecified, for anything else.
bool plain_floats(nb::handle values, std::vector<float> &out);

// Writes the packed float field `number` from `value` as it stands when it is
// a one-dimensional, contiguous float32 numpy.ndarray (not a subclass); false,
// with nothing written, for anything else.
bool put_float32_array(std::string &out, std::uint32_t number, nb::handle value);

// Writes the repeated float field `number`, `field` of the message class
// `cls`, from the list `values`: directly when it holds only plain floats and
// ints, else through the runtime (append_through_runtime).
void append_float_list(std::string &out, std::uint32_t number, const char *field, nb::handle values,
                       nb::handle cls);

// Writes one repeated field through the runtime's own message class, so that
// the runtime accepts, converts or rejects `values` exactly as it would. A
// message holding one field serializes to that field's bytes, and fields are
// written in number order, so the result can be appended to the others.
void append_through_runtime(std::string &out, nb::handle cls, const char *field, nb::handle values);

// A uint64 field set from int(value): written directly when in range, else
// the runtime refuses the value with its own error.
void append_uint64(std::string &out, std::uint32_t number, const char *field, nb::handle value,
                   nb::handle cls);

// True when `obj` is exactly numpy.ndarray (not a subclass, whose methods
// may be overridden).
bool is_plain_ndarray(nb::handle obj);

}  // namespace tolvar::serialization::protobuf
