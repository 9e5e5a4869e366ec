#include "daemon/task/prep/task_temp_dir.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/hash.h"
#include "base/strings.h"
#include "daemon/execenv/prepare/task_temp.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::task {

namespace fs = std::filesystem;

std::string taskTempBaseDir() {
  std::error_code ec;
  std::string base = fs::temp_directory_path(ec).string();
  if (ec || base.empty()) return "/tmp";
  return base;
}

namespace {

std::string randomSuffix() {
  static constexpr char kDigits[] = "0123456789";
  std::string raw = RandomBytes(10);
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) out.push_back(kDigits[c % 10]);
  return out;
}

// A new, empty directory "<base>/kelm-task-<random>"; a taken name is tried
// again with another suffix.
Result<std::string> makeTaskTempDir(const std::string& base) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string dir = platform::JoinPath({base, std::string(execenv::kTaskTempDirPrefix) + randomSuffix()});
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) return Fail(platform::MakePathError("mkdir", dir, ec.value()));
  }
  return Fail(platform::MakePathError("mkdir", platform::JoinPath({base, std::string(execenv::kTaskTempDirPrefix)}),
                                      EEXIST));
}

}  // namespace

Result<taskTempDir> ensureTaskTempDir(const std::string& envRoot, const std::string& workspaceID,
                                      const std::string& taskID) {
  return ensureTaskTempDirWith(envRoot, workspaceID, taskID, taskTempBaseDir(), execenv::LockTaskTempDir);
}

Result<taskTempDir> ensureTaskTempDirWith(const std::string& envRoot, const std::string& workspaceID,
                                          const std::string& taskID, const std::string& base,
                                          const taskTempLockFunc& lock) {
  if (TrimSpace(envRoot).empty()) return Fail(Errorf("env root is empty"));
  if (TrimSpace(workspaceID).empty()) return Fail(Errorf("workspace id is empty"));
  if (TrimSpace(taskID).empty()) return Fail(Errorf("task id is empty"));

  auto dir = makeTaskTempDir(base);
  if (!dir) return Fail(dir.error());
  auto removeAndFail = [&](Error err) -> Result<taskTempDir> {
    (void)platform::RemoveAll(*dir);
    return Fail(std::move(err));
  };

  std::error_code ec;
  fs::permissions(*dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return removeAndFail(platform::MakePathError("chmod", *dir, ec.value()));

  auto held = lock(*dir);
  if (!held) return removeAndFail(held.error());
  return taskTempDir{*dir, std::move(*held)};
}

}  // namespace kelm::daemon::task
