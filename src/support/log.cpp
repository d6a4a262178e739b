#include "support/log.hpp"

#include "support/exit.hpp"

namespace tolvar::support {
namespace {

// loguru reads the caller's frame for every record. A transport thread that
// calls in from C++ has no Python frame at all, so the call goes through a
// two-line function whose frame is the record's origin ("tolvar").
constexpr const char *kEmitSource =
    "def _emit(level, message):\n"
    "    _logger.log(level, message)\n";

PyObject *g_emit = nullptr;   // kept for the life of the process
PyObject *g_levels[4] = {};   // "DEBUG", "INFO", "WARNING", "ERROR"

}  // namespace

void init_logging() {
    if (g_emit)
        return;
    nb::object logger = nb::module_::import_("loguru").attr("logger");
    nb::dict globals;
    globals["__name__"] = "tolvar";
    globals["__builtins__"] = nb::module_::import_("builtins");
    globals["_logger"] = logger;
    nb::object code = nb::steal(Py_CompileString(kEmitSource, "<tolvar>", Py_file_input));
    if (!code.is_valid())
        throw nb::python_error();
    nb::object result = nb::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    if (!result.is_valid())
        throw nb::python_error();
    g_emit = globals["_emit"].inc_ref().ptr();
    const char *names[4] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    for (int i = 0; i < 4; ++i)
        g_levels[i] = PyUnicode_InternFromString(names[i]);
}

void log(Level level, std::string_view text) {
    if (!g_emit)
        init_logging();
    nb::str message(text.data(), text.size());
    PyObject *args[2] = {g_levels[static_cast<int>(level)], message.ptr()};
    PyObject *r;
    {
        UnwindStop stop;  // the sinks are user code
        r = PyObject_Vectorcall(g_emit, args, 2, nullptr);
    }
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

}  // namespace tolvar::support
