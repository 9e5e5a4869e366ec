#pragma once
// Test helpers: a fake `openclaw` first on PATH, the native stand-in of
// tests/fixtures/fake_cli installed under that name (no shell, so it runs
// on every system). Each call's arguments are recorded; what a call
// answers is set per argument line with Answer, and every other call gets
// the default reply (exit status 1 until Default changes it). HOME is a
// fresh directory and every variable that steers OpenClaw's configuration
// search is cleared for the test.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "daemon/execenv/openclaw/openclaw_config.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "support/fake_agents.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv::testing {

// The OpenClaw calls' clock for the life of a test's scope. It is process
// wide: left pointing at a test's clock after that test ended, on any way
// out, it would make a later test's call run on a destroyed object.
class ScopedOpenclawClock {
 public:
  explicit ScopedOpenclawClock(Clock& clock) { setOpenclawClockForTesting(&clock); }
  ~ScopedOpenclawClock() { setOpenclawClockForTesting(nullptr); }
  ScopedOpenclawClock(const ScopedOpenclawClock&) = delete;
  ScopedOpenclawClock& operator=(const ScopedOpenclawClock&) = delete;
};

// What one call of the fake prints and how it ends.
struct OpenclawReply {
  std::string out;   // standard output
  std::string err;   // standard error
  int exit = 0;      // exit status
  bool hang = false;  // after printing, the call never ends on its own
};

class FakeOpenclaw {
 public:
  FakeOpenclaw()
      : env_({{kelm::test::kHomeVar, (tmp_.path() / "home").string()},
              {"PATH", kelm::test::PathListWith((tmp_.path() / "bin").string(), basePath())},
              {"OPENCLAW_CONFIG_PATH", std::nullopt},
              {"OPENCLAW_HOME", std::nullopt},
              {"OPENCLAW_STATE_DIR", std::nullopt},
              {"CLAWDBOT_CONFIG_PATH", std::nullopt},
              {"CLAWDBOT_STATE_DIR", std::nullopt},
              {"KELM_OPENCLAW_CLI_TIMEOUT", std::nullopt}}) {
#ifndef _WIN32
    // On Windows this is the home set above.
    env_.Set("USERPROFILE", std::nullopt);
#endif
    std::filesystem::create_directories(home());
    auto installed = kelm::test::InstallFakeAgent((tmp_.path() / "bin").string(), "openclaw", "cli");
    if (installed) bin_ = *installed;
    Default({.exit = 1});
  }

  // The reply of the call whose arguments, joined by spaces, are args.
  void Answer(const std::string& args, const OpenclawReply& reply) { write(key(args), reply); }
  // The reply of every call without an answer of its own. A default that
  // hangs makes every call hang.
  void Default(const OpenclawReply& reply) { write("openclaw_ANY", reply); }
  // Forgets every answer; the default reply is exit status 1 again.
  void Reset() {
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path() / "bin")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("openclaw_")) std::filesystem::remove(e.path());
    }
    Default({.exit = 1});
  }

  // The argument lines of every call so far, oldest first.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(readText(tmp_.path() / "bin" / "runs"));
    for (std::string line; std::getline(in, line);) {
      // The stand-in's key: the program's name and each argument, joined
      // with "_" (no argument of these tests holds one).
      std::string args = line.size() > 9 ? line.substr(9) : "";
      for (char& c : args) {
        if (c == '_') c = ' ';
      }
      out.push_back(args);
    }
    return out;
  }
  void ResetCalls() const { std::filesystem::remove(tmp_.path() / "bin" / "runs"); }
  // The process ids of the calls that hang, one line each, once they have
  // printed their answer.
  std::filesystem::path HungFile() const { return tmp_.path() / "bin" / "hung"; }

  std::filesystem::path home() const { return tmp_.path() / "home"; }
  // The program ("openclaw", on Windows "openclaw.exe").
  std::filesystem::path bin() const { return bin_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  kelm::test::ScopedEnv& env() { return env_; }

 private:
  static std::string basePath() {
    const char* p = std::getenv("PATH");
    return p != nullptr ? p : "/usr/bin:/bin";
  }
  static std::string key(const std::string& args) {
    std::string k = "openclaw";
    std::istringstream words(args);
    for (std::string w; words >> w;) k += "_" + w;
    return k;
  }
  void write(const std::string& k, const OpenclawReply& reply) const {
    const std::filesystem::path d = tmp_.path() / "bin";
    for (const char* suffix : {".out", ".err", ".exit", ".hang"}) std::filesystem::remove(d / (k + suffix));
    // Written also when empty: a missing file would take the default's.
    writeText(d / (k + ".out"), reply.out);
    writeText(d / (k + ".err"), reply.err);
    writeText(d / (k + ".exit"), std::to_string(reply.exit));
    if (reply.hang) writeText(d / (k + ".hang"), "");
  }

  kelm::test::TempDir tmp_{"kelm-openclaw-"};
  kelm::test::ScopedEnv env_;
  std::filesystem::path bin_;
};

}  // namespace kelm::daemon::execenv::testing
