#pragma once
// Rebuildable artifacts inside a task's environment root, and link-safe
// directory sizes.
//
// Two kinds of artifact exist: directories whose name is one of the
// configured patterns ("node_modules", ".next", ".turbo" …), found at any
// depth, and managed sub-paths: fixed relative paths the daemon itself
// creates for an agent program (execenv::ManagedReclaimableArtifactSubpaths),
// which match only at their exact place below the root. Nothing under a
// ".git" directory is ever an artifact.
//
// Links (symbolic links, and junctions and other reparse points on Windows)
// are never followed: they are neither entered, measured nor removed, so no
// walk or removal here leaves the root it was given. Walks go by path: a
// directory swapped for a link while a size is measured may be entered once,
// which can only skew the number; removal goes through platform::RemoveAll,
// which never enters a link.
//
// The functions keep no state and are safe for concurrent use; a matcher is
// read-only after construction and may be shared.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/path_rules.h"

namespace kelm::daemon::cleanup {

// The artifact patterns when none are configured.
inline const std::vector<std::string>& DefaultArtifactPatterns() {
  static const std::vector<std::string> patterns = {"node_modules", ".next", ".turbo"};
  return patterns;
}

// (cleaned path, true) when path, trimmed, is a relative path that stays
// below its base under rules: not empty, not absolute, no volume name, and
// once cleaned not ".", ".." nor beginning with ".." and a separator.
std::pair<std::string, bool> safeRelativePath(std::string_view path,
                                              const platform::PathRules& rules = platform::HostPathRules());

// The entries of list trimmed; empty ones and those holding "/" or "\"
// dropped (a pattern names one directory, never a path).
std::set<std::string> buildPatternSet(const std::vector<std::string>& list);

class artifactMatcher {
 public:
  // The label of a managed sub-path: "managed:" and the path with "/".
  static constexpr std::string_view kManagedLabelPrefix = "managed:";

  // patterns through buildPatternSet; managed sub-paths that are not safe
  // relative paths are ignored.
  artifactMatcher(const std::vector<std::string>& patterns, const std::vector<std::string>& managed,
                  const platform::PathRules& rules = platform::HostPathRules());

  // Whether the directory at path (below walkRoot, named name) is an
  // artifact, and its label: a managed sub-path's label when its path
  // relative to walkRoot is exactly that sub-path, else the name when it is
  // a pattern. ("", false) otherwise, and when the relative path cannot be
  // made or is not safe.
  std::pair<std::string, bool> matchDirectory(const std::string& walkRoot, const std::string& path,
                                              std::string_view name) const;
  // The managed sub-paths with "/", sorted.
  std::vector<std::string> managedSubpaths() const;
  const std::set<std::string>& patterns() const { return patterns_; }
  // Neither patterns nor managed sub-paths.
  bool empty() const { return patterns_.empty() && managedLabels_.empty(); }

 private:
  const platform::PathRules* rules_;
  std::set<std::string> patterns_;
  std::map<std::string, std::string> managedLabels_;  // cleaned path -> label
  std::set<std::string> managedBases_;                // last elements of the managed paths
};

// A matcher of patterns and the execution environment's managed sub-paths.
artifactMatcher newArtifactMatcher(const std::vector<std::string>& patterns);

// What a cleanup removed: directories, their bytes, and the directories per
// label.
struct ArtifactCleanup {
  int64_t count = 0;
  int64_t bytes = 0;
  std::map<std::string, int64_t> byLabel;
};

// Removes the pattern artifacts and the managed sub-paths below root
// (cleanTaskArtifactsMatching with newArtifactMatcher(patterns)); the
// managed sub-paths go even with no patterns.
ArtifactCleanup cleanTaskArtifacts(const std::string& root, const std::vector<std::string>& patterns,
                                   const Logger& logger);

// Walks root (made absolute) depth-first, names in byte order, and removes
// every directory the matcher matches, whole, after measuring it; a matched
// directory is never entered. ".git" directories and links are not entered;
// unreadable entries are passed over. Logs info "gc: artifact removed"
// (path, bytes) per removal, warn "gc: artifact remove failed" (path, error)
// for a directory that stays (not counted), and warn "gc: artifact walk
// failed" (dir, error) when root itself cannot be examined. An empty root or
// matcher removes nothing.
ArtifactCleanup cleanTaskArtifactsMatching(const std::string& root, const artifactMatcher& matcher,
                                           const Logger& logger);

// Removes only the managed sub-paths of root that managedArtifactTarget
// finds, with the same log records.
ArtifactCleanup cleanManagedTaskArtifacts(const std::string& root, const Logger& logger);

// The directory rel names below absRoot, reached one element at a time
// (split at the rules' separator), each element an existing directory that
// is not a link; ("", false) otherwise.
std::pair<std::string, bool> managedArtifactTarget(const std::string& absRoot, const std::string& rel,
                                                   const platform::PathRules& rules = platform::HostPathRules());

// Whether any managed sub-path of root has a target.
bool hasManagedArtifact(const std::string& root);

// The bytes of the regular files below path, each counted from its own
// entry; links are neither entered nor counted, unreadable entries passed
// over. When ctx ends, the walk stops and Cause(ctx) is returned with the
// sum so far.
std::pair<int64_t, Error> dirSizeContext(const Context& ctx, const std::string& path);
// dirSizeContext that cannot be cancelled; the sum only.
int64_t dirSize(const std::string& path);

}  // namespace kelm::daemon::cleanup
