#include "daemon/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"
#include "base/uuid.h"
#include "cli/config.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/real_path.h"

namespace kelm::daemon {

namespace {

// daemon.id holds one UUID; anything much longer is not ours and is not
// read whole.
constexpr size_t kIDFileLimit = 4096;

enum class IDFileOutcome { kValid, kMissing, kInvalid, kError };

// The trimmed content of a daemon.id file when it parses as a UUID.
IDFileOutcome readIDFile(const std::string& path, std::string& id, Error* err) {
  auto content = platform::ReadFile(path, kIDFileLimit);
  if (!content) {
    if (platform::IsNotExist(content.error())) return IDFileOutcome::kMissing;
    // An oversized file is garbage, not an unreadable one.
    if (!As<platform::PathError>(content.error())) return IDFileOutcome::kInvalid;
    if (err) *err = content.error();
    return IDFileOutcome::kError;
  }
  std::string_view t = TrimSpace(*content);
  if (t.empty() || !UUID::IsValid(t)) return IDFileOutcome::kInvalid;
  id = std::string(t);
  return IDFileOutcome::kValid;
}

}  // namespace

Status writeDaemonIDFile(const std::string& path, const std::string& id) {
  std::string dir = platform::DirPath(path);
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(Wrap(st.error(), "create parent directory"));
#ifdef _WIN32
  // No mkstemps there, and the C runtime's rename refuses an existing file:
  // the platform's atomic write replaces it in one step.
  if (auto st = platform::WriteFileAtomic(path, id + "\n", 0600); !st) {
    return Fail(Wrap(st.error(), "write daemon id file"));
  }
  return {};
#else
  std::string tmpl = platform::JoinPath({dir, ".daemon-XXXXXX.id.tmp"});
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), 7);  // ".id.tmp" follows the random part
  if (fd < 0) return Fail(Wrap(platform::MakePathError("open", tmpl, errno), "create temp daemon id file"));
  std::string tmp = name.data();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::string data = id + "\n";
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Wrap(platform::MakePathError("write", tmp, e), "write temp daemon id file"));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(platform::MakePathError("close", tmp, e), "close temp daemon id file"));
  }
  if (::chmod(tmp.c_str(), 0600) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(platform::MakePathError("chmod", tmp, e), "chmod temp daemon id file"));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(platform::MakePathError("rename", tmp + " " + path, e), "rename daemon id file"));
  }
  return {};
#endif
}

std::pair<std::string, bool> promoteProfileDaemonID(const std::string& profile, const std::string& sharedPath) {
  if (profile.empty()) return {"", false};
  auto dir = cli::ProfileDir(profile);
  if (!dir) return {"", false};
  std::string id;
  if (readIDFile(platform::JoinPath({*dir, "daemon.id"}), id, nullptr) != IDFileOutcome::kValid) return {"", false};
  if (!writeDaemonIDFile(sharedPath, id)) return {"", false};
  return {id, true};
}

Result<std::string> EnsureDaemonID(const std::string& profile) {
  auto dir = cli::ProfileDir("");
  if (!dir) return Fail(dir.error());
  const std::string path = platform::JoinPath({*dir, "daemon.id"});

  std::string id;
  Error readErr;
  switch (readIDFile(path, id, &readErr)) {
    case IDFileOutcome::kValid: return id;
    case IDFileOutcome::kError: return Fail(Wrap(readErr, "read daemon id file"));
    case IDFileOutcome::kMissing:
    case IDFileOutcome::kInvalid: break;  // written below
  }

  if (auto st = platform::MkdirAll(*dir, 0755); !st) return Fail(Wrap(st.error(), "create profile directory"));
  if (auto [promoted, ok] = promoteProfileDaemonID(profile, path); ok) return promoted;

  std::string fresh = UUID::NewV7().String();
  if (auto st = writeDaemonIDFile(path, fresh); !st) return Fail(st.error());
  return fresh;
}

std::vector<std::string> LegacyDaemonIDs(const std::string& hostname, const std::string& profile) {
  std::string base(TrimSpace(hostname));
  if (base.empty()) return {};
  if (base.size() >= 6 && base.ends_with(".local")) base.resize(base.size() - 6);
  std::vector<std::string> candidates = {base, base + ".local"};
  if (!profile.empty()) {
    candidates.push_back(base + "-" + profile);
    candidates.push_back(base + ".local-" + profile);
  }
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<std::string>> LegacyDaemonUUIDs() {
  auto dir = cli::ProfileDir("");
  if (!dir) return Fail(Wrap(dir.error(), "read profiles dir"));
  const std::string profiles = platform::JoinPath({*dir, "profiles"});
  DIR* d = ::opendir(profiles.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(Wrap(platform::MakePathError("open", profiles, errno), "read profiles dir"));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string sub = platform::JoinPath({profiles, n});
    struct stat st {};
    // A link to a directory is not a profile directory.
#ifdef _WIN32
    (void)st;
    auto ls = platform::HostLinkFileSystem().Lstat(sub);
    if (!ls || ls->kind != platform::LinkKind::kPlain || !ls->isDir) continue;
#else
    if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
#endif
    std::string id;
    if (readIDFile(platform::JoinPath({sub, "daemon.id"}), id, nullptr) == IDFileOutcome::kValid) {
      out.push_back(std::move(id));
    }
  }
  return out;
}

}  // namespace kelm::daemon
