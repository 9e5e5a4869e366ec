/*
 * Turns the skill and MCP server records into the JSON objects the daemon reports, and answers the
 * inventory calls. The Wire functions read only their argument, and the optional text fields go
 * through one helper that drops empty ones. The inventory calls ignore their arguments and share
 * one error.
 */
#include "daemon/local_skills.h"

namespace kelm::daemon {

namespace {

Error inventoryMissing() { return Errorf("runtime local skill inventory is not part of this build"); }

// Leaves the key out when v is empty, so a reader cannot tell an empty value from a missing one.
void putIf(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

nlohmann::json localSkillSummaryWire(const runtimeLocalSkillSummary& v) {
  nlohmann::json j{{"key", v.Key}, {"name", v.Name}, {"source_path", v.SourcePath}, {"provider", v.Provider}};
  putIf(j, "description", v.Description);
  putIf(j, "root", v.Root);
  putIf(j, "plugin", v.Plugin);
  if (v.CanDisable) j["can_disable"] = true;
  // Written even when 0, unlike can_disable above, which appears only when true.
  j["file_count"] = v.FileCount;
  return j;
}

nlohmann::json localMcpServerWire(const runtimeLocalMcpServerSummary& v) {
  nlohmann::json j{{"name", v.Name}, {"enabled", v.Enabled}};
  putIf(j, "transport", v.Transport);
  putIf(j, "source", v.Source);
  return j;
}

nlohmann::json localSkillBundleWire(const runtimeLocalSkillBundle& v) {
  nlohmann::json j{
      {"name", v.Name}, {"content", v.Content}, {"source_path", v.SourcePath}, {"provider", v.Provider}};
  putIf(j, "description", v.Description);
  // With no files the key is left out altogether rather than sent as an empty array.
  if (!v.Files.empty()) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : v.Files) {
      nlohmann::json fj{{"path", f.Path}, {"content", f.Content}};
      putIf(fj, "sha256", f.SHA256);
      if (f.SizeBytes != 0) fj["size_bytes"] = f.SizeBytes;
      files.push_back(std::move(fj));
    }
    j["files"] = std::move(files);
  }
  return j;
}

Result<inventoryAnswer<std::vector<runtimeLocalSkillSummary>>> listRuntimeLocalSkills(const std::string&) {
  // An error, not an empty answer with supported false, which would mean that the provider keeps
  // no skills.
  return Fail(inventoryMissing());
}

Result<inventoryAnswer<std::vector<runtimeLocalMcpServerSummary>>> listRuntimeLocalMcpServers(const std::string&) {
  return Fail(inventoryMissing());
}

Result<inventoryAnswer<runtimeLocalSkillBundle>> loadRuntimeLocalSkillBundle(const std::string&,
                                                                             const std::string&) {
  return Fail(inventoryMissing());
}

}  // namespace kelm::daemon
