#pragma once
// The daemon object and its run: one Daemon per process, built by New from
// a resolved Config, then Run on the starting thread until the run context
// ends. Run opens the loopback control listener, checks the saved login,
// renews the token and syncs workspaces once, starts the background workers
// in a fixed order, marks itself ready and runs the claim loop; on the way
// out it deregisters the runtimes it registered.
//
// Steps whose subsystems have not landed yet (workspaces-root marker, token
// renewal, first sync, the eight background workers, the claim loop, the
// control server's serving) are called by name in their place and do
// nothing; the claim loop's stand-in waits for the run context.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/client.h"
#include "daemon/config.h"

namespace kelm::net {
class HttpServer;
}

namespace kelm::daemon {

// One watched workspace; the daemon-object issue adds its other fields.
struct workspaceState {
  std::vector<std::string> runtimeIDs;
};

// A wake-up from the task wakeup connection to the claim loop; the wakeup
// connection gives it its members.
struct taskWakeup {};

inline constexpr size_t kWakeupQueueCapacity = 256;

class Daemon {
 public:
  Daemon(Config config, Logger log);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon's whole run; see the file comment. Returns only after ctx
  // (or a restart request, or /shutdown) ended the run context, with that
  // context's error (ErrCanceled() after a normal stop), unless a start-up
  // step fails first:
  //  - listener: "another daemon is already running on 127.0.0.1:PORT: …",
  //    before anything is logged or written;
  //  - login: "load CLI config: …" or "not authenticated: run 'kelm login'
  //    first" ("'kelm login --profile NAME'" for a named profile);
  //  - the first workspace sync's error.
  // Call once, from one thread.
  Status Run(const Context& ctx);

  // The executable a restart should start after Run returned; "" when none
  // was asked for. Safe from any thread.
  std::string RestartBinary() const;
  // Records the restart target (the claim-barrier/restart issue's
  // triggerRestart calls it before cancelling the run context).
  void setRestartBinary(std::string path);

  // Loads the profile's token into the client; see Run for the errors.
  Status resolveAuth();
  // One token renewal and the first workspace sync.
  Status preflightAuth(const Context& ctx);
  // Deregisters every registered runtime in one call under a fresh 5 s
  // context; best effort, logged.
  void deregisterRuntimes();
  // Number of watched workspaces, read under mu.
  size_t trackedWorkspaceCount() const;
  // Ids of every registered runtime, under mu.
  std::vector<std::string> allRuntimeIDs() const;

  // Binds the control server to 127.0.0.1:HealthPort. Error: "another daemon
  // is already running on 127.0.0.1:PORT: listen tcp …: bind: address
  // already in use" (any bind failure).
  Result<std::unique_ptr<net::HttpServer>> listenHealth();

  void setLifecycleCtx(Context ctx);
  // The run context once Run stored it; a background context before.
  Context daemonLifecycleCtx() const;

  bool isReady() const { return ready.load(); }

  // ---- fields (names as the daemon's other parts know them) ----
  Config cfg;
  std::shared_ptr<Client> client;
  Logger logger;

  mutable std::mutex mu;  // the main lock
  std::map<std::string, workspaceState> workspaces;

  CancelFunc cancelFunc;
  Context rootCtx;
  std::atomic<bool> ready{false};
  std::atomic<bool> dazInstallInFlight{false};

 private:
  // Stand-ins for steps whose subsystems land later; each does nothing
  // (pollLoop waits for ctx and returns its error).
  void ensureWorkspacesRootMarker();
  void serveHealth(const Context& ctx, net::HttpServer& server, std::chrono::system_clock::time_point start);
  void tryRenewToken(const Context& ctx);
  Status syncWorkspacesFromAPI(const Context& ctx, bool refreshProfiles);
  void workspaceSyncLoop(const Context& ctx);
  void terminalReportReplayLoop(const Context& ctx);
  void agentDiscoveryLoop(const Context& ctx);
  void taskWakeupLoop(const Context& ctx, std::shared_ptr<Chan<taskWakeup>> wakeups);
  void heartbeatLoop(const Context& ctx);
  void gcLoop(const Context& ctx);
  void autoUpdateLoop(const Context& ctx);
  void tokenRenewalLoop(const Context& ctx);
  Status pollLoop(const Context& ctx, std::shared_ptr<Chan<taskWakeup>> wakeups);

  Context lifecycleCtx;  // under mu

  mutable std::mutex restartMu;
  std::string restartBinary;  // under restartMu
};

// Builds the Daemon: copies the Config, takes the logger, and makes the
// server Client from the server base URL with CLIVersion as its version.
std::unique_ptr<Daemon> New(Config cfg, Logger log);

// The sentinel a failed first sync wraps when no runtime could be
// registered ("failed to register runtimes").
const Error& errFailedToRegisterRuntimes();

}  // namespace kelm::daemon
