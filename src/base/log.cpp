/*
 * Builds a record from each logging call and, in the text handler, turns it into one line.
 * Logger::emit asks the handler whether the level is enabled, copies the logger's fields and then
 * the call's into a record, and passes it to Handle. TextHandler formats first and takes its lock
 * only to write, while CaptureHandler stores a copy of the record under its own lock. The default
 * logger sits in a function-local static behind a separate mutex and is copied in and out.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace kelm {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only by a value outside the four enumerators, such as a cast from 2.
  return "INFO";
}

std::string_view LogLevelLabel(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DBG";
    case LogLevel::kInfo: return "INF";
    case LogLevel::kWarn: return "WRN";
    case LogLevel::kError: return "ERR";
  }
  return "INF";
}

std::string LogValue::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatFloatG(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const kelm::Error& e) const { return e ? e.Message() : "<nil>"; }
  };
  // Each alternative in Storage has an exact overload, so a bool never slips into the integer one.
  return std::visit(Visitor{}, v_);
}

// With duplicate keys the first wins, so a field added through With hides one of the same name
// given in the call. The pointer refers into this record's fields and dies with them.
const LogValue* LogRecord::Find(std::string_view key) const {
  for (const LogField& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

namespace {

class DiscardHandler : public LogHandler {
 public:
  bool Enabled(LogLevel) const override { return false; }
  void Handle(const LogRecord&) override {}
};

// Shared by all loggers built without a handler, so the constructors leave handler_ non-null and
// emit can call through it unchecked.
std::shared_ptr<LogHandler> discardHandler() {
  static const std::shared_ptr<LogHandler> h = std::make_shared<DiscardHandler>();
  return h;
}

// Go's text handler quotes anything that would not read back as one token:
// the empty text, blanks, "=", quotes, control characters, invalid UTF-8
// and non-printable runes. A backslash alone is fine.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // The size is not tested, so a well-formed kRuneError in the text is quoted just like an
    // invalid byte.
    if (d.rune == kRuneError || !IsPrint(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

void appendMaybeQuoted(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

}  // namespace

Logger::Logger() : handler_(discardHandler()) {}

Logger::Logger(std::shared_ptr<LogHandler> handler, LogFields fields)
    : handler_(handler ? std::move(handler) : discardHandler()), fields_(std::move(fields)) {}

Logger Logger::With(LogFields fields) const {
  // The copy carries the handler and the time source along; the parent's fields stay as they were.
  // A repeated key is appended, not replaced.
  Logger out = *this;
  out.fields_.insert(out.fields_.end(), std::make_move_iterator(fields.begin()),
                     std::make_move_iterator(fields.end()));
  return out;
}

void Logger::emit(LogLevel level, std::string_view msg, const LogField* extra, size_t n) const {
  // Must stay first: a disabled level then costs no clock call, string copy or allocation.
  if (!handler_->Enabled(level)) return;
  LogRecord rec;
  rec.time = now_ ? now_() : std::chrono::system_clock::now();
  rec.level = level;
  rec.message = std::string(msg);
  rec.fields.reserve(fields_.size() + n);
  rec.fields.insert(rec.fields.end(), fields_.begin(), fields_.end());
  // With no call fields, extra may be null; n is then 0 and the range is empty.
  rec.fields.insert(rec.fields.end(), extra, extra + n);
  handler_->Handle(rec);
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) const {
  emit(level, msg, fields.begin(), fields.size());
}

void Logger::LogFieldsAt(LogLevel level, std::string_view msg, const LogFields& fields) const {
  emit(level, msg, fields.data(), fields.size());
}

Logger DiscardLogger() { return Logger(); }

namespace {

std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}

Logger& defaultSlot() {
  static Logger logger(std::make_shared<TextHandler>(StderrLogWriter()));
  return logger;
}

}  // namespace

Logger DefaultLogger() {
  std::lock_guard<std::mutex> lock(defaultMu());
  // Returns a copy made under the lock, so a caller's logger keeps its handler even if
  // SetDefaultLogger runs right afterwards.
  return defaultSlot();
}

void SetDefaultLogger(Logger logger) {
  std::lock_guard<std::mutex> lock(defaultMu());
  // The old handler may be destroyed here, with the lock held, so its destructor must not ask for
  // the default logger.
  defaultSlot() = std::move(logger);
}

LogWriter StderrLogWriter() {
  return [](std::string_view line) {
    // One write per line keeps lines whole when several processes share
    // the stream; retry short writes and interruptions.
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any error but an interruption drops the rest of the line, and the caller is not told.
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

TextHandler::TextHandler(LogWriter writer, TextHandlerOptions opts)
    : writer_(std::move(writer)), opts_(opts) {}

bool TextHandler::Enabled(LogLevel level) const { return level >= opts_.level; }

namespace {

// The limit applies to the raw bytes, before quoting, so the written field can be longer. A value
// of 8193 bytes keeps at most 8192 and gains "...[truncated, 8193 bytes in all]"; the marker's
// blanks mean a cut value always comes out quoted.
void appendBoundedValue(std::string& out, std::string_view value) {
  if (value.size() <= kMaxLogValueBytes) {
    appendMaybeQuoted(out, value);
    return;
  }
  std::string cut(CutUTF8(value, kMaxLogValueBytes));
  cut += fmt::format(fmt::runtime(kLogValueCutMarker), value.size());
  appendMaybeQuoted(out, cut);
}

}  // namespace

void AppendLogField(std::string& out, std::string_view key, const LogValue& value) {
  appendMaybeQuoted(out, key);
  out.push_back('=');
  // Reads a stored string in place; Text() would copy all of it, however long, before the cut.
  if (const auto* s = std::get_if<std::string>(&value.storage())) {
    appendBoundedValue(out, *s);
  } else {
    appendBoundedValue(out, value.Text());
  }
}

namespace {

constexpr std::string_view kAnsiReset = "\x1b[0m";
constexpr std::string_view kAnsiFaint = "\x1b[2m";

std::string_view levelColor(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "\x1b[94m";  // bright blue
    case LogLevel::kInfo: return "\x1b[92m";   // bright green
    case LogLevel::kWarn: return "\x1b[93m";   // bright yellow
    case LogLevel::kError: return "\x1b[91m";  // bright red
  }
  return "";
}

// Length of the key as AppendLogField writes it (quoted or not), so the
// "=" after it is found even when a quoted key holds one.
size_t appendedKeyLength(std::string_view key) {
  std::string k;
  appendMaybeQuoted(k, key);
  return k.size();
}

}  // namespace

std::string TextHandler::Format(const LogRecord& rec) const {
  std::string out;
  out.reserve(128);
  using Form = TextHandlerOptions::TimeForm;
  if (opts_.time != Form::kNone) {
    std::chrono::seconds off = LocalUTCOffset(rec.time);
    std::string t = FormatRFC3339Millis(rec.time, off);
    if (opts_.color) out += kAnsiFaint;
    if (opts_.time == Form::kClock) {
      // Skips the ten-character date and the "T", and leaves off the zone. The fixed offset relies
      // on a four-digit year.
      out.append(t, 11, 12);  // "15:04:05.000" out of "2006-01-02T15:04:05.000Z"
    } else {
      out += t;
    }
    if (opts_.color) out += kAnsiReset;
    out.push_back(' ');
  }
  if (opts_.color) {
    out += levelColor(rec.level);
    out += LogLevelLabel(rec.level);
    out += kAnsiReset;
  } else {
    out += LogLevelLabel(rec.level);
  }
  out.push_back(' ');
  // Messages are fixed texts; quote one only if it would break the line.
  bool plain = ValidUTF8(rec.message);
  // The unsigned type matters: bytes of multi-byte characters are 0x80 and up and would compare as
  // negative in a signed char. Blanks, quotes and "=" pass, unlike in field values.
  for (unsigned char c : rec.message) plain = plain && c >= 0x20 && c != 0x7F;
  if (plain) {
    out += rec.message;
  } else {
    out += Quote(rec.message);
  }
  for (const LogField& f : rec.fields) {
    out.push_back(' ');
    if (opts_.color) {
      // Key and "=" faint, the value plain, so values stand out.
      std::string field;
      AppendLogField(field, f.key, f.value);
      // The key a=b is written as "a=b" with its quotes, five bytes, so the search starts at 5 and
      // finds the separator instead of the "=" at 2.
      size_t eq = field.find('=', appendedKeyLength(f.key));
      out += kAnsiFaint;
      out.append(field, 0, eq + 1);
      out += kAnsiReset;
      out.append(field, eq + 1);
    } else {
      AppendLogField(out, f.key, f.value);
    }
  }
  out.push_back('\n');
  return out;
}

void TextHandler::Handle(const LogRecord& rec) {
  std::string line = Format(rec);
  std::lock_guard<std::mutex> lock(mu_);
  // The mutex is not recursive, so a writer must not log through this same handler. Lines come out
  // in the order threads get the lock, which can differ from the order of their times.
  writer_(line);
}

// Does not check the level itself; the filtering happens when Logger::emit calls Enabled.
void CaptureHandler::Handle(const LogRecord& record) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(record);
}

std::vector<LogRecord> CaptureHandler::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::vector<std::string> CaptureHandler::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const LogRecord& r : records_) out.push_back(r.message);
  return out;
}

std::optional<LogRecord> CaptureHandler::Find(std::string_view message) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const LogRecord& r : records_) {
    // Hands back a copy, since a pointer into records_ could dangle after the next Handle or
    // Clear.
    if (r.message == message) return r;
  }
  return std::nullopt;
}

size_t CaptureHandler::Count(std::string_view message) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const LogRecord& r : records_) n += r.message == message ? 1 : 0;
  return n;
}

void CaptureHandler::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

}  // namespace kelm
