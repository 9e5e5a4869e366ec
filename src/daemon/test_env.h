#pragma once
// Shared fixture of the daemon tests: a temporary HOME, every KELM_ variable
// (and LOG_LEVEL) removed for the test's duration, an agent table that
// finds one fake program unless a test says otherwise, and the process's
// default logger given back at the end (a test that makes the daemon's
// logger with NewWriterLoggerDefault must not leave later tests logging
// into its own, destroyed, capture).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "daemon/config.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::testing {

class DaemonEnvTest : public ::testing::Test {
 protected:
  DaemonEnvTest() : env_({{kelm::test::kHomeVar, home_.str()}, {"LOG_LEVEL", std::nullopt}}) {
    std::vector<std::string> names;
    for (const std::string& entry : platform::Environ()) {
      if (entry.starts_with("KELM_")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) env_.Set(n, std::nullopt);
    saved_slot_ = discoverAgentEntriesSlot();
    discoverAgentEntriesSlot() = [] {
      return AgentTable{{"claude", AgentEntry{"/opt/fake/claude", "claude", ""}}};
    };
  }
  ~DaemonEnvTest() override {
    SetDefaultLogger(saved_logger_);
    discoverAgentEntriesSlot() = saved_slot_;
  }
  // Before the derived fixture's members (a log capture) are destroyed.
  void TearDown() override { SetDefaultLogger(saved_logger_); }

  void SetEnv(const std::string& name, const std::string& value) { env_.Set(name, value); }
  std::string Home() const { return home_.str(); }

  kelm::test::TempDir home_{"kelm-daemon-home-"};
  kelm::test::ScopedEnv env_;
  AgentTableFunc saved_slot_;
  Logger saved_logger_ = DefaultLogger();
};

}  // namespace kelm::daemon::testing
