/*
 * Linear scans of small constant tables answer label and rank questions, and a byte-by-byte check
 * screens values from outside them.
 */
#include "agent/models/thinking_levels.h"

namespace kelm::agent {

std::optional<std::string_view> thinkingLevelLabel(std::span<const thinkingLevelName> table, std::string_view value) {
  for (const auto& row : table) {
    if (row.value == value) return row.label;
  }
  return std::nullopt;
}

std::optional<int> thinkingLevelRank(std::string_view value) {
  for (std::size_t i = 0; i < thinkingLevelLabels.size(); ++i) {
    // The rank is the row's position, so reordering the table changes it: "low", in the third row,
    // gives 2.
    if (thinkingLevelLabels[i].value == value) return static_cast<int>(i);
  }
  return std::nullopt;
}

namespace {

bool isASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool isValidDynamicThinkingValue(std::string_view value) {
  // The empty test must come before front(), which is undefined on an empty view.
  if (value.empty() || value.size() > 64 || !isASCIIAlnum(value.front())) return false;
  for (char c : value) {
    if (!isASCIIAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace kelm::agent
