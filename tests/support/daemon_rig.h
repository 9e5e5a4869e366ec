#pragma once
// A real `kelm daemon start --foreground` process against a FakeServer, for
// end-to-end tests of the task pipeline with real processes. The rig owns:
//  - a CliHarness home (HOME) holding the profile's saved token, the
//    workspaces root (HOME/workspaces) and the daemon's TMPDIR (HOME/tmp);
//  - a directory of fake agent programs (HOME/bin) put first on PATH, their
//    scenario file and their record directory (HOME/agent-record);
//  - the FakeServer, scripted with what a daemon needs to reach its claim
//    loop: one workspace, a registration answer, heartbeats, deregistration,
//    HTTP claims served from a queue (each queued task once, then empty
//    answers), and happy answers for the routes of one task's run (start,
//    progress, messages, session, usage, status "running", complete, fail).
//    Tests replace any route afterwards (a later route for the same method
//    and path wins).
// The daemon runs with a short poll interval (200 ms) so claims come
// quickly, with garbage collection, auto-update and auto-reload off; the
// wakeup websocket is not routed (404), so claims go over HTTP.
//
// The profile must be one whose health port the test holds for its whole
// life (test::ProfilePort): the rig does not pick it, because that needs the
// daemon library, which the test support library does not link.
//
// Every process the rig's daemons start carries a marker variable of the
// rig's own (not a "KELM_" name, so agents inherit it): LiveProcesses() finds
// them all, whatever process group or session they moved to. Every wait
// takes a limit. Dropping the rig kills whatever still carries its marker
// and removes HOME; declare daemons (CliProcess) after the rig, so that each
// is dropped first (which kills its process group). Not safe for concurrent
// use: one test thread drives it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::test {

class DaemonRig {
 public:
  explicit DaemonRig(std::string profile);
  ~DaemonRig();
  DaemonRig(const DaemonRig&) = delete;
  DaemonRig& operator=(const DaemonRig&) = delete;

  FakeServer& Server() { return server_; }
  CliHarness& Cli() { return cli_; }
  const std::string& Profile() const { return profile_; }
  const std::string& Home() const { return cli_.Home(); }
  std::string ProfileDir() const;
  std::string WorkspacesRoot() const;
  std::string TempRoot() const;  // the daemon's TMPDIR
  std::string BinDir() const;
  std::string RecordDir() const;  // FAKE_AGENT_RECORD_DIR of every agent it starts
  // The directory of the kelm executable the rig starts.
  static std::string KelmDir();

  // Links the family's fake agent ("acp", "codex", "stream") into BinDir as
  // name; its path.
  Result<std::string> InstallAgent(const std::string& name, std::string_view family);
  // The steps every fake agent started from now on plays (see
  // tests/fixtures/agents/fake_acp_agent.cpp), kept in a file under HOME.
  void SetAgentScenario(const nlohmann::json& steps);

  // The one workspace the daemon watches, and the runtimes its registration
  // answer names (a JSON array of runtime records).
  void ServeWorkspace(const std::string& workspaceID, const nlohmann::json& runtimes);
  // The next HTTP claim answers with this task (a claimed task record);
  // each queued task is handed out once, and only to a claim the server
  // read after this call: as a real server does, a claim takes what was
  // queued when it arrived. A claim that a stopping daemon sent and gave up
  // on may be answered late (its handler runs on a server worker); it
  // must not take a task queued for the next daemon.
  void QueueClaim(nlohmann::json task);
  // The rig's answer to an HTTP claim, by the rule above. A test that
  // replaces the claim route (to hold a claim back, say) answers through it.
  FakeResponse AnswerClaim(const RecordedRequest& claim);
  // Claims answered with a task so far.
  std::size_t ClaimsServed() const;

  // The variables every daemon of the rig runs with (on top of the
  // harness's): its marker, the agents' record directory, TMPDIR, the
  // server, the workspaces root, a short poll interval, no auto-update,
  // auto-reload or garbage collection. For tests that start the daemon by
  // another command (`daemon start` in the background).
  std::map<std::string, std::string> DaemonEnv() const;

  // Starts the daemon of the profile; null (with a test failure) when it
  // could not be started. extra variables are set for this daemon only;
  // openFilesLimit > 0 sets its limit on open files (POSIX, see
  // CliRunOptions).
  std::unique_ptr<CliProcess> StartDaemon(const std::map<std::string, std::string>& extra = {},
                                          int openFilesLimit = 0);
  // Sends sig to the daemon and waits up to limit for it to exit.
  static CliResult StopDaemon(CliProcess& daemon, int sig, std::chrono::milliseconds limit);
  // Runs `kelm daemon stop` for the rig's profile (the way a person stops
  // it, and the one graceful way on Windows, which has no SIGTERM), then
  // waits up to limit for the daemon to exit. The command's own result
  // goes to *command when given.
  CliResult StopDaemonByCommand(CliProcess& daemon, std::chrono::milliseconds limit,
                                CliResult* command = nullptr) const;

  // The first request (in arrival order) at or after index from that
  // matches, waiting up to limit; nullopt on time-out. Its index in
  // Server().Requests() goes to *index when given.
  std::optional<RecordedRequest> WaitForRequest(const std::function<bool(const RecordedRequest&)>& match,
                                                std::chrono::milliseconds limit, std::size_t from = 0,
                                                std::size_t* index = nullptr) const;
  std::optional<RecordedRequest> WaitForRequest(std::string_view method, std::string_view path,
                                                std::chrono::milliseconds limit, std::size_t from = 0,
                                                std::size_t* index = nullptr) const;

  // The live processes that carry this rig's marker.
  std::vector<pid_t> LiveProcesses() const;

  // The daemon's log files (daemon.log, then daemon.err.log) for a failure
  // message.
  std::string Diagnostics() const;

 private:
  std::string profile_;
  std::string mark_;  // "NAME=value" of the marker variable
  CliHarness cli_;
  FakeServer server_;
  mutable std::mutex mu_;
  struct QueuedClaim {
    nlohmann::json task;
    std::uint64_t queuedAfter = 0;  // the server's last request seq when queued
  };
  std::deque<QueuedClaim> claims_;  // guarded by mu_
  std::size_t served_ = 0;             // guarded by mu_
};

}  // namespace kelm::test
