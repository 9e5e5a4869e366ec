/*
 * Finds the local directory a project assigns to this daemon and decides whether work may run
 * there. findLocalDirectoryAssignment picks the one resource with the daemon's id and keeps both
 * its cleaned path and its link-resolved path. validateLocalPath tests a path in stages: its text,
 * the file system, the resolved target, and last a trial write. Path syntax, link lookup,
 * protected roots, the home directory and the probe all come in through LocalPathRules, so the
 * checks can run under another platform's rules.
 */
#include "daemon/support/local_directory.h"

#include <cerrno>

#include "base/gofmt.h"
#include "base/hash.h"
#include "base/strings.h"
#include "cli/input/path_resolve.h"
#include "daemon/api/wire_codec.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"
#include "platform/target_os.h"

namespace kelm::daemon::support {

namespace {

using wire::F;

// One table serves both ReadJSON and AppendJSON, so a field added here is read and written under
// the same name.
constexpr auto kLocalDirectoryRefFields = std::make_tuple(
    F("local_path", &localDirectoryRef::LocalPath),
    F("daemon_id", &localDirectoryRef::DaemonID),
    F("label", &localDirectoryRef::Label, true),
    F("execution_mode", &localDirectoryRef::ExecutionMode, true));

constexpr std::string_view kInPlace = "in_place";
constexpr std::string_view kWorktree = "worktree";
constexpr std::string_view kProbePrefix = ".kelm-rwcheck-";

Error nulError(std::string_view path) {
  return Errorf("local_directory: local_path contains a NUL byte: {}", Quote(path));
}

// The probe on the real file system. Creating and removing each open the directory and name the
// file relative to that handle, so no joined path is looked up.
class hostProbeFS final : public localDirProbeFS {
 public:
  Status List(const std::string& dir) const override {
    // The names are dropped: only whether the directory can be listed matters, and an empty one
    // passes.
    auto names = platform::ReadDirNames(dir);
    if (!names) return Fail(names.error());
    return {};
  }
  Status CreateExclusive(const std::string& dir, const std::string& name) const override {
    auto root = platform::RootedDir::Open(dir);
    if (!root) return Fail(root.error());
    auto fd = root->CreateExclusive(name, 0600);  // closed when fd goes
    if (!fd) return Fail(fd.error());
    return {};
  }
  Status Remove(const std::string& dir, const std::string& name) const override {
    auto root = platform::RootedDir::Open(dir);
    if (!root) return Fail(root.error());
    return root->Remove(name);
  }
};

bool sameAs(const LocalPathRules& rules, std::string_view a, std::string_view b) {
  return rules.path->SamePathText(a, b);
}

// Gives nothing when the path cannot be resolved, for example a protected root that does not exist
// on this host. The caller then relies on the text comparison alone.
std::optional<std::string> resolved(const LocalPathRules& rules, const std::string& path) {
  auto r = cli::evalPath(*rules.path, *rules.links, path);
  if (!r) return std::nullopt;
  return rules.path->Clean(*r);
}

std::string driveRootReason(std::string_view cleaned) { return "path is a drive root " + Quote(cleaned); }
std::string protectedReason(std::string_view root) { return "path is a protected system root " + Quote(root); }
constexpr std::string_view kHomeReason = "path is the user's home directory";

}  // namespace

Status ReadJSON(JSONReader& r, localDirectoryRef& v) {
  return wire::ReadRecord(r, v, kLocalDirectoryRefFields, "localDirectoryRef");
}
void AppendJSON(std::string& out, const localDirectoryRef& v) { wire::AppendRecord(out, v, kLocalDirectoryRefFields); }

std::string localDirectoryAssignment::DisplayName() const {
  std::string label = TrimSpaceCopy(Ref.Label);
  if (!label.empty()) return label;
  // The last element under either separator: AbsPath is cleaned, so it has
  // no trailing separator unless it is a root.
  size_t cut = AbsPath.find_last_of("/\\");
  // "/srv/app" gives "app". For the root "/" the part after the cut is empty, so the whole path is
  // returned instead of an empty name.
  std::string base = cut == std::string::npos ? AbsPath : AbsPath.substr(cut + 1);
  return base.empty() ? AbsPath : base;
}

// False for an unknown mode too, which would look like running in place; ValidateExecutionMode is
// what tells the two apart.
bool localDirectoryAssignment::UsesWorktree() const { return TrimSpace(Ref.ExecutionMode) == kWorktree; }

Status localDirectoryAssignment::ValidateExecutionMode() const {
  // Surrounding space is ignored but case is not: "" and " worktree " pass, "Worktree" is refused.
  // The error quotes the mode untrimmed.
  std::string_view mode = TrimSpace(Ref.ExecutionMode);
  if (mode.empty() || mode == kInPlace || mode == kWorktree) return {};
  return Fail(Errorf(
      "local_directory: this daemon does not support execution_mode {} for {} (update the daemon, or set the "
      "resource's execution mode to {} or {}); refusing to run in place, since that would modify a directory the "
      "resource asked to isolate",
      Quote(Ref.ExecutionMode), Quote(AbsPath), Quote(kInPlace), Quote(kWorktree)));
}

std::string DisplayName(const std::optional<localDirectoryAssignment>& a) { return a ? a->DisplayName() : ""; }

// No assignment means nothing to validate, which counts as success.
Status ValidateExecutionMode(const std::optional<localDirectoryAssignment>& a) {
  return a ? a->ValidateExecutionMode() : Status{};
}

const localDirProbeFS& HostLocalDirProbeFS() {
  static const hostProbeFS fs;
  return fs;
}

const std::vector<std::string>& WindowsProtectedRoots() {
  static const std::vector<std::string> roots = {"C:\\Users", "C:\\ProgramData", "C:\\Program Files",
                                                 "C:\\Program Files (x86)", "C:\\Windows"};
  return roots;
}

const std::vector<std::string>& PosixProtectedRoots() {
  static const std::vector<std::string> roots = {"/home", "/etc", "/usr", "/var", "/opt"};
  return roots;
}

const LocalPathRules& HostLocalPathRules() {
  static const LocalPathRules rules = [] {
    LocalPathRules r;
    r.path = &platform::HostPathRules();
    r.links = &platform::HostLinkFileSystem();
    r.probe = &HostLocalDirProbeFS();
    r.protectedRoots = platform::HostTargetOS() == platform::TargetOS::Windows ? WindowsProtectedRoots()
                                                                              : PosixProtectedRoots();
    // Kept as a call, not a stored path, so the home directory is looked up again at each check.
    r.homeDir = [] { return platform::UserHomeDir(); };
    return r;
  }();
  return rules;
}

Result<std::optional<localDirectoryAssignment>> findLocalDirectoryAssignment(
    const std::vector<ProjectResourceData>& resources, std::string_view daemonID, const LocalPathRules& rules) {
  std::optional<localDirectoryAssignment> found;
  for (const auto& res : resources) {
    if (res.ResourceType != "local_directory") continue;
    localDirectoryRef ref;
    // Parsing comes before the daemon id is known, so a malformed local_directory resource fails
    // the whole search even if it was meant for another daemon. A missing id does the same.
    if (auto st = wire::Unmarshal(res.ResourceRef.text, ref); !st) {
      return Fail(Wrap(st.error(), "local_directory: parse resource_ref"));
    }
    ref.DaemonID = TrimSpaceCopy(ref.DaemonID);
    if (ref.DaemonID.empty()) return Fail(Errorf("local_directory: resource_ref missing daemon_id"));
    // Skipped before its path is examined: another daemon may run on another platform, where a
    // path that is not absolute here is valid.
    if (ref.DaemonID != daemonID) continue;
    if (found) {
      return Fail(Errorf(
          "local_directory: project has multiple local_directory resources for this daemon ({} and {}); remove "
          "the extra in project settings",
          Quote(found->AbsPath), Quote(TrimSpace(ref.LocalPath))));
    }
    // Must run before ref is moved into the assignment below. Only the form of the path is checked
    // here; whether it exists and is allowed is left to validateLocalPath.
    auto abs = normalizeLocalPath(ref.LocalPath, rules);
    if (!abs) return Fail(abs.error());
    localDirectoryAssignment a;
    a.Ref = std::move(ref);
    a.AbsPath = std::move(*abs);
    a.RealPath = resolveRealPath(a.AbsPath, rules);
    found = std::move(a);
  }
  return found;
}

Result<std::string> normalizeLocalPath(std::string_view raw, const LocalPathRules& rules) {
  std::string_view p = TrimSpace(raw);
  if (p.empty()) return Fail(Errorf("local_directory: local_path is empty"));
  // A relative path is refused, not joined to the working directory, since the daemon's own
  // directory has no meaning for the project.
  if (!rules.path->IsAbs(p)) return Fail(Errorf("local_directory: local_path must be absolute, got {}", Quote(p)));
  // No system call takes a path with a NUL: it would be cut there.
  if (p.find('\0') != std::string_view::npos) return Fail(nulError(p));
  return rules.path->Clean(p);
}

// Best effort: when resolution fails, say because the directory is missing, the path comes back
// unchanged. validateLocalPath makes the same failure an error.
std::string resolveRealPath(const std::string& path, const LocalPathRules& rules) {
  if (path.empty() || path.find('\0') != std::string::npos) return path;
  auto r = cli::evalPath(*rules.path, *rules.links, path);
  return r ? *r : path;
}

// Under "/" rules a path made only of slashes is a root. Otherwise it is a volume followed by
// nothing or by one separator: "C:", "C:\" and "C:/" are roots, "C:\work" is not.
bool isDriveRoot(std::string_view path, const LocalPathRules& rules) {
  if (rules.path->Separator() == '/') {
    return !path.empty() && path.find_first_not_of('/') == std::string_view::npos;
  }
  std::string vol = rules.path->VolumeName(path);
  if (vol.empty()) return false;
  std::string_view rest = path.substr(vol.size());
  return rest.empty() || rest == "\\" || rest == "/";
}

// Compares text only and resolves no links. Just the root itself is refused, not what lies below
// it: "/usr" is, "/usr/local/app" is not.
std::pair<std::string, bool> isBlacklistedLocalPath(std::string_view path, const LocalPathRules& rules) {
  std::string cleaned = rules.path->Clean(path);
  if (isDriveRoot(cleaned, rules)) return {driveRootReason(cleaned), true};
  for (const auto& root : rules.protectedRoots) {
    if (sameAs(rules, cleaned, root)) return {protectedReason(root), true};
  }
  if (rules.homeDir) {
    // If the home directory cannot be found or is empty, this test is skipped and the path is not
    // refused for it.
    if (auto home = rules.homeDir(); home && !home->empty() && sameAs(rules, cleaned, rules.path->Clean(*home))) {
      return {std::string(kHomeReason), true};
    }
  }
  return {"", false};
}

// Expects a path whose links are already resolved. Each protected directory is therefore compared
// in its resolved form too.
std::pair<std::string, bool> isBlacklistedRealPath(std::string_view realPath, const LocalPathRules& rules) {
  std::string cleaned = rules.path->Clean(realPath);
  if (isDriveRoot(cleaned, rules)) return {driveRootReason(cleaned), true};
  // A protected root may itself be a link. If /home points to /data/home, a real path of
  // /data/home differs from "/home" as text and matches only after the candidate is resolved.
  auto matches = [&](const std::string& candidate) {
    std::string c = rules.path->Clean(candidate);
    if (sameAs(rules, cleaned, c)) return true;
    auto r = resolved(rules, c);
    return r && sameAs(rules, cleaned, *r);
  };
  for (const auto& root : rules.protectedRoots) {
    if (matches(root)) return {protectedReason(root), true};
  }
  if (rules.homeDir) {
    if (auto home = rules.homeDir(); home && !home->empty() && matches(*home)) return {std::string(kHomeReason), true};
  }
  return {"", false};
}

// Permission bits alone do not settle whether writing works, for instance on a read-only mount, so
// a file is really created and then removed. A failed removal is ignored, as the write has been
// proven by then.
Status checkDirReadWrite(const std::string& dir, const LocalPathRules& rules) {
  if (auto st = rules.probe->List(dir); !st) return Fail(Wrapf(st.error(), "read {}", Quote(dir)));
  // A random name created exclusively, as a temporary file is: a file that
  // happens to carry the name is never touched, only another name tried.
  Error last;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Eight random bytes become 16 hex digits after the prefix.
    std::string name = std::string(kProbePrefix) + HexEncode(RandomBytes(8));
    auto st = rules.probe->CreateExclusive(dir, name);
    if (st) {
      (void)rules.probe->Remove(dir, name);
      return {};
    }
    last = st.error();
    const auto* pe = As<platform::PathError>(last);
    // Only a name collision is worth another try. Any other error, such as a denied permission,
    // ends the loop at once and is the one reported; after 16 collisions the last of them is.
    if (pe == nullptr || pe->code() != EEXIST) break;
  }
  return Fail(Wrapf(last, "write {}", Quote(dir)));
}

// Expects a path already trimmed, as normalizeLocalPath returns it, but repeats the empty,
// absolute and NUL tests for callers that come another way. The first failing stage decides the
// error.
Status validateLocalPath(const std::string& path, const LocalPathRules& rules) {
  if (path.empty()) return Fail(Errorf("local_directory: local_path is empty"));
  if (!rules.path->IsAbs(path)) {
    return Fail(Errorf("local_directory: local_path must be absolute, got {}", Quote(path)));
  }
  if (path.find('\0') != std::string::npos) return Fail(nulError(path));
  // Runs before the path is looked up, so a protected root is refused as such even when it does
  // not exist on this host.
  if (auto [reason, refused] = isBlacklistedLocalPath(path, rules); refused) {
    return Fail(Errorf("local_directory: {} ({})", reason, Quote(path)));
  }
  auto st = rules.links->Stat(path);
  if (!st) {
    if (platform::IsNotExist(st.error())) {
      return Fail(Errorf("local_directory: path does not exist: {}", Quote(path)));
    }
    return Fail(Wrapf(st.error(), "local_directory: stat {}", Quote(path)));
  }
  if (!st->isDir) return Fail(Errorf("local_directory: path is not a directory: {}", Quote(path)));
  auto real = cli::evalPath(*rules.path, *rules.links, path);
  // No fallback to the unresolved path here: the second blacklist check would then miss a link
  // that leads to a protected root.
  if (!real) return Fail(Wrapf(real.error(), "local_directory: resolve symlinks for {}", Quote(path)));
  std::string realClean = rules.path->Clean(*real);
  if (auto [reason, refused] = isBlacklistedRealPath(realClean, rules); refused) {
    // Picks the wording. A link /srv/x to /usr is reported with its target. A path that resolves
    // to itself, such as /data/home when /home links to it, has no target to name.
    if (realClean == rules.path->Clean(path)) {
      return Fail(Errorf("local_directory: {} (canonical path {})", reason, Quote(path)));
    }
    return Fail(Errorf("local_directory: {} (symlink target of {} is {})", reason, Quote(path), Quote(realClean)));
  }
  // Comes last because it writes: a directory refused by an earlier stage never gets a probe file.
  if (auto rw = checkDirReadWrite(path, rules); !rw) return Fail(Wrap(rw.error(), "local_directory"));
  return {};
}

}  // namespace kelm::daemon::support
