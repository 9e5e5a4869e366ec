#pragma once
// The memory and multi-agent blocks of a task's Codex config.toml. The
// daemon turns off Codex's native memories and its multi-agent mode for its
// tasks unless KELM_CODEX_MEMORY / KELM_CODEX_MULTI_AGENT leave them to
// Codex's own configuration. Each block has a root form with dotted keys
// (top of the file) and an in-table form placed right after the user's
// [features] or [memories] header when there is one.
//
// The ensure functions touch only the given file; everything is safe for
// concurrent use on different files.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace kelm::daemon::execenv {

// KELM_CODEX_MEMORY / KELM_CODEX_MULTI_AGENT, read at every call, trimmed and
// lower-cased, is "1", "on", "yes" or "true". Unset or anything else: false.
bool codexMemoryEnabled();
bool codexMultiAgentEnabled();

// The blocks, in-table form when inTable is true, root form otherwise.
std::string renderKelmMemoryFeatureBlock(bool inTable);
std::string renderKelmMemoryConfigBlock(bool inTable);
std::string renderKelmMultiAgentBlock(bool inTable);

// The user's own settings of these features, line by line: at the root
// features.memories, memories.generate_memories and memories.use_memories
// (memory) or features.multi_agent (multi-agent); inside [features] memories
// or multi_agent; inside [memories] generate_memories and use_memories
// (memory only). Every other line, header lines, blank lines and comments
// included, stays byte for byte.
std::string stripUserMemoryDirectives(std::string_view content);
std::string stripUserMultiAgentDirectives(std::string_view content);

// Whether some line is a [features] (or [memories]) header line: inner white
// space and a trailing comment allowed, "[[features]]" and "[features.x]"
// not.
bool hasRootFeaturesTable(std::string_view content);
bool hasRootMemoriesTable(std::string_view content);

// The block's lines inserted right after the first line that passes
// headerTest; of the lines after the header, leading empty lines are dropped
// while more than one line is left. content unchanged when no line passes.
std::string injectAfterHeader(std::string_view content, const std::function<bool(std::string_view)>& headerTest,
                              std::string_view block);
std::string injectMemoryFeatureBlockIntoFeaturesTable(std::string_view content);
std::string injectMemoryConfigBlockIntoMemoriesTable(std::string_view content);
// The in-table multi-agent block after the first [features] header; the
// lines after the header stay as they are (no empty line is dropped).
std::string injectManagedBlockIntoFeaturesTable(std::string_view content);

// Write the blocks into the config.toml at path (a missing file is empty),
// only when the bytes change (mode 0644). With the switch on, the file is
// neither read nor written and an info record is logged when logger is not
// null. Errors: "read config.toml: …", "write config.toml: …".
Status ensureCodexMultiAgentConfig(const std::string& path, const Logger* logger);
Status ensureCodexMemoryConfig(const std::string& path, const Logger* logger);

}  // namespace kelm::daemon::execenv
