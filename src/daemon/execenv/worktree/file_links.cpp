/*
 * Creates, refreshes and replaces links and copies at a destination path. Links and fallback
 * copies are made through two replaceable function objects, so a replacement takes effect in the
 * operations built on them. Operations that replace an entry remove it first, because the copy
 * refuses an occupied destination. They examine the destination with Lstat, which sees a link
 * itself, and the source with Stat, which follows links.
 */
#include "daemon/execenv/worktree/file_links.h"

#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

// Returns a reference to one function object, set up on first use, so an assignment through it
// changes later calls throughout the package.
SymlinkFunc& symlinkFunc() {
  static SymlinkFunc fn = [](const std::string& target, const std::string& link) {
    return platform::Symlink(target, link);
  };
  return fn;
}

CopyFileFunc& copyFileFunc() {
  static CopyFileFunc fn = [](const std::string& src, const std::string& dst, std::uint32_t perm) {
    return copyFile(src, dst, perm);
  };
  return fn;
}

Status createDirLink(const std::string& target, const std::string& link) {
  auto linked = symlinkFunc()(target, link);
  if (linked) return {};
  if constexpr (!platform::kJunctionsAvailable) {
    return linked;
  } else {
    // A user without the symbolic-link privilege can still make a junction.
    // It is made through the file-system API: a command interpreter would act
    // on "&", "|", "^" and "%" in names read from user directories.
    auto junction = platform::CreateJunction(target, link);
    if (junction) return {};
    return Fail(Wrapf(junction.error(), "create junction {} {}", link, target));
  }
}

Status createFileLink(const std::string& src, const std::string& link) {
  // The link's own error is dropped. If link is already occupied, the symbolic link fails and so
  // does copyFile, which creates its destination exclusively, so the existing entry is not
  // overwritten.
  if (symlinkFunc()(src, link)) return {};
  return copyFileFunc()(src, link, kLinkFallbackCopyMode);
}

Status ensureSymlink(const std::string& src, const std::string& dst) {
  auto srcInfo = platform::Stat(src);
  // Stat follows links, so a src that is itself a dangling link counts as missing too.
  if (!srcInfo && platform::IsNotExist(srcInfo.error())) return {};
  // Other failures of the source are left for the link or copy to report.
  if (auto dstInfo = platform::Lstat(dst)) {
    if (platform::IsLink(*dstInfo)) {
      auto text = platform::Readlink(dst);
      // The texts are compared as strings: a link that reaches the same file by another spelling
      // is replaced, and so is one whose text cannot be read.
      if (text && *text == src) return {};
    }
    // A copy left by the fallback is not a link, so it is removed here and made afresh on each
    // run, which is how it picks up changes in src.
    if (auto removed = platform::Remove(dst); !removed) {
      return Fail(Wrapf(removed.error(), "remove stale dst {}", dst));
    }
  }
  return createFileLink(src, dst);
}

Status syncCopiedFile(const std::string& src, const std::string& dst) {
  auto srcInfo = platform::Stat(src);
  bool srcMissing = false;
  if (!srcInfo) {
    // Returning before dst is touched keeps the previous copy when src exists but cannot be
    // examined.
    if (!platform::IsNotExist(srcInfo.error())) return Fail(Wrapf(srcInfo.error(), "stat src {}", src));
    // Only noted for now, because the outdated dst still has to be removed before returning.
    srcMissing = true;
  }
  if (platform::Lstat(dst)) {
    if (auto removed = platform::Remove(dst); !removed) {
      return Fail(Wrapf(removed.error(), "remove stale dst {}", dst));
    }
  }
  if (srcMissing) return {};
  return copyFileFunc()(src, dst, 0644);
}

Status seedCopiedFile(const std::string& src, const std::string& dst) {
  auto dstInfo = platform::Lstat(dst);
  if (dstInfo) {
    // Decided before src is looked at, so a seeded file stays even if src is gone or unreadable. A
    // link to a regular file is not regular under Lstat and gets replaced.
    if (dstInfo->IsRegular()) return {};
    if (auto removed = platform::RemoveAll(dst); !removed) {
      return Fail(Wrapf(removed.error(), "remove non-regular dst {}", dst));
    }
  } else if (!platform::IsNotExist(dstInfo.error())) {
    return Fail(Wrapf(dstInfo.error(), "stat dst {}", dst));
  }
  auto srcInfo = platform::Stat(src);
  if (!srcInfo) {
    if (platform::IsNotExist(srcInfo.error())) return {};
    return Fail(Wrapf(srcInfo.error(), "stat src {}", src));
  }
  return copyFileFunc()(src, dst, 0644);
}

Status copyFile(const std::string& src, const std::string& dst, std::uint32_t perm) {
  auto copied = platform::CopyToNewFile(src, dst, perm);
  if (copied) return {};
  switch (copied.error().step) {
    case platform::CopyStep::kOpenSource:
      return Fail(Wrapf(copied.error().err, "open {}", src));
    case platform::CopyStep::kCreateDest:
      return Fail(Wrapf(copied.error().err, "create {}", dst));
    case platform::CopyStep::kCopy:
      break;
  }
  return Fail(Wrapf(copied.error().err, "copy {} → {}", src, dst));
}

Status exposeSharedCodexPluginCache(const std::string& codexHome, const std::string& sharedCodexHome) {
  std::string sharedCache = platform::JoinPath({sharedCodexHome, "plugins", "cache"});
  std::string taskPlugins = platform::JoinPath({codexHome, "plugins"});
  std::string taskCache = platform::JoinPath({taskPlugins, "cache"});

  // Made before the link so that the link has a directory to point at; the plugins directory below
  // is needed because making a link does not create its parents.
  if (auto made = platform::MkdirAll(sharedCache, 0755); !made) {
    return Fail(Wrap(made.error(), "create shared plugin cache dir"));
  }
  if (auto made = platform::MkdirAll(taskPlugins, 0755); !made) {
    return Fail(Wrap(made.error(), "create codex plugin dir"));
  }
  if (auto info = platform::Lstat(taskCache)) {
    if (platform::IsLink(*info)) {
      auto text = platform::Readlink(taskCache);
      if (text && *text == sharedCache) return {};
      if (auto removed = platform::Remove(taskCache); !removed) {
        return Fail(Wrap(removed.error(), "remove stale plugin cache link"));
      }
    } else if (auto removed = platform::RemoveAll(taskCache); !removed) {
      return Fail(Wrap(removed.error(), "remove stale plugin cache path"));
    }
  }
  // Nothing is left at taskCache by now. Unlike createFileLink, a directory link has no copy to
  // fall back to, so its failure ends the call.
  if (auto linked = createDirLink(sharedCache, taskCache); !linked) {
    return Fail(Wrap(linked.error(), "expose shared plugin cache"));
  }
  return {};
}

}  // namespace kelm::daemon::execenv
