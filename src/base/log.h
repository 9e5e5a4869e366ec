#pragma once
// Structured, levelled logging: every record is a fixed lower-case message
// plus key/value fields, e.g.
//
//   log.Info("task claimed", {{"task_id", id}, {"attempt", 2}, {"took", 1500ms}});
//
// A Logger is a cheap value: a shared handler plus fields added with With.
// Handlers decide where records go. This file has the plain text handler,
// a discarding one and a capturing one for tests; the coloured console and
// the rotating file writer plug in through LogHandler and LogWriter.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kelm {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LogLevelName(LogLevel level);
// "DBG", "INF", "WRN", "ERR": the console line's label.
std::string_view LogLevelLabel(LogLevel level);

// One field value. Construct implicitly from the usual types; a string
// literal is a string (not a bool), any integer an integer, any
// std::chrono::duration a duration.
class LogValue {
 public:
  using Storage = std::variant<std::string, int64_t, uint64_t, double, bool,
                               std::chrono::nanoseconds, Error>;

  LogValue() : v_(std::string()) {}
  LogValue(const char* s) : v_(std::string(s != nullptr ? s : "")) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(const std::string& s) : v_(s) {}
  LogValue(std::string&& s) : v_(std::move(s)) {}
  template <class T>
    requires std::same_as<T, bool>
  LogValue(T b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogValue(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogValue(T u) : v_(static_cast<uint64_t>(u)) {}
  template <std::floating_point T>
  LogValue(T d) : v_(static_cast<double>(d)) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  LogValue(Error e) : v_(std::move(e)) {}

  const Storage& storage() const { return v_; }

  // The value's text as the text handler shows it before any quoting:
  // numbers in Go's %v form, durations as "1m30s", errors by their message
  // ("<nil>" for no error).
  std::string Text() const;

 private:
  Storage v_;
};

struct LogField {
  std::string key;
  LogValue value;
};
using LogFields = std::vector<LogField>;

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level = LogLevel::kInfo;
  std::string message;
  LogFields fields;  // the logger's own fields first, then the call's

  // The first field with this key, if any.
  const LogValue* Find(std::string_view key) const;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // Checked before a record is built, so disabled levels cost little.
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  explicit Logger(std::shared_ptr<LogHandler> handler, LogFields fields = {});

  // A logger with more fields, sharing this one's handler.
  Logger With(LogFields fields) const;

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kWarn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kError, msg, fields);
  }
  // For fields assembled at run time.
  void LogFieldsAt(LogLevel level, std::string_view msg, const LogFields& fields) const;

  bool Enabled(LogLevel level) const { return handler_->Enabled(level); }
  const std::shared_ptr<LogHandler>& handler() const { return handler_; }
  const LogFields& fields() const { return fields_; }

  // The time source for records (the system clock unless set), so tests
  // can fix the time; handlers take the record's time as given.
  void SetNow(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }

 private:
  void emit(LogLevel level, std::string_view msg, const LogField* extra, size_t n) const;

  std::shared_ptr<LogHandler> handler_;
  LogFields fields_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// A logger that drops everything.
Logger DiscardLogger();

// The process-wide default logger, for code that has none handed to it.
// Until set it writes text lines at info level and above to stderr.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// ---- writers and handlers ----

// Receives one whole line (with its "\n") at a time, under the handler's
// lock.
using LogWriter = std::function<void(std::string_view line)>;
LogWriter StderrLogWriter();

struct TextHandlerOptions {
  LogLevel level = LogLevel::kInfo;  // records below this are dropped
  enum class TimeForm {
    kClock,          // local "15:04:05.000"
    kRFC3339Millis,  // local "2006-01-02T15:04:05.000-07:00"
    kNone,
  } time = TimeForm::kClock;
  // ANSI colour sequences around the time, the level label and the field
  // keys, for a terminal; never for files or pipes.
  bool color = false;
};

// Writes "15:04:05.000 INF task claimed task_id=1f2e attempt=2 took=1.5s":
// time, level label, message, then each field as key=value. Keys and values
// that are empty or hold blanks, quotes, "=" or non-printable characters are
// quoted as Go's %q does.
class TextHandler : public LogHandler {
 public:
  TextHandler(LogWriter writer, TextHandlerOptions opts = {});
  bool Enabled(LogLevel level) const override;
  void Handle(const LogRecord& record) override;

  // The line for a record, without writing it.
  std::string Format(const LogRecord& record) const;

 private:
  LogWriter writer_;
  TextHandlerOptions opts_;
  std::mutex mu_;
};

// The most bytes of one field value a written record carries. A longer
// value (a server's absurd identifier, an error quoting a whole answer) is cut
// on a character boundary and followed by kLogValueCutMarker with its full
// size, so that one record stays one readable line whatever it was given.
inline constexpr size_t kMaxLogValueBytes = 8192;
// Follows a cut value; {} is the value's full size in bytes.
inline constexpr std::string_view kLogValueCutMarker = "...[truncated, {} bytes in all]";

// Appends key=value to out, quoting both as the text handler does; a value
// longer than kMaxLogValueBytes is cut first (see above).
void AppendLogField(std::string& out, std::string_view key, const LogValue& value);

// Keeps every record at or above its level, for tests to inspect.
class CaptureHandler : public LogHandler {
 public:
  explicit CaptureHandler(LogLevel level = LogLevel::kDebug) : level_(level) {}
  bool Enabled(LogLevel level) const override { return level >= level_; }
  void Handle(const LogRecord& record) override;

  std::vector<LogRecord> Records() const;
  std::vector<std::string> Messages() const;
  // The first record with this message, if any.
  std::optional<LogRecord> Find(std::string_view message) const;
  size_t Count(std::string_view message) const;
  void Clear();

 private:
  LogLevel level_;
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace kelm
