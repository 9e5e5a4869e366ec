/*
 * Looks for the closing fence in one forward pass over the lines and returns views cut at that
 * point, so the caller's text must outlive the result.
 */
#include "daemon/execenv/skill_frontmatter.h"

namespace kelm::daemon::execenv {

FrontmatterSplit frontmatterParts(std::string_view content) {
  size_t start;
  if (content.starts_with("---\n")) {
    start = 4;
  } else if (content.starts_with("---\r\n")) {
    start = 5;
  } else {
    return {{}, content, false};
  }
  size_t lineStart = start;
  // The test is <= so that text ending right after a line end gives one last empty line: "---\n"
  // starts at 4, its size, finds no fence and breaks out.
  while (lineStart <= content.size()) {
    size_t nl = content.find('\n', lineStart);
    size_t lineEnd = nl == std::string_view::npos ? content.size() : nl;
    std::string_view line = content.substr(lineStart, lineEnd - lineStart);
    // "---\r" is the fence before "\r\n", or before nothing at the very end.
    if (line == "---" || line == "---\r") {
      size_t after = nl == std::string_view::npos ? content.size() : nl + 1;
      return {content.substr(start, lineStart - start), content.substr(after), true};
    }
    if (nl == std::string_view::npos) break;
    lineStart = nl + 1;
  }
  return {{}, content, false};
}

}  // namespace kelm::daemon::execenv
