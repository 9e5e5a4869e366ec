/*
 * Finds rebuildable directories below a task root, deletes them and adds up file sizes without
 * following links. A cleanup either walks the tree and asks the matcher about each directory, or
 * goes straight to the managed sub-paths; both end in removeArtifact, which measures, deletes and
 * counts. Managed entries and walked paths both go through safeRelativePath, so the two sides of a
 * label lookup have the same cleaned form.
 */
#include "daemon/cleanup/artifacts.h"

#include <algorithm>
#include <functional>

#include "base/strings.h"
#include "daemon/execenv/records/reclaimable_artifacts.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::cleanup {

namespace {

// A directory's entry names in byte order; empty when it cannot be listed.
std::vector<std::string> sortedNames(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  // The vector sits inside the result object, so it would be copied on return without the move.
  return std::move(*names);
}

std::string managedLabel(std::string_view cleaned) {
  std::string label(artifactMatcher::kManagedLabelPrefix);
  for (char c : cleaned) label += c == '\\' ? '/' : c;
  return label;
}

// Measures and removes one artifact directory, with the log records.
void removeArtifact(const std::string& path, const std::string& label, ArtifactCleanup& out, const Logger& logger) {
  // The size has to be taken first, as nothing is left to measure after the removal.
  const int64_t bytes = dirSize(path);
  if (auto st = platform::RemoveAll(path); !st) {
    logger.Warn("gc: artifact remove failed", {{"path", path}, {"error", st.error()}});
    return;
  }
  ++out.count;
  out.bytes += bytes;
  ++out.byLabel[label];
  logger.Info("gc: artifact removed", {{"path", path}, {"bytes", bytes}});
}

}  // namespace

std::pair<std::string, bool> safeRelativePath(std::string_view path, const platform::PathRules& rules) {
  std::string_view p = TrimSpace(path);
  // The volume test is separate because a Windows path such as "C:x" names a drive without being
  // absolute.
  if (p.empty() || rules.IsAbs(p) || !rules.VolumeName(p).empty()) return {"", false};
  std::string cleaned = rules.Clean(p);
  if (cleaned == "." || cleaned == "..") return {"", false};
  // The size test guards cleaned[2], and the separator test tells "../x", which leaves the base,
  // from "..name", which is an ordinary name. It must run on the cleaned form: "a/../.." shows
  // itself as ".." only then.
  if (cleaned.size() > 2 && cleaned.starts_with("..") && rules.IsPathSeparator(cleaned[2])) return {"", false};
  return {cleaned, true};
}

std::set<std::string> buildPatternSet(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& entry : list) {
    std::string_view p = TrimSpace(entry);
    if (p.empty() || p.find_first_of("/\\") != std::string_view::npos) continue;
    out.emplace(p);
  }
  return out;
}

// The matcher keeps a pointer to rules, so the object passed in must outlive the matcher and its
// copies.
artifactMatcher::artifactMatcher(const std::vector<std::string>& patterns, const std::vector<std::string>& managed,
                                 const platform::PathRules& rules)
    : rules_(&rules), patterns_(buildPatternSet(patterns)) {
  for (const auto& entry : managed) {
    auto [cleaned, ok] = safeRelativePath(entry, rules);
    if (!ok) continue;
    managedLabels_[cleaned] = managedLabel(cleaned);
    // Steps back to just after the last separator: for "codex-home/.sandbox-bin" last stops at 11
    // and the base is ".sandbox-bin". Without a separator it reaches 0 and the whole path is the
    // base.
    size_t last = cleaned.size();
    while (last > 0 && !rules.IsPathSeparator(cleaned[last - 1])) --last;
    managedBases_.insert(cleaned.substr(last));
  }
}

std::pair<std::string, bool> artifactMatcher::matchDirectory(const std::string& walkRoot, const std::string& path,
                                                             std::string_view name) const {
  const std::string n(name);
  const bool managedBase = managedBases_.contains(n);
  const bool pattern = patterns_.contains(n);
  // The name alone rules out a directory that cannot match, which saves working out its relative
  // path.
  if (!managedBase && !pattern) return {"", false};
  auto rel = rules_->Rel(walkRoot, path);
  if (!rel) return {"", false};
  // A path outside walkRoot comes out of Rel with a leading ".." and is refused here, even when
  // its name is a pattern.
  auto [cleaned, ok] = safeRelativePath(*rel, *rules_);
  if (!ok) return {"", false};
  // The exact managed path is tried before the pattern, so a directory that is both gets the
  // managed label. A managed base name at another place falls through to the pattern test.
  if (auto it = managedLabels_.find(cleaned); it != managedLabels_.end()) return {it->second, true};
  if (pattern) return {n, true};
  return {"", false};
}

std::vector<std::string> artifactMatcher::managedSubpaths() const {
  std::vector<std::string> out;
  for (const auto& [path, label] : managedLabels_) out.push_back(label.substr(kManagedLabelPrefix.size()));
  // The map is ordered by keys with the platform's separator, and "\" and "/" sort differently:
  // "a\x" comes after "aB", but "a/x" before it.
  std::sort(out.begin(), out.end());
  return out;
}

artifactMatcher newArtifactMatcher(const std::vector<std::string>& patterns) {
  return artifactMatcher(patterns, execenv::ManagedReclaimableArtifactSubpaths());
}

ArtifactCleanup cleanTaskArtifacts(const std::string& root, const std::vector<std::string>& patterns,
                                   const Logger& logger) {
  return cleanTaskArtifactsMatching(root, newArtifactMatcher(patterns), logger);
}

ArtifactCleanup cleanTaskArtifactsMatching(const std::string& root, const artifactMatcher& matcher,
                                           const Logger& logger) {
  ArtifactCleanup out;
  if (root.empty() || matcher.empty()) return out;
  auto abs = platform::AbsPath(root);
  if (!abs) return out;
  auto top = platform::Lstat(*abs);
  if (!top) {
    logger.Warn("gc: artifact walk failed", {{"dir", root}, {"error", top.error()}});
    return out;
  }
  if (!top->IsDir()) return out;  // a link or a file: nothing below it is ours to walk
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    for (const auto& name : sortedNames(dir)) {
      const std::string path = platform::JoinPath({dir, name});
      auto st = platform::Lstat(path);
      // The ".git" test comes before the matcher, so even a pattern of that name removes nothing.
      if (!st || st->IsSymlink() || !st->IsDir() || name == ".git") continue;
      auto [label, matched] = matcher.matchDirectory(*abs, path, name);
      if (matched) {
        removeArtifact(path, label, out, logger);
      } else {
        // Only unmatched directories are descended into, so a node_modules inside another one is
        // counted once, with its parent.
        walk(path);
      }
    }
  };
  walk(*abs);
  return out;
}

ArtifactCleanup cleanManagedTaskArtifacts(const std::string& root, const Logger& logger) {
  ArtifactCleanup out;
  if (root.empty()) return out;
  auto abs = platform::AbsPath(root);
  if (!abs) return out;
  // A managed sub-path can match at one place only, so each is looked up directly and no walk is
  // needed.
  for (const auto& entry : execenv::ManagedReclaimableArtifactSubpaths()) {
    auto [cleaned, ok] = safeRelativePath(entry);
    if (!ok) continue;
    auto [target, found] = managedArtifactTarget(*abs, cleaned);
    if (!found) continue;
    removeArtifact(target, managedLabel(cleaned), out, logger);
  }
  return out;
}

// Callers pass rel through safeRelativePath first, as a ".." element is not filtered here.
std::pair<std::string, bool> managedArtifactTarget(const std::string& absRoot, const std::string& rel,
                                                   const platform::PathRules& rules) {
  std::string current = absRoot;
  std::string_view rest = rel;
  bool any = false;
  while (!rest.empty()) {
    size_t sep = 0;
    while (sep < rest.size() && !rules.IsPathSeparator(rest[sep])) ++sep;
    std::string_view element = rest.substr(0, sep);
    // The last element has no separator after it, so sep + 1 would exceed what is left; removing
    // more than the size of a string_view is undefined.
    rest.remove_prefix(std::min(rest.size(), sep + 1));
    if (element.empty()) continue;
    current = rules.Join(current, element);
    auto st = platform::Lstat(current);
    // Lstat reports a link only in the last element of a path, so each level needs its own check
    // on the way down.
    if (!st || st->IsSymlink() || !st->IsDir()) return {"", false};
    any = true;
  }
  // A rel without elements, such as "/", would otherwise yield the root itself as the target.
  if (!any) return {"", false};
  return {current, true};
}

bool hasManagedArtifact(const std::string& root) {
  auto abs = platform::AbsPath(root);
  if (root.empty() || !abs) return false;
  for (const auto& entry : execenv::ManagedReclaimableArtifactSubpaths()) {
    auto [cleaned, ok] = safeRelativePath(entry);
    if (ok && managedArtifactTarget(*abs, cleaned).second) return true;
  }
  return false;
}

std::pair<int64_t, Error> dirSizeContext(const Context& ctx, const std::string& path) {
  int64_t total = 0;
  Error err;
  // false stops the walk (the context ended).
  std::function<bool(const std::string&)> visit = [&](const std::string& p) -> bool {
    // Checked at every entry, so a large tree stops soon after the context ends; the false is then
    // passed up through each level.
    if (ctx.Done()) {
      err = Cause(ctx);
      return false;
    }
    auto st = platform::Lstat(p);
    if (!st || st->IsSymlink()) return true;
    if (st->IsRegular()) {
      total += st->size;
      return true;
    }
    if (!st->IsDir()) return true;
    for (const auto& name : sortedNames(p)) {
      if (!visit(platform::JoinPath({p, name}))) return false;
    }
    return true;
  };
  visit(path);
  return {total, err};
}

int64_t dirSize(const std::string& path) { return dirSizeContext(Background(), path).first; }

}  // namespace kelm::daemon::cleanup
