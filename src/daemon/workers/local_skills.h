#pragma once
// An agent program's own local skills: directories holding a "SKILL.md"
// and perhaps further text files, below the program's skills directory,
// the shared "~/.agents/skills", and for claude the skills directories of
// its enabled plugins. The runtime actions list them as summaries and load
// one of them in full for import into the workspace.
//
// Limits: skill directories are found at most five directory levels below a
// root; SKILL.md is at most 1 MiB; other files over 1 MiB, binary files (by
// extension, invalid UTF-8 or a NUL byte), hidden entries, licence files and
// links are left out; a skill of more than 256 further files or 8 MiB of
// them fails. The file system is read afresh at every call; nothing is
// cached or locked. Everything here is safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/log.h"
#include "daemon/workers/runtime_mcp_inventory.h"
#include "daemon/api/task_record.h"
#include "platform/path_rules.h"
#include "platform/target_os.h"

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

// The wire forms, members in the order the server's answers are compared in.
nlohmann::ordered_json localSkillSummaryWire(const runtimeLocalSkillSummary& v);
nlohmann::ordered_json localSkillBundleWire(const runtimeLocalSkillBundle& v);

// One place where a provider keeps local skills.
struct localSkillRoot {
  std::string path;       // absolute directory
  std::string kind;       // "provider", "universal" or "plugin"
  std::string keyPrefix;  // for a Claude plugin its display name and ":", else empty
  std::string plugin;     // the Claude plugin's id, else empty
  friend bool operator==(const localSkillRoot&, const localSkillRoot&) = default;
};

// The roots of provider in search order: its own skills directory (the
// built-in runtime table first, then the fixed table; variables count only
// when not blank), "~/.agents/skills", and for claude the skills component
// paths of each enabled plugin. A provider without a row is not supported
// (no roots, no error). Error: "resolve user home: %w".
Result<inventoryAnswer<std::vector<localSkillRoot>>> localSkillRootsForProvider(const std::string& provider);

// hermes' own skills directory: "skills" in the Hermes home that
// ResolveHermesProfile gives for no profile; empty when that fails.
std::string hermesLocalSkillsRoot();

// Whether a directory entry is passed over: an empty name, a hidden one,
// and "license", "license.md", "license.txt" in any letter case.
bool isIgnoredLocalSkillEntry(std::string_view name);

// A skill key in clean form with "/" separators. Errors: "skill key is
// required" (blank), "invalid skill key" (cleans to ".", absolute or
// rooted, begins with "..", or holds a NUL byte).
Result<std::string> normalizeLocalSkillKey(std::string_view key,
                                           const platform::PathRules& rules = platform::HostPathRules());

// A path as reported: the home directory itself as "~", a path below it
// as "~" and the rest, then every backslash turned into "/". The
// separator after home is os's.
std::string relativizeHomePathFor(platform::TargetOS os, std::string_view home, std::string_view path);
// relativizeHomePathFor with this system and the user's home directory
// (when it cannot be found, only the backslashes change).
std::string relativizeHomePath(std::string_view path);

// The largest SKILL.md, and the largest further file, that is read.
inline constexpr int64_t kLocalSkillFileLimit = 1 << 20;
inline constexpr size_t kLocalSkillMaxFiles = 256;
inline constexpr int64_t kLocalSkillMaxTotalBytes = int64_t(8) << 20;

// The text of "SKILL.md" in dir (a link there is followed). Errors: its
// status's, "SKILL.md exceeds 1048576 bytes" (also when it grew past the
// limit after its status was read), the read's.
Result<std::string> readLocalSkillMainFile(const std::string& dir);

// The further files of the skill at dir (its links resolved), walked in
// lexical order without following any link, sorted by path ("/"
// separators); contents only when withContents. Left out silently:
// unreadable entries, links, ignored names (isIgnoredLocalSkillEntry;
// ignored directories are not entered), "SKILL.md" in any letter case,
// files over 1 MiB (also when grown past it after their status was read),
// anything but regular files. Left out with the info record "local skill:
// skipping binary file" (skill_dir, path, size, reason): binary extensions
// ("binary_extension"), invalid UTF-8 ("invalid_utf8"), a NUL byte
// ("embedded_nul"). Errors: "local skill exceeds 256 files", "local skill
// exceeds 8388608 bytes in total" (counting the bytes read, so the contents
// held never pass it).
Result<std::vector<SkillFileData>> collectLocalSkillFiles(const std::string& dir, bool withContents,
                                                          const Logger& logger = DefaultLogger());

// The provider's local skills sorted by key (byte order), the first of each
// key across the roots kept. Roots that do not exist are passed over, and
// so is, silently, every skill whose key, SKILL.md or files break the
// rules. Errors: localSkillRootsForProvider's, a root whose status cannot
// be read for another reason.
Result<inventoryAnswer<std::vector<runtimeLocalSkillSummary>>> listRuntimeLocalSkills(const std::string& provider);

// One local skill by key, from the first root that holds it. A root with a
// key prefix is searched only for keys with that prefix, and only with the
// rest; the rest is checked again (no "..", not absolute, no volume) and
// the directory must lie under the root, so a key never reaches outside
// its root. Errors: normalizeLocalSkillKey's, "invalid skill key", a file
// system error of a root or skill directory, readLocalSkillMainFile's,
// collectLocalSkillFiles', "local skill not found". An unsupported provider
// gives no bundle and no error.
Result<inventoryAnswer<runtimeLocalSkillBundle>> loadRuntimeLocalSkillBundle(const std::string& provider,
                                                                             const std::string& key);

}  // namespace kelm::daemon
