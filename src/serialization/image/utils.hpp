#pragma once

#include "support/python.hpp"
#include "support/text.hpp"

namespace tolvar::serialization::image {

// tolvar.serialization.image.utils
void define_utils(nb::module_ &m);

// a == text, by Python's rules (a str subclass may answer otherwise).
bool text_equals(nb::handle a, const char *text);

using support::text_of;

// OpenCV, imported now: every image function starts with it, so that without
// OpenCV each call fails with the ImportError before any other work.
nb::object import_cv2();

// The colour codec's shortcut: when the preparation and JPEG functions it
// finds in its namespace (`rgb_globals`) and the TurboJPEG codec are the
// library's own, an 8-bit R, G, B image is encoded as it is, without the
// channel exchange into a new array. Returns an invalid object when the
// shortcut does not apply, or the codec failed (logged as the ordinary path
// logs it); the caller then takes the ordinary path.
nb::object encode_rgb_jpeg_directly(nb::handle rgb_globals, nb::handle image, nb::handle format,
                                    nb::handle quality);

}  // namespace tolvar::serialization::image
