/*
 * Reduces ids and free text to short pieces and joins them into path segments. A segment is a
 * cleaned name followed by a key taken from the id, and PredictRootDir builds two of them, so
 * tasks with the same readable name still get different directories as long as their keys differ.
 */
#include "daemon/execenv/records/naming.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "platform/path.h"

namespace kelm::daemon::execenv {

namespace {

const RE2& nonSlugRun() {
  // Compiled on first use: naming runs only in the daemon.
  static const RE2 re("[^a-z0-9]+");
  return re;
}

std::string_view trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// The front needs no trimming, since slugBase has already removed dashes there and a cut only
// affects the end.
std::string_view trimTrailingDashes(std::string_view s) {
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// Trimmed, lower-cased, runs outside a-z and 0-9 turned into "-", "-"
// trimmed at both ends.
std::string slugBase(std::string_view text) {
  // Lower-casing comes first because the pattern would treat capitals as separators. "My Team!"
  // becomes "my team!", then "my-team-", then "my-team".
  std::string s = ToLower(TrimSpace(text));
  RE2::GlobalReplace(&s, nonSlugRun(), "-");
  return std::string(trimDashes(s));
}

std::string withoutDashes(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c != '-') out += c;
  }
  return out;
}

}  // namespace

std::string taskKey(std::string_view id) {
  std::string key = withoutDashes(id);
  if (key.size() > 12) key.erase(0, key.size() - 12);
  return key;
}

std::string shortID(std::string_view id) {
  std::string s = withoutDashes(id);
  if (s.size() > 8) s.resize(8);
  return s;
}

std::string sanitizeName(std::string_view name) {
  std::string s = slugBase(name);
  if (s.size() > 30) s = std::string(trimTrailingDashes(std::string_view(s).substr(0, 30)));
  if (s.empty()) return "agent";
  return s;
}

std::string pathSegmentKey(std::string_view id) {
  std::string key;
  // The filter runs after the cut to 12, so the key may be shorter: "../../etc/passwd" is cut to
  // "./etc/passwd" and ends as "etcpasswd".
  for (char c : AsciiToLower(taskKey(id))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
  }
  return key;
}

std::string readablePathSegment(std::string_view name, std::string_view fallback, std::string_view id) {
  std::string key = pathSegmentKey(id);
  std::string base = slugBase(name);
  if (base.empty()) base = std::string(fallback);
  // One of the 24 characters is the joining dash: a 12-character key leaves 11 for the name, a
  // 4-character key 19.
  size_t budget = key.size() < 23 ? 23 - key.size() : 0;
  if (base.size() > budget) {
    base = std::string(trimTrailingDashes(std::string_view(base).substr(0, budget)));
    if (base.empty()) base = std::string(fallback);
  }
  return base + "-" + key;
}

std::string PredictRootDir(std::string_view workspacesRoot, std::string_view workspaceID,
                           std::string_view workspaceSlug, std::string_view taskID,
                           std::string_view issueIdentifier) {
  // An empty slug or issue identifier is fine, since a fallback word replaces it; an id has no
  // substitute.
  if (workspacesRoot.empty() || workspaceID.empty() || taskID.empty()) return "";
  std::string ws = readablePathSegment(workspaceSlug, "workspace", workspaceID);
  std::string task = readablePathSegment(issueIdentifier, "task", taskID);
  return platform::JoinPath({workspacesRoot, ws, task});
}

}  // namespace kelm::daemon::execenv
