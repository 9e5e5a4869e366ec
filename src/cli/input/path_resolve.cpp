/*
 * Walks a path element by element, keeping the resolved part in root and the elements still to
 * visit in a list. evalPathIn does the walk; a link puts its target's elements in front of the
 * remaining ones. ResolveSymlinksBestEffortWith makes the path absolute, tries the whole walk once
 * and, on an ordinary failure, repeats it one element at a time so that the resolvable front part
 * survives. Errors wrapping ErrPathResolution end either stage. The working directory is read once
 * per call and passed down.
 */
#include "cli/input/path_resolve.h"

#include <optional>
#include <vector>

#include "base/error_multi.h"
#include "base/gofmt.h"

namespace kelm::cli {

namespace {

constexpr int kMaxLinks = 256;

// A failed lookup is dropped here; whether the path can do without a working directory is left to
// the rules that receive the nullopt.
std::optional<std::string> workingDir(const platform::LinkFileSystem& fs) {
  auto wd = fs.Getwd();
  if (!wd) return std::nullopt;
  return *wd;
}

Result<std::string> evalPathIn(const platform::PathRules& rules, const platform::LinkFileSystem& fs,
                               std::string_view path, const std::optional<std::string>& cwd) {
  if (rules.IsVerbatim(path)) return std::string(path);
  auto split = rules.SplitNoClean(path);
  std::string root = std::move(split.root);
  std::vector<std::string> elems = std::move(split.elements);
  int links = 0;
  size_t i = 0;
  while (i < elems.size()) {
    std::string elem = elems[i++];
    if (elem == ".") continue;
    if (elem == "..") {
      // root has its links resolved by now, so this is the parent of the link's target. Cleaning
      // ".." out of the path beforehand would lose that.
      root = rules.Dir(root);
      continue;
    }
    std::string candidate = rules.Join(root, elem);
    auto st = fs.Lstat(candidate);
    if (!st) return Fail(st.error());
    if (st->kind == platform::LinkKind::kPlain) {
      root = std::move(candidate);
      continue;
    }
    // Counts over the whole walk, not per chain, and includes reparse points that turn out to
    // report themselves. The 256th fails before its target is read.
    if (++links == kMaxLinks) return Fail(ErrTooManyLinks());

    std::string target;
    if (auto link = fs.Readlink(candidate)) {
      target = std::move(*link);
    } else {
      auto fin = fs.FinalPath(candidate);
      if (!fin) {
        std::string text = fmt::format("{}: reparse point {}: {}", ErrPathResolution().Message(), Quote(candidate),
                                       fin.error().Message());
        return Fail(WrapAll(std::move(text), {ErrPathResolution(), fin.error()}));
      }
      // A placeholder or deduplicated file reports itself: no redirection.
      if (rules.SameFinalPath(*fin, candidate)) {
        root = std::move(candidate);
        continue;
      }
      target = std::move(*fin);
    }

    auto ct = rules.ClassifyTarget(target, root, cwd);
    if (!ct.ok) {
      return Fail(WrapWithText(ErrPathResolution(),
                               fmt::format("{}: link target {} cannot be placed on an observable volume",
                                           ErrPathResolution().Message(), Quote(target))));
    }
    if (ct.final) {
      std::string out = std::move(ct.root);
      // The remaining elements are joined without looking at the file system. They start at i
      // because elems[i - 1] is the link itself.
      for (size_t j = i; j < elems.size(); ++j) out = rules.Join(out, elems[j]);
      return out;
    }
    // With C:\d\l1\x and l1 pointing to l2, the list d, l1, x at i = 2 becomes l2, x, and the walk
    // starts again from the new root.
    std::vector<std::string> next = std::move(ct.elements);
    next.insert(next.end(), elems.begin() + static_cast<std::ptrdiff_t>(i), elems.end());
    elems = std::move(next);
    i = 0;
    root = std::move(ct.root);
  }
  return root;
}

}  // namespace

const Error& ErrPathResolution() {
  static const Error err = Error::New("path resolution cannot be determined");
  return err;
}

const Error& ErrTooManyLinks() {
  static const Error err = Error::New("too many levels of symbolic links");
  return err;
}

Result<std::string> evalPath(const platform::PathRules& rules, const platform::LinkFileSystem& fs,
                             std::string_view path) {
  return evalPathIn(rules, fs, path, workingDir(fs));
}

Result<std::string> ResolveSymlinksBestEffortWith(const platform::PathRules& rules,
                                                  const platform::LinkFileSystem& fs, std::string_view path) {
  if (path.empty()) return std::string();
  std::optional<std::string> cwd = workingDir(fs);
  std::string abs = rules.AbsNoClean(path, cwd);
  if (!rules.IsAbs(abs)) {
    return Fail(WrapWithText(ErrPathResolution(), fmt::format("{}: {} has no observable base to resolve against",
                                                              ErrPathResolution().Message(), Quote(path))));
  }
  auto whole = evalPathIn(rules, fs, abs, cwd);
  if (whole) return whole;
  if (Is(whole.error(), ErrPathResolution())) return Fail(whole.error());

  // Some element is missing or loops: resolve element by element and keep
  // the rest as written from the first one that cannot be evaluated.
  auto split = rules.SplitNoClean(abs);
  std::string root = std::move(split.root);
  for (size_t i = 0; i < split.elements.size(); ++i) {
    const std::string& elem = split.elements[i];
    if (elem == ".") continue;
    if (elem == "..") {
      root = rules.Dir(root);
      continue;
    }
    // Each step is a walk with its own link count, so this loop can get past a point where the
    // whole path ran out of links.
    auto step = evalPathIn(rules, fs, rules.Join(root, elem), cwd);
    if (step) {
      root = std::move(*step);
      continue;
    }
    // Such a later element may have a target that cannot be known, so the test is needed here as
    // well.
    if (Is(step.error(), ErrPathResolution())) return Fail(step.error());
    // Starts at i to keep the failing element itself. For C:\a\link\missing\y with link leading to
    // C:\b\c, root is C:\b\c and "missing" and "y" are appended.
    for (size_t j = i; j < split.elements.size(); ++j) root = rules.Join(root, split.elements[j]);
    break;
  }
  return root;
}

Result<std::string> ResolveSymlinksBestEffort(std::string_view path) {
  return ResolveSymlinksBestEffortWith(platform::HostPathRules(), platform::HostLinkFileSystem(), path);
}

}  // namespace kelm::cli
