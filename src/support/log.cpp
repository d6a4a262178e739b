#include "support/log.hpp"

#include "support/capi.hpp"
#include "support/exit.hpp"

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

namespace tolvar::support {
namespace {

// loguru reads the caller's frame for every record: the record's name is the
// frame's global `__name__`, its function the frame's code name. A transport
// thread that calls in from C++ has no Python frame at all, so every record
// goes through a two-line function whose frame is its origin: one copy per
// origin, with the module's name in its globals and the function's name on
// its code.
constexpr const char *kEmitSource =
    "def _emit(level, message):\n"
    "    _logger.log(level, message)\n";

ProcessLifetimeRef g_code;     // _emit's code, copied under each origin's name
ProcessLifetimeRef g_logger;   // loguru's logger
ProcessLifetimeRef g_globals;  // module name -> globals of its emitters
ProcessLifetimeRef g_levels[4];  // "DEBUG", "INFO", "WARNING", "ERROR"

struct OriginHash {
    std::size_t operator()(const std::pair<const char *, const char *> &key) const noexcept {
        std::size_t a = std::hash<const void *>()(key.first);
        std::size_t b = std::hash<const void *>()(key.second);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// Origins are string literals, so their addresses are keys; a literal that the
// compiler keeps twice only costs a second emitter. Used under the GIL only.
// Never freed: a thread may log while the process exits.
using Emitters = std::unordered_map<std::pair<const char *, const char *>, PyObject *, OriginHash>;
Emitters &emitters() {
    static Emitters *map = new Emitters();
    return *map;
}

nb::object module_globals(const char *module) {
    nb::str name(module);
    PyObject *found = PyDict_GetItemWithError(g_globals.ptr, name.ptr());
    if (found)
        return nb::borrow(found);
    if (PyErr_Occurred())
        throw nb::python_error();
    nb::dict globals;
    globals["__name__"] = name;
    globals["__builtins__"] = nb::module_::import_("builtins");
    globals["_logger"] = g_logger.get();
    if (PyDict_SetItem(g_globals.ptr, name.ptr(), globals.ptr()) != 0)
        throw nb::python_error();
    return globals;
}

nb::object make_emitter(LogOrigin origin) {
    nb::str function(origin.function());
    nb::object code = g_code.get().attr("replace")("co_name"_a = function, "co_qualname"_a = function);
    PyObject *emitter = PyFunction_New(code.ptr(), module_globals(origin.module()).ptr());
    if (!emitter)
        throw nb::python_error();
    return nb::steal(emitter);
}

PyObject *emitter_of(LogOrigin origin) {
    std::pair key{origin.module(), origin.function()};
    Emitters &map = emitters();
    auto found = map.find(key);
    if (found != map.end())
        return found->second;
    // Making one runs Python, which may log from another thread meanwhile:
    // the first emitter stored wins.
    nb::object made = make_emitter(origin);
    auto [entry, inserted] = map.try_emplace(key, made.ptr());
    if (inserted)
        made.release();
    return entry->second;
}

}  // namespace

void init_logging() {
    if (g_code.ptr)
        return;
    nb::object logger = nb::module_::import_("loguru").attr("logger");
    nb::dict scratch;
    scratch["__builtins__"] = nb::module_::import_("builtins");
    nb::object compiled = nb::steal(Py_CompileString(kEmitSource, "<tolvar>", Py_file_input));
    if (!compiled.is_valid())
        throw nb::python_error();
    nb::object result = nb::steal(PyEval_EvalCode(compiled.ptr(), scratch.ptr(), scratch.ptr()));
    if (!result.is_valid())
        throw nb::python_error();
    const char *names[4] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    for (int i = 0; i < 4; ++i)
        g_levels[i].set(nb::steal(interned(names[i])));
    g_logger.set(logger);
    g_globals.set(nb::dict());
    g_code.set(scratch["_emit"].attr("__code__"));
}

void log(LogOrigin origin, Level level, std::string_view text) {
    // Nothing is written during the exit: a sink may call back into tolvar
    // (a log forwarded on a topic), and the failures of other threads then
    // come from the exit itself (an endpoint shut down under them).
    if (exiting())
        return;
    if (!g_code.ptr)
        init_logging();
    PyObject *emitter = emitter_of(origin);
    nb::str message(text.data(), text.size());
    PyObject *args[2] = {g_levels[static_cast<int>(level)].ptr, message.ptr()};
    PyObject *r;
    {
        UnwindStop stop;  // the sinks are user code
        r = PyObject_Vectorcall(emitter, args, 2, nullptr);
    }
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

}  // namespace tolvar::support
