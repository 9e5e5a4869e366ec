/*
 * Puts the POSIX and the Windows path rules behind one interface, so a caller picks a rule set at
 * run time while the host's own set is fixed at compile time. The Windows rules forward every
 * question to WinPath. The POSIX rules build on the shared POSIX helpers and do their own joining,
 * relative paths and splitting. Both objects hold no state and work on text alone, so the working
 * directory, where it matters, is passed in by the caller. BaseName needs only the separator and
 * volume answers of whichever rules it is given.
 */
#include "platform/path_rules.h"

#include <algorithm>

#include "platform/path.h"
#include "platform/posix_path.h"

namespace kelm::platform {

namespace {

class Posix final : public PathRules {
 public:
  char Separator() const override { return '/'; }
  bool IsPathSeparator(char c) const override { return c == '/'; }
  bool IsAbs(std::string_view p) const override { return !p.empty() && p[0] == '/'; }
  std::string VolumeName(std::string_view) const override { return ""; }
  std::string Clean(std::string_view p) const override { return PosixCleanPath(p); }
  std::string Join(std::string_view a, std::string_view b) const override {
    // Empty sides are handled before the slash is put in: "" and "x" would otherwise give "/x",
    // turning a relative path into a rooted one.
    if (a.empty() && b.empty()) return "";
    if (a.empty()) return PosixCleanPath(b);
    if (b.empty()) return PosixCleanPath(a);
    return PosixCleanPath(std::string(a) + "/" + std::string(b));
  }
  std::string Dir(std::string_view p) const override { return PosixDirPath(p); }
  Result<std::string> Rel(std::string_view basepath, std::string_view targpath) const override {
    std::string base = PosixCleanPath(basepath);
    std::string targ = PosixCleanPath(targpath);
    if (targ == base) return ".";
    // RelativeSegments wants an empty base for "."; left as it is, "." would count as a folder to
    // climb out of.
    if (base == ".") base.clear();
    auto fail = [&] {
      return Fail(Errorf("Rel: can't make {} relative to {}", targpath, basepath));
    };
    bool baseSlashed = !base.empty() && base[0] == '/';
    bool targSlashed = !targ.empty() && targ[0] == '/';
    // A rooted and an unrooted path share no known starting point. Without this test "/a" and "a"
    // would still yield a result, "../../a".
    if (baseSlashed != targSlashed) return fail();
    // From "/a/b" to "/a/c/d" the walk stops at "b" against "c" and gives "../c/d". It gives none
    // when the unmatched part of base starts with "..", since the name of that folder is unknown.
    auto rel = RelativeSegments(base, targ, '/', false);
    if (!rel) return fail();
    return *rel;
  }
  bool IsLocal(std::string_view p) const override { return PosixIsLocalPath(p); }
  bool SamePathText(std::string_view a, std::string_view b) const override { return a == b; }

  // Keeps "." and ".." in the result, because dropping "link/.." as text is wrong when link leads
  // elsewhere. Without a cwd a relative p comes back unchanged.
  std::string AbsNoClean(std::string_view p, const std::optional<std::string>& cwd) const override {
    if (IsAbs(p) || !cwd) return std::string(p);
    std::string base = *cwd;
    // One trailing slash goes, so that "/w/" and "x" give "/w/x"; a lone "/" stays and is handled
    // next.
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") return "/" + std::string(p);
    return base + "/" + std::string(p);
  }
  // "//a//./b/" gives the root "//" and the elements "a", "." and "b": runs of slashes never make
  // an empty element, and dots are left for the caller to interpret.
  WinPath::SplitPath SplitNoClean(std::string_view p) const override {
    WinPath::SplitPath out;
    size_t i = 0;
    while (i < p.size() && p[i] == '/') ++i;
    out.root = std::string(p.substr(0, i));
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      out.elements.emplace_back(p.substr(i, j - i));
      while (j < p.size() && p[j] == '/') ++j;
      i = j;
    }
    return out;
  }
  WinPath::ClassifiedTarget ClassifyTarget(std::string_view target, std::string_view linkDir,
                                           const std::optional<std::string>&) const override {
    WinPath::ClassifiedTarget out;
    WinPath::SplitPath s = SplitNoClean(target);
    // A relative target starts from the folder of the link: "../x" in "/a/b" gives the root "/a/b"
    // with the elements ".." and "x".
    out.root = IsAbs(target) ? std::move(s.root) : std::string(linkDir);
    out.elements = std::move(s.elements);
    out.ok = true;
    return out;
  }
  bool IsVerbatim(std::string_view) const override { return false; }
  bool SameFinalPath(std::string_view finalPath, std::string_view candidate) const override {
    return finalPath == candidate;
  }
};

class Windows final : public PathRules {
 public:
  char Separator() const override { return '\\'; }
  bool IsPathSeparator(char c) const override { return WinPath::IsPathSeparator(c); }
  bool IsAbs(std::string_view p) const override { return WinPath::IsAbs(p); }
  std::string VolumeName(std::string_view p) const override { return WinPath::VolumeName(p); }
  std::string Clean(std::string_view p) const override { return WinPath::Clean(p); }
  std::string Join(std::string_view a, std::string_view b) const override { return WinPath::Join(a, b); }
  std::string Dir(std::string_view p) const override { return WinPath::Dir(p); }
  Result<std::string> Rel(std::string_view base, std::string_view target) const override {
    return WinPath::Rel(base, target);
  }
  bool IsLocal(std::string_view p) const override { return WinPath::IsLocal(p); }
  bool SamePathText(std::string_view a, std::string_view b) const override { return WinPath::EqualFold(a, b); }
  std::string AbsNoClean(std::string_view p, const std::optional<std::string>& cwd) const override {
    return WinPath::absNoClean(p, cwd);
  }
  WinPath::SplitPath SplitNoClean(std::string_view p) const override { return WinPath::splitNoClean(p); }
  WinPath::ClassifiedTarget ClassifyTarget(std::string_view target, std::string_view linkDir,
                                           const std::optional<std::string>& cwd) const override {
    return WinPath::classifyTarget(target, linkDir, cwd);
  }
  bool IsVerbatim(std::string_view p) const override { return WinPath::HasExtendedPrefix(p); }
  bool SameFinalPath(std::string_view finalPath, std::string_view candidate) const override {
    return WinPath::sameWin32Path(finalPath, candidate);
  }
};

}  // namespace

const PathRules& PosixPathRules() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const Posix rules;
  return rules;
}

const PathRules& WindowsPathRules() {
  static const Windows rules;
  return rules;
}

const PathRules& HostPathRules() {
#ifdef _WIN32
  return WindowsPathRules();
#else
  return PosixPathRules();
#endif
}

std::string BaseName(const PathRules& rules, std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && rules.IsPathSeparator(path.back())) path.remove_suffix(1);
  // The volume is measured after the trailing separators are gone: "C:\" shrinks to "C:", then to
  // nothing, and ends as "\".
  path.remove_prefix(std::min(path.size(), rules.VolumeName(path).size()));
  size_t i = path.size();
  while (i > 0 && !rules.IsPathSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, rules.Separator());
  return std::string(path);
}

}  // namespace kelm::platform
