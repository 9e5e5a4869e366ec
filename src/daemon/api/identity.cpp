/*
 * Finds or creates the one UUID that identifies this daemon, kept in daemon.id in the directory of
 * the empty profile name. EnsureDaemonID reads that file first, then tries to take over the id of
 * the named profile, and only then makes a new one, so an existing identity is kept where
 * possible. The two legacy functions only gather other ids, from the host name and from the
 * per-profile files, and write nothing.
 */
#include "daemon/api/identity.h"

#include <algorithm>

#include "base/strings.h"
#include "base/uuid.h"
#include "cli/config.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon {

namespace {

// daemon.id holds one UUID; anything much longer is not ours and is not
// read whole.
constexpr size_t kIDFileLimit = 4096;

// Invalid and error are kept apart because EnsureDaemonID replaces an invalid file but stops at
// one it could not read.
enum class IDFileOutcome { kValid, kMissing, kInvalid, kError };

// The trimmed content of a daemon.id file when it parses as a UUID.
IDFileOutcome readIDFile(const std::string& path, std::string& id, Error* err) {
  auto content = platform::ReadFile(path, kIDFileLimit);
  if (!content) {
    if (platform::IsNotExist(content.error())) return IDFileOutcome::kMissing;
    // An oversized file is garbage, not an unreadable one.
    if (!As<platform::PathError>(content.error())) return IDFileOutcome::kInvalid;
    // The error is stored only for this outcome, and a caller that does not need it passes null.
    // Likewise id is set only when the outcome is valid.
    if (err) *err = content.error();
    return IDFileOutcome::kError;
  }
  std::string_view t = TrimSpace(*content);
  if (t.empty() || !UUID::IsValid(t)) return IDFileOutcome::kInvalid;
  id = std::string(t);
  return IDFileOutcome::kValid;
}

}  // namespace

// Writes through a temporary file and a rename, so a reader finds either the old content or the
// whole new id. The closing newline is trimmed off again by readIDFile.
Status writeDaemonIDFile(const std::string& path, const std::string& id) {
  std::string dir = platform::DirPath(path);
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(Wrap(st.error(), "create parent directory"));
  // The temporary name is recognisably ours, so a crash's leftover is never
  // taken for another profile's file.
  if (auto st = platform::WriteFileAtomic(path, id + "\n", 0600, ".daemon-*.id.tmp"); !st) {
    return Fail(platform::WrapAtomicWriteError(st.error(), "daemon id file", "rename daemon id file"));
  }
  return {};
}

// Copies the profile's id to the shared path and leaves the profile's own file in place. Any
// failure gives an empty id and false, without a reason, and the caller goes on to make a new id.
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
    // Stopping here matters: the file may hold a good id that cannot be read just now, and
    // replacing it would change the daemon's identity.
    case IDFileOutcome::kError: return Fail(Wrap(readErr, "read daemon id file"));
    case IDFileOutcome::kMissing:
    case IDFileOutcome::kInvalid: break;  // written below
  }

  if (auto st = platform::MkdirAll(*dir, 0755); !st) return Fail(Wrap(st.error(), "create profile directory"));
  // Must come before a new id is made, or a daemon that already had an id under its profile would
  // lose it.
  if (auto [promoted, ok] = promoteProfileDaemonID(profile, path); ok) return promoted;

  std::string fresh = UUID::NewV7().String();
  if (auto st = writeDaemonIDFile(path, fresh); !st) return Fail(st.error());
  return fresh;
}

// Lists the ids that can be formed from the host name. For \"mac.local\" and profile \"dev\" these
// are mac, mac.local, mac-dev and mac.local-dev, in that order; a blank host name gives none.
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
    // A host name of just \".local\" leaves an empty base, which must not be listed as an id.
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<std::string>> LegacyDaemonUUIDs() {
  auto dir = cli::ProfileDir("");
  if (!dir) return Fail(Wrap(dir.error(), "read profiles dir"));
  const std::string profiles = platform::JoinPath({*dir, "profiles"});
  auto listed = platform::ReadDirNames(profiles);
  if (!listed) {
    // No profiles directory simply means no profile ids, so the result is empty and not an error.
    if (platform::IsNotExist(listed.error())) return std::vector<std::string>{};
    return Fail(Wrap(listed.error(), "read profiles dir"));
  }
  std::vector<std::string> names = std::move(*listed);
  // Sorting by directory name keeps the order of the result independent of how the file system
  // lists entries.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string sub = platform::JoinPath({profiles, n});
    // A link to a directory is not a profile directory.
    auto ls = platform::Lstat(sub);
    if (!ls || !ls->IsDir()) continue;
    std::string id;
    // A profile whose file is missing, invalid or unreadable is passed over, so one bad profile
    // does not hide the others.
    if (readIDFile(platform::JoinPath({sub, "daemon.id"}), id, nullptr) == IDFileOutcome::kValid) {
      out.push_back(std::move(id));
    }
  }
  return out;
}

}  // namespace kelm::daemon
