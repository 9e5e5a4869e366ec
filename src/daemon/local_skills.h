#pragma once
// The records of an agent program's own local skills and MCP servers as the
// runtime actions report them, and the inventory calls that produce them.
//
// The inventory itself (skill roots, the file walk and its limits, the MCP
// configuration readers) is not part of this build yet: each of the three
// calls below fails with "runtime local skill inventory is not part of this
// build", which the actions report to the server as a failed result.
// Everything here is safe for concurrent use.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "daemon/task_record.h"

namespace kelm::daemon {

// One local skill as listed. JSON: "key", "name", "description" (omitted
// when empty), "source_path", "provider", "root" (omitted when empty),
// "plugin" (omitted when empty), "can_disable" (omitted when false),
// "file_count".
struct runtimeLocalSkillSummary {
  std::string Key;
  std::string Name;
  std::string Description;
  std::string SourcePath;
  std::string Provider;
  std::string Root;
  std::string Plugin;
  bool CanDisable = false;
  int64_t FileCount = 0;
  friend bool operator==(const runtimeLocalSkillSummary&, const runtimeLocalSkillSummary&) = default;
};

// One MCP server of the agent program's own configuration. JSON: "name",
// "transport" (omitted when empty), "source" (omitted when empty),
// "enabled".
struct runtimeLocalMcpServerSummary {
  std::string Name;
  std::string Transport;
  std::string Source;
  bool Enabled = false;
  friend bool operator==(const runtimeLocalMcpServerSummary&, const runtimeLocalMcpServerSummary&) = default;
};

// One local skill in full. JSON: "name", "description" (omitted when
// empty), "content", "source_path", "provider", "files" (omitted when
// empty; each SkillFileData with "sha256" and "size_bytes" omitted when
// empty or 0).
struct runtimeLocalSkillBundle {
  std::string Name;
  std::string Description;
  std::string Content;
  std::string SourcePath;
  std::string Provider;
  std::vector<SkillFileData> Files;
  friend bool operator==(const runtimeLocalSkillBundle&, const runtimeLocalSkillBundle&) = default;
};

nlohmann::json localSkillSummaryWire(const runtimeLocalSkillSummary& v);
nlohmann::json localMcpServerWire(const runtimeLocalMcpServerSummary& v);
nlohmann::json localSkillBundleWire(const runtimeLocalSkillBundle& v);

// An inventory answer: what was found, and whether the provider keeps such
// things at all (when it does not, the list is empty and means nothing).
template <class T>
struct inventoryAnswer {
  T value{};
  bool supported = false;
};

// The provider's local skills sorted by key.
Result<inventoryAnswer<std::vector<runtimeLocalSkillSummary>>> listRuntimeLocalSkills(const std::string& provider);
// The MCP servers of the provider's own configuration.
Result<inventoryAnswer<std::vector<runtimeLocalMcpServerSummary>>> listRuntimeLocalMcpServers(
    const std::string& provider);
// One local skill of the provider by key; "local skill not found" when the
// provider keeps local skills but none has that key.
Result<inventoryAnswer<runtimeLocalSkillBundle>> loadRuntimeLocalSkillBundle(const std::string& provider,
                                                                             const std::string& key);

}  // namespace kelm::daemon
