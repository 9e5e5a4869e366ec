/*
 * Switches Codex's native memory and multi-agent features off in a config.toml, unless an
 * environment variable asks to leave them alone. Both ensure functions take the same path: read
 * the file, remove the managed blocks of an earlier run, strip the user's own lines for the same
 * keys, insert fresh blocks, and write only if the text changed. Stripping must come before
 * inserting, because TOML forbids a key set twice. If the table exists, bare keys go under its
 * header; otherwise dotted keys go to the top, since root keys must precede the first table
 * header.
 */
#include "daemon/execenv/codex/codex_features_config.h"

#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/execenv/codex/codex_managed_block.h"
#include "platform/env.h"

namespace kelm::daemon::execenv {
namespace {

// Ignores case and surrounding blanks, so " True " counts as on. Any other value, such as "0" or
// "enabled", counts as off.
bool switchOn(const char* name) {
  std::string v = ToLower(TrimSpace(platform::Getenv(name)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool isFeaturesHeader(std::string_view line) { return isNamedTableHeaderLine(line, "features"); }
bool isMemoriesHeader(std::string_view line) { return isNamedTableHeaderLine(line, "memories"); }

// The table a line belongs to while a file is read from top to bottom; kRoot holds until the first
// header.
enum class Table { kRoot, kFeatures, kMemories, kOther };

// Drops the lines that drop() selects for the table each line stands in.
// memoriesCounts: whether a [memories] header enters that table (else it is
// any other table).
template <class Drop>
std::string stripDirectives(std::string_view content, bool memoriesCounts, Drop drop) {
  // Holds views into content, which must stay alive until the lines are joined at the end.
  std::vector<std::string_view> kept;
  Table table = Table::kRoot;
  for (std::string_view line : splitLines(content)) {
    // The two named headers are tested before the general one, which would otherwise file them
    // under kOther. Header lines are never offered to drop(), so a table stays even when all its
    // keys go.
    if (isFeaturesHeader(line)) {
      table = Table::kFeatures;
    } else if (memoriesCounts && isMemoriesHeader(line)) {
      table = Table::kMemories;
    } else if (isTableHeaderLine(line)) {
      table = Table::kOther;
    } else if (drop(table, line)) {
      continue;
    }
    kept.push_back(line);
  }
  return joinLines(kept);
}

std::string withoutLeadingLineFeeds(std::string s) {
  // When the text is nothing but line feeds there is no other character to find, and the whole
  // string is erased.
  size_t lead = s.find_first_not_of('\n');
  s.erase(0, lead == std::string::npos ? s.size() : lead);
  return s;
}

// block + "\n" + content, or either alone when the other is empty.
std::string prepend(std::string_view block, std::string_view content) {
  if (block.empty()) return std::string(content);
  if (content.empty()) return std::string(block);
  return std::string(block) + "\n" + std::string(content);
}

// Puts the block directly under the first line that headerTest accepts, so its bare keys belong to
// that table and not to a later one. Without such a line the content comes back unchanged and the
// block is not inserted, so callers check for the header first.
std::string insertAfterHeader(std::string_view content, const std::function<bool(std::string_view)>& headerTest,
                              std::string_view block, bool dropEmptyLines) {
  std::vector<std::string_view> lines = splitLines(content);
  size_t header = 0;
  while (header < lines.size() && !headerTest(lines[header])) ++header;
  if (header == lines.size()) return std::string(content);
  while (!block.empty() && block.back() == '\n') block.remove_suffix(1);
  std::vector<std::string_view> out(lines.begin(), lines.begin() + long(header) + 1);
  for (std::string_view b : splitLines(block)) out.push_back(b);
  // With dropEmptyLines, blank lines after the header are skipped, but the last line is always
  // kept, even if empty, so a final line feed is not lost. For "[features]", "", "", "a = 1" rest
  // moves from 1 to 3, and the block ends up right between the header and "a = 1".
  size_t rest = header + 1;
  if (dropEmptyLines) {
    while (lines.size() - rest > 1 && lines[rest].empty()) ++rest;
  }
  out.insert(out.end(), lines.begin() + long(rest), lines.end());
  return joinLines(out);
}

}  // namespace

bool codexMemoryEnabled() { return switchOn("KELM_CODEX_MEMORY"); }
bool codexMultiAgentEnabled() { return switchOn("KELM_CODEX_MULTI_AGENT"); }

// The two spellings set the same key: the bare one is valid only under [features], the dotted one
// only at the root.
std::string renderKelmMemoryFeatureBlock(bool inTable) {
  return renderManagedBlock(kelmManagedBlockMarkers(kMemoryFeatureBlockKind),
                            {inTable ? "memories = false" : "features.memories = false"});
}

std::string renderKelmMemoryConfigBlock(bool inTable) {
  ManagedBlockMarkers m = kelmManagedBlockMarkers(kMemoryConfigBlockKind);
  if (inTable) return renderManagedBlock(m, {"generate_memories = false", "use_memories = false"});
  return renderManagedBlock(m, {"memories.generate_memories = false", "memories.use_memories = false"});
}

std::string renderKelmMultiAgentBlock(bool inTable) {
  return renderManagedBlock(kelmManagedBlockMarkers(kMultiAgentBlockKind),
                            {inTable ? "multi_agent = false" : "features.multi_agent = false"});
}

std::string stripUserMemoryDirectives(std::string_view content) {
  return stripDirectives(content, true, [](Table table, std::string_view line) {
    switch (table) {
      case Table::kRoot:
        // The same setting is written differently in each place: `features.memories` at the root,
        // `memories` under [features]. A key named `memories` in some other table means something
        // else and is kept.
        return isKeyLine(line, {"features", "memories"}) || isKeyLine(line, {"memories", "generate_memories"}) ||
               isKeyLine(line, {"memories", "use_memories"});
      case Table::kFeatures:
        return isKeyLine(line, {"memories"});
      case Table::kMemories:
        return isKeyLine(line, {"generate_memories"}) || isKeyLine(line, {"use_memories"});
      case Table::kOther:
        return false;
    }
    return false;
  });
}

std::string stripUserMultiAgentDirectives(std::string_view content) {
  // Passes false because no multi-agent key lives under [memories]; that header merely ends the
  // table before it.
  return stripDirectives(content, false, [](Table table, std::string_view line) {
    if (table == Table::kRoot) return isKeyLine(line, {"features", "multi_agent"});
    if (table == Table::kFeatures) return isKeyLine(line, {"multi_agent"});
    return false;
  });
}

// Decides the form of the block. A dotted `features.` key at the root together with a [features]
// header would define the table twice, which TOML rejects.
bool hasRootFeaturesTable(std::string_view content) {
  for (std::string_view line : splitLines(content)) {
    if (isFeaturesHeader(line)) return true;
  }
  return false;
}

bool hasRootMemoriesTable(std::string_view content) {
  for (std::string_view line : splitLines(content)) {
    if (isMemoriesHeader(line)) return true;
  }
  return false;
}

std::string injectAfterHeader(std::string_view content, const std::function<bool(std::string_view)>& headerTest,
                              std::string_view block) {
  return insertAfterHeader(content, headerTest, block, true);
}

std::string injectMemoryFeatureBlockIntoFeaturesTable(std::string_view content) {
  return injectAfterHeader(content, isFeaturesHeader, renderKelmMemoryFeatureBlock(true));
}

std::string injectMemoryConfigBlockIntoMemoriesTable(std::string_view content) {
  return injectAfterHeader(content, isMemoriesHeader, renderKelmMemoryConfigBlock(true));
}

std::string injectManagedBlockIntoFeaturesTable(std::string_view content) {
  // Keeps blank lines after the header, unlike the memory blocks, which go through
  // injectAfterHeader.
  return insertAfterHeader(content, isFeaturesHeader, renderKelmMultiAgentBlock(true), false);
}

Status ensureCodexMultiAgentConfig(const std::string& path, const Logger* logger) {
  // Returns before the file is read, so neither the user's lines nor a managed block already there
  // is touched.
  if (codexMultiAgentEnabled()) {
    if (logger != nullptr) {
      logger->Info("codex multi-agent: leaving Codex native multi-agent untouched per KELM_CODEX_MULTI_AGENT",
                   {{"config_path", path}});
    }
    return {};
  }
  Result<std::string> read = readCodexConfig(path);
  if (!read) return Fail(read.error());
  std::string content = removeManagedBlocks(*read, kelmManagedBlockMarkers(kMultiAgentBlockKind));
  content = stripUserMultiAgentDirectives(content);
  std::string result;
  if (hasRootFeaturesTable(content)) {
    result = injectManagedBlockIntoFeaturesTable(content);
  } else {
    // Leading line feeds are cut because prepend adds its own separator; otherwise blank lines
    // could pile up under the block.
    result = prepend(renderKelmMultiAgentBlock(false), withoutLeadingLineFeeds(std::move(content)));
  }
  // Compares with the text as read, not with the stripped one, so a file already in the wanted
  // form is not rewritten.
  if (result == *read) return {};
  return writeCodexConfig(path, result);
}

Status ensureCodexMemoryConfig(const std::string& path, const Logger* logger) {
  if (codexMemoryEnabled()) {
    if (logger != nullptr) {
      logger->Info("codex memory: leaving Codex native memory untouched per KELM_CODEX_MEMORY",
                   {{"config_path", path}});
    }
    return {};
  }
  Result<std::string> read = readCodexConfig(path);
  if (!read) return Fail(read.error());
  std::string content = removeManagedBlocks(*read, kelmManagedBlockMarkers(kMemoryFeatureBlockKind));
  content = removeManagedBlocks(content, kelmManagedBlockMarkers(kMemoryConfigBlockKind));
  content = stripUserMemoryDirectives(content);
  // The tables are looked up separately, since a file may have either one. With only [features],
  // `memories = false` goes under that header, while `memories.generate_memories = false` and its
  // partner go to the top in dotted form.
  bool features = hasRootFeaturesTable(content);
  bool memories = hasRootMemoriesTable(content);
  if (features) content = injectMemoryFeatureBlockIntoFeaturesTable(content);
  if (memories) content = injectMemoryConfigBlockIntoMemoriesTable(content);
  std::string prefix;
  if (!features) prefix += renderKelmMemoryFeatureBlock(false);
  if (!memories) prefix += renderKelmMemoryConfigBlock(false);
  // With both tables present the prefix is empty, and prepend returns the content alone.
  std::string result = prepend(prefix, withoutLeadingLineFeeds(std::move(content)));
  if (result == *read) return {};
  return writeCodexConfig(path, result);
}

}  // namespace kelm::daemon::execenv
