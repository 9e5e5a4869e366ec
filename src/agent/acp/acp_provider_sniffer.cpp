/*
 * Picks provider errors out of an agent's standard error and makes one message of them. Write
 * joins chunks into lines; a line passes the check for echoed JSON, then the error patterns, and
 * what remains is recorded and may set the terminal flag. Finalize belongs after the last Write,
 * as it handles a line still waiting for its line feed. Messages are built from the recorded lines
 * on request, and promoteACPResultOnProviderError uses them to fail a completed run. The mutex
 * guards the state shared by writer and readers.
 */
#include "agent/acp/acp_provider_sniffer.h"

#include <optional>

#include <re2/re2.h>

#include "agent/acp/acp_json.h"
#include "agent/unresumable_history.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

// The patterns, compiled on first use.
struct snifferPatterns {
  // "2025-01-02 03:04:05,678 [LEVEL] logger: message"
  RE2 logLine{R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(?:,[0-9]+)? \[([A-Z]+)\] ([A-Za-z0-9_.-]+):\s*(.*)$)"};
  // Needs a marker and, later on the line, an error name: "[ERROR] HTTP 429" matches, "HTTP 429"
  // alone does not.
  RE2 errorLine{
      "(?:\u26A0\uFE0F|\u274C|\\[ERROR\\]).*"
      "(?:BadRequestError|AuthenticationError|RateLimitError|HTTP [0-9]{3}|Non-retryable|API call failed)"};
  RE2 detail{R"((?:Error:|detail:|Details:)\s*(.+))"};
  // Wider than errorLine, but tried only on lines that are already candidates.
  RE2 terminalMarker{"(?:\u274C|\\[ERROR\\]|after \\d+ retr|Non-retryable|BadRequestError|AuthenticationError)"};
  RE2 kimiError{R"(provider\.api_error)"};
  // Other statuses, such as 429, are recorded without being terminal by this pattern.
  RE2 kimiTerminal{R"(provider\.api_error: (?:400|401|403))"};
  RE2 kimiStatus{R"(provider\.api_error: (\d+))"};
  RE2 exhaustedRetries{R"(API call failed after \d+ retr(?:y|ies))"};
};

const snifferPatterns& patterns() {
  // A local static is built once, even when several threads arrive together.
  static const snifferPatterns p;
  return p;
}

constexpr std::string_view kWarningSign = "\u26A0\uFE0F";
constexpr std::string_view kCrossMark = "\u274C";
constexpr std::string_view kErrorTag = "[ERROR]";

// The detail pattern's text, trimmed; empty when the line has none.
std::string detailOf(std::string_view line) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(line, patterns().detail, &group)) return {};
  return std::string(TrimSpace(std::string_view(group.data(), group.size())));
}

// The whole text of the first match, or nothing.
std::optional<std::string_view> firstMatch(const RE2& re, std::string_view text) {
  // The result points into text; messageLocked relies on this to compute an offset.
  re2::StringPiece whole;
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &whole, 1)) return std::nullopt;
  return std::string_view(whole.data(), whole.size());
}

}  // namespace

std::string acpTruncateError(std::string_view text) {
  // Exactly the limit is still unchanged; beyond it the mark is added on top, so the result may
  // exceed the limit by the mark's length.
  if (text.size() <= kProviderErrorMaxBytes) return std::string(text);
  std::string out(CutUTF8(text, kProviderErrorMaxBytes));
  out += kProviderErrorTruncationMark;
  return out;
}

kelm::Result<size_t> acpProviderErrorSniffer::Write(std::string_view chunk) {
  std::lock_guard l(mu_);
  remains_.append(chunk);
  auto last = remains_.rfind('\n');
  if (last == std::string::npos) return chunk.size();
  // Everything before the last line feed is ready, the rest waits: "ab" held back and a chunk
  // "c\nd" give the line "abc" and leave "d".
  std::string complete = remains_.substr(0, last);
  remains_.erase(0, last + 1);
  std::string_view rest = complete;
  for (;;) {
    auto nl = rest.find('\n');
    // Without a further line feed nl is npos, and substr takes all that is left as the last line.
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handleLineLocked(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return chunk.size();
}

void acpProviderErrorSniffer::Finalize() {
  std::string last;
  {
    // The lock ends with this block because Write takes the same mutex, which is not recursive.
    std::lock_guard l(mu_);
    last = std::move(remains_);
    // A moved-from string has no specified content, so it is emptied explicitly.
    remains_.clear();
  }
  while (!last.empty() && last.back() == '\r') last.pop_back();
  if (last.empty()) return;
  // The added line feed makes Write treat the rest as a complete line.
  last.push_back('\n');
  (void)Write(last);
}

// Expects mu_ to be held. Decides whether a line belongs to an echoed JSON value, is an error
// candidate or can be dropped.
void acpProviderErrorSniffer::handleLineLocked(std::string_view raw) {
  const snifferPatterns& p = patterns();
  std::string_view line = TrimSpace(raw);
  if (line.empty()) return;

  re2::StringPiece level, logger, msg;
  if (RE2::FullMatch(line, p.logLine, &level, &logger, &msg)) {
    // A new log record ends an echo even if its brackets never balanced; otherwise a cut-off value
    // would swallow later errors.
    resetEchoJSON();
    if ((level == "INFO" || level == "DEBUG") && logger == "root") {
      // The root logger's quiet records echo request bodies; a JSON value
      // there may spread over many lines full of words like "Error:".
      startEchoJSON(std::string_view(msg.data(), msg.size()));
      return;
    }
  } else if (echoJSON_) {
    // raw has a first byte, as its trimmed form is not empty. Leaving an echo takes an unindented
    // line with a marker in front and an error name, so indented JSON that quotes such text stays
    // part of the echo.
    bool column_one = raw.front() != ' ' && raw.front() != '\t';
    bool marked = line.starts_with(kWarningSign) || line.starts_with(kCrossMark) || line.starts_with(kErrorTag);
    if (!(column_one && marked && RE2::PartialMatch(line, p.errorLine))) {
      consumeEchoJSON(raw);
      return;
    }
    resetEchoJSON();
  }

  bool candidate = RE2::PartialMatch(line, p.errorLine) || RE2::PartialMatch(line, p.detail) ||
                   (kimiStyle_ && RE2::PartialMatch(line, p.kimiError));
  if (!candidate) return;
  if (RE2::PartialMatch(line, p.terminalMarker) || (kimiStyle_ && RE2::PartialMatch(line, p.kimiTerminal))) {
    // Never cleared again, so it holds even after the line itself has been pushed out of lines_.
    terminal_ = true;
  }
  // seen_ is not cut along with lines_, so a repeated line is not recorded again after it has been
  // pushed out.
  if (seen_.contains(line)) return;
  seen_.emplace(line);
  lines_.emplace_back(line);
  // A ninth line removes the oldest and leaves eight.
  if (lines_.size() > kSnifferMaxLines) lines_.erase(lines_.begin(), lines_.end() - kSnifferMaxLines);
}

void acpProviderErrorSniffer::startEchoJSON(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return;
  echoJSON_ = true;
  // A value that closes on this same line brings the depth back to 0 and ends the echo at once.
  consumeEchoJSON(text);
}

void acpProviderErrorSniffer::consumeEchoJSON(std::string_view text) {
  // Only ASCII characters matter here, and no byte of a multi-byte UTF-8
  // character is one of them, so a byte scan is exact.
  for (char c : text) {
    // Depth, string and escape state carry over between calls, so a value can span lines. In {"a":
    // "}" the brace inside the string is not counted, and the depth stays 1.
    if (echoEscaped_) {
      echoEscaped_ = false;
    } else if (echoInString_) {
      if (c == '"') {
        echoInString_ = false;
      } else if (c == '\\') {
        echoEscaped_ = true;
      }
    } else if (c == '"') {
      echoInString_ = true;
    } else if (c == '{' || c == '[') {
      ++echoDepth_;
    } else if ((c == '}' || c == ']') && echoDepth_ > 0) {
      --echoDepth_;
    }
  }
  if (echoDepth_ == 0) resetEchoJSON();
}

void acpProviderErrorSniffer::resetEchoJSON() {
  echoJSON_ = false;
  echoDepth_ = 0;
  echoInString_ = false;
  echoEscaped_ = false;
}

// Expects mu_ to be held. Tries the newest terminal kimi line first, then the oldest line with a
// detail, then the oldest plain error line.
std::string acpProviderErrorSniffer::messageLocked() const {
  const snifferPatterns& p = patterns();
  const std::string prefix = provider_ + " provider error: ";

  if (kimiStyle_) {
    // The size stands for "not found"; the loop runs backwards to reach the newest match first.
    size_t found = lines_.size();
    for (size_t i = lines_.size(); i-- > 0;) {
      if (RE2::PartialMatch(lines_[i], p.kimiTerminal)) {
        found = i;
        break;
      }
    }
    if (found < lines_.size()) {
      const std::string& line = lines_[found];
      std::string_view input = line;
      re2::StringPiece status;
      // The terminal pattern matched, so the status pattern matches too.
      auto whole = firstMatch(p.kimiStatus, input);
      if (whole && RE2::PartialMatch(*whole, p.kimiStatus, &status)) {
        std::string tag = "provider.api_error: " + std::string(status.data(), status.size()) + " ";
        // The reason may stand on a later line: "provider.api_error: 401" followed by "Error: bad
        // key" gives "provider.api_error: 401 bad key" after the prefix.
        for (size_t i = found; i < lines_.size(); ++i) {
          std::string d = detailOf(lines_[i]);
          if (!d.empty()) return acpTruncateError(prefix + tag + d);
        }
        // whole is a view into input, so the pointer difference is the offset just behind the
        // status.
        std::string_view after = input.substr(static_cast<size_t>(whole->data() + whole->size() - input.data()));
        while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
        if (!after.empty()) return acpTruncateError(prefix + tag + std::string(after));
      }
      return acpTruncateError(prefix + line);
    }
  }
  for (const std::string& line : lines_) {
    std::string d = detailOf(line);
    if (!d.empty()) return acpTruncateError(prefix + d);
  }
  for (const std::string& line : lines_) {
    if (RE2::PartialMatch(line, p.errorLine) || (kimiStyle_ && RE2::PartialMatch(line, p.kimiError))) {
      return acpTruncateError(prefix + line);
    }
  }
  return {};
}

std::string acpProviderErrorSniffer::message() const {
  std::lock_guard l(mu_);
  return messageLocked();
}

std::string acpProviderErrorSniffer::terminalMessage() const {
  std::lock_guard l(mu_);
  // Flag and text are read under one lock; calling message() here would lock the mutex twice.
  return terminal_ ? messageLocked() : std::string();
}

bool acpProviderErrorSniffer::isPoisonedHistory() const {
  std::lock_guard l(mu_);
  return terminal_ && UnresumableHistory(messageLocked());
}

std::vector<std::string> acpProviderErrorSniffer::lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

bool acpProviderErrorSniffer::terminal() const {
  std::lock_guard l(mu_);
  return terminal_;
}

std::pair<std::string, std::string> promoteACPResultOnProviderError(const std::string& status,
                                                                    const std::string& errorText,
                                                                    std::string_view output,
                                                                    const acpProviderErrorSniffer* sniffer) {
  if (status != "completed" || !sniffer) return {status, errorText};
  if (std::string m = sniffer->terminalMessage(); !m.empty()) return {"failed", m};
  // The answer itself admits the spent retries; recorded words are preferred, and the matched
  // phrase serves when there are none.
  if (auto spent = firstMatch(patterns().exhaustedRetries, output)) {
    if (std::string m = sniffer->message(); !m.empty()) return {"failed", m};
    return {"failed", sniffer->provider() + " provider error: " + std::string(*spent)};
  }
  // With a non-blank answer, errors that were not terminal leave the run completed, since the
  // agent may have recovered from them.
  if (TrimSpace(output).empty()) {
    if (std::string m = sniffer->message(); !m.empty()) return {"failed", m};
  }
  return {status, errorText};
}

}  // namespace kelm::agent
