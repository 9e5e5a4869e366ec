/*
 * Builds the overlay home a Hermes task runs in. Preparation makes the directory private, clears
 * old state once, mounts the session and memory stores, links the remaining entries of the source
 * home into the overlay and finally writes the derived config, .env and skills. Mirroring and
 * pruning share one list of task-local names, which they neither link nor remove. A failing step
 * ends the run and leaves the earlier steps' work in place for the next preparation to go over
 * again.
 */
#include "daemon/execenv/hermes/hermes_home.h"

#include <algorithm>
#include <array>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/hermes/hermes_config.h"
#include "daemon/execenv/hermes/hermes_memory.h"
#include "daemon/execenv/hermes/hermes_profile.h"
#include "daemon/execenv/hermes/hermes_sessions.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

namespace {

// Matches "state.db" and names such as "state.db-wal", but not "state.db.bak", which is mirrored
// like an ordinary entry.
bool legacyStateName(std::string_view name) { return name == "state.db" || name.starts_with("state.db-"); }

// Directory listings in name order, so links are made (and failures met)
// in the same order on every system.
Result<std::vector<std::string>> homeSortedNames(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

}  // namespace

// The table is filled once, on first use, and shared from then on. prepareHermesHomeWith takes it
// as a parameter, so a caller can put other functions in place of the mounts.
const hermesStoreOps& defaultHermesStoreOps() {
  static const hermesStoreOps ops = [] {
    hermesStoreOps o;
    o.mountHermesSessionDB = mountHermesSessionDB;
    o.mountHermesMemories = mountHermesMemories;
    o.detachHermesMemories = detachHermesMemories;
    return o;
  }();
  return ops;
}

// Anything a step puts at the top of the overlay under its own name has to be listed here.
// Otherwise mirrorSharedHermesHome would replace it by a link to the source's entry of that name,
// or remove it when the source has none.
bool hermesTaskLocalName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "skills", "config.yaml", "memories", "active_profile", "profiles", ".env", kHermesStateMarker};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end() || legacyStateName(name);
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned perm) {
  auto written = platform::WriteFileAtomic(path, data, perm, ".hermes-tmp-*", /*flush=*/false);
  if (written) return {};
  return Fail(platform::WrapAtomicWriteError(written.error(), fmt::format("for {}", path),
                                             fmt::format("rename temp to {}", path)));
}

// The marker makes the clean-up happen once per overlay: while it exists, state files are left
// alone, so a later preparation keeps what the task has stored.
Status prepareHermesTaskLocalState(const std::string& overlay) {
  const std::string marker = platform::JoinPath({overlay, kHermesStateMarker});
  auto info = platform::Lstat(marker);
  if (info) {
    // Lstat does not follow links, so a link in the marker's place is refused even when it leads
    // to a regular file.
    if (info->IsRegular()) return {};
    return Fail(Errorf("state marker is not a regular file: {}", marker));
  }
  if (!platform::IsNotExist(info.error())) return Fail(Wrap(info.error(), "stat state marker"));
  auto names = homeSortedNames(overlay);
  if (!names) return Fail(Wrap(names.error(), "read overlay home"));
  for (const auto& name : *names) {
    if (!legacyStateName(name)) continue;
    const std::string path = platform::JoinPath({overlay, name});
    if (auto st = platform::RemoveAll(path); !st) return Fail(Wrapf(st.error(), "remove legacy task state {}", path));
  }
  // Written last: if a removal fails there is no marker yet, and the next preparation tries again.
  return writeFileAtomic(marker, "task-local Hermes state\n", 0600);
}

Status reconcileMirroredEntries(const std::string& overlay, const std::set<std::string>& mirrored) {
  auto names = homeSortedNames(overlay);
  if (!names) return Fail(Wrap(names.error(), "read overlay home"));
  for (const auto& name : *names) {
    // When the source home is missing the set is empty, and everything but the task-local names is
    // removed.
    if (hermesTaskLocalName(name) || mirrored.contains(name)) continue;
    if (auto st = platform::RemoveAll(platform::JoinPath({overlay, name})); !st) {
      return Fail(Wrapf(st.error(), "reconcile stale {}", name));
    }
  }
  return {};
}

// A link already holding exactly src is kept without looking at src; anything else at dst is
// removed before a new link is made.
Status linkSharedHermesEntry(const std::string& src, const std::string& dst) {
  if (auto info = platform::Lstat(dst)) {
    if (info->IsSymlink()) {
      auto text = platform::Readlink(dst);
      if (text && *text == src) return {};
    }
    // RemoveAll removes a link as a link: the user's file it named stays.
    if (auto st = platform::RemoveAll(dst); !st) return Fail(Wrapf(st.error(), "remove stale {}", dst));
  }
  // Stat follows links, so a source entry that is itself a link to a directory gets a directory
  // link. One that leads nowhere is skipped without an error.
  auto srcInfo = platform::Stat(src);
  if (!srcInfo) {
    if (platform::IsNotExist(srcInfo.error())) return {};
    return Fail(Wrapf(srcInfo.error(), "stat {}", src));
  }
  if (srcInfo->IsDir()) return createDirLink(src, dst);
  return createFileLink(src, dst);
}

Status mirrorSharedHermesHome(const std::string& source, const std::string& overlay, const Logger& /*logger*/) {
  std::set<std::string> mirrored;
  auto names = homeSortedNames(source);
  if (!names) {
    // A missing source home is no failure, but the links left from it must go. With other read
    // errors the overlay stays as it is, since an unreadable list does not mean the entries are
    // gone.
    if (platform::IsNotExist(names.error())) return reconcileMirroredEntries(overlay, mirrored);
    return Fail(Wrap(names.error(), "read shared home"));
  }
  for (const auto& name : *names) {
    if (hermesTaskLocalName(name)) continue;
    if (auto st = linkSharedHermesEntry(platform::JoinPath({source, name}), platform::JoinPath({overlay, name})); !st) {
      return Fail(Wrapf(st.error(), "mirror {}", name));
    }
    mirrored.insert(name);
  }
  return reconcileMirroredEntries(overlay, mirrored);
}

Result<HermesHomeResult> prepareHermesHome(const HermesHomeInputs& inputs, const Logger& logger) {
  return prepareHermesHomeWith(inputs, logger, defaultHermesStoreOps());
}

Result<HermesHomeResult> prepareHermesHomeWith(const HermesHomeInputs& in, const Logger& logger,
                                               const hermesStoreOps& stores) {
  std::string source(TrimSpace(in.SourceHome));
  if (source.empty()) source = platformDefaultHermesHome();
  // Checked before the overlay is touched, so a wrong profile name leaves no directory behind.
  if (in.SourceMustExist) {
    auto info = platform::Stat(source);
    if (!info || !info->IsDir()) {
      return Fail(Errorf("hermes profile home {} not found (create it with `hermes profile create`)", Quote(source)));
    }
  }
  const std::string& overlay = in.OverlayHome;
  if (auto st = platform::MkdirAll(overlay, 0700); !st) return Fail(Wrap(st.error(), "create hermes-home dir"));
  // MkdirAll leaves the mode of an existing directory alone, so a reused overlay is brought to
  // 0700 here.
  if (auto st = platform::Chmod(overlay, 0700); !st) return Fail(Wrap(st.error(), "chmod hermes-home dir"));
  // Has to precede the mounts: on an overlay without a marker it deletes "state.db" and its
  // companions, including any that a mount had just put there.
  if (auto st = prepareHermesTaskLocalState(overlay); !st) return Fail(Wrap(st.error(), "prepare task-local state"));

  HermesHomeResult result;
  if (!in.SessionStore.empty()) {
    auto mounted = stores.mountHermesSessionDB(overlay, in.SessionStore, logger);
    if (!mounted) return Fail(Wrap(mounted.error(), "mount conversation sessions"));
    // The result comes from the session mount alone; without a session store the caller gets a
    // default one.
    result = *mounted;
  }
  if (!in.MemoryStore.empty()) {
    if (auto st = stores.mountHermesMemories(overlay, in.MemoryStore, logger); !st) {
      return Fail(Wrap(st.error(), "mount agent memories"));
    }
  } else if (auto st = stores.detachHermesMemories(overlay); !st) {
    return Fail(Wrap(st.error(), "create task memories dir"));
  }
  if (auto st = mirrorSharedHermesHome(source, overlay, logger); !st) {
    return Fail(Wrap(st.error(), "mirror shared hermes home"));
  }
  if (auto st = writeDerivedHermesConfig(source, overlay, in.Env, logger); !st) {
    return Fail(Wrap(st.error(), "derive hermes config"));
  }
  if (auto st = writeDerivedHermesEnv(source, overlay); !st) return Fail(Wrap(st.error(), "derive hermes .env"));
  // Passed on without a prefix, unlike the errors of the other steps.
  if (auto st = writeHermesBoundSkills(overlay, in.Skills, logger); !st) return Fail(st.error());
  return result;
}

}  // namespace kelm::daemon::execenv
