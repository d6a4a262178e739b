// tolvar.serialization.numpy_serializer: the numeric-array record (flag, shape,
// dtype.str, element bytes, optionally one zlib stream) and its variant with a
// pickled metadata dictionary in front.
//
// Records arrive from the network: every length is checked before it is read,
// a compressed stream may inflate to no more than its header announces (plus
// one byte that shows an excess), and arrays of Python objects, whose bytes
// are addresses, are never written.
#include "serialization/numpy_serializer.hpp"

#include "serialization/basic.hpp"
#include "serialization/bytes.hpp"
#include "serialization/pickle/loader.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/gil.hpp"
#include "support/module_tree.hpp"
#include "support/text.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvar::serialization {
namespace numpy_record {
namespace {

using support::checked;
using support::ProcessLifetimeRef;
using support::raise;

ProcessLifetimeRef g_functions[FnCount];
ProcessLifetimeRef g_ndarray;            // numpy.ndarray
ProcessLifetimeRef g_dtype;              // numpy.dtype
ProcessLifetimeRef g_uint8;              // numpy.dtype("uint8")
ProcessLifetimeRef g_frombuffer;         // numpy.frombuffer
ProcessLifetimeRef g_ascontiguousarray;  // numpy.ascontiguousarray
ProcessLifetimeRef g_struct_error;       // struct.error
ProcessLifetimeRef g_zlib_compress;      // zlib.compress

// Copies at least this large run without the GIL.
constexpr std::size_t kReleaseGilBytes = 256 * 1024;

// Without this many bytes of input a zlib stream cannot produce output
// beyond 1032 bytes per input byte (deflate's best ratio).
constexpr std::uint64_t kMaxInflateRatio = 1040;

// Also for empty runs, whose pointer may be null (memcpy's may not).
void copy_bytes(char *to, const char *from, std::size_t n) {
    if (n == 0)
        return;
    if (n >= kReleaseGilBytes) {
        support::ReleaseGil unlocked;
        std::memcpy(to, from, n);
    } else {
        std::memcpy(to, from, n);
    }
}

// ------------------------------------------------------------------ writing

[[noreturn]] void refuse_objects(nb::handle dtype) {
    std::string text = "cannot serialize an array of dtype ";
    text += support::text_of(dtype);
    text += ": its elements are references (to Python objects or out-of-line data), so its "
            "bytes would be memory addresses";
    raise(PyExc_ValueError, text);
}

// The header: flag, dimension count, sizes, type-text length, type text.
std::string header(bool compress, const Py_ssize_t *shape, int ndim, nb::handle type_text) {
    std::string_view text = support::utf8_of(type_text);
    const Py_ssize_t text_size = static_cast<Py_ssize_t>(text.size());
    if (ndim > 255)
        raise(g_struct_error.ptr, "'B' format requires 0 <= number <= 255");
    std::string out;
    out.reserve(3 + 4 * static_cast<std::size_t>(ndim) + static_cast<std::size_t>(text_size));
    out += static_cast<char>(compress ? 1 : 0);
    out += static_cast<char>(ndim);
    for (int i = 0; i < ndim; ++i) {
        if (shape[i] < 0 || static_cast<std::uint64_t>(shape[i]) > 0xffffffffu)
            raise(g_struct_error.ptr, "'I' format requires 0 <= number <= 4294967295");
        std::uint32_t size = static_cast<std::uint32_t>(shape[i]);
        out.append(reinterpret_cast<const char *>(&size), 4);
    }
    if (text_size > 255)
        raise(g_struct_error.ptr, "'B' format requires 0 <= number <= 255");
    out += static_cast<char>(text_size);
    out.append(text);
    return out;
}

// NumPy's type string, checked to be ASCII as its encoding would be.
nb::object type_text(nb::handle dtype) {
    nb::object text = dtype.attr("str");
    nb::object ascii = checked(PyUnicode_AsASCIIString(text.ptr()));
    return text;
}

// A zlib level as an int in -1..9; anything else gets zlib's own verdict
// (its error, or a conversion it accepts).
int zlib_level(nb::handle level) {
    if (PyLong_Check(level.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(level.ptr(), &overflow);
        if (!overflow && v >= -1 && v <= 9)
            return static_cast<int>(v);
        PyErr_Clear();
    }
    g_zlib_compress.get()(nb::bytes(""), level);
    nb::object index = checked(PyNumber_Index(level.ptr()));
    long v = PyLong_AsLong(index.ptr());
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return static_cast<int>(v);
}

// `prefix` + `head` + the zlib stream of [data, data + size), in one bytes
// object; compressed without the GIL.
nb::object compressed_record(std::string_view prefix, const std::string &head, const char *data,
                             std::size_t size, int level) {
    const std::size_t lead = prefix.size() + head.size();
    uLong bound = compressBound(static_cast<uLong>(size));
    nb::object out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(lead + bound)));
    char *buf = PyBytes_AS_STRING(out.ptr());
    copy_bytes(buf, prefix.data(), prefix.size());
    copy_bytes(buf + prefix.size(), head.data(), head.size());
    uLongf written = bound;
    int err;
    {
        support::ReleaseGil unlocked;
        err = compress2(reinterpret_cast<Bytef *>(buf + lead), &written,
                        reinterpret_cast<const Bytef *>(data), static_cast<uLong>(size), level);
    }
    if (err == Z_MEM_ERROR)
        raise(PyExc_MemoryError, "Out of memory while compressing data");
    if (err != Z_OK)
        raise(PyExc_RuntimeError, "zlib failed to compress the array: error " + std::to_string(err));
    PyObject *raw = out.release().ptr();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(lead + written)) != 0)
        throw nb::python_error();
    return nb::steal(raw);
}

nb::object plain_record(std::string_view prefix, const std::string &head, const char *data,
                        std::size_t size) {
    const std::size_t lead = prefix.size() + head.size();
    nb::object out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(lead + size)));
    char *buf = PyBytes_AS_STRING(out.ptr());
    copy_bytes(buf, prefix.data(), prefix.size());
    copy_bytes(buf + prefix.size(), head.data(), head.size());
    copy_bytes(buf + lead, data, size);
    return out;
}

class ArrayBuffer {
public:
    // False (and no error pending) when the exporter refuses a strided view.
    bool acquire(nb::handle array) {
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_STRIDES) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return true;
    }
    ~ArrayBuffer() {
        if (held_)
            PyBuffer_Release(&view_);
    }
    void release() {
        if (held_)
            PyBuffer_Release(&view_);
        held_ = false;
    }
    bool c_contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }
    const Py_buffer &view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// For objects that only look like arrays: the attributes the record is made of,
// used as a Python implementation would use them.
nb::object encode_duck(nb::handle array, bool compress, nb::handle level, std::string_view prefix) {
    nb::object a = nb::borrow(array);
    if (!support::is_true(a.attr("flags")["C_CONTIGUOUS"]))
        a = g_ascontiguousarray.get()(a);
    nb::object dtype = a.attr("dtype");
    if (nb::hasattr(dtype, "hasobject") && support::is_true(dtype.attr("hasobject")))
        refuse_objects(dtype);
    nb::object text = type_text(dtype);
    nb::object shape = checked(PySequence_Tuple(a.attr("shape").ptr()));
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
    std::vector<Py_ssize_t> sizes(static_cast<std::size_t>(ndim));
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        sizes[i] = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), i));
        if (sizes[i] == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            raise(g_struct_error.ptr, "'I' format requires 0 <= number <= 4294967295");
        }
    }
    std::string head = header(compress, sizes.data(), static_cast<int>(ndim), text);
    nb::object raw = a.attr("tobytes")();
    bytes::ByteView elements(raw);
    if (compress)
        return compressed_record(prefix, head, elements.data(), elements.size(), zlib_level(level));
    return plain_record(prefix, head, elements.data(), elements.size());
}

// ------------------------------------------------------------------ reading

// product(shape) * itemsize, exactly, or "does not fit in 64 bits".
struct Expected {
    std::uint64_t value = 0;
    bool fits = true;
};

Expected expected_size(const std::uint32_t *shape, int ndim, std::uint64_t itemsize) {
    Expected e;
    std::uint64_t product = 1;
    for (int i = 0; i < ndim; ++i) {
        if (shape[i] == 0)
            return Expected{0, true};
        if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(shape[i]), &product))
            e.fits = false;
    }
    if (itemsize == 0)
        return Expected{0, true};
    if (__builtin_mul_overflow(product, itemsize, &product))
        e.fits = false;
    e.value = product;
    return e;
}

std::string expected_text(const Expected &e, const std::uint32_t *shape, int ndim,
                          std::uint64_t itemsize) {
    if (e.fits)
        return std::to_string(e.value);
    nb::object product = nb::int_(itemsize);
    for (int i = 0; i < ndim; ++i)
        product = checked(PyNumber_Multiply(product.ptr(), nb::int_(shape[i]).ptr()));
    return support::text_of(product);
}

[[noreturn]] void reconstruct_failed(const std::string &inner) {
    raise(PyExc_ValueError, "Failed to reconstruct array: " + inner);
}

[[noreturn]] void size_mismatch(const std::string &expected, const std::string &got) {
    reconstruct_failed("Data size mismatch: expected " + expected + ", got " + got);
}

// Runs `f`; a ValueError or TypeError from it becomes "Failed to reconstruct
// array: " + its text.
template <class F>
nb::object reconstructing(F &&f) {
    try {
        return f();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
            throw;
        std::string inner = support::text_of(e.value());
        reconstruct_failed(inner);
    }
}

// The text CPython's zlib module gives a failed decompression.
std::string zlib_error_text(int err, const char *msg) {
    if (!msg) {
        switch (err) {
            case Z_BUF_ERROR: msg = "incomplete or truncated stream"; break;
            case Z_STREAM_ERROR: msg = "inconsistent stream state"; break;
            case Z_DATA_ERROR: msg = "invalid input data"; break;
            default: break;
        }
    }
    std::string text = "Error " + std::to_string(err) + " while decompressing data";
    if (msg) {
        text += ": ";
        text += std::string(msg).substr(0, 200);
    }
    return text;
}

[[noreturn]] void decompress_failed(int err, const char *msg) {
    if (err == Z_MEM_ERROR)
        raise(PyExc_MemoryError, "Out of memory while decompressing data");
    raise(PyExc_ValueError, "Failed to decompress data: " + zlib_error_text(err, msg));
}

// One zlib stream read from memory, fed in pieces zlib's 32-bit counters take.
class Inflater {
public:
    Inflater(const char *data, std::size_t size) : next_(data), left_(size) {
        int err = inflateInit(&zs_);
        if (err != Z_OK)
            decompress_failed(err, zs_.msg);
        ready_ = true;
    }
    ~Inflater() {
        if (ready_)
            inflateEnd(&zs_);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Inflates into [out, out + room) without the GIL; returns the bytes
    // written. Sets ended() at the end of the stream, error() on failure.
    std::size_t run(char *out, std::size_t room) {
        support::ReleaseGil unlocked;
        std::size_t written = 0;
        while (!ended_ && err_ == Z_OK) {
            if (zs_.avail_in == 0 && left_ > 0) {
                uInt chunk = static_cast<uInt>(std::min<std::size_t>(left_, UINT_MAX));
                zs_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(next_));
                zs_.avail_in = chunk;
                next_ += chunk;
                left_ -= chunk;
            }
            if (written == room)
                break;
            uInt chunk = static_cast<uInt>(std::min<std::size_t>(room - written, UINT_MAX));
            zs_.next_out = reinterpret_cast<Bytef *>(out + written);
            zs_.avail_out = chunk;
            const uInt input_before = zs_.avail_in;
            int err = inflate(&zs_, left_ == 0 ? Z_FINISH : Z_NO_FLUSH);
            written += chunk - zs_.avail_out;
            if (err == Z_STREAM_END) {
                ended_ = true;
            } else if (err == Z_BUF_ERROR || err == Z_OK) {
                // With room left, running out of input means the stream was
                // cut short, and so does a call that moved nothing.
                const bool stuck = zs_.avail_out == chunk && zs_.avail_in == input_before;
                if (zs_.avail_out != 0 && ((zs_.avail_in == 0 && left_ == 0) || stuck))
                    fail(Z_BUF_ERROR);
            } else {
                fail(err);
            }
        }
        return written;
    }

    bool ended() const { return ended_; }
    bool failed() const { return err_ != Z_OK; }
    [[noreturn]] void raise_error() const { decompress_failed(err_, msg_); }

private:
    void fail(int err) {
        err_ = err;
        msg_ = zs_.msg;
    }

    z_stream zs_{};
    const char *next_;
    std::size_t left_;
    bool ready_ = false;
    bool ended_ = false;
    int err_ = Z_OK;
    const char *msg_ = nullptr;
};

// Whether the stream inflates cleanly as far as `allowed` bytes of output,
// keeping nothing of it. Past that no type could make a record of it, so the
// rest is left unread.
void check_stream(const char *data, std::size_t size, std::uint64_t allowed) {
    Inflater inflater(data, size);
    std::string scratch(64 * 1024, '\0');
    std::uint64_t produced = 0;
    while (!inflater.ended() && !inflater.failed() && produced <= allowed)
        produced += inflater.run(scratch.data(), scratch.size());
    if (inflater.failed())
        inflater.raise_error();
}

// The widest element of a type whose text gives no size (complex256).
constexpr std::uint64_t kWidestElement = 32;

// Inflates to exactly `expected` bytes, or fails with the size mismatch
// without ever holding more than `expected` bytes of output (one more byte is
// inflated aside to tell a longer stream).
nb::object inflate_exact(const char *data, std::size_t size, const Expected &expected,
                         const std::string &expected_txt) {
    const std::uint64_t limit =
        expected.fits ? std::min<std::uint64_t>(expected.value, PY_SSIZE_T_MAX - 64) : PY_SSIZE_T_MAX - 64;
    // Start with what the stream could fill at most; grow towards the limit
    // only while it keeps producing.
    const std::uint64_t reachable =
        size > (UINT64_MAX - 4096) / kMaxInflateRatio ? UINT64_MAX : size * kMaxInflateRatio + 4096;
    std::size_t room = static_cast<std::size_t>(std::min(limit, reachable));

    Inflater inflater(data, size);
    nb::object out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room)));
    std::size_t produced = 0;
    while (true) {
        produced += inflater.run(PyBytes_AS_STRING(out.ptr()) + produced, room - produced);
        if (inflater.failed())
            inflater.raise_error();
        if (inflater.ended())
            break;
        if (room == limit) {
            char extra;
            const bool more = inflater.run(&extra, 1) > 0;
            if (inflater.failed())
                inflater.raise_error();
            if (more)
                size_mismatch(expected_txt, "more than " + expected_txt);
            break;
        }
        std::size_t grown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, 2 * static_cast<std::uint64_t>(room)));
        PyObject *raw = out.release().ptr();
        if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(grown)) != 0)
            throw nb::python_error();
        out = nb::steal(raw);
        room = grown;
    }
    if (!expected.fits || produced != expected.value)
        size_mismatch(expected_txt, std::to_string(produced));
    return out;
}

// frombuffer(buffer, dtype, offset=offset).reshape(shape)
nb::object view_array(nb::handle buffer, nb::handle dtype, Py_ssize_t offset, nb::handle shape) {
    return reconstructing([&] {
        nb::object flat = g_frombuffer.get()(buffer, "dtype"_a = dtype, "offset"_a = offset);
        return flat.attr("reshape")(shape);
    });
}

}  // namespace

PyObject *function(Fn fn) noexcept { return g_functions[fn].ptr; }

bool is_array(nb::handle value) {
    int r = PyObject_IsInstance(value.ptr(), g_ndarray.ptr);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool is_image(nb::handle array) {
    nb::object ndim = array.attr("ndim");
    long n = PyLong_AsLong(ndim.ptr());
    if (n == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (n != 2 && n != 3)
        return false;
    nb::object dtype = array.attr("dtype");
    int r = PyObject_RichCompareBool(dtype.ptr(), g_uint8.ptr, Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object encode(nb::handle array, bool compress, nb::handle level, std::string_view prefix) {
    if (!is_array(array))
        return encode_duck(array, compress, level, prefix);
    nb::object a = nb::borrow(array);
    nb::object dtype = a.attr("dtype");
    if (support::is_true(dtype.attr("hasobject")))
        refuse_objects(dtype);
    // Everything that may run Python code (an argument's __index__, a
    // subclass's dtype) runs before the buffer is taken: such code can
    // resize the array and free the memory the buffer points at.
    nb::object text = type_text(dtype);
    const int zlevel = compress ? zlib_level(level) : 0;
    ArrayBuffer buffer;
    if (!buffer.acquire(a))
        return encode_duck(array, compress, level, prefix);
    if (!buffer.c_contiguous()) {
        buffer.release();
        a = g_ascontiguousarray.get()(a);
        if (!buffer.acquire(a))
            return encode_duck(a, compress, level, prefix);
    }
    const Py_buffer &view = buffer.view();
    std::string head = header(compress, view.shape, view.ndim, text);
    const char *data = static_cast<const char *>(view.buf);
    const std::size_t size = static_cast<std::size_t>(view.len);
    if (compress)
        return compressed_record(prefix, head, data, size, zlevel);
    return plain_record(prefix, head, data, size);
}

nb::object decode(const char *data, std::size_t size, nb::handle owner, bool writable) {
    if (size < 3)
        raise(PyExc_ValueError, "Invalid serialized data: too short");
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    const bool compressed = p[0] == 1;
    const int ndim = p[1];
    if (ndim == 0 || ndim > 32)
        raise(PyExc_ValueError, "Invalid number of dimensions: " + std::to_string(ndim));
    const std::size_t shape_end = 2 + 4 * static_cast<std::size_t>(ndim);
    if (size < shape_end)
        raise(PyExc_ValueError, "Invalid serialized data: incomplete shape");
    std::uint32_t shape[32];
    std::memcpy(shape, data + 2, 4 * static_cast<std::size_t>(ndim));
    if (size <= shape_end)
        raise(PyExc_ValueError, "Invalid serialized data: missing dtype length");
    const std::size_t text_size = p[shape_end];
    const std::size_t elements = shape_end + 1 + text_size;
    if (size < elements)
        raise(PyExc_ValueError, "Invalid serialized data: incomplete dtype");
    nb::object text = checked(
        PyUnicode_DecodeASCII(data + shape_end + 1, static_cast<Py_ssize_t>(text_size), "strict"));
    const char *element_data = data + elements;
    const std::size_t element_size = size - elements;

    nb::object dtype;
    std::string dtype_error;
    try {
        dtype = g_dtype.get()(text);
    } catch (nb::python_error &e) {
        // NumPy parses parts of the text with ast.literal_eval, so a bad
        // text can also end in SyntaxError; all of them mean an unknown type.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_SyntaxError))
            throw;
        dtype_error = support::text_of(e.value());
    }
    if (!dtype.is_valid()) {
        // A stream that fails comes first, as far as the shape with any
        // element could make use of it.
        if (compressed) {
            const Expected widest = expected_size(shape, ndim, kWidestElement);
            check_stream(element_data, element_size, widest.fits ? widest.value : UINT64_MAX);
        }
        reconstruct_failed(dtype_error);
    }
    Py_ssize_t itemsize = PyLong_AsSsize_t(dtype.attr("itemsize").ptr());
    if (itemsize < 0)
        throw nb::python_error();
    const Expected expected = expected_size(shape, ndim, static_cast<std::uint64_t>(itemsize));
    const std::string expected_txt = expected_text(expected, shape, ndim, static_cast<std::uint64_t>(itemsize));

    nb::object dims = checked(PyTuple_New(ndim));
    for (int i = 0; i < ndim; ++i)
        PyTuple_SET_ITEM(dims.ptr(), i, nb::int_(shape[i]).release().ptr());

    if (compressed) {
        nb::object inflated = inflate_exact(element_data, element_size, expected, expected_txt);
        return view_array(inflated, dtype, 0, dims);
    }
    if (!expected.fits || element_size != expected.value)
        size_mismatch(expected_txt, std::to_string(element_size));
    if (owner.is_valid() && PyBytes_CheckExact(owner.ptr()) &&
        PyBytes_AS_STRING(owner.ptr()) + PyBytes_GET_SIZE(owner.ptr()) == data + size) {
        return view_array(owner, dtype, element_data - PyBytes_AS_STRING(owner.ptr()), dims);
    }
    nb::object copy = checked(
        writable ? PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(element_size))
                 : PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(element_size)));
    char *to = writable ? PyByteArray_AS_STRING(copy.ptr()) : PyBytes_AS_STRING(copy.ptr());
    copy_bytes(to, element_data, element_size);
    return view_array(copy, dtype, 0, dims);
}

// ------------------------------------------------------ the module functions

namespace {

nb::object serialize_numpy(nb::handle array, nb::handle compress, nb::handle compression_level) {
    return encode(array, support::is_true(compress), compression_level, {});
}

nb::object deserialize_numpy(nb::handle data) {
    bytes::ByteView view(data);
    return decode(view.data(), view.size(), data, !view.readonly());
}

nb::object serialize_numpy_with_metadata(nb::handle array, nb::handle metadata, nb::handle compress) {
    nb::object record = encode(array, support::is_true(compress), nb::int_(1), std::string_view("\0\0\0\0", 4));
    if (!support::is_true(metadata))
        return record;
    nb::object pickled = basic::dump_pickle(metadata);
    bytes::ByteView meta(pickled);
    if (meta.size() > 0xffffffffu)
        raise(g_struct_error.ptr, "'I' format requires 0 <= number <= 4294967295");
    const std::size_t record_size = static_cast<std::size_t>(PyBytes_GET_SIZE(record.ptr())) - 4;
    nb::object out =
        checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(4 + meta.size() + record_size)));
    char *buf = PyBytes_AS_STRING(out.ptr());
    std::uint32_t length = static_cast<std::uint32_t>(meta.size());
    std::memcpy(buf, &length, 4);
    std::memcpy(buf + 4, meta.data(), meta.size());
    copy_bytes(buf + 4 + meta.size(), PyBytes_AS_STRING(record.ptr()) + 4, record_size);
    return out;
}

nb::tuple deserialize_numpy_with_metadata(nb::handle data) {
    bytes::ByteView view(data);
    if (view.size() < 4)
        raise(g_struct_error.ptr, "unpack requires a buffer of 4 bytes");
    std::uint32_t length;
    std::memcpy(&length, view.data(), 4);
    nb::object metadata = nb::none();
    std::size_t start = 4;
    if (length > 0) {
        std::size_t available = std::min<std::size_t>(length, view.size() - 4);
        metadata = pickle_loader::load(bytes::bytes_from(view.data() + 4, available));
        start = std::min<std::size_t>(4 + static_cast<std::size_t>(length), view.size());
    }
    nb::object array = decode(view.data() + start, view.size() - start, data, !view.readonly());
    return nb::make_tuple(array, metadata);
}

}  // namespace
}  // namespace numpy_record

void define_numpy_serializer(nb::module_ &m) {
    using namespace numpy_record;
    nb::module_ np = nb::module_::import_("numpy");
    nb::module_ struct_ = nb::module_::import_("struct");
    nb::module_ zlib = nb::module_::import_("zlib");
    m.attr("np") = np;
    m.attr("struct") = struct_;
    m.attr("zlib") = zlib;
    m.attr("pickle") = nb::module_::import_("pickle");

    g_ndarray.set(np.attr("ndarray"));
    g_dtype.set(np.attr("dtype"));
    g_uint8.set(np.attr("dtype")("uint8"));
    g_frombuffer.set(np.attr("frombuffer"));
    g_ascontiguousarray.set(np.attr("ascontiguousarray"));
    g_struct_error.set(struct_.attr("error"));
    g_zlib_compress.set(zlib.attr("compress"));

    support::def(m, "serialize_numpy", &serialize_numpy, nb::arg("array").none(),
                 nb::arg("compress").none() = false, nb::arg("compression_level").none() = 1,
                 "The numeric-array record of `array`: flag byte (1 when compressed), dimension count, "
                 "unsigned 32-bit sizes, dtype.str with its length, then the C-order element bytes, "
                 "zlib-compressed at `compression_level` when `compress` is true. Arrays of Python "
                 "objects are refused with ValueError.");
    support::def(m, "deserialize_numpy", &deserialize_numpy, nb::arg("data").none(),
                 "The array of one numeric-array record.");
    support::def(m, "serialize_numpy_with_metadata", &serialize_numpy_with_metadata,
                 nb::arg("array").none(), nb::arg("metadata").none() = nb::none(),
                 nb::arg("compress").none() = false,
                 "A record of the pickled `metadata` (unsigned 32-bit length, 0 for none) followed by "
                 "the numeric-array record of `array` (zlib level 1 when `compress` is true).");
    support::def(m, "deserialize_numpy_with_metadata", &deserialize_numpy_with_metadata,
                 nb::arg("data").none(),
                 "(array, metadata) of a record with metadata; the metadata is unpickled with the same "
                 "restrictions as deserialize_pickle, and is None when absent.");

    g_functions[SerializeNumpy].set(m.attr("serialize_numpy"));
    g_functions[DeserializeNumpy].set(m.attr("deserialize_numpy"));
}

}  // namespace tolvar::serialization
