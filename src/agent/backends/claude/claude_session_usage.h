#pragma once
// The usage baseline of a resumed claude session. claude's own session file
// ("<config dir>/projects/<project>/<session id>.jsonl") records cumulative
// "cost-state" lines; the totals a resumed run reports include every earlier
// turn. The baseline taken before the run lets the backend report only this
// run's tokens, and the lines the run appends give its usage when the stream
// ended without a result event.
//
// Files are only read, each read opens and closes the file. The functions
// are independent of each other's state: safe for concurrent use.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/process/child_env.h"
#include "agent/stream/claude_stream_json.h"
#include "base/error.h"

namespace kelm::agent {

// The file a snapshot was taken from, to tell it from a replacement.
struct claudeFileIdentity {
  uint64_t device = 0;  // volume (Windows: volume serial number)
  uint64_t inode = 0;   // file id on it (Windows: file index)
  int64_t size = 0;
};

struct claudeUsageSnapshot {
  std::string path;
  claudeFileIdentity fileInfo;
  int64_t offset = 0;               // file size at capture: where this run's records start
  std::optional<usageMap> baseline;  // absent when the file held no usable cost state

  // The usage recorded after offset, whether there was any, or why it could
  // not be read: "reopen Claude session: …", "stat Claude session after
  // exit: …", "Claude session file was replaced during execution", "Claude
  // session file shrank during execution", or the range reader's errors.
  kelm::Result<std::optional<usageMap>> appendedCostStateUsage() const;
};

// The value of the last entry named name ("NAME=value") in env; names are
// compared by rule. Empty when there is none.
std::string lastClaudeEnvValue(const std::vector<std::string>& env, std::string_view name,
                               EnvNameRule rule = kHostEnvNameRule);
// CLAUDE_CONFIG_DIR of the child's environment, else USERPROFILE/.claude,
// else the home directory's .claude.
kelm::Result<std::string> claudeConfigDir(const std::vector<std::string>& env, EnvNameRule rule = kHostEnvNameRule);
// The config directory as a clean absolute path; a relative one is taken
// from the child's working directory (or this process's when it has none).
kelm::Result<std::string> resolveClaudeConfigPath(const std::string& dir, const std::string& cwd);
// Whether an id may name a session file: not empty, "." or "..", and free of
// "/", "\", ":" and NUL.
bool validClaudeSessionID(std::string_view id);
// The newest regular file "<id>.jsonl" in a directory below
// "<configDir>/projects". Fails with "invalid Claude session id %q" before
// touching the file system, "read Claude projects directory: …", "locate
// Claude session: …" (the first error other than a missing file) or "locate
// Claude session %q: file does not exist".
kelm::Result<std::string> findClaudeSessionFile(const std::string& configDir, const std::string& id);

// Reads count bytes at an offset; fewer only at the end of the file.
using claudeReadAt = std::function<kelm::Result<size_t>(char* buf, size_t count, int64_t offset)>;
// The usage of the last cost-state line in [start, end), read backwards in
// chunks of 64 KiB; nullopt when no cost-state line decides. A partial line
// carried between chunks is dropped once it passes 32 MiB (with the rest of
// that line), so a huge file never loads whole. Fails with "invalid Claude
// session range [%d,%d)" or "read Claude session: …".
kelm::Result<std::optional<usageMap>> readLastClaudeCostStateUsage(const claudeReadAt& readAt, int64_t start,
                                                             int64_t end);

// The snapshot of the session to resume; errors of every step, wrapped as
// "open Claude session: …", "stat Claude session: …", "read Claude usage
// baseline: …" or those of the lookups above.
kelm::Result<claudeUsageSnapshot> captureClaudeUsageSnapshot(const std::vector<std::string>& env, const std::string& cwd,
                                                       const std::string& sessionID);

}  // namespace kelm::agent
