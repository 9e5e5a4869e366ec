#pragma once
// Test helpers: a fake `openclaw` first on PATH. It records each call's
// arguments as one line in "calls" and then runs the scenario, a shell
// fragment (usually a `case "$*" in … esac`) that the test writes. The
// fragment is found through FAKE_OPENCLAW_DIR, a variable that agent
// environments keep. HOME is a fresh directory and every variable that
// steers OpenClaw's configuration search is cleared for the test.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "daemon/execenv/openclaw/openclaw_config.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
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

class FakeOpenclaw {
 public:
  FakeOpenclaw()
      : env_({{kelm::test::kHomeVar, (tmp_.path() / "home").string()},
              {"PATH", (tmp_.path() / "bin").string() + ":" + basePath()},
              {"FAKE_OPENCLAW_DIR", (tmp_.path() / "oc").string()},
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
    std::filesystem::create_directories(tmp_.path() / "oc");
    writeText(bin(), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$FAKE_OPENCLAW_DIR/calls\"\n. \"$FAKE_OPENCLAW_DIR/scenario\"\n");
    std::filesystem::permissions(bin(), std::filesystem::perms::owner_all);
    Scenario("exit 1\n");
  }

  // Replaces what the program does from now on.
  void Scenario(const std::string& body) { writeText(tmp_.path() / "oc" / "scenario", body); }

  // The argument lines of every call so far, oldest first.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(readText(tmp_.path() / "oc" / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void ResetCalls() const { std::filesystem::remove(tmp_.path() / "oc" / "calls"); }

  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path bin() const { return tmp_.path() / "bin" / "openclaw"; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  kelm::test::ScopedEnv& env() { return env_; }

 private:
  static std::string basePath() {
    const char* p = std::getenv("PATH");
    return p != nullptr ? p : "/usr/bin:/bin";
  }

  kelm::test::TempDir tmp_{"kelm-openclaw-"};
  kelm::test::ScopedEnv env_;
};

}  // namespace kelm::daemon::execenv::testing
