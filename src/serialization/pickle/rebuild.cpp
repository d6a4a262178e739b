// Rebuilding the values of the allow-list from the parts an untrusted pickle
// gives, checked first.
//
// NumPy's own reconstruction trusts its pickles: ndarray.__setstate__ fills
// object slots from a list without checking its length, multiarray.scalar
// views a buffer as whatever record its dtype describes and allocates the
// item size of a dtype given without data, and dtype.__setstate__ lets a state
// set flags that claim float elements are object references. So no part of an
// untrusted pickle reaches them: the shapes NumPy's pickles have (every
// protocol, NumPy 1.x and 2.x) are recognised, and the same objects built
// from validated parts through public constructors (numpy.dtype from a text
// checked here, numpy.frombuffer over data of exactly the right length).
// Only plain element types are rebuilt: booleans, integers, floats, complex,
// datetime64 and timedelta64, bytes and text of a bounded item size. Object,
// void and structured dtypes are refused.
//
// The standard library's value types get the arguments their pickles carry,
// of the types those carry.
#include "serialization/pickle/internal.hpp"

#include "support/capi.hpp"
#include "support/text.hpp"

#include <datetime.h>

#include <bit>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace tolvar::serialization::pickle_loader {
namespace {

using support::checked;
using support::ProcessLifetimeRef;
using support::is_true;

ProcessLifetimeRef g_dtype;          // numpy.dtype
ProcessLifetimeRef g_ndarray;        // numpy.ndarray
ProcessLifetimeRef g_frombuffer;     // numpy.frombuffer
ProcessLifetimeRef g_tzinfo;         // datetime.tzinfo
ProcessLifetimeRef g_timedelta;      // datetime.timedelta

// Plain dtypes without metadata, by the text they were built from: most
// pickles name the same few. Bounded, as the texts come from the stream.
std::unordered_map<std::string, PyObject *> g_dtypes;
std::unordered_set<PyObject *> g_cached_dtypes;
constexpr std::size_t kDtypeCacheSize = 256;

[[noreturn]] void refuse_numpy(std::string_view what) {
    refuse("a NumPy " + std::string(what) + " from an untrusted pickle");
}

bool is_int(PyObject *o) { return PyLong_CheckExact(o); }

// A non-negative int of at most 63 bits.
bool size_of(PyObject *o, std::uint64_t &out) {
    if (!is_int(o))
        return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || v < 0) {
        PyErr_Clear();
        return false;
    }
    out = static_cast<std::uint64_t>(v);
    return true;
}

// What a copied item costs against the limit on copies, in references of 8
// bytes, as its container holds it: a set's item and a dict's entry some 40
// bytes, an OrderedDict's pair 100 (a list's or deque's item, a path's part
// 8: one).
constexpr std::uint64_t kSetItem = 2, kDictEntry = 2, kOrderedPair = 4;

// The number of items of a list, tuple, set, frozenset or dict.
std::uint64_t items_of(PyObject *o) {
    return static_cast<std::uint64_t>(PyDict_Check(o)      ? PyDict_GET_SIZE(o)
                                      : PyAnySet_Check(o) ? PySet_GET_SIZE(o)
                                                          : Py_SIZE(o));
}

// The references a copy of `o` makes, eight bytes of data counting as one: a
// bytes, bytearray or text by its length, a list by its items, an argument
// tuple by what its items count.
std::uint64_t copied_from(PyObject *o) {
    if (PyBytes_Check(o) || PyByteArray_Check(o))
        return (static_cast<std::uint64_t>(Py_SIZE(o)) + 7) / 8;
    if (PyUnicode_Check(o))
        return (static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(o)) * PyUnicode_KIND(o) + 7) / 8;
    if (PyList_Check(o))
        return static_cast<std::uint64_t>(PyList_GET_SIZE(o));
    std::uint64_t total = 0;
    if (PyTuple_Check(o))
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(o); ++k)
            if (!PyTuple_Check(PyTuple_GET_ITEM(o, k)))  // one level: a tuple of tuples is no argument of theirs
                total += copied_from(PyTuple_GET_ITEM(o, k));
    return total;
}

bool is_text(PyObject *o, const char *text) {
    return PyUnicode_CheckExact(o) && PyUnicode_CompareWithASCIIString(o, text) == 0;
}

// The character of a str of length one when it is ASCII, else '?'.
char ascii_letter(PyObject *o) {
    if (!PyUnicode_Check(o) || PyUnicode_GET_LENGTH(o) != 1)
        return '?';
    const Py_UCS4 c = PyUnicode_READ_CHAR(o, 0);
    return c < 0x80 ? static_cast<char>(c) : '?';
}

nb::object call(PyObject *callable, PyObject *args) { return checked(PyObject_Call(callable, args, nullptr)); }

// ------------------------------------------------------------------ dtypes

bool is_dtype(PyObject *o) { return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(g_dtype.ptr)); }

char dtype_kind(PyObject *dtype) {
    nb::object kind = nb::borrow(dtype).attr("kind");
    return ascii_letter(kind.ptr());
}

bool is_cached_dtype(PyObject *dtype) { return g_cached_dtypes.count(dtype) != 0; }

// The dtype's item size; 0 when it is not a plain non-negative int.
std::uint64_t itemsize_of(PyObject *dtype) {
    std::uint64_t size = 0;
    nb::object o = nb::borrow(dtype).attr("itemsize");
    size_of(o.ptr(), size);
    return size;
}

// A plain dtype's kind and item size.
struct Element {
    char kind;
    std::uint64_t size;
};

// The same, read once for the dtypes dtype_from_text keeps.
Element element_of(PyObject *dtype) {
    static std::unordered_map<PyObject *, Element> kept;
    if (!is_cached_dtype(dtype))
        return {dtype_kind(dtype), itemsize_of(dtype)};
    auto found = kept.find(dtype);
    if (found == kept.end())
        found = kept.emplace(dtype, Element{dtype_kind(dtype), itemsize_of(dtype)}).first;
    return found->second;
}

// A dtype of one plain element: no fields, no subarray, nothing that holds
// Python objects. `sized`: its items take bytes (not "S0", not "U0").
bool is_plain_dtype(PyObject *dtype, bool sized) {
    if (!is_dtype(dtype))
        return false;
    if (!is_cached_dtype(dtype)) {
        nb::handle d(dtype);
        if (!d.attr("fields").is_none() || !d.attr("subdtype").is_none())
            return false;
        const char kind = dtype_kind(dtype);
        if (std::string_view("biufcmMSU").find(kind) == std::string_view::npos)
            return false;
    }
    return !sized || element_of(dtype).size > 0;
}

// numpy.dtype(text), for a text this file composed.
nb::object dtype_from_text(const std::string &text, bool cache) {
    auto found = g_dtypes.find(text);
    if (found != g_dtypes.end())
        return nb::borrow(found->second);
    nb::object dtype;
    try {
        dtype = g_dtype.get()(nb::str(text.c_str()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        refuse_numpy("dtype '" + text + "'");
    }
    if (cache && g_dtypes.size() < kDtypeCacheSize) {
        PyObject *kept = nb::object(dtype).release().ptr();
        g_dtypes.emplace(text, kept);
        g_cached_dtypes.insert(kept);
    }
    return dtype;
}

// The digits after a dtype's kind letter ("8" of "f8"); false if there are
// none or they do not fit in 63 bits.
bool parse_size(std::string_view digits, std::uint64_t &size) {
    if (digits.empty() || digits.size() > 18)
        return false;
    size = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

const char *const kDatetimeUnits[] = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"};

// A datetime64/timedelta64 text from NumPy's (unit, multiplier, 1, 1).
std::string datetime_text(char kind, PyObject *unit_info) {
    if (!PyTuple_CheckExact(unit_info) || PyTuple_GET_SIZE(unit_info) != 4)
        refuse_numpy("datetime dtype without its unit");
    PyObject *unit = PyTuple_GET_ITEM(unit_info, 0);
    std::uint64_t multiplier = 0;
    std::uint64_t one = 0, other_one = 0;  // NumPy writes 1 and 1 after the multiplier
    if (!PyBytes_CheckExact(unit) || !size_of(PyTuple_GET_ITEM(unit_info, 1), multiplier) ||
        multiplier < 1 || multiplier > 0x7fffffff || !size_of(PyTuple_GET_ITEM(unit_info, 2), one) ||
        !size_of(PyTuple_GET_ITEM(unit_info, 3), other_one) || one != 1 || other_one != 1)
        refuse_numpy("datetime dtype with a malformed unit");
    const std::string_view unit_text(PyBytes_AS_STRING(unit), static_cast<std::size_t>(PyBytes_GET_SIZE(unit)));
    bool known = false;
    for (const char *u : kDatetimeUnits)
        known = known || unit_text == u;
    if (!known)
        refuse_numpy("datetime dtype with an unknown unit");
    std::string text(1, kind);
    text += '8';
    if (unit_text != "generic")
        text += "[" + (multiplier == 1 ? std::string() : std::to_string(multiplier)) + std::string(unit_text) + "]";
    return text;
}

// np.dtype((base, shape)) for a subarray dtype "V<size>" of plain elements.
nb::object subarray_dtype(PyObject *subarray, std::uint64_t size) {
    if (!PyTuple_CheckExact(subarray) || PyTuple_GET_SIZE(subarray) != 2)
        refuse_numpy("subarray dtype with a malformed layout");
    PyObject *base = PyTuple_GET_ITEM(subarray, 0), *shape = PyTuple_GET_ITEM(subarray, 1);
    if (!is_plain_dtype(base, true))
        refuse_numpy("subarray dtype of other than plain elements");
    if (!PyTuple_CheckExact(shape) || PyTuple_GET_SIZE(shape) < 1 ||
        static_cast<std::size_t>(PyTuple_GET_SIZE(shape)) > kMaxDimensions)
        refuse_numpy("subarray dtype with a malformed shape");
    std::uint64_t total = itemsize_of(base);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(shape); ++k) {
        std::uint64_t dim = 0;
        if (!size_of(PyTuple_GET_ITEM(shape, k), dim) || __builtin_mul_overflow(total, dim, &total))
            refuse_numpy("subarray dtype with a malformed shape");
    }
    if (total != size)
        refuse_numpy("subarray dtype whose size does not match its shape");
    return g_dtype.get()(nb::make_tuple(nb::handle(base), nb::handle(shape)));
}

// An int's value, or the least long long for one that does not fit.
long long number_of(PyObject *o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred())
        PyErr_Clear();
    return overflow ? std::numeric_limits<long long>::min() : v;
}

// What NumPy writes for a dtype of kind `kind`: the text of its call, its
// item size and alignment (-1 but for bytes, text and subarrays), its flags,
// and whether its byte order is '|'.
struct Written {
    std::string text;
    long long size, alignment, flags;
    bool unordered;
};

Written written_of(PyObject *dtype, char kind) {
    nb::handle d(dtype);
    const bool extended = kind == 'S' || kind == 'U' || kind == 'V';
    const std::uint64_t itemsize = itemsize_of(dtype);
    Written w;
    w.text = std::string(1, kind) + (kind == 'M' || kind == 'm' ? std::string("8")
                                                                : std::to_string(kind == 'U' ? itemsize / 4 : itemsize));
    w.size = extended ? static_cast<long long>(itemsize) : -1;
    w.alignment = extended ? number_of(d.attr("alignment").ptr()) : -1;
    w.flags = number_of(d.attr("flags").ptr());
    w.unordered = support::text_of(d.attr("byteorder")) == "|";
    return w;
}

// The same, kept for the dtypes dtype_from_text keeps.
Written written_state(PyObject *dtype, char kind) {
    static std::unordered_map<PyObject *, Written> kept;
    if (!is_cached_dtype(dtype))
        return written_of(dtype, kind);
    auto found = kept.find(dtype);
    if (found == kept.end())
        found = kept.emplace(dtype, written_of(dtype, kind)).first;
    return found->second;
}

// The dtype that numpy.dtype(text, False, True) with BUILD `state` describes:
// state = (version, byte order, subarray, names, fields, item size,
// alignment, flags[, metadata or (metadata, datetime unit)]). The state must
// be the one NumPy writes for that dtype, from NumPy 1.x on: version 4, with
// the ninth item, exactly when there is metadata or a datetime unit; '|' for
// the byte order of a dtype without one, '<' or '>' for the others; item
// size and alignment -1 but for bytes, text and subarrays; the dtype's own
// flags. NumPy's __setstate__ would set any other, and the dtype would claim
// what it is not (flags saying its elements are object references).
nb::object finish_dtype(nb::handle saved, PyObject *state, Copies &copies) {
    const std::string text = support::text_of(saved);
    if (!PyTuple_CheckExact(state))
        refuse_numpy("dtype state that is not a tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(state);
    std::uint64_t version = 0;
    if ((n != 8 && n != 9) || !size_of(PyTuple_GET_ITEM(state, 0), version) || version != static_cast<std::uint64_t>(n - 5))
        refuse_numpy("dtype state of an unknown version");
    PyObject *order = PyTuple_GET_ITEM(state, 1), *subarray = PyTuple_GET_ITEM(state, 2);
    if (PyTuple_GET_ITEM(state, 3) != Py_None || PyTuple_GET_ITEM(state, 4) != Py_None)
        refuse_numpy("structured dtype");
    PyObject *elsize = PyTuple_GET_ITEM(state, 5), *alignment = PyTuple_GET_ITEM(state, 6);
    PyObject *flags = PyTuple_GET_ITEM(state, 7);
    if (!is_int(elsize) || !is_int(alignment) || !is_int(flags))
        refuse_numpy("dtype state with malformed sizes or flags");
    const char order_char = PyUnicode_CheckExact(order) ? ascii_letter(order) : '?';
    if (std::string_view("<>|").find(order_char) == std::string_view::npos)
        refuse_numpy("dtype state with a malformed byte order");
    PyObject *extra = n == 9 ? PyTuple_GET_ITEM(state, 8) : Py_None;

    const char kind = text.empty() ? '?' : text[0];
    std::uint64_t size = 0;
    const bool has_size = !text.empty() && parse_size(std::string_view(text).substr(1), size);
    nb::object dtype;
    nb::object metadata = nb::borrow(extra);
    switch (kind) {
        case 'b': case 'i': case 'u': case 'f': case 'c':
            if (!has_size || subarray != Py_None)
                refuse_numpy("dtype '" + text + "'");
            dtype = dtype_from_text(std::string(1, kind) + std::to_string(size), true);
            break;
        case 'M': case 'm': {
            if (text.size() != 2 || text[1] != '8' || subarray != Py_None || !PyTuple_CheckExact(extra) ||
                PyTuple_GET_SIZE(extra) != 2)
                refuse_numpy("datetime dtype without its unit");
            metadata = nb::borrow(PyTuple_GET_ITEM(extra, 0));
            dtype = dtype_from_text(datetime_text(kind, PyTuple_GET_ITEM(extra, 1)), true);
            break;
        }
        case 'S': case 'U': {
            const std::uint64_t bytes = kind == 'U' ? size * 4 : size;
            if (!has_size || size > kMaxItemSize || bytes > kMaxItemSize || subarray != Py_None)
                refuse_numpy("dtype '" + text + "' (items of at most " + std::to_string(kMaxItemSize) +
                             " bytes are allowed)");
            dtype = dtype_from_text(std::string(1, kind) + std::to_string(size), size <= 64);
            break;
        }
        case 'V':
            if (!has_size || subarray == Py_None)
                refuse_numpy("void dtype");
            if (size > kMaxItemSize)
                refuse_numpy("subarray dtype whose size does not match '" + text + "'");
            dtype = subarray_dtype(subarray, size);
            break;
        default:
            refuse_numpy("dtype '" + text + "' (only booleans, numbers, datetimes, bytes and text are allowed)");
    }
    const bool datetime = kind == 'M' || kind == 'm';
    if (n == 9 && !datetime && !PyDict_CheckExact(extra))
        refuse_numpy("dtype state of version 4 without metadata");
    if (!metadata.is_none() && !PyDict_CheckExact(metadata.ptr()))
        refuse_numpy("dtype whose metadata is not a dict");
    const Written written = written_state(dtype.ptr(), kind);
    if (text != written.text || number_of(elsize) != written.size || number_of(alignment) != written.alignment)
        refuse_numpy("dtype state whose sizes NumPy does not write for '" + text + "'");
    if (written.unordered != (order_char == '|'))
        refuse_numpy("dtype state whose byte order NumPy does not write for '" + text + "'");
    if (number_of(flags) != written.flags)
        refuse_numpy("dtype state whose flags NumPy does not write for '" + text + "'");
    // NumPy writes the native order as "<" or ">".
    const char native = std::endian::native == std::endian::little ? '<' : '>';
    if (!written.unordered && order_char != native)
        dtype = dtype.attr("newbyteorder")(std::string(1, order_char).c_str());
    if (!metadata.is_none()) {
        // NumPy's own pickles share the dict between the dtypes that name it;
        // its constructor copies it.
        copies.charge(kDictEntry * items_of(metadata.ptr()));
        dtype = g_dtype.get()(dtype, "metadata"_a = metadata);
    }
    return dtype;
}

// ------------------------------------------------------------ arrays

// The element count of `shape` (a tuple of sizes); false if it is not one or
// the array would not fit in memory.
bool element_count(PyObject *shape, std::uint64_t itemsize, std::uint64_t &count) {
    if (!PyTuple_CheckExact(shape) || static_cast<std::size_t>(PyTuple_GET_SIZE(shape)) > kMaxDimensions)
        return false;
    count = 1;
    std::uint64_t nonzero = itemsize;  // bytes of the shape with its zero sizes taken as 1
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(shape); ++k) {
        std::uint64_t dim = 0;
        if (!size_of(PyTuple_GET_ITEM(shape, k), dim))
            return false;
        count *= dim;  // cannot overflow while nonzero does not
        if (dim && __builtin_mul_overflow(nonzero, dim, &nonzero))
            return false;
        if (nonzero > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
            return false;
    }
    return true;
}

void check_length(PyObject *data, std::uint64_t itemsize, PyObject *shape) {
    std::uint64_t count = 0;
    if (!element_count(shape, itemsize, count))
        refuse_numpy("array with a malformed shape");
    const std::uint64_t length = static_cast<std::uint64_t>(PyBytes_Check(data) ? PyBytes_GET_SIZE(data)
                                                                                : PyByteArray_GET_SIZE(data));
    if (count * itemsize != length)
        refuse_numpy("array whose data (" + std::to_string(length) + " bytes) does not hold " +
                     std::to_string(count) + " items of " + std::to_string(itemsize) + " bytes");
}

// The rows of prices.hpp of an array's elements of `dtype` (a plain one) and
// of a scalar of it.
struct ElementRows {
    Printed array, scalar;
};

ElementRows element_rows(Element element) {
    const std::uint64_t size = element.size;
    switch (element.kind) {
        case 'b': return {Printed::ArrayBool, Printed::ScalarBool};
        case 'i':
            return size == 1   ? ElementRows{Printed::ArrayInt1, Printed::ScalarInt1}
                   : size == 2 ? ElementRows{Printed::ArrayInt2, Printed::ScalarInt2}
                   : size == 4 ? ElementRows{Printed::ArrayInt4, Printed::ScalarInt4}
                               : ElementRows{Printed::ArrayInt8, Printed::ScalarInt8};
        case 'u':
            return size == 1   ? ElementRows{Printed::ArrayUInt1, Printed::ScalarUInt1}
                   : size == 2 ? ElementRows{Printed::ArrayUInt2, Printed::ScalarUInt2}
                   : size == 4 ? ElementRows{Printed::ArrayUInt4, Printed::ScalarUInt4}
                               : ElementRows{Printed::ArrayUInt8, Printed::ScalarUInt8};
        case 'f':
            return size == 2   ? ElementRows{Printed::ArrayFloat2, Printed::ScalarFloat2}
                   : size == 4 ? ElementRows{Printed::ArrayFloat4, Printed::ScalarFloat4}
                   : size == 8 ? ElementRows{Printed::ArrayFloat8, Printed::ScalarFloat8}
                               : ElementRows{Printed::ArrayFloat16, Printed::ScalarFloat16};  // long double
        case 'c':
            return size == 8    ? ElementRows{Printed::ArrayComplex8, Printed::ScalarComplex8}
                   : size == 16 ? ElementRows{Printed::ArrayComplex16, Printed::ScalarComplex16}
                                : ElementRows{Printed::ArrayComplex32, Printed::ScalarComplex32};
        case 'M': return {Printed::ArrayDatetime, Printed::ScalarDatetime};
        case 'm': return {Printed::ArrayTimedelta, Printed::ScalarTimedelta};
        case 'S': return {Printed::ArrayBytes, Printed::ScalarBytes};
        default: return {Printed::ArrayText, Printed::ScalarText};  // 'U': is_plain_dtype admits no other
    }
}

// The bytes of text each element prints from: a bytes or text item's size,
// nothing for the others.
std::uint64_t text_bytes(Element element) {
    return element.kind == 'S' || element.kind == 'U' ? element.size : 0;
}

// What printing an array of `dtype` and `shape` (checked) costs, as NumPy
// prints with its default options: every element of an array of at most
// 1,000, else the first and last three along each dimension; around them the
// sub-arrays of each dimension, one for each element shown of the
// dimensions before it.
Printing array_printing(Element element_type, PyObject *shape) {
    static constexpr std::uint64_t kSummarisedPast = 1000, kEdgeItems = 3;
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape);
    std::uint64_t size = 1, shown = 1, all = 1, subarrays = 0;
    for (Py_ssize_t k = 0; k < ndim; ++k) {
        std::uint64_t dim = 0;
        size_of(PyTuple_GET_ITEM(shape, k), dim);
        size *= dim;  // checked: it fits in memory
        shown = mul(shown, std::min(dim, 2 * kEdgeItems));
        all = mul(all, dim);
        if (k + 1 < ndim)
            subarrays = add(subarrays, shown);
    }
    if (size == 0)
        return priced(Printed::EmptyArray);
    if (size <= kSummarisedPast) {
        shown = size;
        subarrays = 0;
        std::uint64_t outer = 1;
        for (Py_ssize_t k = 0; k + 1 < ndim; ++k) {
            std::uint64_t dim = 0;
            size_of(PyTuple_GET_ITEM(shape, k), dim);
            outer *= dim;  // at most the size
            subarrays += outer;
        }
    }
    const Price &element = price_of(element_rows(element_type).array), &subarray = price_of(Printed::Subarray);
    const std::uint64_t bytes = text_bytes(element_type);
    return {add(add(add(element.each, mul(shown - 1, element.item)), mul(mul(shown, bytes), element.byte)),
                mul(subarrays, subarray.item)),
            add(add(element.deeper, mul(shown, add(element.deeper_item, mul(bytes, element.deeper_byte)))),
                mul(subarrays, add(subarray.deeper_item, mul(static_cast<std::uint64_t>(ndim), subarray.deeper_byte))))};
}

// ndarray state after _reconstruct(ndarray, (0,), b"b"):
// (1, shape, dtype, is_fortran, data), or NumPy 1.0's (shape, dtype, is_fortran, data).
nb::object finish_array(PyObject *state, Spending &spending) {
    if (!PyTuple_CheckExact(state))
        refuse_numpy("array state that is not a tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(state);
    std::uint64_t version = 0;
    if (n == 5 && !(size_of(PyTuple_GET_ITEM(state, 0), version) && version == 1))
        refuse_numpy("array state of an unknown version");
    if (n != 4 && n != 5)
        refuse_numpy("array state of an unknown version");
    PyObject *shape = PyTuple_GET_ITEM(state, n - 4), *dtype = PyTuple_GET_ITEM(state, n - 3);
    PyObject *fortran = PyTuple_GET_ITEM(state, n - 2), *data = PyTuple_GET_ITEM(state, n - 1);
    if (!is_plain_dtype(dtype, true))
        refuse_numpy("array of other than plain elements");
    std::uint64_t flag = 0;
    if (PyBool_Check(fortran))
        flag = fortran == Py_True;
    else if (!size_of(fortran, flag) || flag > 1)
        refuse_numpy("array state with a malformed order flag");
    if (!PyBytes_CheckExact(data))
        refuse_numpy("array state without its data");
    const Element element = element_of(dtype);
    check_length(data, element.size, shape);
    spending.printing = array_printing(element, shape);
    spending.copies.charge(copied_from(data));  // the array gets a copy of the data
    nb::object flat = g_frombuffer.get()(nb::handle(data), "dtype"_a = nb::handle(dtype));
    nb::object shaped = flat.attr("reshape")(nb::handle(shape), "order"_a = flag ? "F" : "C");
    // NumPy's own __setstate__ hands back arrays of the other byte order
    // converted to the native one.
    if (!is_true(nb::handle(dtype).attr("isnative")))
        return shaped.attr("astype")(nb::handle(dtype).attr("newbyteorder")("="), "order"_a = "A");
    return shaped.attr("copy")("order"_a = "A");
}

// _frombuffer(buffer, dtype, shape, order[, axis_order]): protocol 5's arrays.
nb::object from_buffer(PyObject *args, Printing &printing) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n != 4 && n != 5)
        refuse_numpy("_frombuffer call of an unknown form");
    PyObject *buffer = PyTuple_GET_ITEM(args, 0), *dtype = PyTuple_GET_ITEM(args, 1);
    PyObject *shape = PyTuple_GET_ITEM(args, 2), *order = PyTuple_GET_ITEM(args, 3);
    PyObject *axes = n == 5 ? PyTuple_GET_ITEM(args, 4) : Py_None;
    if (!PyByteArray_CheckExact(buffer) && !PyBytes_CheckExact(buffer))
        refuse_numpy("array without its data");
    if (!is_plain_dtype(dtype, true))
        refuse_numpy("array of other than plain elements");
    const bool keep = is_text(order, "K");
    if (!is_text(order, "C") && !is_text(order, "F") && !keep)
        refuse_numpy("array with a malformed order");
    const Element element = element_of(dtype);
    check_length(buffer, element.size, shape);
    printing = array_printing(element, shape);
    if (axes != Py_None || keep) {
        // a permutation of the dimensions
        const Py_ssize_t ndim = PyTuple_GET_SIZE(shape);
        if (!PyTuple_CheckExact(axes) || PyTuple_GET_SIZE(axes) != ndim)
            refuse_numpy("array with a malformed axis order");
        std::vector<bool> seen(static_cast<std::size_t>(ndim), false);
        for (Py_ssize_t k = 0; k < ndim; ++k) {
            std::uint64_t axis = 0;
            if (!size_of(PyTuple_GET_ITEM(axes, k), axis) || axis >= static_cast<std::uint64_t>(ndim) || seen[axis])
                refuse_numpy("array with a malformed axis order");
            seen[axis] = true;
        }
    }
    nb::object flat = g_frombuffer.get()(nb::handle(buffer), "dtype"_a = nb::handle(dtype));
    if (keep)
        return flat.attr("reshape")(nb::handle(shape), "order"_a = "C").attr("transpose")(nb::handle(axes));
    return flat.attr("reshape")(nb::handle(shape), "order"_a = nb::handle(order));
}

// Whether UCS-4 `data` holds characters only: NumPy's text scalar becomes a
// Python str, which cannot hold the others.
bool is_text_data(PyObject *data, bool big_endian) {
    const auto *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data));
    for (Py_ssize_t k = 0; k + 4 <= PyBytes_GET_SIZE(data); k += 4) {
        const std::uint32_t c = big_endian ? (std::uint32_t(p[k]) << 24 | p[k + 1] << 16 | p[k + 2] << 8 | p[k + 3])
                                           : (std::uint32_t(p[k + 3]) << 24 | p[k + 2] << 16 | p[k + 1] << 8 | p[k]);
        if (c > 0x10ffff)
            return false;
    }
    return true;
}

// scalar(dtype, data): one item of a plain dtype from exactly its bytes.
nb::object scalar(PyObject *args, Printing &printing) {
    if (PyTuple_GET_SIZE(args) != 2)
        refuse_numpy("scalar without its data");
    PyObject *dtype = PyTuple_GET_ITEM(args, 0), *data = PyTuple_GET_ITEM(args, 1);
    if (!is_plain_dtype(dtype, false))
        refuse_numpy("scalar of other than a plain type");
    const Element element = element_of(dtype);
    const std::uint64_t size = element.size;
    if (!PyBytes_CheckExact(data) || static_cast<std::uint64_t>(PyBytes_GET_SIZE(data)) != size)
        refuse_numpy("scalar whose data does not match its type");
    printing = priced(element_rows(element).scalar, 0, text_bytes(element));
    if (size == 0)  // b"" or "" (kinds S and U only: the others have a size)
        return nb::borrow(dtype).attr("type")();
    if (element.kind == 'U' && !is_text_data(data, support::text_of(nb::borrow(dtype).attr("byteorder")) == ">"))
        refuse_numpy("text scalar of other than Unicode characters");
    nb::object flat = g_frombuffer.get()(nb::handle(data), "dtype"_a = nb::handle(dtype));
    return checked(PySequence_GetItem(flat.ptr(), 0));
}

// ------------------------------------------------------- builtin values

bool is_sequence(PyObject *o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }

bool is_latin1(PyObject *o) { return is_text(o, "latin1") || is_text(o, "latin-1"); }

// bytes(), bytes(list of ints) of Python 3.0 to 3.3, or bytes(bytes).
nb::object make_bytes(PyObject *args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 0 || (n == 1 && (PyList_CheckExact(PyTuple_GET_ITEM(args, 0)) ||
                              PyBytes_CheckExact(PyTuple_GET_ITEM(args, 0)))))
        return call(reinterpret_cast<PyObject *>(&PyBytes_Type), args);
    refuse("to build bytes of a size from an untrusted pickle");
}

// bytearray(), bytearray(bytes), bytearray(list of ints) or
// bytearray(text, "latin-1"); never bytearray(n), which would let a few bytes
// of pickle claim any amount of zeroed memory.
nb::object make_bytearray(PyObject *args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject *first = n ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (n == 0 ||
        (n == 1 && (PyBytes_CheckExact(first) || PyByteArray_CheckExact(first) || PyList_CheckExact(first))) ||
        (n == 2 && PyUnicode_CheckExact(first) && is_latin1(PyTuple_GET_ITEM(args, 1))))
        return call(reinterpret_cast<PyObject *>(&PyByteArray_Type), args);
    refuse("to build a bytearray from " + std::string(first ? Py_TYPE(first)->tp_name : "nothing") +
           " in an untrusted pickle");
}

// _codecs.encode(text, "latin1"): bytes as protocols 0 to 2 write them.
nb::object encode(PyObject *args) {
    if (PyTuple_GET_SIZE(args) != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 0)) ||
        !is_latin1(PyTuple_GET_ITEM(args, 1)))
        refuse("a _codecs.encode call other than (text, \"latin1\") from an untrusted pickle");
    return checked(PyUnicode_AsLatin1String(PyTuple_GET_ITEM(args, 0)));
}

// Every item of `items` (a list, tuple or set) checked as a key.
void check_keys(PyObject *items, NumberWork &work) {
    KeyCheck keys(work);
    for (nb::handle key : support::list_of(items))
        keys.add(key.ptr());
}

nb::object set_like(PyObject *type, PyObject *args, NumberWork &work, Copies &copies) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n > 1 || (n == 1 && !is_sequence(PyTuple_GET_ITEM(args, 0)) && !PyAnySet_CheckExact(PyTuple_GET_ITEM(args, 0))))
        refuse("a set built from other than a list in an untrusted pickle");
    if (n == 1) {
        copies.charge(kSetItem * items_of(PyTuple_GET_ITEM(args, 0)));
        check_keys(PyTuple_GET_ITEM(args, 0), work);
    }
    return call(type, args);
}

nb::object make_complex(PyObject *args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    bool ok = n <= 2;
    for (Py_ssize_t k = 0; ok && k < n; ++k)
        ok = PyFloat_CheckExact(PyTuple_GET_ITEM(args, k)) || is_int(PyTuple_GET_ITEM(args, k));
    if (!ok)
        refuse("a complex number built from other than two numbers in an untrusted pickle");
    return call(reinterpret_cast<PyObject *>(&PyComplex_Type), args);
}

// ------------------------------------------------- standard library values

[[noreturn]] void refuse_arguments(PyObject *callable) {
    refuse("arguments that " + support::text_of(nb::borrow(callable).attr("__qualname__")) +
           "'s pickles do not carry, from an untrusted pickle");
}

// date, time and datetime: their packed state (bytes) and an optional
// tzinfo, or the numbers of their constructor. CPython would copy a packed
// state into the object unchecked but for the month or hour (a date of year
// 0 then crashes ctime()): its fields are read here and given to the
// constructor, which checks them all. A state CPython would not take as one
// goes to the constructor as it is, and fails there as it would.
nb::object make_datetime(Rebuild r, PyObject *callable, PyObject *args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    const Py_ssize_t state_size = r == Rebuild::Date ? 4 : r == Rebuild::Time ? 6 : 10;
    bool ok = n >= 1 && n <= 8;
    for (Py_ssize_t k = 0; ok && k < n; ++k) {
        PyObject *a = PyTuple_GET_ITEM(args, k);
        ok = is_int(a) || a == Py_None ||
             (k == 0 && PyBytes_CheckExact(a) && PyBytes_GET_SIZE(a) == state_size) ||
             (k > 0 && PyObject_TypeCheck(a, reinterpret_cast<PyTypeObject *>(g_tzinfo.ptr)));
    }
    if (!ok)
        refuse_arguments(callable);
    PyObject *state = PyTuple_GET_ITEM(args, 0);
    if (!PyBytes_CheckExact(state) || n > (r == Rebuild::Date ? 1 : 2))
        return call(callable, args);
    const auto *b = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(state));
    PyObject *tzinfo = n == 2 ? PyTuple_GET_ITEM(args, 1) : Py_None;
    auto microseconds = [](const unsigned char *p) { return (p[0] << 16) | (p[1] << 8) | p[2]; };
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    // datetime's C constructors, which check every field as the classes do.
    switch (r) {
        case Rebuild::Date:
            if (b[2] < 1 || b[2] > 12)
                return call(callable, args);
            return checked(PyDateTimeAPI->Date_FromDate((b[0] << 8) | b[1], b[2], b[3], type));
        case Rebuild::Time:
            if ((b[0] & 0x7f) >= 24)
                return call(callable, args);
            return checked(PyDateTimeAPI->Time_FromTimeAndFold(b[0] & 0x7f, b[1], b[2], microseconds(b + 3), tzinfo,
                                                               b[0] >> 7, type));
        default:
            if ((b[2] & 0x7f) < 1 || (b[2] & 0x7f) > 12)
                return call(callable, args);
            return checked(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
                (b[0] << 8) | b[1], b[2] & 0x7f, b[3], b[4], b[5], b[6], microseconds(b + 7), tzinfo, b[2] >> 7, type));
    }
}

nb::object make_timedelta(PyObject *callable, PyObject *args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    bool ok = n <= 3;
    for (Py_ssize_t k = 0; ok && k < n; ++k)
        ok = is_int(PyTuple_GET_ITEM(args, k)) || PyFloat_CheckExact(PyTuple_GET_ITEM(args, k));
    if (!ok)
        refuse_arguments(callable);
    return call(callable, args);
}

nb::object make_timezone(PyObject *callable, PyObject *args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1 || n > 2 || Py_TYPE(PyTuple_GET_ITEM(args, 0)) != reinterpret_cast<PyTypeObject *>(g_timedelta.ptr) ||
        (n == 2 && !PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 1))))
        refuse_arguments(callable);
    return call(callable, args);
}

// The bytes of an int of `digits` decimal digits: log(10) / log(256) a digit.
std::uint64_t bytes_of_digits(std::uint64_t digits) { return (digits * 416 + 999) / 1000; }

// Fraction(numerator, denominator), or Fraction("n/d") of Python 3.11 and
// older; never the forms with an exponent ("1e999999999"), whose value the
// constructor would compute. Printing it converts both terms to decimal: the
// ints of the first form are priced as the pre-scan saw them, those of a
// text here.
nb::object make_fraction(PyObject *callable, PyObject *args, Spending &spending) {
    NumberWork &work = spending.numbers;
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    bool ok = false;
    if (n == 2 && is_int(PyTuple_GET_ITEM(args, 0)) && is_int(PyTuple_GET_ITEM(args, 1))) {
        std::uint64_t bits = 0;
        for (int k = 0; k < 2; ++k) {
            const std::size_t term = _PyLong_NumBits(PyTuple_GET_ITEM(args, k));
            if (term > kMaxFractionBits)  // also the error value, for a term too long to count
                refuse("a Fraction of more than " + std::to_string(kMaxFractionBits) +
                       "-bit terms from an untrusted pickle");
            bits += term;
        }
        work.charge(bits);
        ok = true;
    } else if (n == 1 && PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 0))) {
        const std::string text = support::text_of(PyTuple_GET_ITEM(args, 0));
        work.charge(4 * static_cast<std::uint64_t>(text.size()));  // at least log2(10) bits a digit
        std::string_view t(text);
        if (!t.empty() && t[0] == '-')
            t.remove_prefix(1);
        auto digits = [](std::string_view s) {
            return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
        };
        const std::size_t slash = t.find('/');
        ok = slash == std::string_view::npos ? digits(t) : digits(t.substr(0, slash)) && digits(t.substr(slash + 1));
        const std::uint64_t first = slash == std::string_view::npos ? t.size() : slash;
        const Printing numerator = int_printing(bytes_of_digits(first), spending.ints);
        const Printing denominator = int_printing(bytes_of_digits(t.size() - first), spending.ints);
        spending.printing = {add(numerator.weight, denominator.weight), add(numerator.slope, denominator.slope)};
    }
    if (!ok)
        refuse_arguments(callable);
    return call(callable, args);
}

nb::object make_deque(PyObject *callable, PyObject *args, Copies &copies) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    std::uint64_t maxlen = 0;
    if (n > 2 || (n >= 1 && !is_sequence(PyTuple_GET_ITEM(args, 0))) ||
        (n == 2 && PyTuple_GET_ITEM(args, 1) != Py_None && !size_of(PyTuple_GET_ITEM(args, 1), maxlen)))
        refuse_arguments(callable);
    if (n >= 1)
        copies.charge(items_of(PyTuple_GET_ITEM(args, 0)));
    return call(callable, args);
}

// OrderedDict() (items follow as SETITEMS), or the list of pairs older
// Pythons wrote: lists or tuples of a key and its value. OrderedDict would
// unpack any two items (a dict, a set, a text of two characters), whose keys
// then escape the check of keys that share a hash.
nb::object make_ordered_dict(PyObject *callable, PyObject *args, NumberWork &work, Copies &copies) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n > 1 || (n == 1 && !PyList_CheckExact(PyTuple_GET_ITEM(args, 0))))
        refuse_arguments(callable);
    if (n == 1) {
        nb::list pairs = support::list_of(PyTuple_GET_ITEM(args, 0));
        for (nb::handle pair : pairs)
            if (!is_sequence(pair.ptr()))
                refuse("an OrderedDict of pairs other than lists or tuples from an untrusted pickle");
        copies.charge(kOrderedPair * items_of(pairs.ptr()));
        KeyCheck keys(work);
        for (nb::handle pair : pairs)
            if (Py_SIZE(pair.ptr()) == 2)
                keys.add(PySequence_Fast_GET_ITEM(pair.ptr(), 0));
    }
    return call(callable, args);
}

nb::object make_counter(PyObject *callable, PyObject *args, NumberWork &work, Copies &copies) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n > 1 || (n == 1 && !PyDict_CheckExact(PyTuple_GET_ITEM(args, 0))))
        refuse_arguments(callable);
    if (n == 1) {
        copies.charge(kDictEntry * items_of(PyTuple_GET_ITEM(args, 0)));
        check_keys(PyTuple_GET_ITEM(args, 0), work);
    }
    return call(callable, args);
}

// A value of texts. A path keeps them all (`spending`'s copies), and
// printing it first joins and parses them, some work for each.
nb::object with_texts(PyObject *callable, PyObject *args, Py_ssize_t at_most, Spending *path = nullptr) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    bool ok = n <= at_most;
    for (Py_ssize_t k = 0; ok && k < n; ++k)
        ok = PyUnicode_CheckExact(PyTuple_GET_ITEM(args, k));
    if (!ok)
        refuse_arguments(callable);
    if (path) {
        path->copies.charge(static_cast<std::uint64_t>(n));
        path->printing = {mul(static_cast<std::uint64_t>(n), price_of(Printed::Path).item), 0};
    }
    return call(callable, args);
}

// uuid.UUID's state: {"int": value[, "is_safe": 0, -1 or None]}.
nb::object finish_uuid(PyObject *state) {
    PyObject *value = PyDict_CheckExact(state) ? PyDict_GetItemString(state, "int") : nullptr;
    PyObject *safe = PyDict_CheckExact(state) ? PyDict_GetItemString(state, "is_safe") : nullptr;
    const Py_ssize_t keys = PyDict_CheckExact(state) ? PyDict_GET_SIZE(state) : 0;
    nb::object top = nb::steal(PyLong_FromUnsignedLongLong(0));
    bool ok = value && is_int(value) && keys == 1 + (safe != nullptr);
    if (ok) {
        const int sign = PyObject_RichCompareBool(value, top.ptr(), Py_GE);
        nb::object bits = nb::borrow(value).attr("bit_length")();
        ok = sign == 1 && PyLong_AsLong(bits.ptr()) <= 128;
    }
    if (ok && safe) {
        int overflow = 0;
        const long v = is_int(safe) ? PyLong_AsLongAndOverflow(safe, &overflow) : 1;
        ok = safe == Py_None || (!overflow && (v == 0 || v == -1));
    }
    PyErr_Clear();
    if (!ok)
        refuse("a uuid.UUID state other than {'int': a 128-bit value[, 'is_safe': ...]} from an untrusted pickle");
    nb::module_ uuid = nb::module_::import_("uuid");
    if (safe)
        return uuid.attr("UUID")("int"_a = nb::handle(value), "is_safe"_a = uuid.attr("SafeUUID")(nb::handle(safe)));
    return uuid.attr("UUID")("int"_a = nb::handle(value));
}

}  // namespace

nb::object rebuild_call(Rebuild r, PyObject *callable, PyObject *args, Pending &pending, Spending &spending) {
    NumberWork &work = spending.numbers;
    Copies &copies = spending.copies;
    // What these make is as long as their arguments, however often the memo
    // repeats the call.
    if (r == Rebuild::Bytes || r == Rebuild::ByteArray || r == Rebuild::Encode || r == Rebuild::Decimal ||
        r == Rebuild::Scalar)
        copies.charge(copied_from(args));
    switch (r) {
        case Rebuild::Set: return set_like(reinterpret_cast<PyObject *>(&PySet_Type), args, work, copies);
        case Rebuild::FrozenSet: return set_like(reinterpret_cast<PyObject *>(&PyFrozenSet_Type), args, work, copies);
        case Rebuild::Complex: return make_complex(args);
        case Rebuild::Bytes: return make_bytes(args);
        case Rebuild::ByteArray: return make_bytearray(args);
        case Rebuild::Encode: return encode(args);
        case Rebuild::Dtype: {
            // numpy.dtype(text, align, copy); the dtype is made when its state arrives.
            // NumPy writes (text, False, True): copy=False would hand back,
            // for BUILD to change, the dtype NumPy shares.
            if (PyTuple_GET_SIZE(args) != 3 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 0)) ||
                PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(args, 0)) > 24 || PyTuple_GET_ITEM(args, 1) != Py_False ||
                PyTuple_GET_ITEM(args, 2) != Py_True)
                refuse_numpy("dtype call of an unknown form");
            pending = Pending::Dtype;
            return nb::borrow(PyTuple_GET_ITEM(args, 0));
        }
        case Rebuild::Reconstruct: {
            // _reconstruct(ndarray, (0,), b"b"): an empty array that BUILD fills.
            PyObject *shape = PyTuple_GET_SIZE(args) == 3 ? PyTuple_GET_ITEM(args, 1) : nullptr;
            std::uint64_t zero = 1;
            if (!shape || PyTuple_GET_ITEM(args, 0) != g_ndarray.ptr || !PyTuple_CheckExact(shape) ||
                PyTuple_GET_SIZE(shape) != 1 || !size_of(PyTuple_GET_ITEM(shape, 0), zero) || zero != 0)
                refuse_numpy("_reconstruct call other than NumPy's own (numpy.ndarray, (0,), b'b')");
            pending = Pending::Array;
            return nb::none();
        }
        case Rebuild::Scalar: return scalar(args, spending.printing);
        case Rebuild::FromBuffer: return from_buffer(args, spending.printing);
        case Rebuild::Date: case Rebuild::Time: case Rebuild::DateTime: return make_datetime(r, callable, args);
        case Rebuild::TimeDelta: return make_timedelta(callable, args);
        case Rebuild::TimeZone: return make_timezone(callable, args);
        case Rebuild::Decimal: return with_texts(callable, args, 1);
        case Rebuild::Fraction: return make_fraction(callable, args, spending);
        case Rebuild::OrderedDict: return make_ordered_dict(callable, args, work, copies);
        case Rebuild::Deque: return make_deque(callable, args, copies);
        case Rebuild::Counter: return make_counter(callable, args, work, copies);
        case Rebuild::Path: return with_texts(callable, args, PY_SSIZE_T_MAX, &spending);
        case Rebuild::Reconstructor: {
            // copyreg._reconstructor(UUID, object, None): UUID.__new__(UUID),
            // its state following as BUILD.
            if (PyTuple_GET_SIZE(args) == 3 && PyTuple_GET_ITEM(args, 1) == reinterpret_cast<PyObject *>(&PyBaseObject_Type) &&
                PyTuple_GET_ITEM(args, 2) == Py_None) {
                const int entry = admitted_entry_of(PyTuple_GET_ITEM(args, 0));
                if (entry >= 0 && admitted_rebuild(entry) == Rebuild::Uuid) {
                    pending = Pending::Uuid;
                    return nb::none();
                }
            }
            refuse("copyreg._reconstructor of anything but uuid.UUID from an untrusted pickle");
        }
        case Rebuild::Ndarray: case Rebuild::Uuid: case Rebuild::Object:
            break;
    }
    refuse("to call " + support::text_of(nb::repr(nb::handle(callable))) + " from an untrusted pickle");
}

nb::object rebuild_new(Rebuild r, PyObject *callable, PyObject *args, Pending &pending) {
    if (r == Rebuild::Uuid && PyTuple_GET_SIZE(args) == 0) {
        pending = Pending::Uuid;
        return nb::none();
    }
    refuse("to create " + support::text_of(nb::repr(nb::handle(callable))) + " by NEWOBJ from an untrusted pickle");
}

nb::object rebuild_finish(Pending kind, nb::handle saved, PyObject *state, Spending &spending) {
    switch (kind) {
        case Pending::Dtype: return finish_dtype(saved, state, spending.copies);
        case Pending::Array: return finish_array(state, spending);
        case Pending::Uuid: return finish_uuid(state);
        case Pending::None: break;
    }
    refuse("a state without its object");
}

bool accepts_items(PyObject *target, bool keyed) {
    const int entry = admitted_entry_of(reinterpret_cast<PyObject *>(Py_TYPE(target)));
    if (entry < 0)
        return false;
    const Rebuild r = admitted_rebuild(entry);
    return keyed ? r == Rebuild::OrderedDict || r == Rebuild::Counter : r == Rebuild::Deque;
}

void init_rebuilders() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        throw nb::python_error();
    nb::module_ np = nb::module_::import_("numpy");
    nb::module_ datetime = nb::module_::import_("datetime");
    g_dtype.set(np.attr("dtype"));
    g_ndarray.set(np.attr("ndarray"));
    g_frombuffer.set(np.attr("frombuffer"));
    g_tzinfo.set(datetime.attr("tzinfo"));
    g_timedelta.set(datetime.attr("timedelta"));
}

}  // namespace tolvar::serialization::pickle_loader
