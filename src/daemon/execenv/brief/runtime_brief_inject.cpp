/*
 * Puts the generated brief into a provider's instruction file as one marker-fenced block and takes
 * it out again. Injection and clean-up find the path through the same provider lookup, so the same
 * provider and directory lead both to the same file. Both read the whole file and locate the block
 * before they write. No state is kept between calls: the markers in the file and the two line
 * feeds before them are all that clean-up has to go on.
 */
#include "daemon/execenv/brief/runtime_brief_inject.h"

#include <array>
#include <utility>

#include "agent/registry.h"
#include "daemon/execenv/brief/runtime_brief.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::daemon::execenv {

namespace {

struct instructionFileRow {
  std::string_view provider;
  std::string_view file;
};

// The size is spelled out, so a new provider needs both a row and a higher count: one row too many
// does not compile, one too few leaves an empty row at the end.
constexpr std::array<instructionFileRow, 25> kInstructionFiles = {{
    {"claude", "CLAUDE.md"},      {"qwen", "QWEN.md"},          {"codebuddy", "CODEBUDDY.md"},
    {"pi", "AGENTS.md"},          {"dim", "AGENTS.md"},         {"daz", "AGENTS.md"},
    {"grok", "AGENTS.md"},        {"kimi", "AGENTS.md"},        {"kiro", "AGENTS.md"},
    {"codex", "AGENTS.md"},       {"mcode", "AGENTS.md"},       {"qoder", "AGENTS.md"},
    {"cursor", "AGENTS.md"},      {"deveco", "AGENTS.md"},      {"hermes", "AGENTS.md"},
    {"copilot", "AGENTS.md"},     {"qwenpaw", "AGENTS.md"},     {"traecli", "AGENTS.md"},
    {"codearts", "AGENTS.md"},    {"openclaw", "AGENTS.md"},    {"opencode", "AGENTS.md"},
    {"reasonix", "AGENTS.md"},    {"zeroclaw", "AGENTS.md"},    {"qoderclicn", "AGENTS.md"},
    {"antigravity", "AGENTS.md"},
}};

std::string_view instructionFileOfType(std::string_view provider) {
  for (const auto& row : kInstructionFiles) {
    if (row.provider == provider) return row.file;
  }
  // Empty stands for "no instruction file"; runtimeConfigPath passes it on as an empty path, and
  // injection and clean-up then leave the file system alone.
  return {};
}

// Built-in runtime identities first: an identity could share a name with a
// protocol family and must then get its own family's file.
std::string_view instructionFileFor(std::string_view provider) {
  if (auto [runtime, ok] = agent::BuiltinRuntimeByID(provider); ok) {
    // Returns even when the family has no row, so an identity never falls back to a lookup by its
    // own name.
    return instructionFileOfType(runtime.ProtocolFamily);
  }
  return instructionFileOfType(provider);
}

std::string buildBlock(std::string_view content) {
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  std::string block;
  // The 3 counts the line feeds added below: after the begin marker, after the content and after
  // the end marker.
  block.reserve(kRuntimeConfigBeginMarker.size() + content.size() + kRuntimeConfigEndMarker.size() + 3);
  block.append(kRuntimeConfigBeginMarker).append("\n").append(content).append("\n");
  block.append(kRuntimeConfigEndMarker).append("\n");
  return block;
}

}  // namespace

MarkerBlock locateMarkerBlock(std::string_view content) {
  const std::size_t start = content.find(kRuntimeConfigBeginMarker);
  if (start == std::string_view::npos) return {};
  // Searching from behind the begin marker keeps End above Start even when an end marker stands
  // earlier in the text.
  const std::size_t endMarker = content.find(kRuntimeConfigEndMarker, start + kRuntimeConfigBeginMarker.size());
  if (endMarker == std::string_view::npos) return {start, content.size(), true};
  std::size_t end = endMarker + kRuntimeConfigEndMarker.size();
  // Takes in the line feed that buildBlock writes; left outside, one more would pile up after the
  // block with each injection.
  if (end < content.size() && content[end] == '\n') ++end;
  return {start, end, true};
}

std::string runtimeConfigPath(std::string_view workDir, std::string_view provider) {
  std::string_view file = instructionFileFor(provider);
  if (file.empty()) return {};
  return platform::JoinPath({workDir, file});
}

Status writeRuntimeConfigFile(const std::string& path, std::string_view content) {
  const std::string block = buildBlock(content);
  auto existing = platform::ReadRegularFileFollowingLinks(path, kRuntimeConfigReadLimit);
  if (!existing) {
    // Only a missing file leads to creation. Any other read failure stops below, before a write
    // could replace text that was never read.
    if (platform::IsNotExist(existing.error())) return platform::WriteFileFollowingLinks(path, block, 0644);
    return Fail(Wrapf(std::move(existing).error(), "read existing runtime config {}", path));
  }
  const std::string& old = *existing;
  std::string updated;
  if (MarkerBlock found = locateMarkerBlock(old); found.Found) {
    // Old text of 100 bytes with its block at 20 to 60 and a new block of 50 bytes gives 20 + 50 +
    // 40 = 110.
    updated.reserve(found.Start + block.size() + (old.size() - found.End));
    updated.append(old, 0, found.Start).append(block).append(old, found.End);
  } else {
    updated.reserve(old.size() + 2 + block.size());
    // The separator is added on this path only, so later injections, which replace in place, do
    // not add line feeds.
    updated.append(old).append("\n\n").append(block);
  }
  return platform::WriteFileFollowingLinks(path, updated, 0644);
}

RuntimeConfigInjection InjectRuntimeConfig(std::string_view workDir, std::string_view provider,
                                           const TaskContextForEnv& task, platform::TargetOS os) {
  RuntimeConfigInjection out;
  out.Content = buildMetaSkillContentSlim(task, os);
  const std::string path = runtimeConfigPath(workDir, provider);
  if (!path.empty()) out.Err = writeRuntimeConfigFile(path, out.Content);
  return out;
}

Status CleanupRuntimeConfig(std::string_view workDir, std::string_view provider) {
  const std::string path = runtimeConfigPath(workDir, provider);
  if (path.empty()) return {};
  auto existing = platform::ReadRegularFileFollowingLinks(path, kRuntimeConfigReadLimit);
  if (!existing) {
    if (platform::IsNotExist(existing.error())) return {};
    return Fail(Wrapf(std::move(existing).error(), "read runtime config {}", path));
  }
  const std::string& content = *existing;
  const MarkerBlock found = locateMarkerBlock(content);
  if (!found.Found) return {};

  // The two line feeds before the block are the separator injection added
  // to a file that had no block; they go with it.
  std::size_t cut = found.Start;
  bool separator = false;
  // With "# Mine" and three line feeds before a block at 9, bytes 7 and 8 match and cut becomes 7,
  // which keeps the user's own line feed. The test for 2 stops the unsigned subtraction from
  // wrapping.
  if (cut >= 2 && content.compare(cut - 2, 2, "\n\n") == 0) {
    cut -= 2;
    separator = true;
  }
  std::string rest;
  rest.reserve(cut + (content.size() - found.End));
  rest.append(content, 0, cut).append(content, found.End);

  // A separator means the file existed before the first injection, even if
  // it was empty then; without one and with nothing left, the daemon made it.
  if (!rest.empty() || separator) return platform::WriteFileFollowingLinks(path, rest, 0644);
  // A file that vanished between the read and the removal counts as success, since it is gone as
  // wanted.
  if (auto removed = platform::Remove(path); !removed && !platform::IsNotExist(removed.error())) {
    return Fail(Wrapf(std::move(removed).error(), "remove runtime config {}", path));
  }
  return {};
}

}  // namespace kelm::daemon::execenv
