#include "daemon/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"

namespace kelm::daemon {

namespace {

LogLevel levelFromEnv() {
  const char* v = std::getenv("LOG_LEVEL");
  return parseLevel(v ? v : "");
}

}  // namespace

LogLevel parseLevel(std::string_view text) {
  std::string t(TrimSpace(text));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "info") return LogLevel::kInfo;
  if (t == "warn" || t == "warning") return LogLevel::kWarn;
  if (t == "error") return LogLevel::kError;
  return LogLevel::kDebug;
}

bool isTerminal(int fd) {
  // A character device alone is not enough: /dev/null is one, and a daemon
  // started with its output thrown away must still log to daemon.log.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
}

Logger NewLogger(std::string_view component) {
  TextHandlerOptions opts;
  opts.level = levelFromEnv();
  opts.color = isTerminal(STDERR_FILENO);
  auto handler = std::make_shared<TextHandler>(StderrLogWriter(), opts);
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
