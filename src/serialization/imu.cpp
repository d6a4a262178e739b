/*
 * Converts one IMU sample between a Python mapping and IMUData protobuf bytes. serialize_imu reads
 * each reading through data.get, with the long name as fallback. It writes defaults and float64
 * arrays straight into the output and hands other values to helpers that convert them as the
 * message class would. deserialize_imu parses the bytes natively into a Sample and uses the
 * runtime's message when that fails. It then builds float32 arrays from the Sample. Both functions
 * take np and the message class from g_module on every call, so define_imu must register g_module
 * first.
 */
#include "serialization/imu.hpp"

#include "serialization/protobuf/wire.hpp"
#include "serialization/sensor_module.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace tolvar::serialization {
namespace {

namespace pb = protobuf;

// Shared by both functions: each call takes np and the message class through globals().
constinit SensorModule g_module("imu_pb2", "IMUData");

// Field numbers on the wire; parse_sample relies on kAcc..kMag being 1..4 in a row, storing field
// n at Sample::field[n - 1].
enum : std::uint32_t { kAcc = 1, kGyro = 2, kQuat = 3, kMag = 4, kTimestamp = 5 };

// data.get(first, data.get(second, default)); `missing` stands for a default
// that is encoded without being made.
nb::object lookup(nb::handle get, const char *first, const char *second, nb::handle missing) {
    // The long name is always looked up first and becomes the default of the short one, so the
    // short name wins: {"acc": a, "acceleration": b} gives a, only "acceleration" gives b, neither
    // gives `missing` itself, which the caller detects by identity.
    nb::object fallback = second ? get(second, missing) : nb::borrow(missing);
    return get(first, fallback);
}

// The values of one field: value.tolist() when it has tolist, else
// list(value), written as the message would write them.
void append_floats(std::string &out, std::uint32_t number, const char *field, nb::handle value,
                   nb::handle cls) {
    // A plain float64 array is narrowed to float32 and packed directly; put_float32_array handles
    // other plain dtypes it accepts, and anything it rejects falls through to the generic path.
    if (pb::is_plain_ndarray(value)) {
        pb::ArrayView d(value, 'd');
        if (d.valid()) {
            auto *p = static_cast<const double *>(d.data());
            std::vector<float> floats(p, p + d.size());  // each a C cast, as the runtime's
            pb::put_packed_floats(out, number, floats.data(), floats.size());
            return;
        }
        if (pb::put_float32_array(out, number, value))
            return;
    }
    // tolist covers numpy arrays and scalars of any dtype; other iterables become a list, and
    // append_float_list converts them with the message's own rules.
    nb::object values = nb::hasattr(value, "tolist") ? value.attr("tolist")() : nb::object(support::list_of(value));
    pb::append_float_list(out, number, field, values, cls);
}

// np.any(value != 0): an array element by element, any other object as a
// whole (a list never equals 0, so a list is always written).
bool has_reading(nb::handle value, nb::handle np) {
    // For a float64 array, a NaN element counts as a reading because NaN != 0.0 is true; an empty
    // array has none.
    if (pb::is_plain_ndarray(value)) {
        pb::ArrayView d(value, 'd');
        if (d.valid()) {
            auto *p = static_cast<const double *>(d.data());
            for (std::size_t i = 0; i < d.size(); ++i)
                if (p[i] != 0.0)
                    return true;
            return false;
        }
    }
    // Other values use their own != with 0, and np.any reduces whatever comes back.
    nb::object ne = nb::steal(PyObject_RichCompare(value.ptr(), nb::int_(0).ptr(), Py_NE));
    if (!ne.is_valid())
        throw nb::python_error();
    return support::is_true(np.attr("any")(ne));
}

nb::bytes serialize_imu(nb::handle data) {
    nb::object get = data.attr("get");
    auto [np, cls] = g_module.globals();

    // The defaults (zeros, the identity quaternion) are written from here
    // rather than made as arrays on every call.
    nb::object missing = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    nb::object acc = lookup(get, "acc", "acceleration", missing);
    nb::object gyro = lookup(get, "gyro", "angular_velocity", missing);
    nb::object quat = lookup(get, "quat", "orientation", missing);
    // For mag and timestamp, None itself means "not written", so absent and None are treated
    // alike.
    nb::object mag = lookup(get, "mag", "magnetometer", nb::none());
    nb::object timestamp = lookup(get, "timestamp", nullptr, nb::none());

    static const float kZeros[3] = {0.f, 0.f, 0.f};
    static const float kIdentity[4] = {1.f, 0.f, 0.f, 0.f};
    std::string out;
    if (acc.is(missing))
        pb::put_packed_floats(out, kAcc, kZeros, 3);
    else
        append_floats(out, kAcc, "acc", acc, cls);
    if (gyro.is(missing))
        pb::put_packed_floats(out, kGyro, kZeros, 3);
    else
        append_floats(out, kGyro, "gyro", gyro, cls);
    if (quat.is(missing))
        pb::put_packed_floats(out, kQuat, kIdentity, 4);
    else
        append_floats(out, kQuat, "quat", quat, cls);
    // An all-zero magnetometer is left out of the message, so deserialize_imu returns no "mag" for
    // it.
    if (!mag.is_none() && has_reading(mag, np))
        append_floats(out, kMag, "mag", mag, cls);
    if (!timestamp.is_none())
        pb::append_uint64(out, kTimestamp, "timestamp_ns", timestamp, cls);
    return nb::bytes(out.data(), out.size());
}

// Filled either by parse_sample from raw bytes or by read_message from a runtime message; both
// must produce the same result.
struct Sample {
    std::vector<float> field[4];  // acc, gyro, quat, mag
    bool has_timestamp = false;
    std::uint64_t timestamp = 0;
};

// The sample as the runtime would read it, when the bytes hold only the
// known fields in their declared encodings; false otherwise.
bool parse_sample(const char *data, std::size_t size, Sample &s) {
    // Any unknown field number or unexpected wire type makes the callback return false, which
    // rejects the bytes for the native path; a repeated timestamp overwrites the earlier one.
    return pb::read_fields(data, size, [&](pb::Reader &r, std::uint32_t field, std::uint32_t wire) {
        if (field >= kAcc && field <= kMag)
            return pb::read_floats(r, wire, s.field[field - 1]);
        if (field == kTimestamp)
            return wire == pb::kVarint && r.varint(s.timestamp) && (s.has_timestamp = true);
        return false;
    });
}

// Fills the Sample from a message the runtime has parsed; each repeated value is cast to float.
void read_message(nb::handle msg, Sample &s) {
    const char *names[4] = {"acc", "gyro", "quat", "mag"};
    for (int i = 0; i < 4; ++i)
        for (nb::handle v : msg.attr(names[i]))
            s.field[i].push_back(nb::cast<float>(v));
    if (nb::cast<bool>(msg.attr("HasField")("timestamp_ns"))) {
        s.has_timestamp = true;
        s.timestamp = nb::cast<std::uint64_t>(msg.attr("timestamp_ns"));
    }
}

nb::dict deserialize_imu(nb::handle data) {
    auto [np, cls] = g_module.globals();
    Sample s = pb::parse_message<Sample>(data, cls, parse_sample, read_message);

    static const float kZeros[3] = {0.f, 0.f, 0.f};
    static const float kIdentity[4] = {1.f, 0.f, 0.f, 0.f};
    // The first n values are used only when at least n are present, otherwise the whole default:
    // acc with 2 values gives zeros, with 5 values gives the first 3.
    auto leading = [&](const std::vector<float> &v, std::size_t n, const float *fallback) {
        return pb::float_array(np, v.size() >= n ? v.data() : fallback, n);
    };
    nb::dict out;
    out["acc"] = leading(s.field[0], 3, kZeros);
    out["gyro"] = leading(s.field[1], 3, kZeros);
    out["quat"] = leading(s.field[2], 4, kIdentity);
    // Fewer than 3 magnetometer values leaves "mag" out of the dict rather than padding it.
    if (s.field[3].size() >= 3)
        out["mag"] = pb::float_array(np, s.field[3].data(), 3);
    if (s.has_timestamp)
        out["timestamp"] = nb::int_(s.timestamp);
    return out;
}

}  // namespace

// g_module is defined on the module before the functions that read its globals are registered.
void define_imu(nb::module_ &m) {
    g_module.define(m);
    support::def(m, "serialize_imu", &serialize_imu, "data"_a.none(),
                 "Serialize one IMU sample (a dict with 'acc', 'gyro', 'quat', optional 'mag' and "
                 "'timestamp', or the long names) to an IMUData message.");
    support::def(m, "deserialize_imu", &deserialize_imu, "data"_a.none(),
                 "Deserialize an IMUData message to a dict of float32 'acc', 'gyro', 'quat', and "
                 "'mag' and 'timestamp' when present.");
}

}  // namespace tolvar::serialization
