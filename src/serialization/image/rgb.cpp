/*
 * Converts colour and grey images to and from RGBImage protobuf messages, with JPEG or PNG inside.
 * Both entry points call helpers fetched by name from the module's own namespace at each call, so
 * define_rgb must set g_globals before either runs. Serializing parses the input, encodes it (a
 * direct JPEG path first, else a prepared array) and fills the message. Deserializing parses the
 * message, decodes it by its encoding and hands the image and optional timestamp to
 * format_return_value.
 */
#include "serialization/image/rgb.hpp"

#include "serialization/bytes.hpp"
#include "serialization/image/utils.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/exit.hpp"
#include "support/log.hpp"
#include "support/lookup.hpp"

#include <algorithm>

namespace tolvar::serialization::image {
namespace {

constexpr support::Logger kLog("tolvar.serialization.image.rgb");

// Holds the module's __dict__ for the life of the process; it is empty until define_rgb sets it.
support::ProcessLifetimeRef g_globals;  // the module's namespace, for call-time look-ups

// Looks the name up at call time, so a helper replaced in the module after import is the one used.
nb::object global(const char *name) { return support::module_global(g_globals.get(), name); }

nb::bytes serialize_image(nb::handle data, nb::handle quality, nb::handle encoding, nb::handle format) {
    // The input is split into the array, whether a timestamp came with it, and the timestamp; any
    // other count of values raises ValueError.
    nb::tuple parsed = nb::cast<nb::tuple>(global("parse_input_data")(data));
    if (nb::len(parsed) != 3)
        throw nb::value_error("parse_input_data must return three values");
    nb::object image = parsed[0], has_timestamp = parsed[1], timestamp_ns = parsed[2];

    nb::object compressed;
    nb::object img_type;
    // Only JPEG tries the direct encoder; when its result is invalid, the image goes down the
    // general path below.
    if (text_equals(encoding, "jpeg"))
        compressed = encode_rgb_jpeg_directly(g_globals.get(), image, format, quality);
    if (compressed.is_valid()) {
        img_type = nb::int_(0);
    } else {
        // The general path returns the image type and the pixels to encode, in that order.
        nb::tuple prepared =
            nb::cast<nb::tuple>(global("prepare_rgb_for_encoding")(image, encoding, format));
        if (nb::len(prepared) != 2)
            throw nb::value_error("prepare_rgb_for_encoding must return two values");
        img_type = prepared[0];
        nb::object pixels = prepared[1];
        if (text_equals(encoding, "jpeg")) {
            compressed = global("encode_jpeg")(pixels, quality);
        } else if (text_equals(encoding, "png")) {
            // Floor division through Python accepts any numeric quality, a float included. With
            // the clamp below, quality 90 gives level 9, 120 gives 9 and -20 gives 0.
            nb::object tens = nb::steal(PyNumber_FloorDivide(quality.ptr(), nb::int_(10).ptr()));
            if (!tens.is_valid())
                throw nb::python_error();
            nb::object level = global("min")(9, global("max")(0, tens));
            compressed = global("encode_png")(pixels, level);
        } else {
            throw nb::value_error(("Unsupported encoding: " + text_of(encoding)).c_str());
        }
    }

    nb::object cls = global("image_pb2").attr("RGBImage");
    nb::object msg = cls();
    // Type 0 means colour; any object equal to 0 in Python counts, and a failing comparison
    // raises.
    int is_colour = PyObject_RichCompareBool(img_type.ptr(), nb::int_(0).ptr(), Py_EQ);
    if (is_colour < 0)
        throw nb::python_error();
    msg.attr("type") = cls.attr(is_colour ? "RGB" : "GRAYSCALE");
    // Height and width come from the input array's shape, not from the encoded pixels.
    nb::object shape = image.attr("shape");
    msg.attr("height") = shape[nb::int_(0)];
    msg.attr("width") = shape[nb::int_(1)];
    msg.attr("data") = compressed;
    msg.attr("encoding") = encoding;
    // When no timestamp came with the data, timestamp_ns is left unset rather than zero, so
    // HasField tells the two cases apart.
    if (support::is_true(has_timestamp))
        msg.attr("timestamp_ns") = timestamp_ns;
    return nb::cast<nb::bytes>(msg.attr("SerializeToString")());
}

nb::object deserialize_image(nb::handle data, nb::handle format) {
    nb::object cls = global("image_pb2").attr("RGBImage");
    nb::object msg = cls();
    bytes::parse_from(msg, data);
    // A message of any type but RGB is decoded as grey, type 1.
    int is_rgb = PyObject_RichCompareBool(msg.attr("type").ptr(), cls.attr("RGB").ptr(), Py_EQ);
    if (is_rgb < 0)
        throw nb::python_error();
    nb::int_ img_type(is_rgb ? 0 : 1);
    // An absent encoding field falls back to JPEG.
    nb::object encoding = nb::cast<bool>(msg.attr("HasField")("encoding")) ? nb::object(msg.attr("encoding"))
                                                                           : nb::object(nb::str("jpeg"));
    nb::object pixels = msg.attr("data");
    nb::object image;
    if (text_equals(encoding, "jpeg")) {
        image = global("decode_jpeg")(pixels, img_type, format);
    } else if (text_equals(encoding, "png")) {
        image = global("decode_png")(pixels, img_type, format);
    } else {
        kLog.warning("deserialize_image", "Unknown encoding '" + text_of(encoding) + "', trying JPEG");
        image = global("decode_jpeg")(pixels, img_type, format);
    }
    if (image.is_none())
        throw nb::value_error(("Failed to decode image data with encoding: " + text_of(encoding)).c_str());

    nb::object shape = image.attr("shape");
    // Only the first two dimensions are compared, so the channel axis is ignored: shape (480, 640,
    // 3) matches height 480 and width 640. A mismatch is only logged.
    nb::object got = shape[nb::slice(nb::none(), nb::int_(2), nb::none())];
    nb::object expected = nb::make_tuple(msg.attr("height"), msg.attr("width"));
    int same = PyObject_RichCompareBool(got.ptr(), expected.ptr(), Py_EQ);
    if (same < 0)
        throw nb::python_error();
    if (!same)
        kLog.warning("deserialize_image",
                     "Image size mismatch: expected " + text_of(expected) + ", got " + text_of(got));

    nb::object timestamp = nb::cast<bool>(msg.attr("HasField")("timestamp_ns"))
                               ? nb::object(msg.attr("timestamp_ns"))
                               : nb::none();
    return global("format_return_value")(image, timestamp);
}

}  // namespace

void define_rgb(nb::module_ &m) {
    bind_codec_names(m, {"decode_jpeg", "decode_png", "encode_jpeg", "encode_png", "format_return_value",
                         "parse_input_data", "prepare_rgb_for_encoding"});
    // The namespace is stored before the functions are defined, so their calls can find the
    // helpers.
    g_globals.set(m.attr("__dict__"));

    // Every argument accepts None, so None is passed on to the Python helpers instead of being
    // refused by the binding.
    support::def(m, "serialize_image", &serialize_image, "data"_a.none(), "quality"_a.none() = 90,
                 "encoding"_a.none() = "jpeg", "format"_a.none() = "rgb",
                 "Serialize a colour or grey image to an RGBImage message.\n\n"
                 "data: uint8 array of height x width, height x width x 1 or height x width x 3, or\n"
                 "a dict {'data': array, 'timestamp': ns}. quality: JPEG quality, or for PNG the\n"
                 "compression level times 10. encoding: 'jpeg' or 'png'. format: channel order of\n"
                 "a colour array, 'rgb' or 'bgr'.");
    support::def(m, "deserialize_image", &deserialize_image,
                 "data"_a.none(), "format"_a.none() = "rgb",
                 "Deserialize an RGBImage message to an array (colour in the order named by\n"
                 "format), or to {'data': array, 'timestamp': ns} when the message has a timestamp.\n"
                 "uint8 for JPEG and 8-bit PNG, uint16 for 16-bit PNG; another file that OpenCV\n"
                 "reads, sent as 'png' (a TIFF), comes back with its own sample type.");
}

}  // namespace tolvar::serialization::image
