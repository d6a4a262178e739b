// The bridge to the process-wide loguru logger.
#pragma once

#include "support/python.hpp"

namespace tolvar::support {

enum class Level { Debug, Info, Warning, Error };

// Sends a fully built message to loguru's `logger` at `level`. The text is
// never formatted again, so braces in topic names survive. Works from any
// thread holding the GIL, including transport threads with no Python frame.
// Needs the GIL; may raise (a sink may fail).
void log(Level level, std::string_view text);

inline void log_debug(std::string_view t) { log(Level::Debug, t); }
inline void log_info(std::string_view t) { log(Level::Info, t); }
inline void log_warning(std::string_view t) { log(Level::Warning, t); }
inline void log_error(std::string_view t) { log(Level::Error, t); }

// Imports loguru and prepares the bridge; called once while the module loads.
void init_logging();

}  // namespace tolvar::support
