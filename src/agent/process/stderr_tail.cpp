#include "agent/process/stderr_tail.h"

#include "base/strings.h"

#include <re2/re2.h>

#include "agent/redact.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

}  // namespace

kelm::Result<size_t> stderrTail::Write(std::string_view data) {
  if (inner_) {
    if (auto n = inner_->Write(data); !n) return Fail(n.error());
  }
  std::lock_guard lock(mu_);
  total_ += static_cast<int64_t>(data.size());
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
  } else {
    buf_.append(data);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  return data.size();
}

std::string stderrTail::Tail() const {
  std::string kept;
  {
    std::lock_guard lock(mu_);
    kept = buf_;
  }
  return TrimSpaceCopy(ToValidUTF8(kept, ""));
}

int64_t stderrTail::TotalBytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::string sanitizeAgentDiagnostic(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else if (d.rune >= 0x20 || d.rune == '\n' || d.rune == '\t') {
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  static const RE2 auth_header(R"((?im)(authorization\s*:\s*)[^\r\n]+)");
  static const RE2 json_member(
      R"re((?i)("(?:token|auth|authorization|api_key|api-key|apikey|secret|password)"\s*:\s*)"(?:[^"\\]|\\.)*")re");
  static const RE2 key_value(R"((?i)(authorization|auth|api[_-]?key|token|secret|password)(\s*[:=]\s*)([^\s,;]+))");
  RE2::GlobalReplace(&out, auth_header, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, json_member, "\\1\"[REDACTED]\"");
  RE2::GlobalReplace(&out, key_value, "\\1\\2[REDACTED]");
  return redact::Text(out);
}

}  // namespace kelm::agent
