/*
 * Works out which sandbox mode Codex should run under and keeps it in config.toml as a managed
 * block. The windows.sandbox setting, taken from the configuration text or from custom arguments,
 * is reduced to one of three states, and the policy function turns a state into mode, network flag
 * and reason. ensureCodexSandboxConfig receives the chosen mode from its caller, clears older
 * directives if the file has no block yet, puts the block at the top and writes only when the text
 * differs.
 */
#include "daemon/execenv/codex/codex_sandbox_config.h"

#include "base/strings.h"
#include "daemon/execenv/codex/codex_managed_block.h"
#include "daemon/execenv/toml/toml_decode.h"
#include "daemon/execenv/toml/toml_writer.h"

namespace kelm::daemon::execenv {
namespace {

bool isArgSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The text after the "=" of "windows.sandbox = …" (white space allowed at the
// start, around the dot and before "="), or nullopt for any other override.
std::optional<std::string_view> windowsSandboxOverride(std::string_view v) {
  size_t i = 0;
  auto skip = [&] {
    while (i < v.size() && isArgSpace(v[i])) ++i;
  };
  // Moves the position only on a match. The position never passes the end of the text, so substr
  // cannot throw, and a shorter rest simply compares unequal.
  auto word = [&](std::string_view w) {
    if (v.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  skip();
  if (!word("windows")) return std::nullopt;
  skip();
  if (!word(".")) return std::nullopt;
  skip();
  if (!word("sandbox")) return std::nullopt;
  skip();
  // Requiring "=" here rejects longer names: "windows.sandbox_x=1" stops at the underscore.
  if (!word("=")) return std::nullopt;
  return v.substr(i);
}

}  // namespace

// Accepts bare and quoted text alike: "elevated" with or without quotes is configured natively,
// and a pair of quotes with nothing inside counts as not configured. The comparison is
// case-sensitive, so "Elevated" is undecidable.
windowsSandboxState classifyWindowsSandboxValue(std::string_view value) {
  std::string_view v = TrimSpace(value);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  v = TrimSpace(v);
  if (v.empty()) return windowsSandboxState::kNotConfigured;
  if (v == "elevated" || v == "unelevated") return windowsSandboxState::kConfiguredNatively;
  return windowsSandboxState::kUndecidable;
}

windowsSandboxState windowsSandboxFromConfig(std::string_view configText) {
  Result<std::optional<std::string>> value = tomlStringAt(configText, {"windows", "sandbox"});
  // Text that cannot be decoded must not pass for an absent setting, because absence leads to full
  // access in the policy below.
  if (!value) return windowsSandboxState::kUndecidable;
  return classifyWindowsSandboxValue(value->value_or(""));
}

// The last windows.sandbox override decides, replacing the state from earlier ones; overrides of
// other keys leave it alone.
windowsSandboxState windowsSandboxFromCustomArgs(const std::vector<std::string>& args) {
  windowsSandboxState state = windowsSandboxState::kNotConfigured;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view flag = arg;
    std::optional<std::string_view> value;
    // Only the first "=" splits: "-c=windows.sandbox=elevated" gives the flag "-c" and the value
    // "windows.sandbox=elevated".
    if (size_t eq = arg.find('='); eq != std::string_view::npos && eq > 0) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (flag != "-c" && flag != "--config") continue;
    if (!value) {
      // A trailing flag without a value ends the scan and keeps the state found so far.
      if (i + 1 >= args.size()) break;
      // The next argument is consumed as the value even if it looks like a flag itself.
      value = args[++i];
    }
    if (auto text = windowsSandboxOverride(*value)) state = classifyWindowsSandboxValue(*text);
  }
  return state;
}

codexSandboxPolicy codexSandboxPolicyForConfig(std::string_view platform, std::string_view codexVersion,
                                               windowsSandboxState state) {
  (void)platform;  // "" means "windows"; Windows rules are the only ones.
  (void)codexVersion;
  switch (state) {
    case windowsSandboxState::kConfiguredNatively:
      return {std::string(kSandboxWorkspaceWrite), true,
              "codex on windows: native windows.sandbox configured; keeping workspace-write so Codex enforces task "
              "isolation",
              ""};
    // Gets the same mode and network access as a native sandbox; only the reason differs.
    case windowsSandboxState::kUndecidable:
      return {std::string(kSandboxWorkspaceWrite), true,
              "codex on windows: windows.sandbox config undecidable (unreadable/unparseable/invalid); failing closed "
              "to workspace-write rather than loosening",
              ""};
    case windowsSandboxState::kNotConfigured:
    default:
      // The false network flag has no effect in this mode, since the renderer writes a network
      // line for workspace-write only.
      return {std::string(kSandboxDangerFullAccess), false,
              "codex on windows: compatibility fallback; no native windows.sandbox configured", ""};
  }
}

std::string renderKelmManagedBlock(std::string_view mode, bool networkAccess, std::string_view reason,
                                   std::string_view hint) {
  (void)reason;  // for the log only
  (void)hint;
  ManagedBlockMarkers m = kelmManagedBlockMarkers(kSandboxBlockKind);
  std::string modeLine = "sandbox_mode = " + tomlBasicString(mode);
  if (mode != kSandboxWorkspaceWrite) return renderManagedBlock(m, {modeLine});
  // A dotted key instead of a table header keeps the text after the block at the root; a header
  // would draw the root keys that follow into its table.
  std::string netLine =
      std::string("sandbox_workspace_write.network_access = ") + (networkAccess ? "true" : "false");
  return renderManagedBlock(m, {modeLine, netLine});
}

std::string upsertKelmManagedBlock(std::string_view content, std::string_view mode, bool networkAccess,
                                   std::string_view reason, std::string_view hint) {
  std::string rest = removeManagedBlocks(content, kelmManagedBlockMarkers(kSandboxBlockKind));
  // Dropping leading line feeds keeps repeated runs stable: the separator added below would
  // otherwise pile up with each update.
  size_t lead = rest.find_first_not_of('\n');
  rest.erase(0, lead == std::string::npos ? rest.size() : lead);
  // The block goes first because its keys must be at the root; after a table header they would
  // belong to that table.
  std::string out = renderKelmManagedBlock(mode, networkAccess, reason, hint);
  if (!rest.empty()) out += "\n" + rest;
  return out;
}

std::string stripLegacySandboxDirectives(std::string_view content) {
  std::vector<std::string_view> kept;
  bool atRoot = true;
  bool inWorkspaceWrite = false;
  for (std::string_view line : splitLines(content)) {
    // Each header ends the previous table, so dropping stops at the next one. The
    // sandbox_workspace_write header goes together with its keys.
    if (isTableHeaderLine(line)) {
      atRoot = false;
      // A header written with inner spaces or a comment names the same table;
      // leaving its keys would clash with the block's dotted key.
      inWorkspaceWrite = isNamedTableHeaderLine(line, "sandbox_workspace_write");
      if (!inWorkspaceWrite) kept.push_back(line);
      continue;
    }
    if (inWorkspaceWrite) continue;
    // Not limited to the root: a sandbox_mode line under another table is dropped as well.
    if (TrimSpace(line).starts_with("sandbox_mode")) continue;
    // A root dotted key of the same table would define a key twice next to
    // the block's own (Codex then rejects the whole file).
    if (atRoot && isKeyLine(line, {"sandbox_workspace_write", "network_access"})) continue;
    kept.push_back(line);
  }
  return joinLines(kept);
}

Status ensureCodexSandboxConfig(const std::string& path, std::string_view mode, bool networkAccess,
                                std::string_view reason, std::string_view hint, std::string_view codexVersion,
                                const Logger* logger) {
  Result<std::string> read = readCodexConfig(path);
  if (!read) return Fail(read.error());
  std::string content = *read;
  // Older directives are cleared only while the file has no block; later runs just replace the
  // block and leave the rest as it is.
  if (!content.empty() && !findManagedBlock(content, kelmManagedBlockMarkers(kSandboxBlockKind))) {
    content = stripLegacySandboxDirectives(content);
  }
  std::string result = upsertKelmManagedBlock(content, mode, networkAccess, reason, hint);
  // Compared with the text as read, so cleared directives count as a change. An up-to-date file is
  // neither rewritten nor warned about again.
  if (result == *read) return {};
  // Logged before the write, so the warning appears even if writing then fails.
  if (mode == kSandboxDangerFullAccess && logger != nullptr) {
    LogFields fields = {{"reason", std::string(reason)},
                        {"codex_version", codexVersion.empty() ? std::string("unknown") : std::string(codexVersion)},
                        {"config_path", path}};
    if (!hint.empty()) fields.push_back({"hint", std::string(hint)});
    logger->LogFieldsAt(LogLevel::kWarn, "codex sandbox: running unsandboxed with danger-full-access", fields);
  }
  return writeCodexConfig(path, result);
}

}  // namespace kelm::daemon::execenv
