/*
 * Keeps an agent's Hermes memories in a persistent store and links the overlay's "memories" to it.
 * The store's path comes from the profile, the agent and the Hermes home, so tasks that share
 * these share a store. Mounting first copies memories the task already has into an empty store,
 * through a staging directory that is renamed into place, and then puts the link there. It also
 * refreshes the store's times, and pruning later removes stores that have been idle too long.
 * Tasks may race for one store, and the first to fill it wins.
 */
#include "daemon/execenv/hermes/hermes_memory.h"

#include <algorithm>
#include <cerrno>

#include "base/hash.h"
#include "base/strings.h"
#include "cli/config.h"
#include "daemon/execenv/records/dir_stat.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/hermes/hermes_profile.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

namespace {

// Constant initialisation makes the clock usable before other static objects are constructed.
constinit ReplaceableClock gMemoryClock;

// Host paths: on Windows "\" separates and a volume name leads.
std::string memoryBaseName(const std::string& cleaned) {
  return platform::BaseName(platform::HostPathRules(), cleaned);
}

Result<std::vector<std::string>> memorySortedNames(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// Used for what is neither a regular file nor a directory, links included. Following a link would
// copy whatever it leads to into a store that other tasks read.
Status refuseEntry(const std::string& path, const platform::FileInfo& info) {
  return Fail(Errorf("refusing to migrate {}: unsupported entry type {}", path, info.TypeText()));
}

}  // namespace

Clock& hermesStoreClock() { return gMemoryClock.get(); }

void setHermesStoreClockForTesting(Clock* clock) { gMemoryClock.replace(clock); }

// The first 16 hex digits, which are 64 bits of the SHA-256. They become part of directory names,
// so a change here would detach existing stores from their homes.
std::string hashHermesHomePath(std::string_view path) { return Sha256Hex(path).substr(0, 16); }

// Turns a Hermes home into one directory name. With D as the default home, an empty home or D
// gives "default", D/profiles/work gives "work", /x/profiles/work gives "work_" and the hash of
// /x, and a home elsewhere, such as /y, gives "h_" and the hash of /y.
std::string hermesMemoryProfileSegment(std::string_view home) {
  std::string trimmed(TrimSpace(home));
  if (trimmed.empty()) return "default";
  auto abs = platform::AbsPath(trimmed);
  const std::string p = platform::CleanPath(abs ? *abs : trimmed);
  const std::string d = platform::CleanPath(platformDefaultHermesHome());
  if (p == d) return "default";
  const std::string parent = platform::DirPath(p);
  if (memoryBaseName(parent) == "profiles") {
    // A name that sanitizes to nothing falls through to the "h_" form, so the segment is never
    // empty.
    std::string name = sanitizePathSegment(memoryBaseName(p));
    if (!name.empty()) {
      const std::string root = platform::DirPath(parent);
      if (root == d) return name;
      return name + "_" + hashHermesHomePath(root);
    }
  }
  return "h_" + hashHermesHomePath(p);
}

// Gives <profile directory>/hermes-state/<agent>/<home segment>, the two levels that
// PruneHermesMemoryStores walks, so both must change together. An empty result means there is no
// store path.
std::string HermesMemoryStorePath(const std::string& profile, std::string_view agentID, std::string_view home) {
  const std::string agent = sanitizePathSegment(agentID);
  if (agent.empty()) return {};
  auto dir = cli::ProfileDir(profile);
  if (!dir) return {};
  return platform::JoinPath({*dir, "hermes-state", agent, hermesMemoryProfileSegment(home)});
}

// Pruning judges idleness by the times found in a store, so this marks it as in use. A failure is
// only logged and does not fail the mount.
void touchHermesStore(const std::string& store, const Logger& logger, std::string_view failureMessage) {
  const TimePoint now = hermesStoreClock().Now();
  if (auto st = platform::Chtimes(store, now, now); !st) {
    logger.Warn(failureMessage, {{"store", store}, {"error", st.error()}});
  }
}

void touchHermesMemoryStore(const std::string& store, const Logger& logger) {
  touchHermesStore(store, logger, "execenv: refresh hermes memory store activity failed");
}

DirStatResult hermesMemoryStoreStat(const std::string& dir) { return dirStat(dir); }

// A directory that cannot be listed also gives false, so false does not prove that the store
// exists or is empty.
bool hermesStorePopulated(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  return names && !names->empty();
}

// Makes a new directory beside the store, for example ".work.migrating-123" for a store named
// "work". Sharing the parent lets a rename publish the finished copy in one step.
Result<std::string> newHermesStoreStaging(const std::string& store) {
  const std::string parent = platform::DirPath(store);
  if (auto st = platform::MkdirAll(parent, 0700); !st) {
    return Fail(Wrapf(st.error(), "create hermes memory store parent {}", parent));
  }
  auto root = platform::RootedDir::Open(parent);
  if (!root) return Fail(Wrapf(root.error(), "create hermes memory staging dir in {}", parent));
  const std::string prefix = "." + memoryBaseName(platform::CleanPath(store)) + ".migrating-";
  Status made;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint32_t n = 0;
    FillRandom(&n, sizeof n);
    const std::string name = prefix + std::to_string(n);
    // An existing name makes Mkdir fail, so two tasks cannot get the same staging directory. Only
    // that failure is worth another random name; others end the loop.
    made = root->Mkdir(name, 0700);
    if (made) return platform::JoinPath({parent, name});
    const auto* pe = As<platform::PathError>(made.error());
    if (pe == nullptr || pe->code() != EEXIST) break;
  }
  return Fail(Wrapf(made.error(), "create hermes memory staging dir in {}", parent));
}

// True means that staging has become the store. False means that the store already had content,
// and staging is left for the caller to remove.
Result<bool> promoteHermesStoreStaging(const std::string& staging, const std::string& store,
                                       const std::function<bool(const std::string&)>& populated) {
  // Succeeds only for an empty (or missing) store; a populated one stays.
  // The rename comes first: where a directory may replace an empty one
  // (POSIX) the store never goes missing, so a task creating it at this
  // moment does not find it gone. Elsewhere the empty store is removed and
  // the rename tried again, also when a task made the store anew between.
  constexpr int kAttempts = 3;
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto renamed = platform::Rename(staging, store);
    if (renamed) return true;
    if (populated(store)) return false;
    last = renamed.error();
    // A task may fill the store after the check above. The removal then fails and the next check
    // reports the store as populated. A store that is already gone is fine, and the rename is
    // tried again.
    if (auto removed = platform::Remove(store); !removed && !platform::IsNotExist(removed.error())) {
      if (populated(store)) return false;
      return Fail(Wrapf(removed.error(), "clear empty hermes store {} before publishing", store));
    }
  }
  return Fail(Wrapf(last, "publish hermes store {}", store));
}

Status copyHermesMemoryEntry(const std::string& src, const std::string& dst, const platform::FileInfo& info) {
  if (info.IsRegular()) return copyFileFunc()(src, dst, 0644);
  if (!info.IsDir()) return refuseEntry(src, info);
  // A walk by the platform's no-follow status: every link below is refused,
  // never entered.
  std::vector<std::pair<std::string, std::string>> pending = {{src, dst}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    auto here = platform::Lstat(from);
    if (!here) return Fail(here.error());
    if (here->IsRegular()) {
      if (auto st = copyFileFunc()(from, to, 0644); !st) return st;
      continue;
    }
    if (!here->IsDir()) return refuseEntry(from, *here);
    if (auto st = platform::MkdirAll(to, 0700); !st) return st;
    auto names = memorySortedNames(from);
    if (!names) return Fail(names.error());
    // Pushed in reverse because the last entry is taken first: for a, b, c the stack gets c, b, a,
    // and a is copied with everything below it before b.
    for (auto it = names->rbegin(); it != names->rend(); ++it) {
      pending.emplace_back(platform::JoinPath({from, *it}), platform::JoinPath({to, *it}));
    }
  }
  return {};
}

// Copies and leaves the task's directory alone; mountHermesMemories removes it only after success,
// so a failure loses nothing. A store that already has entries is kept as it is, and that counts
// as success.
Status migrateHermesTaskMemories(const std::string& taskDir, const std::string& store, const Logger& logger) {
  auto existing = platform::ReadDirNames(store);
  if (existing && !existing->empty()) return {};
  // A missing store is the normal first use. Another failure must stop here, since the store may
  // hold memories that could not be listed.
  if (!existing && !platform::IsNotExist(existing.error())) {
    return Fail(Wrapf(existing.error(), "read hermes memory store {}", store));
  }
  auto entries = memorySortedNames(taskDir);
  if (!entries) return Fail(Wrapf(entries.error(), "read task-local hermes memories {}", taskDir));
  if (entries->empty()) return {};
  auto staging = newHermesStoreStaging(store);
  if (!staging) return Fail(staging.error());
  // After a publication the staging name no longer exists; otherwise its
  // copy goes.
  struct removeStaging {
    std::string path;
    ~removeStaging() { (void)platform::RemoveAll(path); }
  } cleanup{*staging};
  for (const auto& name : *entries) {
    const std::string from = platform::JoinPath({taskDir, name});
    auto info = platform::Lstat(from);
    Status copied = info ? copyHermesMemoryEntry(from, platform::JoinPath({*staging, name}), *info)
                         : Status(Fail(info.error()));
    if (!copied) return Fail(Wrapf(copied.error(), "migrate task-local hermes memory {} into {}", from, store));
  }
  auto published = promoteHermesStoreStaging(*staging, store, hermesStorePopulated);
  if (!published) return Fail(published.error());
  if (*published) {
    logger.Info("execenv: migrated task-local hermes memories into agent store",
                {{"store", store}, {"entries", entries->size()}});
  } else {
    logger.Info("execenv: another task populated the hermes memory store first; keeping it", {{"store", store}});
  }
  return {};
}

// Leaves "memories" as a link to the store, whatever was there before. The migration has to
// succeed before RemoveAll, which deletes the task's own copy.
Status mountHermesMemories(const std::string& overlay, const std::string& store, const Logger& logger) {
  const std::string path = platform::JoinPath({overlay, "memories"});
  auto info = platform::Lstat(path);
  if (!info && !platform::IsNotExist(info.error())) return Fail(Wrapf(info.error(), "stat memories path {}", path));
  if (info) {
    if (platform::IsLink(*info)) {
      auto target = platform::Readlink(path);
      if (target && platform::CleanPath(*target) == platform::CleanPath(store)) {
        // The link can outlive its store, for instance after pruning, so the store is made again
        // to keep the link from leading nowhere.
        if (auto st = platform::MkdirAll(store, 0700); !st) {
          return Fail(Wrapf(st.error(), "create hermes memory store {}", store));
        }
        touchHermesMemoryStore(store, logger);
        return {};
      }
    } else if (info->IsDir()) {
      if (auto st = migrateHermesTaskMemories(path, store, logger); !st) return st;
    }
    // RemoveAll removes a link as a link: the store it led to stays.
    if (auto st = platform::RemoveAll(path); !st) return Fail(Wrapf(st.error(), "remove stale memories path {}", path));
  }
  if (auto st = platform::MkdirAll(store, 0700); !st) return Fail(Wrapf(st.error(), "create hermes memory store {}", store));
  if (auto st = createDirLink(store, path); !st) return Fail(Wrapf(st.error(), "link memories to store {}", store));
  touchHermesMemoryStore(store, logger);
  return {};
}

Status detachHermesMemories(const std::string& overlay) {
  const std::string path = platform::JoinPath({overlay, "memories"});
  auto info = platform::Lstat(path);
  if (info) {
    // Lstat did not follow a link, so this is the task's own directory, and its memories survive a
    // refresh.
    if (info->IsDir()) return {};
    // A link is removed itself, never what it leads to.
    if (auto st = platform::Remove(path); !st) return Fail(Wrapf(st.error(), "detach memories path {}", path));
  } else if (!platform::IsNotExist(info.error())) {
    return Fail(Wrapf(info.error(), "stat memories path {}", path));
  }
  return platform::MkdirAll(path, 0700);
}

// Adds what it removes to result and returns whether a store was kept, or true when parent cannot
// be listed. Entries that are not directories are passed over without counting as kept.
bool pruneIdleHermesStores(const std::string& parent, Duration ttl, std::chrono::system_clock::time_point now,
                           const ReserveStoreFunc& reserve, const Logger& logger, std::string_view failureMessage,
                           PruneResult& result) {
  auto names = memorySortedNames(parent);
  if (!names) return true;
  bool kept = false;
  for (const auto& name : *names) {
    const std::string store = platform::JoinPath({parent, name});
    auto info = platform::Lstat(store);
    if (!info || !info->IsDir()) continue;
    const DirStatResult stat = hermesMemoryStoreStat(store);
    // A store without a known time is kept. So is one exactly ttl old: with a ttl of 24 hours, it
    // goes only once its age exceeds 24 hours.
    if (stat.newest == std::chrono::system_clock::time_point{} || now - stat.newest <= ttl) {
      kept = true;
      continue;
    }
    StoreReservation reservation;
    if (reserve) {
      reservation = reserve(store);
      if (!reservation.granted) {
        kept = true;
        continue;
      }
    }
    auto removed = platform::RemoveAll(store);
    // Released before the outcome is looked at, so a failed removal does not hold on to the
    // reservation.
    if (reservation.release) reservation.release();
    if (!removed) {
      logger.Warn(failureMessage, {{"store", store}, {"error", removed.error()}});
      kept = true;
      continue;
    }
    result.removed++;
    result.bytes += stat.bytes;
  }
  return kept;
}

PruneResult PruneHermesMemoryStores(const std::string& profile, Duration ttl, std::chrono::system_clock::time_point now,
                                    const ReserveStoreFunc& reserve, const Logger& logger) {
  PruneResult result;
  // A ttl of zero or less turns pruning off; otherwise it would make nearly every store count as
  // idle.
  if (ttl <= Duration::zero()) return result;
  auto dir = cli::ProfileDir(profile);
  if (!dir) return result;
  const std::string root = platform::JoinPath({*dir, "hermes-state"});
  auto agents = memorySortedNames(root);
  if (!agents) return result;
  for (const auto& agent : *agents) {
    const std::string agentDir = platform::JoinPath({root, agent});
    auto info = platform::Lstat(agentDir);
    if (!info || !info->IsDir()) continue;
    if (!platform::ReadDirNames(agentDir)) continue;
    bool kept =
        pruneIdleHermesStores(agentDir, ttl, now, reserve, logger, "execenv: prune hermes memory store failed", result);
    // Only an empty directory goes; one holding a stray file stays.
    if (!kept) (void)platform::Remove(agentDir);
  }
  return result;
}

}  // namespace kelm::daemon::execenv
