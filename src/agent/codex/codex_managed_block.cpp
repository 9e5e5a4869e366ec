#include "agent/codex/codex_managed_block.h"

namespace kelm::agent {

namespace {

// The first position at or after from where a line begins with marker.
size_t findLineWith(std::string_view text, std::string_view marker, size_t from) {
  while (from <= text.size()) {
    size_t p = text.find(marker, from);
    if (p == std::string_view::npos) return p;
    if (p == 0 || text[p - 1] == '\n') return p;
    from = p + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string removeManagedBlocks(std::string_view text, std::string_view beginLine, std::string_view endLine) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t begin = findLineWith(text, beginLine, pos);
    if (begin == std::string_view::npos || beginLine.empty()) break;
    size_t next_line = text.find('\n', begin);
    size_t end = next_line == std::string_view::npos ? next_line : findLineWith(text, endLine, next_line + 1);
    out.append(text.substr(pos, begin - pos));
    if (end == std::string_view::npos) {
      // An orphan begin line: drop the line itself (with its line feed).
      pos = next_line == std::string_view::npos ? text.size() : next_line + 1;
      continue;
    }
    size_t stop = end + endLine.size();
    while (stop < text.size() && text[stop] == '\n') ++stop;
    pos = stop;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kelm::agent
