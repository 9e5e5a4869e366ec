/*
 * Each factory reads the level from the environment, builds one text handler and wraps it in a
 * Logger that adds the component field. Since the field sits on the Logger and not on the handler,
 * the same handler can also back a default logger without it.
 */
#include "daemon/logger.h"

#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/terminal.h"

namespace kelm::daemon {

namespace {

LogLevel levelFromEnv() {
  return parseLevel(platform::Getenv("LOG_LEVEL"));
}

}  // namespace

LogLevel parseLevel(std::string_view text) {
  std::string t(TrimSpace(text));
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
  // non-ASCII byte can be.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "info") return LogLevel::kInfo;
  if (t == "warn" || t == "warning") return LogLevel::kWarn;
  if (t == "error") return LogLevel::kError;
  return LogLevel::kDebug;
}

Logger NewLogger(std::string_view component) {
  TextHandlerOptions opts;
  opts.level = levelFromEnv();
  // On Windows this also turns colour on for the console, where it can be.
  opts.color = platform::EnableTerminalColour(STDERR_FILENO);
  auto handler = std::make_shared<TextHandler>(platform::WriteStderr, opts);
  return Logger(handler, {{"component", std::string(component)}});
}

Logger NewWriterLoggerDefault(std::string_view component, LogWriter writer) {
  TextHandlerOptions opts;
  opts.level = levelFromEnv();
  auto handler = std::make_shared<TextHandler>(std::move(writer), opts);
  SetDefaultLogger(Logger(handler));
  return Logger(handler, {{"component", std::string(component)}});
}

}  // namespace kelm::daemon
