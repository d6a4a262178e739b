#include "serialization/image/utils.hpp"

#include "serialization/bytes.hpp"
#include "serialization/image/limits.hpp"
#include "serialization/image/turbojpeg.hpp"

#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/exit.hpp"
#include "support/guard.hpp"
#include "support/log.hpp"
#include "support/lookup.hpp"
#include "support/module_tree.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tolvar::serialization::image {
namespace {

// The codec object behind _JPEG_ENCODER.
struct TurboJpeg {};

bool is_pixel_format_rgb(const std::string &pixel_format) {
    if (pixel_format == "rgb")
        return true;
    if (pixel_format == "bgr")
        return false;
    throw nb::value_error("pixel_format must be 'bgr' or 'rgb'");
}

// ---------------------------------------------------------------------------
// Module state.

constexpr support::Logger kLog("tolvar.serialization.image.utils");

support::ProcessLifetimeRef g_globals;      // the module's namespace
support::ProcessLifetimeRef g_prepare;      // this module's own functions, for the
support::ProcessLifetimeRef g_encode_jpeg;  // colour codec's shortcut check
support::ProcessLifetimeRef g_nb_turbo_type;
support::ProcessLifetimeRef g_ndarray;          // numpy.ndarray
support::ProcessLifetimeRef g_ndarray_shape;    // and its own descriptors of
support::ProcessLifetimeRef g_ndarray_strides;  // its layout
support::ProcessLifetimeRef g_ndarray_dtype;

nb::object global(const char *name) { return support::module_global(g_globals.get(), name); }

bool equals(nb::handle a, long value) { return support::compare(a, nb::int_(value), Py_EQ); }

bool is_native_codec(nb::handle obj) {
    return g_nb_turbo_type.ptr && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(g_nb_turbo_type.ptr);
}

long ndim(nb::handle a) { return nb::cast<long>(a.attr("ndim")); }

nb::object shape_at(nb::handle a, long i) { return a.attr("shape")[nb::int_(i)]; }

// The extents and strides of a NumPy array as NumPy holds them (a subclass
// cannot redefine these), or false for any other object.
bool array_layout(nb::handle image, nb::object &shape, nb::object &strides, Py_ssize_t &itemsize) {
    PyObject *array = image.ptr();
    if (!g_ndarray.ptr || !PyObject_TypeCheck(array, reinterpret_cast<PyTypeObject *>(g_ndarray.ptr)))
        return false;
    auto get = [&](PyObject *descr) {
        return support::checked(Py_TYPE(descr)->tp_descr_get(descr, array, g_ndarray.ptr));
    };
    shape = get(g_ndarray_shape.ptr);
    strides = get(g_ndarray_strides.ptr);
    itemsize = PyLong_AsSsize_t(nb::object(get(g_ndarray_dtype.ptr).attr("itemsize")).ptr());
    if (itemsize < 0)
        throw nb::python_error();
    return true;
}

// Which extents the cap on an array counts: every one for an array to
// encode (OpenCV reads its channels too, and a zero-stride array is copied
// whole before it does), the pixels alone for a decoded image to convert,
// which the decoders' own limit bounded already.
enum class Counted { EveryExtent, Pixels };

// refuse_oversized for an array whose extents `shape` are read already.
void refuse_past_cap(nb::handle shape, Counted counted) {
    unsigned long long values = 1;
    bool over = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
        if (counted == Counted::Pixels && i == 2)
            continue;
        Py_ssize_t extent = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), i));
        if (extent < 0)
            throw nb::python_error();
        over = over || __builtin_mul_overflow(values, static_cast<unsigned long long>(extent), &values);
    }
    if (over || values > kMaxPixels)
        support::raise(PyExc_ValueError, "Image too large to encode: " + text_of(shape) + " holds more than " +
                                             std::to_string(kMaxPixels) +
                                             (counted == Counted::Pixels ? " pixels" : " values"));
}

// The image as OpenCV reads it right. OpenCV takes an array's memory as it
// is, copying it first only when its strides run backwards or out of order:
// strides that make elements share memory (zero strides: a broadcast array,
// or one made with as_strided) pass that test, and OpenCV then reads far past
// the array's memory. Such an array goes as a C-ordered copy.
nb::object for_opencv(nb::handle image, Counted counted) {
    nb::object shape, strides;
    Py_ssize_t itemsize = 0;
    if (!array_layout(image, shape, strides, itemsize))
        return nb::borrow(image);
    refuse_past_cap(shape, counted);
    // From the innermost extent out: each must step past all it holds.
    Py_ssize_t inner = itemsize;
    for (Py_ssize_t i = PyTuple_GET_SIZE(shape.ptr()) - 1; i >= 0; --i) {
        Py_ssize_t extent = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), i));
        Py_ssize_t stride = PyLong_AsSsize_t(PyTuple_GET_ITEM(strides.ptr(), i));
        if (PyErr_Occurred())
            throw nb::python_error();
        if (extent == 0)
            return nb::borrow(image);
        if (extent > 1 && stride < inner)
            return global("np").attr("ascontiguousarray")(image);
        Py_ssize_t span;
        if (__builtin_mul_overflow(stride, extent - 1, &span) || __builtin_add_overflow(span, inner, &inner))
            return nb::borrow(image);  // steps past anything it could hold
    }
    return nb::borrow(image);
}

// A colour conversion. Arrays of callers have passed refuse_oversized before.
nb::object cvt(nb::handle cv2, nb::handle img, const char *code) {
    return cv2.attr("cvtColor")(for_opencv(img, Counted::Pixels), cv2.attr(code));
}

nb::object imdecode(nb::handle cv2, nb::handle data) {
    nb::object np = global("np");
    nb::object buf = np.attr("frombuffer")(data, "dtype"_a = np.attr("uint8"));
    return cv2.attr("imdecode")(buf, cv2.attr("IMREAD_UNCHANGED"));
}

// An encoder parameter (quality, compression level) as OpenCV reads it: an
// index is taken to the int it stands for now, before OpenCV has taken the
// image's memory, so that its __index__ cannot resize or free that memory
// under OpenCV; anything else goes as it is, for OpenCV to convert or refuse.
nb::object encoder_parameter(nb::handle value) {
    if (PyLong_CheckExact(value.ptr()) || !PyIndex_Check(value.ptr()))
        return nb::borrow(value);
    return support::checked(PyNumber_Index(value.ptr()));
}

nb::bytes imencode(nb::handle cv2, const char *ext, nb::handle img, nb::handle flag, nb::handle value,
                   const char *failure) {
    nb::list params;
    if (flag.is_valid()) {
        params.append(flag);
        params.append(value);
    }
    nb::object r = cv2.attr("imencode")(ext, for_opencv(img, Counted::EveryExtent), params);
    if (!nb::cast<bool>(r[0]))
        throw std::runtime_error(failure);  // RuntimeError
    return nb::cast<nb::bytes>(r[1].attr("tobytes")());
}

// What of untrusted image bytes `reader` may decode: the data itself, a copy
// of the ranges the check keeps, or an invalid object when they may not be
// decoded at all (the reason logged at debug level; the caller answers as
// for bytes that no decoder can read).
nb::object readable(nb::handle data, ImageReader reader, support::LogOrigin origin) {
    bytes::ByteView view(data, std::nothrow);
    if (!view.valid())
        return nb::borrow(data);  // the decoders report it in their own words
    ImageCheck check = check_image(view.bytes(), view.size(), reader);
    if (!check.accepted()) {
        support::log(origin, support::Level::Debug, "Image data refused: " + check.refusal);
        return nb::object();
    }
    if (check.kept.empty())
        return nb::borrow(data);
    std::size_t size = 0;
    for (auto [from, to] : check.kept)
        size += to - from;
    nb::object out = support::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    char *p = PyBytes_AS_STRING(out.ptr());
    for (auto [from, to] : check.kept) {
        std::memcpy(p, view.bytes() + from, to - from);
        p += to - from;
    }
    return out;
}

// For the codec object's own decode: ValueError unless the bytes are a JPEG
// file that check_image accepts.
void require_acceptable_jpeg(nb::handle data) {
    bytes::ByteView view(data, std::nothrow);
    if (!view.valid())
        return;
    ImageCheck check = check_image(view.bytes(), view.size(), ImageReader::Pixels);
    if (check.format != ImageFormat::Jpeg)
        throw nb::value_error("TurboJPEG: not a JPEG file");
    if (!check.accepted())
        throw nb::value_error(check.refusal.c_str());
}

// The colour conversion that decode_jpeg applies to TurboJPEG's pixels.
nb::object convert_decoded(nb::handle cv2, nb::object image, bool grey, bool to_rgb) {
    if (grey && ndim(image) == 3)
        return cvt(cv2, image, "COLOR_BGR2GRAY");
    if (to_rgb && ndim(image) == 3)
        return cvt(cv2, image, "COLOR_BGR2RGB");
    return image;
}

// decode_jpeg with the library's own TurboJPEG codec: the pixels, also of a
// damaged frame (a truncated one, or one without its end marker, as some
// cameras send them), decoded once as leniently as OpenCV would decode it
// and never handed to OpenCV for a second pass; none when the codec fails on
// the data; an invalid object when OpenCV is to decode instead (a kind of
// file TurboJPEG does not read, or a failed conversion), after the debug
// line that the foreign codec's failures get too.
nb::object decode_jpeg_natively(nb::handle cv2, nb::handle jpeg_data, bool grey, bool to_rgb) {
    nb::object image;
    try {
        // Decoding straight into R, G, B gives the same pixels as decoding
        // into B, G, R and exchanging the channels.
        std::string damage;
        image = turbo::decode(global("np"), jpeg_data, to_rgb, false, &damage);
        if (!damage.empty())
            kLog.debug("decode_jpeg", "TurboJPEG decoded damaged data: " + damage);
    } catch (turbo::CannotDecode &e) {
        kLog.debug("decode_jpeg", std::string("TurboJPEG decoding failed, using OpenCV: ") + e.what());
        return nb::object();
    } catch (...) {
        if (!support::current_is_ordinary())
            throw;
        kLog.debug("decode_jpeg", "TurboJPEG refused the data: " + support::current_error_text());
        return nb::none();
    }
    nb::object converted;
    bool ok = support::call_guarded([&] { converted = convert_decoded(cv2, image, grey, false); },
                                   kLog.in("decode_jpeg"), "TurboJPEG decoding failed, using OpenCV: ",
                                   support::Level::Debug);
    return ok ? converted : nb::object();
}

// ---------------------------------------------------------------------------
// The module's functions.

nb::tuple parse_input_data(nb::handle data) {
    nb::object array;
    bool has_timestamp = false;
    nb::object timestamp = nb::int_(0);
    if (PyDict_Check(data.ptr())) {
        nb::str data_key("data"), ts_key("timestamp");
        if (!support::contains(data, data_key))
            throw nb::value_error("Dict must contain 'data' key");
        array = support::checked(PyObject_GetItem(data.ptr(), data_key.ptr()));
        if (support::contains(data, ts_key)) {
            nb::object ts = support::checked(PyObject_GetItem(data.ptr(), ts_key.ptr()));
            if (!ts.is_none()) {
                has_timestamp = true;
                timestamp = nb::steal(PyNumber_Long(ts.ptr()));
                if (!timestamp.is_valid())
                    throw nb::python_error();
            }
        }
    } else {
        array = nb::borrow(data);
    }
    nb::object ndarray = global("np").attr("ndarray");
    int is_array = PyObject_IsInstance(array.ptr(), ndarray.ptr());
    if (is_array < 0)
        throw nb::python_error();
    if (!is_array) {
        nb::handle type(reinterpret_cast<PyObject *>(Py_TYPE(array.ptr())));
        throw nb::value_error(("Array must be numpy.ndarray, got " + text_of(type)).c_str());
    }
    return nb::make_tuple(array, has_timestamp, timestamp);
}

nb::object format_return_value(nb::handle array, nb::handle timestamp_ns) {
    if (timestamp_ns.is_none())
        return nb::borrow(array);
    nb::dict out;
    out["data"] = array;
    out["timestamp"] = timestamp_ns;
    return out;
}

nb::object clean_depth_data(nb::handle depth) {
    nb::object np = global("np");
    nb::object finite = np.attr("isfinite")(depth);
    return np.attr("where")(finite, depth, 0).attr("astype")(np.attr("float32"));
}

nb::tuple prepare_rgb_for_encoding(nb::handle image_in, nb::handle encoding, nb::handle format) {
    nb::object cv2 = import_cv2();
    nb::object np = global("np");
    refuse_oversized(image_in);
    nb::object image = nb::borrow(image_in);
    nb::object uint8 = np.attr("uint8");
    if (support::compare(image.attr("dtype"), uint8, Py_NE))
        image = np.attr("clip")(image, 0, 255).attr("astype")(uint8);
    long nd = ndim(image);
    if (nd == 3 && equals(shape_at(image, 2), 3L)) {
        if (text_equals(format, "bgr"))
            return nb::make_tuple(0, image);
        return nb::make_tuple(0, cvt(cv2, image, "COLOR_RGB2BGR"));
    }
    if (nd == 2)
        return nb::make_tuple(1, image);
    if (nd == 3 && equals(shape_at(image, 2), 1L))
        return nb::make_tuple(1, image.attr("squeeze")("axis"_a = 2));
    throw nb::value_error(("Unsupported image shape: " + text_of(image.attr("shape"))).c_str());
}

nb::bytes encode_jpeg(nb::handle img_bgr, nb::handle quality) {
    nb::object cv2 = import_cv2();
    refuse_oversized(img_bgr);
    nb::object encoder = global("_JPEG_ENCODER");
    if (!encoder.is_none()) {
        nb::object result;
        bool ok = support::call_guarded(
            [&] {
                if (is_native_codec(encoder))
                    result = turbo::encode(img_bgr, nb::cast<int>(quality), false);
                else
                    result = encoder.attr("encode")(img_bgr, "quality"_a = quality);
            },
            kLog.in("encode_jpeg"), "TurboJPEG encoding failed, using OpenCV: ", support::Level::Debug);
        if (ok)
            return nb::cast<nb::bytes>(result);
    }
    return imencode(cv2, ".jpg", img_bgr, cv2.attr("IMWRITE_JPEG_QUALITY"), encoder_parameter(quality),
                    "Failed to encode image as JPEG");
}

nb::bytes encode_png(nb::handle img, nb::handle compression_level) {
    nb::object cv2 = import_cv2();
    return imencode(cv2, ".png", img, cv2.attr("IMWRITE_PNG_COMPRESSION"), encoder_parameter(compression_level),
                    "Failed to encode image as PNG");
}

nb::object decode_jpeg(nb::handle jpeg_data_in, nb::handle img_type, nb::handle format) {
    nb::object cv2 = import_cv2();
    nb::object jpeg_data = readable(jpeg_data_in, ImageReader::Pixels, kLog.in("decode_jpeg"));
    if (!jpeg_data.is_valid())
        return nb::none();
    nb::object encoder = global("_JPEG_ENCODER");
    if (!encoder.is_none()) {
        bool grey = equals(img_type, 1L);
        bool to_rgb = !grey && equals(img_type, 0L) && text_equals(format, "rgb");
        if (is_native_codec(encoder)) {
            nb::object image = decode_jpeg_natively(cv2, jpeg_data, grey, to_rgb);
            if (image.is_valid())
                return image;
        } else {
            nb::object image;
            bool ok = support::call_guarded(
                [&] { image = convert_decoded(cv2, encoder.attr("decode")(jpeg_data), grey, to_rgb); },
                kLog.in("decode_jpeg"), "TurboJPEG decoding failed, using OpenCV: ", support::Level::Debug);
            if (ok)
                return image;
        }
    }
    nb::object image = imdecode(cv2, jpeg_data);
    if (image.is_none())
        return image;
    long nd = ndim(image);
    if (equals(img_type, 0L) && nd == 3 && equals(shape_at(image, 2), 3L)) {
        if (text_equals(format, "rgb"))
            image = cvt(cv2, image, "COLOR_BGR2RGB");
    } else if (equals(img_type, 1L) && nd == 3) {
        image = cvt(cv2, image, "COLOR_BGR2GRAY");
    }
    return image;
}

nb::object decode_png(nb::handle png_data_in, nb::handle img_type, nb::handle format) {
    nb::object cv2 = import_cv2();
    nb::object png_data = readable(png_data_in, ImageReader::Pixels, kLog.in("decode_png"));
    if (!png_data.is_valid())
        return nb::none();
    nb::object image = imdecode(cv2, png_data);
    if (image.is_none())
        return image;
    long nd = ndim(image);
    bool colour = equals(img_type, 0L);
    if (colour && nd == 3 && equals(shape_at(image, 2), 3L)) {
        if (text_equals(format, "rgb"))
            image = cvt(cv2, image, "COLOR_BGR2RGB");
    } else if (colour && nd == 3 && equals(shape_at(image, 2), 4L)) {
        image = cvt(cv2, image, text_equals(format, "rgb") ? "COLOR_BGRA2RGB" : "COLOR_BGRA2BGR");
    } else if (equals(img_type, 1L) && nd == 3) {
        image = cvt(cv2, image, "COLOR_BGR2GRAY");
    }
    return image;
}

nb::bytes encode_depth_png(nb::handle depth, nb::handle scale, nb::handle compression_level) {
    nb::object cv2 = import_cv2();
    nb::object np = global("np");
    refuse_oversized(depth);
    nb::object scaled = nb::steal(PyNumber_Multiply(depth.ptr(), scale.ptr()));
    if (!scaled.is_valid())
        throw nb::python_error();
    nb::object samples = np.attr("clip")(scaled, 0, 65535).attr("astype")(np.attr("uint16"));
    return imencode(cv2, ".png", samples, cv2.attr("IMWRITE_PNG_COMPRESSION"), encoder_parameter(compression_level),
                    "Failed to encode depth as PNG");
}

nb::bytes encode_depth_tiff(nb::handle depth) {
    nb::object cv2 = import_cv2();
    return imencode(cv2, ".tiff", depth, nb::handle(), nb::handle(), "Failed to encode depth as TIFF");
}

bool is_float32(nb::handle array, nb::handle np) {
    return support::compare(array.attr("dtype"), np.attr("float32"), Py_EQ);
}

nb::object decode_depth_png(nb::handle png_data, nb::handle scale) {
    nb::object cv2 = import_cv2();
    nb::object np = global("np");
    nb::object data = readable(png_data, ImageReader::Depth, kLog.in("decode_depth_png"));
    nb::object image = data.is_valid() ? imdecode(cv2, data) : nb::none();
    data = nb::object();
    if (image.is_none())
        throw nb::value_error("Failed to decode PNG depth data");
    // One float32 image, divided where it lies: a float32 array divided by a
    // Python number is float32 either way, with the same values. The decoded
    // samples go as soon as they are converted. Other scales (NumPy scalars,
    // arrays) decide the result's type themselves and get a new array.
    nb::object out = is_float32(image, np) ? image : nb::object(image.attr("astype")(np.attr("float32")));
    image = nb::object();
    bool plain_scale = PyFloat_CheckExact(scale.ptr()) || PyLong_CheckExact(scale.ptr());
    nb::object divided = nb::steal(plain_scale ? PyNumber_InPlaceTrueDivide(out.ptr(), scale.ptr())
                                               : PyNumber_TrueDivide(out.ptr(), scale.ptr()));
    if (!divided.is_valid())
        throw nb::python_error();
    return divided;
}

nb::object decode_depth_tiff(nb::handle tiff_data) {
    nb::object cv2 = import_cv2();
    nb::object np = global("np");
    nb::object data = readable(tiff_data, ImageReader::Depth, kLog.in("decode_depth_tiff"));
    nb::object image = data.is_valid() ? imdecode(cv2, data) : nb::none();
    data = nb::object();
    if (image.is_none())
        throw nb::value_error("Failed to decode TIFF depth data");
    return is_float32(image, np) ? image : nb::object(image.attr("astype")(np.attr("float32")));
}

}  // namespace

bool text_equals(nb::handle a, const char *text) { return support::compare(a, nb::str(text), Py_EQ); }

void refuse_oversized(nb::handle image) {
    nb::object shape, strides;
    Py_ssize_t itemsize = 0;
    if (array_layout(image, shape, strides, itemsize))
        refuse_past_cap(shape, Counted::EveryExtent);
}

void bind_codec_names(nb::module_ &m, std::initializer_list<const char *> from_utils) {
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Dict", "Literal", "Union"})
        m.attr(name) = typing.attr(name);
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("logger") = nb::module_::import_("loguru").attr("logger");
    m.attr("NDArray") = nb::module_::import_("numpy.typing").attr("NDArray");
    support::require("tolvar.serialization.protobuf");
    m.attr("image_pb2") = support::require("tolvar.serialization.protobuf.image_pb2");
    support::bind_from(m, "tolvar.serialization.image.utils", from_utils);
}

nb::object import_cv2() {
    PyObject *m = PyImport_GetModule(nb::str("cv2").ptr());
    if (m && m != Py_None)
        return nb::steal(m);
    Py_XDECREF(m);
    if (PyErr_Occurred())
        throw nb::python_error();
    m = PyImport_ImportModule("cv2");
    if (!m)
        throw nb::python_error();
    return nb::steal(m);
}

nb::object encode_rgb_jpeg_directly(nb::handle rgb_globals, nb::handle image, nb::handle format,
                                    nb::handle quality) {
    if (!PyLong_CheckExact(quality.ptr()))
        return nb::object();
    PyObject *prepare = PyDict_GetItemString(rgb_globals.ptr(), "prepare_rgb_for_encoding");
    PyObject *encode = PyDict_GetItemString(rgb_globals.ptr(), "encode_jpeg");
    PyObject *encoder = PyDict_GetItemString(g_globals.get().ptr(), "_JPEG_ENCODER");
    if (prepare != g_prepare.ptr || encode != g_encode_jpeg.ptr || !encoder || !is_native_codec(encoder))
        return nb::object();
    nb::object np = global("np");
    // Only the plain case: an 8-bit height x width x 3 array in R, G, B order.
    if (Py_TYPE(image.ptr()) != reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr()) ||
        text_equals(format, "bgr"))
        return nb::object();
    if (!support::compare(image.attr("dtype"), np.attr("uint8"), Py_EQ) || ndim(image) != 3 || !equals(shape_at(image, 2), 3L))
        return nb::object();
    import_cv2();
    refuse_oversized(image);
    nb::object result;
    bool ok = support::call_guarded(
        [&] { result = turbo::encode(image, nb::cast<int>(quality), true); },
        kLog.in("encode_jpeg"), "TurboJPEG encoding failed, using OpenCV: ", support::Level::Debug);
    if (!ok) {
        // The ordinary path would have exchanged the channels and then given
        // the same pixels to OpenCV.
        nb::object cv2 = import_cv2();
        return imencode(cv2, ".jpg", cvt(cv2, image, "COLOR_RGB2BGR"), cv2.attr("IMWRITE_JPEG_QUALITY"), quality,
                        "Failed to encode image as JPEG");
    }
    return result;
}

namespace {

// ---------------------------------------------------------------------------
// The TurboJPEG class.

void turbojpeg_init(TurboJpeg *self) {
    if (!turbo::load())
        throw nb::import_error("libturbojpeg could not be loaded");
    new (self) TurboJpeg();
}

nb::bytes turbojpeg_encode(TurboJpeg &, nb::handle img, int quality, const std::string &pixel_format,
                           bool parallel) {
    return turbo::encode(img, quality, is_pixel_format_rgb(pixel_format), parallel);
}

nb::object turbojpeg_decode(TurboJpeg &, nb::handle data, const std::string &pixel_format, bool parallel) {
    bool rgb = is_pixel_format_rgb(pixel_format);
    require_acceptable_jpeg(data);
    return turbo::decode(nb::module_::import_("numpy"), data, rgb, parallel);
}

// The class bound as TurboJPEG. nanobind keeps a bound type for the life of
// the process, so an import retried after a failure binds the one made first.
nb::object define_turbojpeg(nb::module_ &m) {
    nb::handle existing = nb::type<TurboJpeg>();
    if (existing.is_valid()) {
        m.attr("TurboJPEG") = existing;
        return nb::borrow(existing);
    }
    nb::class_<TurboJpeg> cls(m, "TurboJPEG",
                              "JPEG codec over the system's libturbojpeg. Each thread uses its own "
                              "codec handles, and coding runs with the GIL released.");
    support::def(cls, "__init__", &turbojpeg_init);
    support::def(cls, "encode", &turbojpeg_encode, "img"_a.none(), "quality"_a = 85, "pixel_format"_a = "bgr",
                 "parallel"_a = false,
                 "JPEG bytes of an 8-bit height x width (grey) or height x width x 3 "
                 "image, colour in B, G, R order unless pixel_format is 'rgb'. A large image is "
                 "coded in strips on worker threads (restart intervals of one JPEG) when "
                 "parallel is true.");
    support::def(cls, "decode", &turbojpeg_decode, "data"_a.none(), "pixel_format"_a = "bgr",
                 "parallel"_a = false,
                 "The pixels of JPEG bytes: height x width for a grey image, else "
                 "height x width x 3 in B, G, R order unless pixel_format is 'rgb'. A file whose "
                 "restart intervals are whole rows of blocks is decoded in strips on worker "
                 "threads when parallel is true; the pixels are the same. Raises ValueError for "
                 "data that is no JPEG or costs more than its length allows, RuntimeError for "
                 "corrupt or truncated data.");
    return cls;
}

// _JPEG_ENCODER: the codec is tried once, now. A library that cannot be
// loaded leaves it absent (ImportError); any other failure fails the import.
void define_jpeg_encoder(nb::module_ &m, nb::handle turbojpeg) {
    try {
        m.attr("_JPEG_ENCODER") = turbojpeg();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        m.attr("_JPEG_ENCODER") = nb::none();
    }
}

void define_functions(nb::module_ &m) {
    support::def(m, "parse_input_data", &parse_input_data, "data"_a.none(),
                 "Split an array or a {'data': array, 'timestamp': ns} dict into (array, "
                 "has_timestamp, timestamp_ns).");
    support::def(m, "format_return_value", &format_return_value,
                 "array"_a.none(), "timestamp_ns"_a.none(),
                 "The array itself, or {'data': array, 'timestamp': timestamp_ns} when a timestamp is given.");
    support::def(m, "clean_depth_data", &clean_depth_data, "depth"_a.none(),
                 "A float32 copy of a depth array with NaN and infinities set to 0.");
    support::def(m, "prepare_rgb_for_encoding", &prepare_rgb_for_encoding,
                 "image"_a.none(), "encoding"_a.none(),
                 "format"_a.none() = "rgb",
                 "(image type, uint8 pixels in B, G, R or grey) for the JPEG and PNG encoders.");
    support::def(m, "encode_jpeg", &encode_jpeg, "img_bgr"_a.none(), "quality"_a.none(),
                 "JPEG bytes of a B, G, R or grey uint8 image: TurboJPEG, else OpenCV.");
    support::def(m, "encode_png", &encode_png, "img"_a.none(), "compression_level"_a.none() = 1,
                 "PNG bytes of a B, G, R or grey image.");
    support::def(m, "decode_jpeg", &decode_jpeg, "jpeg_data"_a.none(), "img_type"_a.none(),
                 "format"_a.none() = "rgb",
                 "The pixels of JPEG bytes, or None when they cannot be decoded.");
    support::def(m, "decode_png", &decode_png, "png_data"_a.none(), "img_type"_a.none(),
                 "format"_a.none() = "rgb",
                 "The pixels of PNG bytes, or None when they cannot be decoded.");
    support::def(m, "encode_depth_png", &encode_depth_png, "depth"_a.none(), "scale"_a.none(),
                 "compression_level"_a.none(),
                 "A 16-bit PNG of depth (metres) times scale, clipped to 0..65535.");
    support::def(m, "encode_depth_tiff", &encode_depth_tiff, "depth"_a.none(),
                 "A TIFF of the depth array as it is (float32 metres).");
    support::def(m, "decode_depth_png", &decode_depth_png, "png_data"_a.none(), "scale"_a.none(),
                 "Float32 metres from a 16-bit depth PNG and its scale.");
    support::def(m, "decode_depth_tiff", &decode_depth_tiff, "tiff_data"_a.none(),
                 "Float32 metres from a float depth TIFF.");
}

}  // namespace

void define_utils(nb::module_ &m) {
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Dict", "Optional", "Tuple", "Union"})
        m.attr(name) = typing.attr(name);
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("logger") = nb::module_::import_("loguru").attr("logger");
    m.attr("NDArray") = nb::module_::import_("numpy.typing").attr("NDArray");

    g_globals.set(m.attr("__dict__"));
    g_ndarray.set(m.attr("np").attr("ndarray"));
    g_ndarray_shape.set(g_ndarray.get().attr("shape"));
    g_ndarray_strides.set(g_ndarray.get().attr("strides"));
    g_ndarray_dtype.set(g_ndarray.get().attr("dtype"));

    turbo::load();
    nb::object turbojpeg = define_turbojpeg(m);
    g_nb_turbo_type.set(turbojpeg);
    define_jpeg_encoder(m, turbojpeg);
    define_functions(m);

    g_prepare.set(m.attr("prepare_rgb_for_encoding"));
    g_encode_jpeg.set(m.attr("encode_jpeg"));
}

}  // namespace tolvar::serialization::image
