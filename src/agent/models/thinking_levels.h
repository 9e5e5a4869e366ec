#pragma once
// The fixed thinking-level tables that the discovery routines share, and the
// rule for a thinking value read from an agent program's own output.
//
// The tables are constant arrays (nothing is built at start-up); look-ups
// are pure functions, safe for concurrent use.

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace kelm::agent {

struct thinkingLevelName {
  std::string_view value;
  std::string_view label;
};

// The common levels, weakest first (the OpenCode family labels its levels
// with it).
inline constexpr std::array<thinkingLevelName, 7> thinkingLevelLabels = {{
    {"none", "None"},
    {"minimal", "Minimal"},
    {"low", "Low"},
    {"medium", "Medium"},
    {"high", "High"},
    {"xhigh", "Extra high"},
    {"max", "Max"},
}};

// pi and omp call the weakest level "off".
inline constexpr std::array<thinkingLevelName, 7> piThinkingLevelLabels = {{
    {"off", "Off"},
    {"minimal", "Minimal"},
    {"low", "Low"},
    {"medium", "Medium"},
    {"high", "High"},
    {"xhigh", "Extra high"},
    {"max", "Max"},
}};

// codex adds "ultra" above "max".
inline constexpr std::array<thinkingLevelName, 8> codexThinkingLevelLabels = {{
    {"none", "None"},
    {"minimal", "Minimal"},
    {"low", "Low"},
    {"medium", "Medium"},
    {"high", "High"},
    {"xhigh", "Extra high"},
    {"max", "Max"},
    {"ultra", "Ultra"},
}};

// The label of value in table (exact comparison), or none.
std::optional<std::string_view> thinkingLevelLabel(std::span<const thinkingLevelName> table, std::string_view value);

// The strength of a common level: "none" 0, "minimal" 1 … "max" 6; none for
// any other value. Orders the OpenCode family's levels.
std::optional<int> thinkingLevelRank(std::string_view value);

// Whether a thinking value taken from an agent program's output may be
// offered: 1 to 64 bytes of ASCII letters, digits, "-", "_" and ".", the
// first a letter or digit. Keeps odd program output out of the catalog and
// off the command line of later runs.
bool isValidDynamicThinkingValue(std::string_view value);

}  // namespace kelm::agent
