/*
 * Small, stateless helpers that decode escapes, clean text for storage, supply the mention link
 * pattern and format sizes.
 */
#include "cli/text_helpers.h"

#include <fmt/format.h>

#include <re2/re2.h>

#include "base/utf8.h"

namespace kelm::cli {

std::string UnescapeBackslashEscapes(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      // Zero means no known escape, so the backslash is kept. Skipping the decoded pair makes two
      // backslashes and an n become one backslash and an n, not a line break.
      char decoded = 0;
      switch (next) {
        case '\\': decoded = '\\'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: break;
      }
      if (decoded != 0) {
        out += decoded;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string SanitizeTextForPostgres(std::string_view text) {
  if (ValidUTF8(text) && text.find('\0') == std::string_view::npos) return std::string(text);
  std::string out = ToValidUTF8(text, "\xEF\xBF\xBD");
  // NUL is valid UTF-8, so the repair above leaves it in.
  std::erase(out, '\0');
  return out;
}

const re2::RE2& MentionLinkPattern() {
  static const re2::RE2 pattern(R"(\[@?(.+?)\]\(mention://(member|agent|squad|issue|all)/([0-9a-fA-F-]+|all)\))");
  return pattern;
}

std::string formatBytes(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  int64_t div = kUnit;
  int exp = 0;
  // 1536 skips the loop and gives "1.5 KiB"; 1048576 runs it once for "1.0 MiB". The largest
  // int64_t reaches exp 5, the last letter.
  for (int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
}

}  // namespace kelm::cli
