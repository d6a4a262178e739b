// Common includes for every translation unit of the extension.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <string>
#include <string_view>

namespace nb = nanobind;
using namespace nb::literals;
