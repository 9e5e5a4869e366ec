#pragma once
// The fixture of the registration and discovery tests: a Daemon on a fake
// clock against FakeServer, with agent programs pinned to fake files whose
// version probe is scripted, and helpers to watch workspaces.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/version.h"
#include "base/clock.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace kelm::daemon::testing {

inline Runtime RT(std::string id, std::string provider) {
  return Runtime{std::move(id), "name-" + provider, std::move(provider), "online", ""};
}

inline runtimeRecord Record(const std::string& type, const std::string& version) {
  return {{"name", type + " (box)"}, {"status", "online"}, {"type", type}, {"version", version}};
}

// Registration against FakeServer. Agent programs are pinned fake files
// whose version probe is scripted: a version, "0.1.0" (below the minimum),
// or "fail" (fails after 3 s on the fake clock, so it is not retried).
class registrationFixture : public DaemonEnvTest {
 protected:
  void SetUp() override {
    saved = ops();
    SetEnv("SHELL", "");
    ops().loginShellResolve = [](const std::vector<std::string>&) { return std::map<std::string, std::string>{}; };
    ops().launchPath = [](const std::string& path) -> Result<std::string> { return path; };
    ops().detectVersion = [this](const Context&, const agent::Command& cmd) -> Result<std::string> {
      std::string v;
      {
        std::lock_guard l(mu);
        ++detects;
        v = versions[cmd.Path];
      }
      if (v == "fail") {
        fake.Advance(std::chrono::seconds(3));
        return Fail(Errorf("hung"));
      }
      return v;
    };
    ops().checkMinVersion = [](std::string_view type, const std::string& v) -> Error {
      if (v == "0.1.0") return Error::Make<agent::BelowMinimumError>(std::string(type), v, "1.0.0");
      return Error();
    };
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    cfg.CLIVersion = "1.2.3";
    cfg.DaemonID = "d-1";
    cfg.DeviceName = "box";
    cfg.LaunchedBy = "desktop";
    cfg.LegacyDaemonIDs = {"old-1"};
    d = New(cfg, Logger(capture), fake);
  }
  void TearDown() override { ops() = saved; }

  // Publishes an agent table of the given providers and versions.
  void Agents(const std::map<std::string, std::string>& providers) {
    AgentTable table;
    for (const auto& [provider, version] : providers) {
      std::filesystem::path p = bin.path() / provider;
      // A new file: never a write through a stand-in installed there (a
      // link of the built program on POSIX).
      std::filesystem::remove(p);
      std::ofstream(p) << "#!/bin/sh\n";
      ::chmod(p.string().c_str(), 0755);
      d->resolvedPaths[provider] = {p.string(), ""};
      versions[p.string()] = version;
      table[provider] = AgentEntry{p.string(), provider, ""};
    }
    d->publishAgents(table);
  }
  void Watch(const std::string& ws, const std::vector<Runtime>& runtimes) {
    auto state = std::make_shared<workspaceState>();
    state->workspaceID = ws;
    for (const auto& rt : runtimes) {
      state->runtimeIDs.push_back(rt.ID);
      d->runtimeIndex[rt.ID] = rt;
    }
    d->workspaces[ws] = state;
  }
  std::vector<std::string> Bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.RequestsTo(path)) out.push_back(r.body);
    return out;
  }

  test::FakeServer server;
  Operations saved;
  kelm::test::TempDir bin{"kelm-register-bin-"};
  FakeClock fake;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d;
  std::mutex mu;
  std::map<std::string, std::string> versions;
  int detects = 0;
};

}  // namespace kelm::daemon::testing
