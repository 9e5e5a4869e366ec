#pragma once
// In-process runs of the `daemon` run operations for tests: a small command
// tree shaped like the program's (persistent --profile and --server-url, the
// start flags), standard error captured, a profile whose health port no
// other test process uses, and a fake clock driving every wait. Processes a
// test starts are killed when the fixture goes, those still running only.

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/gofmt.h"
#include "cli/command.h"
#include "daemon/files.h"
#include "daemon/operations.h"
#include "daemon/settings.h"
#include "daemon/test_env.h"
#include "net/http_server.h"
#include "platform/process.h"
#include "support/fake_agents.h"
#include "support/held_processes.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/profile_port.h"

namespace kelm::daemon::testing {

class DaemonCommandTest : public DaemonEnvTest {
 protected:
  DaemonCommandTest() : saved_self_(ops().selfExecutable) {}
  ~DaemonCommandTest() override {
    (void)kill_.EndAll();
    ops().selfExecutable = saved_self_;
  }

  const std::string& Profile() const { return claim_.profile(); }
  int Port() const { return claim_.port(); }
  std::string Dir() const { return daemonDirForProfile(Profile()); }

  void SaveToken(const std::string& token = "kelm_test_token") {
    std::filesystem::create_directories(Dir());
    std::ofstream(Dir() + "/config.json") << "{\"token\": \"" << token << "\"}";
  }

  // An executable shell script below the home directory.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = Home() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // A program of the platform's own in place of a script: the stream-family
  // fake agent (tests/fixtures/agents) playing steps, a JSON array of its
  // scenario steps; it records its arguments in RecordDir()/argv.json.
  std::string Native(const std::string& steps) {
    std::filesystem::create_directories(RecordDir());
    SetEnv(std::string(kelm::test::kFakeAgentScenarioVar), steps);
    SetEnv(std::string(kelm::test::kFakeAgentRecordDirVar), RecordDir());
    return kelm::test::FakeAgentBinary("stream");
  }
  std::string RecordDir() const { return Home() + "/record"; }
  // The arguments the native program was given (after its own name),
  // joined by spaces.
  std::string RecordedArgs() const {
    auto rec = kelm::test::ReadFakeAgentRecord(RecordDir());
    if (!rec) return "";
    std::string out;
    for (size_t i = 1; i < rec->argv.size(); ++i) out += (i == 1 ? "" : " ") + rec->argv[i];
    return out;
  }
  void UseSelfExecutable(const std::string& path) {
    ops().selfExecutable = [path]() -> Result<std::string> { return path; };
  }
  // Killed when the test ends, whatever happened, unless it ended first.
  // Call it as soon as the pid is learned, while it still names the test's
  // process: the process is held from then on (HeldProcesses), so a number
  // passed on to another process after it ended is never signalled.
  void KillAtEnd(pid_t pid) { (void)kill_.Hold(pid); }
  // Kills a process given to KillAtEnd now, if it still runs.
  void KillHeld(pid_t pid) { kill_.End(pid); }
  // Whether a process given to KillAtEnd still runs.
  bool HeldRunning(pid_t pid) const { return kill_.Running(pid); }

  // Runs `kelm daemon <sub> ARGS --profile P` in a thread; op gets the
  // subcommand and the fake clock.
  using Op = std::function<Error(cli::Command&, Clock&)>;
  std::future<Error> Start(const std::string& sub, std::vector<std::string> args, Op op) {
    return std::async(std::launch::async, [this, sub, args = std::move(args), op = std::move(op)]() -> Error {
      cli::Command root("kelm", "");
      root.silence_errors = true;
      root.silence_usage = true;
      root.SetErr(err_);
      root.SetOut(out_);
      root.PersistentFlags().String("server-url", "", "", "");
      root.PersistentFlags().String("profile", "", "", "");
      cli::Command& daemon = root.Add("daemon", "");
      cli::Command& c = daemon.Add(sub, "");
      addDaemonStartFlags(c);
      Error result;
      c.run = [&](cli::Command& cmd, const std::vector<std::string>&) -> Error { return op(cmd, clock_); };
      std::vector<std::string> full = {"daemon", sub};
      full.insert(full.end(), args.begin(), args.end());
      full.push_back("--profile");
      full.push_back(Profile());
      return root.Execute(full).err;
    });
  }

  // Moves the fake clock on in 500 ms steps whenever the run waits on it,
  // until the run ends (at most limit of fake time).
  Error Drive(std::future<Error>& f, Duration limit = std::chrono::seconds(120)) {
    Duration moved{0};
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (moved > limit) {
        ADD_FAILURE() << "the run did not end within " << FormatDuration(limit) << " of fake time";
        break;
      }
      if (clock_.BlockUntil(1, std::chrono::milliseconds(50))) {
        clock_.Advance(std::chrono::milliseconds(500));
        moved += std::chrono::milliseconds(500);
      }
    }
    return f.get();
  }

  // Waits in real time for the run without moving the clock.
  Error Finish(std::future<Error>& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end within " << limit.count() << " s";
      return Drive(f);
    }
    return f.get();
  }

  std::string Err() const { return err_.str(); }

  kelm::test::ProfilePort claim_{"w", kelm::test::LoopbackPortFree};
  FakeClock clock_;
  std::ostringstream out_, err_;
  kelm::test::HeldProcesses kill_;
  std::function<Result<std::string>()> saved_self_;
};

// A control server stand-in on a test profile's port: /health answers what
// health() returns (as JSON text), /shutdown answers shutdownStatus.
class FakeControlServer {
 public:
  FakeControlServer(int port, std::function<std::string()> health, int shutdownStatus = 200)
      : server_(options(port)) {
    server_.Handle("GET", "/health", [health](net::ResponseWriter& w, const net::ServerRequest&) {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(health());
    });
    server_.Handle("POST", "/shutdown", [this, shutdownStatus](net::ResponseWriter& w, const net::ServerRequest&) {
      ++shutdowns_;
      w.WriteHeader(shutdownStatus);
      (void)w.Write("{}");
    });
  }
  Status Start() { return server_.Start(); }
  int Shutdowns() const { return shutdowns_.load(); }

 private:
  static net::HttpServerOptions options(int port) {
    net::HttpServerOptions o;
    o.port = port;
    return o;
  }
  std::atomic<int> shutdowns_{0};
  net::HttpServer server_;
};

}  // namespace kelm::daemon::testing
