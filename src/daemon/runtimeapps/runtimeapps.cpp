/*
 * Builds the JSON for a connected app and derives a readable name from a toolkit slug;
 * DisplayNameForToolkitSlug cuts the slug into words and hands each to titleASCII.
 */
#include "daemon/runtimeapps/runtimeapps.h"

#include "base/strings.h"

namespace kelm::daemon::runtimeapps {

nlohmann::ordered_json connectedAppJSON(const ConnectedApp& app) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["provider"] = app.Provider;
  out["server_name"] = app.ServerName;
  out["toolkit_slug"] = app.ToolkitSlug;
  if (!app.ToolkitName.empty()) out["toolkit_name"] = app.ToolkitName;
  return out;
}

std::string titleASCII(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    // Plain range checks instead of tolower keep the result independent of the locale and leave
    // UTF-8 bytes alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string DisplayNameForToolkitSlug(std::string_view slug) {
  std::string_view trimmed = TrimSpace(slug);
  if (trimmed.empty()) return {};
  if (trimmed == "github") return "GitHub";
  if (trimmed == "linkedin") return "LinkedIn";
  if (trimmed == "gmail") return "Gmail";
  std::string out;
  size_t i = 0;
  while (i < trimmed.size()) {
    while (i < trimmed.size() && (trimmed[i] == '_' || trimmed[i] == '-')) ++i;
    size_t start = i;
    while (i < trimmed.size() && trimmed[i] != '_' && trimmed[i] != '-') ++i;
    // True only after trailing separators: in "drive_" the second pass skips "_" and finds no
    // word, so no stray space is added.
    if (i == start) continue;
    if (!out.empty()) out += ' ';
    out += titleASCII(trimmed.substr(start, i - start));
  }
  if (out.empty()) return std::string(trimmed);
  return out;
}

}  // namespace kelm::daemon::runtimeapps
