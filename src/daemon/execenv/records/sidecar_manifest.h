#pragma once
// The files and directories the daemon creates inside a work directory that
// is not its own (the user's local directory, or a git worktree of it), and
// how they are taken out again.
//
// Writers create such sidecars only through the two recorders below, which
// never replace anything that already exists and note every entry they
// created in a sidecarManifest. The manifest is kept as
// ".kelm_sidecar_manifest.json" in the environment root (outside the work
// directory); rolling it back removes exactly what was created: files are
// unlinked, directories are removed only once empty, and nothing listed is
// ever removed recursively, so a manifest naming paths the daemon never
// wrote can at worst cost single empty entries.
//
// A manifest belongs to one preparation or reuse call and is filled by that
// call's thread only (requires external synchronisation). The manifest file
// of a root is read and written only by the holder of that root's claim.
// The free functions are safe for concurrent use on different paths.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kSidecarManifestFile = ".kelm_sidecar_manifest.json";
// A manifest lists a few dozen paths; anything far larger is not ours.
inline constexpr size_t kSidecarManifestReadLimit = size_t(16) << 20;
// How many directory names allocateCollisionFreeSkillDir tries.
inline constexpr int kSkillDirAttempts = 64;

// What one preparation or reuse created, in order of creation. Paths are
// kept exactly as the writers gave them (joined onto the work directory).
struct sidecarManifest {
  // Every file a recorder wrote.
  std::vector<std::string> Files;
  // Every directory a recorder created; a directory always stands after its
  // parent, so removing from the end removes children first.
  std::vector<std::string> Dirs;

  friend bool operator==(const sidecarManifest&, const sidecarManifest&) = default;
};

// "execenv: refuse to overwrite pre-existing path": the refusal of
// recordWriteFile, wrapped as "<this text>: <path>". Test with Is.
const Error& errRefuseOverwrite();

// Creates path and its missing parents with perm (before the umask).
// Without a manifest (or with an empty path) that is all. With one, the
// missing directories are noted first (lexical status, a final link counts
// as existing; "." is never noted) and, once the creation succeeded, appended
// to manifest->Dirs outermost first. A directory that appears between the
// check and the creation is recorded too; rollback removes it only when
// empty.
// Errors: "stat ancestor <dir>: <cause>" when a status other than "missing"
// fails; the creation's own error unchanged. On error nothing is recorded.
Status recordMkdirAll(const std::string& path, std::uint32_t perm, sidecarManifest* manifest);

// Writes content to path with perm (before the umask).
// Without a manifest the file is created or truncated (a link at path is
// refused, not written through).
// With a manifest the file must not exist: anything at path (a file, a
// directory, a link, a dangling link) gives the refusal
// "execenv: refuse to overwrite pre-existing path: <path>" and nothing is
// written. The check is made again by the creation itself (exclusive create,
// which never follows a link), so an entry planted after the first check is
// still refused rather than overwritten or followed. A failed write removes
// the file it had just created. On success path is appended to
// manifest->Files; on error nothing is recorded.
// Errors: the refusal (Is(err, errRefuseOverwrite())); "stat target <path>:
// <cause>" when the status fails otherwise; the creation's or write's error.
Status recordWriteFile(const std::string& path, std::string_view content, std::uint32_t perm,
                       sidecarManifest* manifest);

// Called by recordWriteFile with the path after its status check and before
// it creates the file, so tests can plant an entry in that window. Empty
// unless a test sets it; set only while no other thread writes sidecars.
using RecordWriteFileHook = std::function<void(const std::string& path)>;
RecordWriteFileHook& recordWriteFileAfterCheckHookForTesting();

// The n-th directory name tried for a skill: base for n <= 0, base + "-kelm"
// for 1, "<base>-kelm-<n>" from 2 on. Pure.
std::string skillSlugCandidate(std::string_view base, int n);

struct SkillDirChoice {
  std::string slug;  // the chosen candidate
  std::string dir;   // skillsDir joined with it
};

// The first of the kSkillDirAttempts candidates of base with nothing at
// skillsDir/<candidate> (lexical status: a file, a directory or a link all
// count as taken). Creates nothing.
// Errors: "stat candidate <dir>: <cause>"; after all attempts
// "allocate collision-free skill dir under <skillsDir>: exhausted 64
// attempts for base \"<base>\"" (base quoted as Go's %q).
Result<SkillDirChoice> allocateCollisionFreeSkillDir(const std::string& skillsDir, std::string_view base);

// The manifest's JSON: {"files":[…],"dirs":[…]}, each list left out when
// empty ({} for an empty manifest), compact, no line end.
std::string encodeSidecarManifest(const sidecarManifest& manifest);
// Decodes the manifest file's text. Member names match in any letter case;
// null lists are empty lists; any other shape is an error.
Result<sidecarManifest> decodeSidecarManifest(std::string_view text);

// Writes the manifest (none: an empty one) to root/".kelm_sidecar_manifest.json"
// with mode 0644, replacing earlier content; a link there is refused rather
// than written through. An empty root does nothing. Errors: the write's.
Status writeSidecarManifest(const std::string& root, const sidecarManifest* manifest);

// Undoes what the root's manifest lists (rollBackManifest with the manifest
// file's own path). An empty root, or a root without a manifest file,
// succeeds and changes nothing. The file is read without following a link
// and up to kSidecarManifestReadLimit bytes.
// Errors: "read sidecar manifest <path>: <cause>"; "parse sidecar manifest
// <path>: <cause>", in which case nothing at all is removed; else what
// rollBackManifest returns.
Status CleanupSidecars(const std::string& root);

// Removes files, then directories from the last to the first, then the
// manifest file (an empty path: none). Never stops early: every entry is
// tried and the first error met is returned. Entries already gone are fine.
// A directory is only ever removed when empty: one that still holds entries
// (the user or the agent put something there), or that is no longer a
// directory, stays without error. Errors: "remove <file>: <cause>",
// "rmdir <dir>: <cause>" (the directory is empty or cannot be read),
// "remove manifest <path>: <cause>" (returned only when nothing failed
// before it).
Status rollBackManifest(const std::vector<std::string>& files, const std::vector<std::string>& dirs,
                        const std::string& manifestPath);

struct DirEntriesAnswer {
  bool hasEntries = false;
  bool known = false;  // false: the directory could not be listed
};
// Whether dir holds any entry. A missing directory is (false, known).
DirEntriesAnswer dirHasEntries(const std::string& dir);

// Before a follow-up turn writes its skills again: removes whole, whatever
// was added to them since, the directories of the root's manifest whose
// cleaned parent is exactly the cleaned skillsDir (the per-skill
// directories of the earlier turn). A link recorded there, or met inside,
// is removed as a link and never followed. Other recorded directories and
// the manifest file are left to CleanupSidecars. An empty root or skills
// directory, or a missing manifest, succeeds.
// Errors: "read sidecar manifest for reuse skill rollback: <cause>", "parse
// sidecar manifest for reuse skill rollback: <cause>", "remove managed skill
// dir <dir>: <cause>" (the first; the remaining directories are still
// removed).
Status removeReusedManagedSkillDirs(const std::string& root, const std::string& skillsDir);

// The rollback that a preparation working in place in the user's own
// directory registers right after creating its manifest. Declare it after
// the guards that discard a local worktree and release the root's claim, so
// that it runs before them. Unless MarkSucceeded was called (the
// preparation's very last step), its destruction rolls back everything the
// manifest recorded so far, without touching the manifest file (one already
// written stays), and logs a failure as the warning
// "execenv: roll back sidecars after failed prepare" {work_dir, error}.
// The manifest must outlive the guard. Requires external synchronisation.
class SidecarRollbackOnFailure {
 public:
  SidecarRollbackOnFailure(const sidecarManifest* manifest, std::string workDir, const Logger* logger)
      : manifest_(manifest), workDir_(std::move(workDir)), logger_(logger) {}
  SidecarRollbackOnFailure(const SidecarRollbackOnFailure&) = delete;
  SidecarRollbackOnFailure& operator=(const SidecarRollbackOnFailure&) = delete;
  ~SidecarRollbackOnFailure();

  void MarkSucceeded() { succeeded_ = true; }

 private:
  const sidecarManifest* manifest_;
  std::string workDir_;
  const Logger* logger_;
  bool succeeded_ = false;
};

}  // namespace kelm::daemon::execenv
