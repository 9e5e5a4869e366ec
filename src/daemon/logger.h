#pragma once
// The daemon's loggers: a console logger on standard error (coloured when
// that is a terminal that shows colour) and a plain logger on any writer
// (the rotating daemon.log) that also becomes the process-wide default
// logger. Every logger made here carries component=<name>. The level comes
// from LOG_LEVEL, read once when the logger is made.

#include <string_view>

#include "base/log.h"

namespace kelm::daemon {

// Trimmed, lower-cased: "info", "warn"/"warning", "error"; anything else
// ("debug", "", "trace") is debug, so an unset LOG_LEVEL logs everything.
LogLevel parseLevel(std::string_view text);

// Console form on standard error, coloured exactly when standard error is
// a terminal that shows colour (platform::EnableTerminalColour: a Windows
// console that cannot show it gets the plain form). The process-wide
// default logger is left alone.
Logger NewLogger(std::string_view component);

// Console form on writer, never coloured. The handler (without the
// component field) becomes the process-wide default logger, so code that
// logs through DefaultLogger() writes to the same place.
Logger NewWriterLoggerDefault(std::string_view component, LogWriter writer);

}  // namespace kelm::daemon
