/*
 * Encodes depth arrays into serialized DepthImage messages and decodes them back. Serialising runs
 * parse_input_data, a size check, a float32 copy and cleaning, then the PNG or TIFF encoder the
 * encoding selects, and fills the message from the cleaned array's shape. Deserialising parses the
 * message, picks a decoder from its encoding, and warns when the decoded shape differs from the
 * stored height and width. Every helper, numpy and image_pb2 included, is fetched from the
 * module's namespace at each call. define_depth must therefore have stored that namespace first.
 */
#include "serialization/image/depth.hpp"

#include "serialization/bytes.hpp"
#include "serialization/image/utils.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/exit.hpp"
#include "support/log.hpp"
#include "support/lookup.hpp"

namespace tolvar::serialization::image {
namespace {

constexpr support::Logger kLog("tolvar.serialization.image.depth");

support::ProcessLifetimeRef g_globals;  // the module's namespace, for call-time look-ups

nb::object global(const char *name) { return support::module_global(g_globals.get(), name); }

nb::bytes serialize_depth(nb::handle data, nb::handle depth_scale, nb::handle compression_level,
                          nb::handle encoding) {
    // A result that is not a tuple fails the cast. A tuple of any length other than three raises
    // ValueError.
    nb::tuple parsed = nb::cast<nb::tuple>(global("parse_input_data")(data));
    if (nb::len(parsed) != 3)
        throw nb::value_error("parse_input_data must return three values");
    nb::object depth = parsed[0], has_timestamp = parsed[1], timestamp_ns = parsed[2];
    refuse_oversized(depth);  // before the float32 copy of all its pixels
    nb::object np = global("np");
    nb::object clean = global("clean_depth_data")(depth.attr("astype")(np.attr("float32")));

    nb::object compressed, scale;
    // The PNG decoder divides by the stored scale, so the caller's depth_scale goes into the
    // message. TIFF holds float32 metres, hence a scale of 1.0.
    if (text_equals(encoding, "png")) {
        compressed = global("encode_depth_png")(clean, depth_scale, compression_level);
        scale = nb::borrow(depth_scale);
    } else if (text_equals(encoding, "tiff")) {
        compressed = global("encode_depth_tiff")(clean);
        scale = nb::float_(1.0);
    } else {
        // Any other value, None included, raises ValueError quoting its text.
        throw nb::value_error(("Unsupported encoding: " + text_of(encoding)).c_str());
    }

    nb::object msg = global("image_pb2").attr("DepthImage")();
    nb::object shape = clean.attr("shape");
    // The height and width come from the cleaned array. Indexing shape[1] raises IndexError for a
    // one-dimensional array.
    msg.attr("height") = shape[nb::int_(0)];
    msg.attr("width") = shape[nb::int_(1)];
    msg.attr("scale") = scale;
    msg.attr("data") = compressed;
    msg.attr("encoding") = encoding;
    // The field is set only for a truthy flag, so HasField can tell later whether a timestamp was
    // sent.
    if (support::is_true(has_timestamp))
        msg.attr("timestamp_ns") = timestamp_ns;
    return nb::cast<nb::bytes>(msg.attr("SerializeToString")());
}

nb::object deserialize_depth(nb::handle data) {
    nb::object msg = global("image_pb2").attr("DepthImage")();
    bytes::parse_from(msg, data);
    // A message without an encoding field is decoded as PNG.
    nb::object encoding = nb::cast<bool>(msg.attr("HasField")("encoding")) ? nb::object(msg.attr("encoding"))
                                                                           : nb::object(nb::str("png"));
    nb::object depth;
    if (text_equals(encoding, "tiff")) {
        depth = global("decode_depth_tiff")(msg.attr("data"));
    } else {
        if (!text_equals(encoding, "png"))
            kLog.warning("deserialize_depth", "Unknown encoding '" + text_of(encoding) + "', trying PNG");
        // An unknown encoding is only warned about, and still goes to the PNG decoder with the
        // message's scale.
        depth = global("decode_depth_png")(msg.attr("data"), msg.attr("scale"));
    }

    nb::object expected = nb::make_tuple(msg.attr("height"), msg.attr("width"));
    nb::object shape = depth.attr("shape");
    // Comparing the shape tuple with (height, width) returns -1 when the comparison raises. A
    // decoded array with another number of dimensions compares unequal and only logs.
    int same = PyObject_RichCompareBool(shape.ptr(), expected.ptr(), Py_EQ);
    if (same < 0)
        throw nb::python_error();
    if (!same)
        kLog.warning("deserialize_depth", "Depth size mismatch: expected " + text_of(expected) + ", got " +
                                          text_of(shape));

    // None here lets format_return_value return the bare array instead of the dict.
    nb::object timestamp = nb::cast<bool>(msg.attr("HasField")("timestamp_ns"))
                               ? nb::object(msg.attr("timestamp_ns"))
                               : nb::none();
    return global("format_return_value")(depth, timestamp);
}

}  // namespace

void define_depth(nb::module_ &m) {
    bind_codec_names(m, {"clean_depth_data", "decode_depth_png", "decode_depth_tiff", "encode_depth_png",
                         "encode_depth_tiff", "format_return_value", "parse_input_data"});
    // Lookups go through the live __dict__, so a helper reassigned on the module takes effect at
    // its next call.
    g_globals.set(m.attr("__dict__"));

    // none() lets None reach the function, where an unknown encoding such as None is refused with
    // ValueError.
    support::def(m, "serialize_depth", &serialize_depth,
                 "data"_a.none(), "depth_scale"_a.none() = 1000.0,
                 "compression_level"_a.none() = 1, "encoding"_a.none() = "png",
                 "Serialize a depth image in metres to a DepthImage message.\n\n"
                 "data: a depth array in metres (height x width, converted to float32; NaN and\n"
                 "infinities become 0), or a dict {'data': array, 'timestamp': ns}.\n"
                 "depth_scale: PNG samples are metres times depth_scale as uint16, clipped to\n"
                 "0..65535 (1000: millimetre steps up to 65.535 m). compression_level: PNG level\n"
                 "0-9. encoding: 'png' (scaled 16-bit) or 'tiff' (float32 metres, scale 1.0).\n\n"
                 "Raises ValueError for input that is no array or an unknown encoding, IndexError\n"
                 "for an array of fewer than two dimensions (it has no width) unless OpenCV refuses\n"
                 "it first, RuntimeError when the encoder fails.\n\n"
                 "Example: serialize_depth(np.full((480, 640), 1.5, np.float32))");
    support::def(m, "deserialize_depth", &deserialize_depth, "data"_a.none(),
                 "Deserialize a DepthImage message to a float32 array in metres, or to\n"
                 "{'data': array, 'timestamp': ns} when the message has a timestamp.\n\n"
                 "Raises ValueError when the image data cannot be decoded.\n\n"
                 "Example: depth = deserialize_depth(payload)");
}

}  // namespace tolvar::serialization::image
