/*
 * Turns a task's skill references into full skill contents before the task runs. References are
 * first looked up in the workspace's cache; the misses are then downloaded one after another,
 * checked and stored. The contents are finally put on the agent in the order of the references, or
 * the call fails and the agent's skills stay as they were. The helpers size the download timeout,
 * build lookup keys and word the error when the network rather than the skill is to blame.
 */
#include "daemon/task/prep/skill_bundles.h"

#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error_multi.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/workers/skill_bundle_cache.h"
#include "daemon/task/run/terminal_report.h"
#include "net/transport_error.h"
#include "platform/env.h"

namespace kelm::daemon {

namespace task {

// The NUL between the parts keeps pairs apart that would otherwise join to the same text: "a" with
// "bc" and "ab" with "c" give different keys. The key must be handled by its length, not as a C
// string.
std::string skillRefKey(std::string_view source, std::string_view id) {
  std::string key;
  key.reserve(source.size() + 1 + id.size());
  key.append(source);
  key.push_back('\0');
  key.append(id);
  return key;
}

// Allows one second per 51200 bytes, held between 30 and 300 seconds. A declared size of 5242880
// bytes gives 102 s, 1000000 bytes would give 19 and is raised to 30, and 15360000 bytes or more
// get 300. An unknown size, zero or negative, gets the minimum.
Duration skillBundleResolveTimeout(int64_t sizeBytes) {
  using std::chrono::seconds;
  if (sizeBytes <= 0) return seconds(30);
  int64_t s = sizeBytes / 51200;
  if (s < 30) s = 30;
  if (s > 300) s = 300;
  return seconds(s);
}

// Hash, size and file list come from a manifest computed over the bundle, not from the bundle's
// own Hash field. Name is not filled in.
SkillRefData skillRefFromBundle(const SkillData& bundle) {
  cli::Manifest m = skillBundleManifest(bundle);
  SkillRefData ref;
  ref.ID = bundle.ID;
  ref.Source = bundle.Source;
  ref.Hash = std::move(m.Hash);
  ref.SizeBytes = m.SizeBytes;
  ref.FileCount = m.FileCount;
  ref.Files.reserve(m.Files.size());
  for (auto& f : m.Files) {
    ref.Files.push_back(SkillFileRefData{.Path = std::move(f.Path), .SHA256 = std::move(f.SHA256),
                                         .SizeBytes = f.SizeBytes});
  }
  return ref;
}

// The order matters: an error that carries a requestError is not a transfer failure, even if a
// deadline or transport error is in its chain too.
bool isSkillBundleTransferFailure(const Error& err) {
  if (!err) return false;
  if (As<requestError>(err) != nullptr) return false;
  if (Is(err, ErrDeadlineExceeded())) return true;
  return As<net::TransportError>(err) != nullptr;
}

namespace {

// Go's Duration.Round(time.Millisecond): halves away from zero.
Duration roundToMillisecond(Duration d) {
  using std::chrono::milliseconds;
  const int64_t unit = Duration(milliseconds(1)).count();
  int64_t n = d.count();
  // The remainder takes the sign of n in C++, so it is made positive and then applied towards
  // zero. For 2.5 ms, down is 2 ms and twice the remainder is not below the unit, so the result is
  // 3 ms; -2.5 ms gives -3 ms.
  int64_t r = n % unit;
  if (r < 0) r = -r;
  if (r == 0) return d;
  int64_t down = n < 0 ? n + r : n - r;
  if (r + r < unit) return Duration(down);
  int64_t up = n < 0 ? down - unit : down + unit;
  // Near the ends of the range Go keeps the value saturated.
  if ((n < 0 && up > n) || (n > 0 && up < n)) return n < 0 ? Duration::min() : Duration::max();
  return Duration(up);
}

}  // namespace

// BytesRead is consulted only once a successful response has started. The elapsed time covers the
// whole resolve call, while the byte count speaks of one attempt.
std::string describeSkillBundleFailure(const TransferStats& stats, Duration elapsed, const SkillRefData& ref) {
  std::string d = FormatDuration(roundToMillisecond(elapsed));
  std::string progress;
  if (!stats.ResponseStarted) {
    progress = fmt::format("no successful response from server after {} overall", d);
  } else if (stats.BytesRead != 0) {
    progress = fmt::format("received up to {} of response body data in one attempt; failed after {} overall",
                           formatBytes(stats.BytesRead), d);
  } else {
    progress = fmt::format("a successful response started but delivered no body bytes before failing after {} overall",
                           d);
  }
  return fmt::format(
      "network error downloading skill {} (id={}): {}; declared skill content size {}; {}; the skill content is not "
      "at fault",
      Quote(ref.Name), ref.ID, progress, formatBytes(ref.SizeBytes), proxyEnvSummary());
}

// The unit is chosen before rounding, so 1048575 bytes print as "1024 KB" and one byte more as
// "1.00 MB".
std::string formatBytes(int64_t count) {
  if (count < 0) return "unknown size";
  if (count < 1024) return fmt::format("{} B", count);
  if (count < 1048576) return fmt::format("{:.0f} KB", static_cast<double>(count) / 1024);
  return fmt::format("{:.2f} MB", static_cast<double>(count) / 1048576);
}

// The first variable that is not blank wins, in the order listed. Only its name is returned,
// because a proxy URL may contain credentials and this text ends up in error messages.
std::string proxyEnvSummary() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (!TrimSpace(platform::Getenv(name)).empty()) return fmt::format("proxy configured ({})", name);
  }
  return "no proxy configured (HTTPS_PROXY unset)";
}

}  // namespace task

// Downloads one bundle and accepts it only if it is the skill asked for and its content matches. A
// rejected bundle is replaced by an error, while the transfer stats in the result remain for the
// caller.
ResolvedSkillBundle Daemon::resolveSkillBundle(const Context& ctx, const Task& task, const SkillRefData& ref) {
  auto [rctx, cancel] = WithTimeout(ctx, task::skillBundleResolveTimeout(ref.SizeBytes), *clock);
  ResolvedSkillBundle out = client->ResolveSkillBundle(rctx, task.RuntimeID, task.ID, ref);
  cancel();
  if (!out.bundle) return out;
  const SkillData& bundle = *out.bundle;

  if (bundle.Source != ref.Source || bundle.ID != ref.ID) {
    // The name bundle refers into out.bundle, so it must not be read after this assignment.
    out.bundle = Fail(Errorf("resolve skill bundle returned wrong skill: requested source={} id={}, got source={} id={}",
                             ref.Source, ref.ID, bundle.Source, bundle.ID));
    return out;
  }
  // A plugin's content is pinned by the reference; another source's bundle
  // may have moved on since the task was made, and is only held to its own
  // content.
  SkillRefData check = ref.Source == "plugin" ? ref : task::skillRefFromBundle(bundle);
  if (!validateSkillBundle(check, bundle)) {
    out.bundle = Fail(Errorf("resolve skill bundle returned invalid bundle: skill_id={} source={} hash={}", bundle.ID,
                             bundle.Source, bundle.Hash));
    return out;
  }

  // The lock and the stored entry go by check, which describes the content actually received; the
  // hash in ref may belong to an older state of the skill.
  Status stored = WithRefLock(skillCache.get(), task.WorkspaceID, check,
                              [&]() -> Status { return Store(skillCache.get(), task.WorkspaceID, bundle); });
  // The bundle in hand has already passed the check, so a failed store costs only a later cache
  // hit.
  if (!stored) {
    logger.Warn("skill bundle cache store failed; continuing with downloaded bundle",
                {{"workspace_id", task.WorkspaceID},
                 {"skill_id", bundle.ID},
                 {"source", bundle.Source},
                 {"hash", bundle.Hash},
                 {"error", stored.error()}});
  }
  return out;
}

// Succeeds without doing anything when there is no task, agent or reference.
Status Daemon::ensureTaskSkillBundles(const Context& ctx, Task* task) {
  if (task == nullptr || !task->Agent || task->Agent->SkillRefs.empty()) return {};
  const std::vector<SkillRefData>& refs = task->Agent->SkillRefs;
  SkillBundleCache* cache = skillCache.get();

  std::map<std::string, SkillData> bundles;
  // These point into the agent's SkillRefs, which must not be changed until the downloads are
  // done.
  std::vector<const SkillRefData*> misses;
  for (const SkillRefData& ref : refs) {
    // The lock covers only the lookup. It is released before any download, and resolveSkillBundle
    // takes its own for storing.
    Status st = WithRefLock(cache, task->WorkspaceID, ref, [&]() -> Status {
      if (auto hit = Load(cache, task->WorkspaceID, ref)) {
        bundles[task::skillRefKey(ref.Source, ref.ID)] = std::move(*hit);
      } else {
        misses.push_back(&ref);
      }
      return {};
    });
    // The callback reports a miss as success, so an error here comes from the locking itself and
    // fails the whole call.
    if (!st) return Fail(Wrap(st.error(), "load skill bundle cache"));
  }

  const Error& unavailable = task::errSkillBundleUnavailable();
  for (const SkillRefData* ref : misses) {
    // Taken anew for each miss, so the time in the error text is that of the failing skill alone.
    TimePoint start = clock->Now();
    ResolvedSkillBundle got = resolveSkillBundle(ctx, *task, *ref);
    if (!got.bundle) {
      const Error& err = got.bundle.error();
      if (task::isSkillBundleTransferFailure(err)) {
        std::string detail = task::describeSkillBundleFailure(got.stats, clock->Since(start), *ref);
        // Both errors go into the chain, so a caller can test for the general unavailability as
        // well as for the cause.
        return Fail(WrapAll(fmt::format("{}: {}: {}", unavailable.Message(), detail, err.Message()), {unavailable, err}));
      }
      return Fail(WrapAll(fmt::format("{}: {}", unavailable.Message(), err.Message()), {unavailable, err}));
    }
    // The key is built first because the next statement moves the bundle away.
    std::string key = task::skillRefKey(got.bundle->Source, got.bundle->ID);
    bundles[std::move(key)] = std::move(*got.bundle);
  }

  std::vector<SkillData> skills;
  skills.reserve(refs.size());
  for (const SkillRefData& ref : refs) {
    auto it = bundles.find(task::skillRefKey(ref.Source, ref.ID));
    if (it == bundles.end()) {
      return Fail(Errorf("skill bundle missing after resolve: skill_id={} source={} hash={}", ref.ID, ref.Source,
                         ref.Hash));
    }
    // Copied rather than moved: two references with the same source and id share one map entry,
    // and a move would leave the second one empty.
    skills.push_back(it->second);
  }
  task->Agent->Skills = std::move(skills);
  return {};
}

}  // namespace kelm::daemon
