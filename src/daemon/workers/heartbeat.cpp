// Heartbeats: every registered runtime proves it is alive, and the
// acknowledgements bring the server's requests for work outside tasks.
// Pending-work hints shorten the wait for such a request to one heartbeat.

#include <random>
#include <set>

#include "base/hash.h"
#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/daemon.h"

namespace kelm::daemon {

namespace {

using std::chrono::seconds;

constexpr Duration kDefaultHeartbeatInterval = seconds(15);
constexpr Duration kPendingWorkHintThrottle = seconds(1);
constexpr Duration kPendingWorkPruneAge = seconds(600);
constexpr Duration kPendingWorkHeartbeatLimit = seconds(15);

Duration uniformBelow(Duration interval) {
  if (interval.count() <= 0) return Duration(0);
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    FillRandom(&seed, sizeof seed);
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<int64_t> draw(0, interval.count() - 1);
  return Duration(draw(gen));
}

}  // namespace

void Daemon::heartbeatLoop(const Context& ctx) {
  auto [changes, unsubscribe] = runtimeSet->Subscribe();
  const Duration interval = cfg.HeartbeatInterval > Duration(0) ? cfg.HeartbeatInterval : kDefaultHeartbeatInterval;
  // Each runtime's worker is a duty of the loop this thread runs rather
  // than a thread of its own; its context ends when the runtime leaves the
  // set.
  std::map<std::string, CancelFunc> workers;

  auto reconcileWorkers = [&] {
    const auto ids = allRuntimeIDs();
    const std::set<std::string> current(ids.begin(), ids.end());
    for (auto it = workers.begin(); it != workers.end();) {
      if (current.contains(it->first)) {
        ++it;
        continue;
      }
      duties->Remove("heartbeat:" + it->first);
      it->second();
      it = workers.erase(it);
    }
    for (const auto& id : current) {
      if (workers.contains(id)) continue;
      auto [workerCtx, cancel] = WithCancel(ctx);
      workers[id] = cancel;
      // A random first delay spreads the heartbeats of many runtimes over
      // one period.
      const Duration first = heartbeatFirstDelay ? heartbeatFirstDelay(interval) : uniformBelow(interval);
      // Only the runner of this duty touches streak: a duty never runs
      // twice at once.
      duties->Add("heartbeat:" + id, first, interval, [this, workerCtx = workerCtx, id, streak = 0]() mutable {
        if (workerCtx.Done()) return;
        if (!runHeartbeatTick(workerCtx, id)) {
          streak = 0;
          return;
        }
        // A pooled connection the server or a proxy dropped silently keeps
        // failing; a fresh one is tried once per streak, not at every
        // failure.
        if (++streak == 2) client->CloseIdleConnections();
      });
    }
  };

  reconcileWorkers();
  std::vector<SelectCase> cases;
  cases.push_back(RecvCase(*changes, [&] { reconcileWorkers(); }));
  duties->Run(ctx, std::move(cases));

  for (auto& [id, cancel] : workers) cancel();
  unsubscribe();
}

bool Daemon::runHeartbeatTick(const Context& ctx, const std::string& runtimeID) {
  if (wsHeartbeatRecentlyAcked(runtimeID)) {
    logger.Debug("heartbeat: skipping HTTP tick, WS recently acked", {{"runtime_id", runtimeID}});
    return false;
  }
  logger.Debug("heartbeat: HTTP tick", {{"runtime_id", runtimeID}});
  auto ack = client->SendHeartbeat(ctx, runtimeID);
  if (!ack) {
    if (ctx.Done()) return false;  // the runtime left or the daemon stops: nothing to say
    if (isRuntimeNotFoundError(ack.error())) {
      queueRuntimeGone(runtimeID);
      return false;
    }
    logger.Warn("heartbeat failed", {{"runtime_id", runtimeID}, {"error", ack.error()}});
    return isTransientError(ack.error());
  }
  if (ack->RuntimeGone) {
    queueRuntimeGone(runtimeID);
    return false;
  }
  handleHeartbeatActions(ctx, runtimeID, &*ack);
  return false;
}

void Daemon::handleHeartbeatActions(const Context& ctx, const std::string& runtimeID,
                                    const DaemonHeartbeatAckPayload* ack) {
  if (!ack) return;
  const bool update = ack->PendingUpdate_.has_value();
  const bool modelList = ack->PendingModelList.has_value();
  const bool localSkills = ack->PendingLocalSkills.has_value();
  const bool localSkillImport = ack->PendingLocalSkillImport_.has_value();
  if (update || modelList || localSkills || localSkillImport) {
    logger.Debug("heartbeat: pending actions", {{"runtime_id", runtimeID},
                                                {"update", update},
                                                {"model_list", modelList},
                                                {"local_skills", localSkills},
                                                {"local_skill_import", localSkillImport}});
  }
  // Each handler holds the daemon alive for as long as it runs; the caller
  // never waits for it.
  auto self = shared_from_this();
  if (update) {
    // Counted before it is queued, so that a stop that comes at once still
    // waits for the update to report its end.
    serverUpdates.Add(1);
    auto st = runtimeActionWork.Submit([self, ctx, runtimeID, u = *ack->PendingUpdate_] {
      self->handleUpdate(ctx, runtimeID, u);
      self->serverUpdates.Done();
    });
    if (!st) {
      serverUpdates.Done();
      logger.Warn("heartbeat action not started; the server asks again",
                  {{"kind", "update"}, {"runtime_id", runtimeID}, {"request_id", ack->PendingUpdate_->ID},
                   {"error", st.error()}});
    }
  }
  auto rt = (modelList || localSkills || localSkillImport || !ack->PendingLocalSkillImports.empty())
                ? findRuntime(runtimeID)
                : std::nullopt;
  if (!rt) return;
  if (modelList) {
    queueRuntimeAction("model_list", runtimeID, ack->PendingModelList->ID,
                       [self, ctx, rt = *rt, id = ack->PendingModelList->ID] { self->handleModelList(ctx, rt, id); });
  }
  if (localSkills) {
    queueRuntimeAction("local_skill_list", runtimeID, ack->PendingLocalSkills->ID,
                       [self, ctx, rt = *rt, id = ack->PendingLocalSkills->ID] {
                         self->handleLocalSkillList(ctx, rt, id);
                       });
  }
  if (!ack->PendingLocalSkillImports.empty()) {
    for (const auto& imp : ack->PendingLocalSkillImports) {
      queueRuntimeAction("local_skill_import", runtimeID, imp.ID, [self, ctx, rt = *rt, imp] {
        self->handleLocalSkillImport(ctx, rt, imp.ID, imp.SkillKey);
      });
    }
  } else if (localSkillImport) {
    const auto& imp = *ack->PendingLocalSkillImport_;
    queueRuntimeAction("local_skill_import", runtimeID, imp.ID, [self, ctx, rt = *rt, imp] {
      self->handleLocalSkillImport(ctx, rt, imp.ID, imp.SkillKey);
    });
  }
}

void Daemon::queueRuntimeAction(const std::string& kind, const std::string& runtimeID,
                                const std::string& requestID, std::function<void()> handler) {
  std::string key = kind;
  key += '\0';
  key += runtimeID;
  key += '\0';
  key += requestID;
  {
    std::lock_guard lock(serverWorkMu);
    if (!runtimeActionsQueued.insert(key).second) return;
  }
  // The mark goes once the handler has run (or was dropped unrun): a later
  // answer that still lists the request brings it back.
  struct clearMark {
    std::shared_ptr<Daemon> d;
    std::string key;
    ~clearMark() {
      std::lock_guard lock(d->serverWorkMu);
      d->runtimeActionsQueued.erase(key);
    }
  };
  // Built in place: a temporary would clear the mark as it ends.
  auto mark = std::make_shared<clearMark>(shared_from_this(), key);
  auto st = runtimeActionWork.Submit([mark, handler = std::move(handler)] { handler(); });
  if (!st) {
    logger.Warn("heartbeat action not started; the server asks again",
                {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID}, {"error", st.error()}});
  }
}

void Daemon::queueRuntimeGone(const std::string& runtimeID) {
  auto st = wakeupWork.Submit([self = shared_from_this(), runtimeID] { self->handleRuntimeGone(runtimeID); });
  if (!st) {
    logger.Warn("runtime gone handling not started; left for the next notice",
                {{"runtime_id", runtimeID}, {"error", st.error()}});
  }
}

void Daemon::handlePendingWorkHint(const std::string& runtimeID, const std::string& kind) {
  if (runtimeID.empty() || !findRuntime(runtimeID)) return;
  {
    std::lock_guard lock(pendingWorkMu);
    const TimePoint now = clock->Now();
    std::erase_if(pendingWorkLastRun, [&](const auto& e) { return now - e.second > kPendingWorkPruneAge; });
    if (pendingWorkInflight.contains(runtimeID)) return;
    if (auto last = pendingWorkLastRun.find(runtimeID);
        last != pendingWorkLastRun.end() && now - last->second < kPendingWorkHintThrottle) {
      logger.Debug("pending work hint throttled", {{"runtime_id", runtimeID}, {"kind", kind}});
      return;
    }
    pendingWorkInflight.insert(runtimeID);
    pendingWorkLastRun[runtimeID] = now;
  }
  struct clearInflight {
    Daemon* d;
    const std::string& id;
    ~clearInflight() {
      std::lock_guard lock(d->pendingWorkMu);
      d->pendingWorkInflight.erase(id);
    }
  } clearOnExit{this, runtimeID};

  const Context root = rootCtx;
  if (root.Done()) return;
  Result<DaemonHeartbeatAckPayload> ack;
  {
    auto [hbCtx, cancel] = WithTimeout(root, kPendingWorkHeartbeatLimit, *clock);
    ack = client->SendHeartbeat(hbCtx, runtimeID);
    cancel();
  }
  if (!ack) {
    if (isRuntimeNotFoundError(ack.error())) {
      queueRuntimeGone(runtimeID);
    } else {
      logger.Debug("pending work hint heartbeat failed",
                   {{"runtime_id", runtimeID}, {"kind", kind}, {"error", ack.error()}});
    }
    return;
  }
  if (*ack == DaemonHeartbeatAckPayload{}) return;
  if (ack->RuntimeGone) {
    queueRuntimeGone(runtimeID);
    return;
  }
  logger.Debug("pending work hint served", {{"runtime_id", runtimeID}, {"kind", kind}});
  handleHeartbeatActions(root, runtimeID, &*ack);
}

}  // namespace kelm::daemon
