#include "daemon/support/kept_report_dir.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::support {

namespace {

// Random decimal digits that tell apart files set aside under one name.
std::string asideSuffix() {
  uint64_t v = 0;
  FillRandom(&v, sizeof v);
  return std::to_string(v);
}

}  // namespace

std::string keptReportDir::path() const {
  std::string out = base;
  for (const std::string& part : parts) out = platform::JoinPath({out, part});
  return out;
}

keptReportDir keptReportDir::sub(std::string_view name) const {
  keptReportDir out = *this;
  out.parts.emplace_back(name);
  return out;
}

Status ensureKeptReportDir(const keptReportDir& dir, std::string_view subject, bool create) {
  auto root = platform::RootedDir::Open(dir.base);
  if (!root && create && platform::IsNotExist(root.error())) {
    if (auto st = platform::MkdirAll(dir.base, 0700); !st) return Fail(Wrapf(st.error(), "create {}", subject));
    root = platform::RootedDir::Open(dir.base);
  }
  if (!root) return Fail(Wrapf(root.error(), "inspect {}", subject));
  // One part at a time below the base, each through the handle: a link on
  // the way is refused by the lookup itself, and each part is checked to be
  // a real directory before the next is looked at.
  std::string upTo = dir.base;
  std::string rel;
  for (const std::string& part : dir.parts) {
    rel = rel.empty() ? part : platform::JoinPath({rel, part});
    upTo = platform::JoinPath({upTo, part});
    auto info = root->Lstat(rel);
    if (!info && create && platform::IsNotExist(info.error())) {
      auto made = root->Mkdir(rel, 0700);
      info = root->Lstat(rel);
      // Made by someone else meanwhile is as good as made here.
      if (!info && !made) return Fail(Wrapf(made.error(), "create {}", subject));
    }
    if (!info) return Fail(Wrapf(info.error(), "inspect {}", subject));
    if (platform::IsLink(*info) || !info->IsDir()) {
      return Fail(Errorf("{} is not a real directory: {}", subject, upTo));
    }
  }
  if (auto st = platform::Chmod(dir.path(), 0700); !st) return Fail(Wrapf(st.error(), "secure {}", subject));
  return {};
}

const keptReportReader& defaultKeptReportReader() {
  static const keptReportReader read = [](const std::string& path, size_t limit) {
    return platform::ReadRegularFile(path, limit);
  };
  return read;
}

keptReportFile readKeptReportFile(const std::string& dir, const std::string& name, size_t limit,
                                  const keptReportReader& read) {
  keptReportFile out;
  const std::string path = platform::JoinPath({dir, name});
  auto info = platform::Lstat(path);
  if (!info) {
    out.passing = Wrapf(info.error(), "read {}", name);
    return out;
  }
  if (!info->IsRegular()) {
    out.unusable = Errorf("read {}: not a regular file", name);
    return out;
  }
  if (info->size > static_cast<int64_t>(limit)) {
    out.unusable = Errorf("read {}: larger than {} bytes", name, limit);
    return out;
  }
  // The type was checked above; a failure now (too many open files, an I/O
  // error, a file swapped meanwhile) says nothing lasting about the file.
  auto data = read(path, limit);
  if (!data) {
    out.passing = Wrapf(data.error(), "read {}", name);
    return out;
  }
  out.data = std::move(*data);
  return out;
}

Result<std::string> setAsideKeptReport(const keptReportDir& dir, const std::string& name, std::string_view subject) {
  const keptReportDir aside = dir.sub(kUnreadableKeptReportDir);
  if (auto st = ensureKeptReportDir(aside, subject); !st) return Fail(st.error());
  const std::string asidePath = aside.path();
  const std::string from = platform::JoinPath({dir.path(), name});
  std::string target = platform::JoinPath({asidePath, name});
  // An earlier file of the same name stays: this one gets a name of its own.
  for (int attempt = 0;; ++attempt) {
    auto st = platform::RenameNoReplace(from, target);
    if (st) break;
    if (!platform::IsExist(st.error()) || attempt == 16) return Fail(st.error());
    target = platform::JoinPath({asidePath, name + "-" + asideSuffix()});
  }
  (void)platform::SyncDir(asidePath);
  (void)platform::SyncDir(dir.path());
  return target;
}

}  // namespace kelm::daemon::support
