// The bridge to the process-wide loguru logger.
//
// Each source file logs as the Python module it defines, through one constant:
//
//     constexpr support::Logger kLog("tolvar.api.publisher");
//     kLog.info("publish", "...");                      // a record of tolvar.api.publisher, in publish
//     call_guarded(f, kLog.in("shutdown"), "Error ...: ");  // helpers that log for their caller
//
// so that loguru's record "name" is the module (what logger.disable() and sink
// filters match) and its "function" the Python-level method or function that
// logs, as for a module written in Python.
#pragma once

#include "support/python.hpp"

namespace tolvar::support {

enum class Level { Debug, Info, Warning, Error };

// A name fixed at compile time: the origin of records is cached by the
// address of its names, so only string literals may name one.
struct LiteralName {
    consteval LiteralName(const char *text) : text(text) {}
    const char *text;
};

// Where a record comes from: a module and a function in it. Made by a Logger.
class LogOrigin {
public:
    const char *module() const { return module_; }
    const char *function() const { return function_; }

private:
    friend class Logger;
    constexpr LogOrigin(const char *module, const char *function) : module_(module), function_(function) {}
    const char *module_;
    const char *function_;
};

// Sends a fully built message to loguru's `logger` at `level`, as a record of
// `origin`. The text is never formatted again, so braces in topic names
// survive. Works from any thread holding the GIL, including transport threads
// with no Python frame. Needs the GIL; may raise (a sink may fail). Once the
// exit gate is closed (exit.hpp) only the exiting thread's records are sent.
void log(LogOrigin origin, Level level, std::string_view text);

// The logger of one module; see the top of this file.
class Logger {
public:
    consteval explicit Logger(const char *module) : module_(module) {}

    // The origin of a record that a helper logs on behalf of `function`.
    constexpr LogOrigin in(LiteralName function) const { return {module_, function.text}; }

    void debug(LiteralName function, std::string_view text) const { log(in(function), Level::Debug, text); }
    void info(LiteralName function, std::string_view text) const { log(in(function), Level::Info, text); }
    void warning(LiteralName function, std::string_view text) const { log(in(function), Level::Warning, text); }
    void error(LiteralName function, std::string_view text) const { log(in(function), Level::Error, text); }

private:
    const char *module_;
};

// Imports loguru and prepares the bridge; called once while the module loads.
void init_logging();

}  // namespace tolvar::support
