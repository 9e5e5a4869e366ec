#pragma once
// The daemon's single on-disk cache of resolved skill bundles, shared by
// every task. A task names its skills by reference (id, source, hash, size,
// file count); a bundle downloaded once is kept as
//
//   <root>/<workspace id>/<source>/<skill id>/<hash>/bundle.json
//
// (each segment cleaned by safeCacheSegment; root is
// "<workspaces root>/.skill-cache/v1") so the next task naming the same
// skill at the same hash needs no download. A cached bundle is trusted only
// after validateSkillBundle has hashed it again against the reference that
// asks for it; a broken one is deleted on the spot. Entries are never
// expired or pruned.
//
// A null cache pointer is a valid cache that never hits, stores nothing and
// locks nothing; a cache with an empty root never hits and stores nothing.
//
// Concurrency: Load, Store and WithRefLock are safe for concurrent use.
// Callers run every Load and Store of a reference inside WithRefLock for that
// reference, so a store's remove-then-rename never races a load or another
// store of the same reference within this process. Nothing guards the
// directory against other processes.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/skills/skill_bundle.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon {

struct SkillBundleCache {
  std::string root;  // set once
  // The file-system operations Store goes through, so tests can make them
  // fail: rename moves the finished temporary directory into place,
  // removeAll removes the old target (a missing path is success). The daemon
  // installs the platform's rename and link-safe recursive removal. Set once.
  std::function<Status(const std::string& from, const std::string& to)> rename;
  std::function<Status(const std::string& path)> removeAll;
  std::mutex mu;
  // One mutex per reference key (see WithRefLock), created on first use and
  // never removed. Guarded by mu; mu is never held while an operation runs.
  std::map<std::string, std::shared_ptr<std::mutex>> locks;
};

// The cache at root with the platform's rename and link-safe recursive
// removal and no locks yet. Touches no file.
std::shared_ptr<SkillBundleCache> newSkillBundleCache(std::string root);

// The largest "bundle.json" Load reads; a larger file is a miss (left in
// place; the next Store of that reference replaces it).
inline constexpr size_t kSkillBundleFileLimit = size_t(128) << 20;

// The cached bundle that ref names in the workspace, or nullopt (a miss).
// Never fails: a missing or unreadable file is a miss that changes nothing;
// a file that does not decode as a SkillData, or whose bundle fails
// validateSkillBundle against ref, is deleted ("bundle.json" only, its
// directory stays) and is a miss. Null cache or empty root: a miss.
std::optional<SkillData> Load(SkillBundleCache* cache, std::string_view workspaceID, const SkillRefData& ref);

// Writes bundle under its own source, id and hash in the workspace,
// replacing whatever was there: "bundle.json" (compact JSON, mode 0644,
// members in SkillData's order with its omit rules) goes into a new
// ".bundle-*" directory beside the target hash directory (the skill's id
// directory and its parents are made, 0755, when the first attempt finds
// them missing), the old target is removed and the temporary directory is
// renamed into place, once more after removing the target again when the
// rename finds the target taken (another writer recreated it). Returns the
// first failure of those steps as it came; the temporary directory never
// survives, but a failed rename may leave the old bundle already gone.
// Nothing is flushed to disk. Null cache or empty root: success, nothing
// written.
Status Store(SkillBundleCache* cache, std::string_view workspaceID, const SkillData& bundle);

// Runs op while holding the mutex of the reference's key (workspace id,
// source, id and hash, raw values joined by NUL bytes) and returns op's
// result unchanged; the mutex is released on every way out of op, an
// exception included. Different keys run in parallel. A null cache runs op
// at once without locking. op must not take the same key's lock again.
Status WithRefLock(SkillBundleCache* cache, std::string_view workspaceID, const SkillRefData& ref,
                   const std::function<Status()>& op);

// The mutex of a reference key, created (and kept) on first use; takes the
// cache's mu only for the lookup.
std::shared_ptr<std::mutex> lockForKey(SkillBundleCache& cache, const std::string& key);

// BuildManifest over the bundle's id, source, name, description, content and
// files (path and content, in the bundle's order), exactly as given: nothing
// is checked. Pure.
cli::Manifest skillBundleManifest(const SkillData& bundle);

// Whether bundle is the one ref names and is whole, tested in this order:
// same id and source; the bundle's hash equals ref's and ref's file count
// equals the number of files; every file path passes safeSkillFilePath;
// BuildManifest over the bundle (id, source, name, description, content and
// files in the bundle's order) gives ref's hash; and, when ref's size is
// above 0, the manifest's total size equals it (0 or less is not compared).
// ref's name, description and file list, and the files' own "sha256" and
// "size_bytes", are not looked at. Pure; safe for concurrent use.
bool validateSkillBundle(const SkillRefData& ref, const SkillData& bundle);

// "<root>/<ws>/<source>/<id>/<hash>/bundle.json", every segment through
// safeCacheSegment, joined with the platform's separator.
std::string bundlePath(const SkillBundleCache& cache, std::string_view workspaceID, std::string_view source,
                       std::string_view id, std::string_view hash);

// A text as one directory name: "_" for an empty text; otherwise every
// character (UTF-8 code point; each invalid byte counts as one) other than
// A-Z, a-z, 0-9, "-", "." and "_" becomes one "_"; a result of "." or ".."
// gets a "_" in front. "sha256:ab" gives "sha256_ab".
std::string safeCacheSegment(std::string_view text);

// Whether a skill file's path is a plain relative path with "/" separators
// that stays inside the skill: not empty, no NUL, no leading "/", no "\",
// already in clean form (no "." elements, "..", repeated or trailing "/"),
// not "." and not climbing out with "..". "a/b.md" passes; "", "/a", "a\b",
// "./a", "a/./b", "a//b", "a/", "a/../b", "../a" and ".." fail.
bool safeSkillFilePath(std::string_view path);

}  // namespace kelm::daemon
