// The task wakeup websocket: one connection at a time to the server, which
// announces claimable tasks, pending work, workspace and profile changes,
// acknowledges the heartbeats the daemon sends over it, and carries the
// actions those acknowledgements bring. It only speeds things up: while it
// is down, HTTP heartbeats and the claim loop's own timer carry on.

#include <algorithm>
#include <thread>

#include "base/thread_start.h"

#include "base/json.h"
#include "base/json_reader.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/api/task_wakeup.h"
#include "net/websocket_client.h"

namespace kelm::daemon {

const Error& errRuntimeSetChanged() {
  static const Error e = Error::New("runtime set changed");
  return e;
}

namespace {

using std::chrono::seconds;

constexpr Duration kBackoffStart = seconds(1);
constexpr Duration kBackoffCap = seconds(30);
constexpr Duration kStableConnection = seconds(10);
constexpr Duration kDefaultWakeupHeartbeat = seconds(15);

// A frame: its type and the payload's raw text, decoded only once the type
// is known to need it.
struct wakeupFrame {
  std::string type;
  std::string payload;
};

Result<wakeupFrame> decodeFrame(std::string_view text) {
  wakeupFrame out;
  JSONReader r(text);
  if (auto st = r.ObjectBegin(); !st) return Fail(st.error());
  for (;;) {
    std::string_view key;
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (key == "type") {
      if (r.TryNull()) continue;
      if (auto st = r.String(out.type); !st) return Fail(st.error());
    } else {
      const bool isPayload = key == "payload";
      auto raw = r.Raw();
      if (!raw) return Fail(raw.error());
      if (isPayload) out.payload = std::string(*raw);
    }
  }
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return out;
}

// The string members of a small payload record; other members are skipped,
// null reads as empty.
Result<std::map<std::string, std::string>> decodeStrings(std::string_view text,
                                                         std::initializer_list<std::string_view> names) {
  std::map<std::string, std::string> out;
  JSONReader r(text);
  if (r.TryNull()) return out;
  if (auto st = r.ObjectBegin(); !st) return Fail(st.error());
  for (;;) {
    std::string_view key;
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (std::find(names.begin(), names.end(), key) != names.end()) {
      std::string name(key);
      if (r.TryNull()) continue;
      std::string value;
      if (auto st = r.String(value); !st) return Fail(st.error());
      out[name] = std::move(value);
    } else if (auto raw = r.Raw(); !raw) {
      return Fail(raw.error());
    }
  }
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return out;
}

std::string heartbeatFrame(const std::string& runtimeID) {
  std::string out = R"({"type":"daemon:heartbeat","payload":{"runtime_id":)";
  AppendJSONString(out, runtimeID);
  out += R"(,"supports_batch_import":true}})";
  return out;
}

}  // namespace

void Daemon::taskWakeupLoop(const Context& ctx, std::shared_ptr<Chan<taskWakeup>> wakeups) {
  auto [changes, unsubscribe] = runtimeSet->Subscribe();
  Duration backoff = kBackoffStart;
  while (!ctx.Done()) {
    auto [lived, err] = runTaskWakeupConnection(ctx, allRuntimeIDs(), wakeups, *changes);
    if (ctx.Done()) break;
    if (err && Is(err, errRuntimeSetChanged())) {
      backoff = kBackoffStart;
      continue;
    }
    if (lived > Duration(0) && lived >= kStableConnection) backoff = kBackoffStart;
    if (err) {
      logger.Debug("task wakeup websocket unavailable; polling fallback remains active",
                   {{"error", err}, {"retry_in", backoff}});
    }
    if (!sleepWithContextOrWakeup(ctx, jitterDuration(backoff), changes.get(), *clock)) break;
    backoff = std::min(backoff * 2, kBackoffCap);
  }
  unsubscribe();
}

std::pair<Duration, Error> Daemon::runTaskWakeupConnection(const Context& ctx,
                                                           const std::vector<std::string>& runtimeIDs,
                                                           const std::shared_ptr<Chan<taskWakeup>>& wakeups,
                                                           wakeupQueue& changes) {
  auto url = taskWakeupURL(cfg.ServerBaseURL, runtimeIDs);
  if (!url) return {Duration(0), url.error()};

  net::WebsocketOptions opts;
  opts.handshake_timeout = wsHandshakeLimit;
  opts.read_limit = kTaskWakeupReadLimit;
  for (auto& [k, v] : client->IdentityHeaders()) {
    opts.headers.Set(k, k == "X-Client-Capabilities" ? taskWakeupCapabilitiesHeader() : v);
  }
  auto dialed = net::WebsocketConn::Dial(ctx, *url, opts);
  if (!dialed) return {Duration(0), dialed.error()};
  std::shared_ptr<net::WebsocketConn> conn = std::move(*dialed);

  const TimePoint connectedAt = clock->Now();
  logger.Info("task wakeup websocket connected", {{"runtimes", runtimeIDs.size()}});
  if (wakeups) wakeups->try_send(taskWakeup{});
  signalTerminalReportReplay();
  if (reconcile) reconcile->broadcast();

  // The writer is the only thread that writes data frames.
  auto outbound =
      std::make_shared<Chan<std::shared_ptr<wsOutbound>>>(std::max<size_t>(16, 2 * runtimeIDs.size()));
  // A thread refused here ends this attempt like a lost connection: the
  // threads already made are stopped and joined below, and the loop tries
  // again after its backoff.
  Error err;
  std::thread writer, heartbeats, reader;
  Result<std::thread> started = Fail(Error::New("not started"));
  auto keep = [&](std::thread& slot, const char* what) {
    if (started) {
      slot = std::move(*started);
    } else {
      err = Wrap(started.error(), what);
    }
  };
  started = threadStarter([this, conn, outbound] {
    bool failed = false;
    while (auto frame = outbound->recv(Background())) {
      if (failed) continue;  // drain until closed
      if (!*frame || !(*frame)->beginWrite()) continue;  // its sender gave up
      conn->SetWriteDeadline(std::chrono::system_clock::now() + wsWriteLimit);
      if (auto st = conn->WriteText(Background(), (*frame)->data); !st) {
        logger.Debug("task wakeup websocket write failed", {{"error", st.error()}});
        conn->Drop();
        failed = true;
      }
    }
  });
  keep(writer, "start task wakeup writer");

  // The request/response send operation. The closed mark is set under
  // sendMu before the queue closes, so no send reaches a closed queue.
  struct sendState {
    std::mutex mu;
    bool closed = false;
  };
  auto sending = std::make_shared<sendState>();
  uint64_t generation = 0;
  if (!err) {
    generation = wsRPC->attach([sending, outbound](std::string frame) -> Result<std::shared_ptr<wsOutbound>> {
      std::lock_guard lock(sending->mu);
      if (sending->closed) return Fail(errWSRPCNoActiveConnection());
      auto record = std::make_shared<wsOutbound>();
      record->data = std::move(frame);
      if (!outbound->try_send(record)) return Fail(errWSRPCWriteBufferFull());
      return record;
    });
  }

  batchClaimUnsupported.store(false);

  auto [hbCtx, hbCancel] = WithCancel(ctx);
  if (!err) {
    started = threadStarter([this, hbCtx = hbCtx, outbound, runtimeIDs] {
      const Duration interval =
          cfg.HeartbeatInterval > Duration(0) ? cfg.HeartbeatInterval : kDefaultWakeupHeartbeat;
      auto batch = [&] {
        for (const auto& id : runtimeIDs) {
          if (hbCtx.Done()) return;
          auto record = std::make_shared<wsOutbound>();
          record->data = heartbeatFrame(id);
          if (!outbound->try_send(record)) {
            logger.Debug("ws heartbeat dropped: writer backlog", {{"runtime_id", id}});
          }
        }
      };
      if (runtimeIDs.empty()) return;
      batch();
      auto ticker = clock->NewTicker(interval);
      while (Select(hbCtx, {TimerCase(*ticker)})) batch();
      ticker->Stop();
    });
    keep(heartbeats, "start task wakeup heartbeats");
  }

  auto readerResult = std::make_shared<Chan<Error>>(1);
  if (!err) {
    started = threadStarter([this, conn, wakeups, readerResult, generation] {
      // The handlers belong to the connection, so they hold it by address
      // only (a shared owner would keep it alive forever).
      auto renewer = [c = conn.get(), limit = wsReadDeadline] {
        c->SetReadDeadline(std::chrono::system_clock::now() + limit);
      };
      auto renew = renewer;
      conn->SetReadLimit(kTaskWakeupReadLimit);
      renew();
      // The client answers a ping with its data itself; both control frames
      // prove the server is alive.
      conn->SetPingHandler([renewer](std::string_view) { renewer(); });
      conn->SetPongHandler([renewer](std::string_view) { renewer(); });
      for (;;) {
        auto msg = conn->Read(Background());
        if (!msg) {
          readerResult->try_send(msg.error());
          return;
        }
        renew();
        dispatchTaskWakeupMessage(msg->data, wakeups, generation);
      }
    });
    keep(reader, "start task wakeup reader");
  }

  if (err) {
    logger.Warn("task wakeup websocket closed: its threads could not start; retrying later", {{"error", err}});
  } else {
    auto r = Select(ctx, {RecvCase(*readerResult, [&](std::optional<Error> e) { err = e.value_or(Error()); }),
                          RecvCase(changes, [&] { err = errRuntimeSetChanged(); })});
    if (!r) err = ctx.Err();
  }

  // Close down: the connection first, so the reader and writer end; then the
  // claim loop re-plans; the heartbeat sender and the writer end before
  // their queue is closed, so no frame is sent into a closed queue.
  conn->Drop();
  wsRPC->attach(nullptr);
  if (wakeups) wakeups->try_send(taskWakeup{});
  {
    std::lock_guard lock(sending->mu);
    sending->closed = true;
  }
  hbCancel();
  if (heartbeats.joinable()) heartbeats.join();
  outbound->close();
  if (writer.joinable()) writer.join();
  if (reader.joinable()) reader.join();
  clearWSHeartbeatAcks();
  return {clock->Since(connectedAt), err};
}

void Daemon::dispatchTaskWakeupMessage(std::string_view text, const std::shared_ptr<Chan<taskWakeup>>& wakeups,
                                       uint64_t generation) {
  auto frame = decodeFrame(text);
  if (!frame) {
    logger.Debug("task wakeup websocket invalid message", {{"error", frame.error()}});
    return;
  }
  const std::string& type = frame->type;
  const std::string& payload = frame->payload;
  if (type == "daemon:task_available") {
    std::map<std::string, std::string> p;
    if (!payload.empty()) {
      auto decoded = decodeStrings(payload, {"runtime_id", "task_id"});
      if (!decoded) {
        logger.Debug("task wakeup websocket invalid payload", {{"error", decoded.error()}});
        return;
      }
      p = std::move(*decoded);
    }
    if (!p["runtime_id"].empty()) {
      logger.Debug("task wakeup received", {{"runtime_id", p["runtime_id"]}, {"task_id", p["task_id"]}});
    }
    if (wakeups) wakeups->try_send(taskWakeup{p["runtime_id"]});
  } else if (type == "daemon:pending_work") {
    auto p = decodeStrings(payload, {"runtime_id", "kind"});
    if (!p) {
      logger.Debug("pending work websocket invalid payload", {{"error", p.error()}});
    } else if ((*p)["runtime_id"].empty()) {
      logger.Debug("pending work websocket missing runtime_id");
    } else {
      // Refused, the hint is dropped: it only hastens what the runtime's
      // next heartbeat brings anyway.
      const std::string& id = (*p)["runtime_id"];
      const std::string& kind = (*p)["kind"];
      auto st = wakeupWork.Submit([self = shared_from_this(), id, kind] { self->handlePendingWorkHint(id, kind); });
      if (!st) {
        logger.Warn("pending work hint dropped: no thread; the next heartbeat brings the work",
                    {{"runtime_id", id}, {"kind", kind}, {"error", st.error()}});
      }
    }
  } else if (type == "daemon:heartbeat_ack") {
    DaemonHeartbeatAckPayload ack;
    JSONReader r(payload);
    if (auto st = ReadJSON(r, ack); !st) {
      logger.Debug("ws heartbeat ack invalid payload", {{"error", st.error()}});
    } else {
      handleWSHeartbeatAckForConnection(Background(), ack, generation);
    }
  } else if (type == "daemon:rpc_response") {
    wsRPCResponse resp;
    std::string requestID;
    auto st = [&]() -> Status {
      JSONReader r(payload);
      if (auto b = r.ObjectBegin(); !b) return b;
      for (;;) {
        std::string_view key;
        auto more = r.NextMember(key);
        if (!more) return Fail(more.error());
        if (!*more) break;
        if (key == "request_id") {
          if (!r.TryNull()) {
            if (auto x = r.String(requestID); !x) return x;
          }
        } else if (key == "status") {
          int64_t status = 0;
          if (!r.TryNull()) {
            if (auto x = r.Int64(status); !x) return x;
          }
          resp.status = static_cast<int>(status);
        } else if (key == "error") {
          if (!r.TryNull()) {
            if (auto x = r.String(resp.error); !x) return x;
          }
        } else if (key == "body") {
          auto raw = r.Raw();
          if (!raw) return Fail(raw.error());
          if (*raw != "null") resp.body = std::string(*raw);
        } else if (auto raw = r.Raw(); !raw) {
          return Fail(raw.error());
        }
      }
      return r.Finish();
    }();
    if (!st) {
      logger.Debug("ws rpc response invalid payload", {{"error", st.error()}});
    } else {
      wsRPC->deliver(requestID, std::move(resp));
    }
  } else if (type == "daemon:workspaces_changed") {
    if (workspaceChanges) workspaceChanges->signal();
  } else if (type == "daemon:runtime_profiles_changed") {
    auto p = decodeStrings(payload, {"workspace_id", "runtime_profile_id"});
    if (!p) {
      logger.Debug("runtime profile refresh websocket invalid payload", {{"error", p.error()}});
    } else if ((*p)["workspace_id"].empty()) {
      logger.Debug("runtime profile refresh websocket missing workspace_id");
    } else {
      queueRuntimeProfilesRefresh((*p)["workspace_id"], (*p)["runtime_profile_id"]);
    }
  } else if (type == "daemon:task_supplement_available") {
    auto p = decodeStrings(payload, {"task_id"});
    if (!p) {
      logger.Debug("task supplement websocket invalid payload", {{"error", p.error()}});
    } else if ((*p)["task_id"].empty()) {
      logger.Debug("task supplement websocket missing task_id");
    } else {
      taskSupplementSignals.notify((*p)["task_id"]);
    }
  }
  // Any other type is ignored.
}

void Daemon::handleWSHeartbeatAckForConnection(const Context& ctx, const DaemonHeartbeatAckPayload& ack,
                                               uint64_t generation) {
  if (ack.RuntimeID.empty()) return;
  if (ack.RuntimeGone) {
    queueRuntimeGone(ack.RuntimeID);
    return;
  }
  if (std::find(ack.ServerCapabilities.begin(), ack.ServerCapabilities.end(), "rpc-v1") !=
      ack.ServerCapabilities.end()) {
    wsRPC->markRPCV1Supported(generation);
  }
  recordWSHeartbeatAck(ack.RuntimeID);
  handleHeartbeatActions(ctx, ack.RuntimeID, &ack);
}

void Daemon::queueRuntimeProfilesRefresh(const std::string& workspaceID, const std::string& runtimeProfileID) {
  if (workspaceID.empty()) return;
  {
    std::lock_guard lock(serverWorkMu);
    auto [it, fresh] = profileRefreshes.try_emplace(workspaceID);
    if (!fresh) {
      // Queued: that refresh reads the profiles as they are when it runs.
      // Running: it may have read them before this change, so one more
      // follows it.
      if (it->second.running) it->second.again = true;
      return;
    }
  }
  // The refresh reads every profile of the workspace, so the runtime
  // profile named by a frame only goes to the log.
  auto st = wakeupWork.Submit([self = shared_from_this(), workspaceID, runtimeProfileID] {
    for (;;) {
      {
        std::lock_guard lock(self->serverWorkMu);
        auto& state = self->profileRefreshes[workspaceID];
        state.running = true;
        state.again = false;
      }
      self->handleRuntimeProfilesChanged(workspaceID, runtimeProfileID);
      std::lock_guard lock(self->serverWorkMu);
      auto it = self->profileRefreshes.find(workspaceID);
      if (it->second.again) continue;
      self->profileRefreshes.erase(it);
      return;
    }
  });
  if (!st) {
    {
      std::lock_guard lock(serverWorkMu);
      profileRefreshes.erase(workspaceID);
    }
    logger.Warn("runtime profile refresh not started: no thread; left for the next change or sync",
                {{"workspace_id", workspaceID}, {"runtime_profile_id", runtimeProfileID}, {"error", st.error()}});
  }
}

void Daemon::handleRuntimeProfilesChanged(const std::string& workspaceID, const std::string& runtimeProfileID) {
  if (workspaceID.empty()) return;
  if (auto st = refreshWorkspaceRuntimeProfiles(rootCtx, workspaceID); !st) {
    logger.Debug("runtime profile refresh websocket hint failed",
                 {{"workspace_id", workspaceID}, {"runtime_profile_id", runtimeProfileID}, {"error", st.error()}});
  }
}

}  // namespace kelm::daemon
