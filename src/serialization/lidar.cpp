/*
 * Converts one 2-D lidar scan between a Python mapping and LidarScan2D bytes. serialize_lidar_2d
 * requires ranges and angles through subscripts and writes them as packed floats. It then writes
 * qualities as packed varints, the timestamp, and each scan parameter present in data as fixed32
 * from field 5 on. Values it cannot encode directly go to helpers that convert them as the message
 * class would. deserialize_lidar_2d parses the bytes natively into a Scan, reads a runtime message
 * when that fails, and returns float32 and uint8 arrays plus the fields that were set. Both take
 * np and the message class from g_module.
 */
#include "serialization/lidar.hpp"

#include "serialization/protobuf/wire.hpp"
#include "serialization/sensor_module.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace tolvar::serialization {
namespace {

namespace pb = protobuf;

constinit SensorModule g_module("lidar2d_pb2", "LidarScan2D");

// The order fixes the field numbers: angle_min is 5, angle_increment 7 and range_max 11.
constexpr std::array<const char *, 7> kParams = {
    "angle_min", "angle_max", "angle_increment", "time_increment",
    "scan_time", "range_min", "range_max"};
constexpr std::uint32_t kFirstParam = 5;

// ranges and angles: float32 arrays as they are, anything else converted the
// way the message would convert it.
void append_floats(std::string &out, std::uint32_t number, const char *field, nb::handle value,
                   nb::handle np, nb::handle cls) {
    nb::object values;
    // Float32 arrays are used as they are; a value that is not a plain float32 array, but has
    // astype, is first converted with astype(float32).
    if (pb::is_plain_ndarray(value) || nb::hasattr(value, "astype")) {
        nb::object arr = nb::borrow(value);
        pb::ArrayView direct(arr, 'f');
        if (!direct.valid() || !pb::is_plain_ndarray(arr)) {
            arr = value.attr("astype")(np.attr("float32"));
        }
        if (pb::put_float32_array(out, number, arr))
            return;
        // If put_float32_array declines the array, it goes through tolist and the generic
        // conversion.
        values = arr.attr("tolist")();
    } else {
        values = support::list_of(value);
    }
    pb::append_float_list(out, number, field, values, cls);
}

// Quality values are short varints of random length; a branch per byte
// would mispredict on every other value, so each value is written as five
// continuation bytes and the end marked where its length says.
void put_packed_uint32(std::string &out, std::uint32_t number, const std::uint32_t *v, std::size_t n) {
    // An empty sequence writes nothing, not even the tag.
    if (n == 0)
        return;
    // ceil(bits / 7) without a division: (bits * 9 + 64) / 64 for 1..32 bits.
    auto length = [](std::uint32_t x) { return (static_cast<unsigned>(std::bit_width(x | 1u)) * 9 + 64) >> 6; };
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i)
        size += length(v[i]);
    pb::put_tag(out, number, pb::kLength);
    pb::put_varint(out, size);
    std::size_t at = out.size();
    // Each value writes five bytes, so the last one can run up to 4 bytes past the packed size.
    out.resize(at + size + 4);  // slack for the last value's unused bytes
    auto *p = reinterpret_cast<unsigned char *>(out.data() + at);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t x = v[i];
        // All five bytes are written with the continuation bit except the fifth, which holds only
        // the top 4 bits.
        p[0] = static_cast<unsigned char>(x | 0x80);
        p[1] = static_cast<unsigned char>((x >> 7) | 0x80);
        p[2] = static_cast<unsigned char>((x >> 14) | 0x80);
        p[3] = static_cast<unsigned char>((x >> 21) | 0x80);
        p[4] = static_cast<unsigned char>(x >> 28);
        unsigned len = length(x);
        // Clearing the flag on the last real byte ends the varint; the next value overwrites the
        // spare bytes. 300 gives AC 82, then the second byte becomes 02.
        p[len - 1] &= 0x7F;
        p += len;
    }
    // Drops the slack, leaving exactly `size` bytes after the length.
    out.resize(at + size);
}

void append_qualities(std::string &out, nb::handle value, nb::handle np, nb::handle cls) {
    nb::object values;
    if (nb::hasattr(value, "astype")) {
        // Anything with astype is converted to uint32 first, and a plain result is written without
        // going through Python ints.
        nb::object arr = value.attr("astype")(np.attr("uint32"));
        pb::ArrayView view(arr, 'I');
        if (view.valid() && pb::is_plain_ndarray(arr)) {
            put_packed_uint32(out, 3, static_cast<const std::uint32_t *>(view.data()), view.size());
            return;
        }
        values = arr.attr("tolist")();
    } else {
        values = support::list_of(value);
    }
    // A list of exact ints in 0..0xFFFFFFFF is packed natively. A bool, float, negative or larger
    // value sends the whole list to the message class instead; a negative raises OverflowError,
    // which is cleared here.
    Py_ssize_t n = PyList_Check(values.ptr()) ? PyList_GET_SIZE(values.ptr()) : -1;
    std::vector<std::uint32_t> ints;
    bool plain = n >= 0;
    for (Py_ssize_t i = 0; plain && i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(values.ptr(), i);
        if (!PyLong_CheckExact(item)) {
            plain = false;
            break;
        }
        unsigned long long v = PyLong_AsUnsignedLongLong(item);
        if (PyErr_Occurred() || v > 0xFFFFFFFFull) {
            PyErr_Clear();
            plain = false;
            break;
        }
        ints.push_back(static_cast<std::uint32_t>(v));
    }
    if (plain)
        put_packed_uint32(out, 3, ints.data(), ints.size());
    else
        pb::append_through_runtime(out, cls, "qualities", values);
}

nb::bytes serialize_lidar_2d(nb::handle data) {
    // Both keys are required and fetched by subscript, so a missing one raises whatever data's
    // subscript raises (KeyError for a dict).
    nb::object ranges = nb::steal(PyObject_GetItem(data.ptr(), nb::str("ranges").ptr()));
    if (!ranges.is_valid())
        throw nb::python_error();
    nb::object angles = nb::steal(PyObject_GetItem(data.ptr(), nb::str("angles").ptr()));
    if (!angles.is_valid())
        throw nb::python_error();
    auto [np, cls] = g_module.globals();

    std::string out;
    append_floats(out, 1, "ranges", ranges, np, cls);
    append_floats(out, 2, "angles", angles, np, cls);

    nb::object get = data.attr("get");
    nb::object qualities = get("qualities", nb::none());
    if (!qualities.is_none()) {
        // Needs a length: an empty qualities value writes nothing, and one without len raises.
        Py_ssize_t n = PyObject_Length(qualities.ptr());
        if (n < 0)
            throw nb::python_error();
        if (n > 0)
            append_qualities(out, qualities, np, cls);
    }
    nb::object timestamp = get("timestamp", nb::none());
    if (!timestamp.is_none())
        pb::append_uint64(out, 4, "timestamp_ns", timestamp, cls);

    // Each parameter is checked with `in`, converted with float() and narrowed to float32;
    // angle_increment, at index 2, goes to field 7.
    for (std::size_t i = 0; i < kParams.size(); ++i) {
        nb::str key(kParams[i]);
        int present = PySequence_Contains(data.ptr(), key.ptr());
        if (present < 0)
            throw nb::python_error();
        if (!present)
            continue;
        nb::object raw = nb::steal(PyObject_GetItem(data.ptr(), key.ptr()));
        if (!raw.is_valid())
            throw nb::python_error();
        nb::object f = nb::steal(PyNumber_Float(raw.ptr()));
        if (!f.is_valid())
            throw nb::python_error();
        double d = PyFloat_AS_DOUBLE(f.ptr());
        pb::put_fixed32(out, kFirstParam + static_cast<std::uint32_t>(i), static_cast<float>(d));
    }
    return nb::bytes(out.data(), out.size());
}

// has_param and param are indexed by field number minus kFirstParam.
struct Scan {
    std::vector<float> ranges, angles;
    std::vector<std::uint32_t> qualities;
    bool has_timestamp = false;
    std::uint64_t timestamp = 0;
    std::array<bool, 7> has_param{};
    std::array<float, 7> param{};
};

// Accepts one unpacked varint or a packed run of them; each value is cut to its low 32 bits, and
// an empty run adds nothing.
bool read_uint32s(pb::Reader &r, std::uint32_t wire, std::vector<std::uint32_t> &v) {
    std::uint64_t x;
    if (wire == pb::kVarint) {
        if (!r.varint(x))
            return false;
        v.push_back(static_cast<std::uint32_t>(x));
        return true;
    }
    if (wire != pb::kLength)
        return false;
    const unsigned char *p;
    std::size_t n;
    if (!r.bytes(p, n))
        return false;
    pb::Reader inner(reinterpret_cast<const char *>(p), n);
    while (!inner.done()) {
        if (!inner.varint(x))
            return false;
        v.push_back(static_cast<std::uint32_t>(x));
    }
    return true;
}

// The scan as the runtime would read it, when the bytes hold only the known
// fields in their declared encodings (packed or not); false otherwise.
bool parse_scan(const char *data, std::size_t size, Scan &s) {
    return pb::read_fields(data, size, [&](pb::Reader &r, std::uint32_t field, std::uint32_t wire) {
        if (field == 1)
            return pb::read_floats(r, wire, s.ranges);
        if (field == 2)
            return pb::read_floats(r, wire, s.angles);
        if (field == 3)
            return read_uint32s(r, wire, s.qualities);
        if (field == 4)
            return wire == pb::kVarint && r.varint(s.timestamp) && (s.has_timestamp = true);
        // Fields 5 to 11 must be fixed32; a repeated parameter or timestamp keeps the last value
        // seen.
        if (field >= kFirstParam && field < kFirstParam + kParams.size())
            return wire == pb::kFixed32 && r.fixed32(s.param[field - kFirstParam]) &&
                   (s.has_param[field - kFirstParam] = true);
        return false;
    });
}

// The same, read from a message the runtime has parsed.
void read_message(nb::handle msg, Scan &s) {
    for (nb::handle v : msg.attr("ranges"))
        s.ranges.push_back(nb::cast<float>(v));
    for (nb::handle v : msg.attr("angles"))
        s.angles.push_back(nb::cast<float>(v));
    for (nb::handle v : msg.attr("qualities"))
        s.qualities.push_back(nb::cast<std::uint32_t>(v));
    if (nb::cast<bool>(msg.attr("HasField")("timestamp_ns"))) {
        s.has_timestamp = true;
        s.timestamp = nb::cast<std::uint64_t>(msg.attr("timestamp_ns"));
    }
    for (std::size_t i = 0; i < kParams.size(); ++i) {
        if (nb::cast<bool>(msg.attr("HasField")(kParams[i]))) {
            s.has_param[i] = true;
            // Read as a Python float, then narrowed to float32 the same way the native parser
            // stores it.
            s.param[i] = static_cast<float>(nb::cast<double>(msg.attr(kParams[i])));
        }
    }
}

nb::dict deserialize_lidar_2d(nb::handle data) {
    auto [np, cls] = g_module.globals();
    Scan s = pb::parse_message<Scan>(data, cls, parse_scan, read_message);

    nb::dict out;
    // ranges and angles are always in the dict, as empty arrays when the message has none.
    out["ranges"] = pb::float_array(np, s.ranges);
    out["angles"] = pb::float_array(np, s.angles);
    if (!s.qualities.empty()) {
        void *p;
        nb::object q = pb::new_array(np, "uint8", s.qualities.size(), &p);
        auto *dst = static_cast<std::uint8_t *>(p);
        // The field is uint32 on the wire but a quality is a byte: a peer's
        // value above 255 reads as the highest quality rather than wrapping.
        for (std::size_t i = 0; i < s.qualities.size(); ++i)
            dst[i] = static_cast<std::uint8_t>(s.qualities[i] > 255 ? 255 : s.qualities[i]);
        out["qualities"] = q;
    }
    if (s.has_timestamp)
        out["timestamp"] = nb::int_(s.timestamp);
    // Parameters come back as Python floats of the stored float32 values, so 0.1 reads as
    // 0.10000000149011612.
    for (std::size_t i = 0; i < kParams.size(); ++i)
        if (s.has_param[i])
            out[kParams[i]] = nb::float_(static_cast<double>(s.param[i]));
    return out;
}

}  // namespace

// g_module is defined before the two functions that use its globals are registered.
void define_lidar(nb::module_ &m) {
    g_module.define(m);
    support::def(m, "serialize_lidar_2d", &serialize_lidar_2d, "data"_a.none(),
                 "Serialize one 2-D lidar scan (a dict with 'ranges' and 'angles', optional "
                 "'qualities', 'timestamp' and scan parameters) to a LidarScan2D message.");
    support::def(m, "deserialize_lidar_2d", &deserialize_lidar_2d, "data"_a.none(),
                 "Deserialize a LidarScan2D message to a dict of float32 'ranges' and 'angles', "
                 "uint8 'qualities' and the fields that were set.");
}

}  // namespace tolvar::serialization
