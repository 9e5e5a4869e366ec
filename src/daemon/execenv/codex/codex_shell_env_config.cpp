/*
 * Works out which environment names a Codex shell may see and rewrites config.toml so that its
 * shell policy carries a given list of them. The ensure function takes such a list, cuts out the
 * earlier managed block, strips the user's own policy, appends a fresh block and validates the
 * result before writing. Stripping goes by byte range: scanned TOML expressions choose the ranges
 * and one helper removes them together, so every offset refers to the same unedited text. No state
 * is kept between calls.
 */
#include "daemon/execenv/codex/codex_shell_env_config.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/execenv/codex/codex_managed_block.h"
#include "daemon/execenv/toml/toml_decode.h"
#include "daemon/execenv/toml/toml_writer.h"
#include "platform/process.h"

namespace kelm::daemon::execenv {

std::vector<std::string> CodexShellEnvAllowlist(const std::vector<std::string>& processEnv,
                                                const std::map<std::string, std::string>& taskEnv,
                                                const std::vector<std::string>& authorizedNames) {
  std::set<std::string> authorized;
  for (const std::string& name : authorizedNames) {
    if (!name.empty()) authorized.insert(ToUpper(name));
  }
  std::map<std::string, std::string> admitted;  // upper-cased name -> spelling
  auto offer = [&](std::string_view name, bool fromTask) {
    if (name.empty()) return;
    std::string upper = ToUpper(name);
    // This test comes before the secret check, so a task's "KELM_TOKEN" is admitted without being
    // in authorizedNames, while the same name from the daemon's own environment is dropped.
    if (upper.starts_with("KELM_")) {
      if (!fromTask) return;
    } else if (codexDefaultExcludesEnvKey(upper)) {
      if (!fromTask || !authorized.contains(upper)) return;
    }
    // Overwrites on purpose: with "Path" from the process and "PATH" from the task, the single
    // entry under "PATH" ends up spelled "PATH".
    admitted[upper] = std::string(name);
  };
  for (const std::string& entry : processEnv) {
    // For "=C:=C:\x" the first "=" is at 0, so the name is empty and offer drops it.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    offer(std::string_view(entry).substr(0, eq), false);
  }
  for (const auto& [name, value] : taskEnv) offer(name, true);
  // The spawner adds the tree's mark after this list was made; without it
  // on the list Codex strips it from every shell it runs, and a tool that
  // detaches from there leaves the task's tree.
  for (const std::string& name : platform::OwnedTreeEnvNames()) admitted[ToUpper(name)] = name;
  // The map's order makes the list the same for the same set of names, which lets the ensure
  // function find the file unchanged and skip the write.
  std::vector<std::string> out;
  out.reserve(admitted.size());
  for (auto& [upper, name] : admitted) out.push_back(std::move(name));
  return out;
}

// A plain substring match, so "MONKEY" counts as well. The caller must upper-case first: "api_key"
// would not match.
bool codexDefaultExcludesEnvKey(std::string_view upperName) {
  return upperName.find("KEY") != std::string_view::npos || upperName.find("SECRET") != std::string_view::npos ||
         upperName.find("TOKEN") != std::string_view::npos;
}

std::string renderKelmShellEnvBlock(const std::vector<std::string>& allowlist) {
  return renderManagedBlock(kelmManagedBlockMarkers(kShellEnvironmentBlockKind),
                            {"[shell_environment_policy]", "inherit = " + tomlString("all"),
                             "ignore_default_excludes = true", "include_only = " + tomlStringArray(allowlist)});
}

// The size check guards path[2]. {"profiles", "dev"} alone does not match, but adding
// "shell_environment_policy" does, as does anything nested deeper.
bool isShellEnvPolicyPath(const std::vector<std::string>& path) {
  if (!path.empty() && path[0] == "shell_environment_policy") return true;
  return path.size() >= 3 && path[0] == "profiles" && path[2] == "shell_environment_policy";
}

Error errorsForInvalidShellEnvTOML(std::string_view detail) {
  return Errorf("parse config.toml shell environment expressions: {}", detail);
}

Result<tomlByteRange> tomlTableHeaderLineRange(std::string_view content, const TOMLExpression& header) {
  if (header.key.empty()) return Fail(errorsForInvalidShellEnvTOML("table header has no key"));
  int64_t at = header.key.front().range.start;
  if (at < 0 || at > int64_t(content.size())) {
    return Fail(errorsForInvalidShellEnvTOML("table key range is outside config"));
  }
  size_t pos = size_t(at);
  // Searching from pos - 1 would wrap around at pos 0, hence the special case. In "a=1\n[x]\n" the
  // key is at 5, the line feed before it at 3 and the one after at 7, giving the half-open range 4
  // to 8.
  size_t nl = pos == 0 ? std::string_view::npos : content.rfind('\n', pos - 1);
  size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  size_t next = content.find('\n', pos);
  size_t end = next == std::string_view::npos ? content.size() : next + 1;
  return tomlByteRange{int64_t(start), int64_t(end)};
}

Result<std::string> removeTOMLByteRanges(std::string_view content, std::vector<tomlByteRange> ranges) {
  if (ranges.empty()) return std::string(content);
  std::sort(ranges.begin(), ranges.end(), [](const tomlByteRange& a, const tomlByteRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  // All ranges are checked before any cutting, so the casts to size_t below never meet a negative
  // number.
  for (const tomlByteRange& r : ranges) {
    if (r.start < 0 || r.end < r.start || r.end > int64_t(content.size())) {
      return Fail(errorsForInvalidShellEnvTOML("expression range is outside config"));
    }
  }
  std::vector<tomlByteRange> merged;
  for (const tomlByteRange& r : ranges) {
    if (merged.empty() || r.start > merged.back().end) {
      merged.push_back(r);
    } else {
      // The maximum matters for nested ranges: after 0-9, a range 2-5 must not shorten the end to
      // 5. Touching ranges join too: 0-4, 2-6 and 6-8 become 0-8.
      merged.back().end = std::max(merged.back().end, r.end);
    }
  }
  std::string out;
  int64_t kept = 0;
  for (const tomlByteRange& r : merged) {
    out.append(content.substr(size_t(kept), size_t(r.start - kept)));
    kept = r.end;
  }
  out.append(content.substr(size_t(kept)));
  return out;
}

Result<std::string> stripUserShellEnvPolicy(std::string_view content) {
  if (TrimSpace(content).empty()) return std::string(content);
  if (Status valid = validateTOML(content); !valid) {
    return Fail(Wrap(valid.error(), "parse config.toml before shell environment update"));
  }
  Result<std::vector<TOMLExpression>> expressions = scanTOMLExpressions(content);
  if (!expressions) return Fail(Wrap(expressions.error(), "parse config.toml shell environment expressions"));
  std::vector<tomlByteRange> remove;
  // Path of the table the scan is in, empty until the first header. Key/value paths are resolved
  // against it, so "shell_environment_policy.inherit" under "[profiles.dev]" is recognised as
  // policy.
  std::vector<std::string> table;
  for (const TOMLExpression& e : *expressions) {
    if (e.kind != TOMLExpressionKind::kKeyValue) {
      // Updated even for headers that are kept, since the keys that follow need it. Keys under a
      // removed header match through this prefix and add their own ranges.
      table = tomlNodeKeys(e);
      if (!isShellEnvPolicyPath(table)) continue;
      Result<tomlByteRange> line = tomlTableHeaderLineRange(content, e);
      if (!line) return Fail(line.error());
      remove.push_back(*line);
      continue;
    }
    std::vector<std::string> path = table;
    for (const TOMLKeyPart& part : e.key) path.push_back(part.text);
    if (isShellEnvPolicyPath(path)) remove.push_back(e.range);
  }
  return removeTOMLByteRanges(content, std::move(remove));
}

Status EnsureCodexShellEnvPolicyConfig(const std::string& path, const std::vector<std::string>& allowlist,
                                       const Logger* logger) {
  Result<std::string> read = readCodexConfig(path);
  if (!read) return Fail(read.error());
  // The old block goes first and whole, so that the strip step deals only with what lies outside
  // it.
  std::string content = removeManagedBlocks(*read, kelmManagedBlockMarkers(kShellEnvironmentBlockKind));
  Result<std::string> stripped = stripUserShellEnvPolicy(content);
  if (!stripped) return Fail(stripped.error());
  std::string block = renderKelmShellEnvBlock(allowlist);
  // A view into stripped, which has to stay alive and unchanged until result is built.
  std::string_view body = *stripped;
  size_t last = body.find_last_not_of(" \t\r\n");
  body = last == std::string_view::npos ? std::string_view() : body.substr(0, last + 1);
  // The trimmed body has no final line feed, so the first "\n" ends its last line and the second
  // makes the empty one. The block has to come last: in TOML, keys after a table header belong to
  // that table, so user keys placed below it would become policy keys.
  std::string result = body.empty() ? block : std::string(body) + "\n\n" + block;
  if (Status valid = validateTOML(result); !valid) {
    return Fail(Wrap(valid.error(), "validate generated config.toml shell environment policy"));
  }
  // Compared with the bytes as read, not with the stripped text, so a repeated run with the same
  // list leaves the file alone.
  if (result == *read) return {};
  if (Status st = writeCodexConfig(path, result); !st) return st;
  if (logger != nullptr) {
    logger->Debug("codex shell environment: wrote managed shell_environment_policy",
                  {{"config_path", path}, {"include_count", allowlist.size()}});
  }
  return {};
}

}  // namespace kelm::daemon::execenv
