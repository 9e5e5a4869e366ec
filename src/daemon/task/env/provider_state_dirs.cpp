/*
 * Builds and creates a private directory for one profile, area, runtime and agent. The provider
 * name picks the area, and both areas meet in prepareStateDir, which resolves the profile, checks
 * the two ids and only then joins and creates the path. A failure returns before the next step, so
 * a rejected id never becomes part of a path.
 */
#include "daemon/task/env/provider_state_dirs.h"

#include "cli/config.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::daemon::task {

namespace {

bool isStateSegmentByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Creates each missing level of dir below parent-most existing one with mode
// 0700; the umask may narrow a new level, so every level made here and dir
// itself are set to 0700 afterwards.
Status makePrivateDirAll(const std::string& dir) {
  std::vector<std::string> made;
  // Walks upwards before anything is created, because afterwards a new level could not be told
  // from an old one. With only the profile directory present, it records the agent, runtime and
  // area levels.
  for (std::string p = dir; !platform::Lstat(p);) {
    made.push_back(p);
    std::string parent = platform::DirPath(p);
    // Ends the walk when there is no higher level to try.
    if (parent == p || parent == ".") break;
    p = std::move(parent);
  }
  if (auto st = platform::MkdirAll(dir, 0700); !st) return st;
  // Added even when it existed, so an old directory with a wider mode is narrowed too. A new one
  // stands in the list twice, and its second chmod changes nothing.
  made.push_back(dir);
  for (const std::string& p : made) {
    if (auto st = platform::Chmod(p, 0700); !st) return st;
  }
  return {};
}

Result<std::string> prepareStateDir(const std::string& profile, std::string_view area, const std::string& runtimeID,
                                    const std::string& agentID) {
  auto profileDir = cli::ProfileDir(profile);
  if (!profileDir) return Fail(profileDir.error());
  auto runtime = validateReasonixStateSegment("runtime", runtimeID);
  if (!runtime) return Fail(runtime.error());
  auto agent = validateReasonixStateSegment("agent", agentID);
  if (!agent) return Fail(agent.error());
  std::string dir = platform::JoinPath({*profileDir, area, *runtime, *agent});
  if (auto st = makePrivateDirAll(dir); !st) return Fail(st.error());
  return dir;
}

}  // namespace

Result<std::string> validateReasonixStateSegment(std::string_view label, std::string_view value) {
  if (value.empty()) return Fail(Errorf("{} ID is required", label));
  // A UTF-8 letter fails on its first byte, which lies above every accepted range. The dot is not
  // accepted either, so ".." cannot climb out of the area directory.
  for (unsigned char c : value) {
    if (!isStateSegmentByte(c)) return Fail(Errorf("{} ID contains an unsafe path character", label));
  }
  return std::string(value);
}

Result<std::string> prepareReasonixTaskStateHome(const std::string& profile, const std::string& runtimeID,
                                                 const std::string& agentID) {
  return prepareStateDir(profile, "reasonix-state", runtimeID, agentID);
}

Result<std::string> prepareDazTaskSessionRoot(const std::string& profile, const std::string& runtimeID,
                                              const std::string& agentID) {
  return prepareStateDir(profile, "daz-sessions", runtimeID, agentID);
}

Result<std::string> prepareProviderStateDir(const std::string& provider, const std::string& profile,
                                            const std::string& runtimeID, const std::string& agentID) {
  if (provider == "reasonix") {
    auto dir = prepareReasonixTaskStateHome(profile, runtimeID, agentID);
    if (!dir) return Fail(Wrap(dir.error(), "prepare reasonix state home"));
    return dir;
  }
  if (provider == "daz") {
    auto dir = prepareDazTaskSessionRoot(profile, runtimeID, agentID);
    if (!dir) return Fail(Wrap(dir.error(), "prepare dsh session root"));
    return dir;
  }
  // No id is checked on this path, so malformed ids are no error for other providers.
  return std::string();
}

}  // namespace kelm::daemon::task
