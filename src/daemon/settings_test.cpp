/*
 * Checks how flags, environment variables and profile values compete for the daemon's overrides,
 * and which port a profile name yields. The fixture runs a `start` command on a small tree, so
 * flags pass through real registration and parsing, and calls resolveConfigOverrides from the run
 * callback, where the parsed flags can be read. Profile values are handed in as a struct, except
 * the server URL, which comes from the saved profile file. A variable set with SetEnv still counts
 * for the later steps of its test, so the order of steps matters.
 */
#include "daemon/settings.h"

#include <functional>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "daemon/test_env.h"
#include "platform/path.h"

namespace kelm::daemon {
namespace settings_test {
namespace {

using namespace std::chrono_literals;

// Worked sums: "a" is byte 97, so 19515 + 97 = 19612; "work" is 119 + 111 + 114 + 107 = 451, so
// 19966; "dev" is 100 + 101 + 118 = 319, so 19834.
TEST(HealthPortTest, PerProfile) {
  EXPECT_EQ(healthPortForProfile(""), 19514);
  EXPECT_EQ(healthPortForProfile("a"), 19612);
  EXPECT_EQ(healthPortForProfile("work"), 19966);
  EXPECT_EQ(healthPortForProfile("dev"), 19834);
  // Bytes count as 0 to 255, whatever the signedness of char.
  EXPECT_EQ(healthPortForProfile("\xff"), 19515 + 255);
}

class SettingsTest : public testing::DaemonEnvTest {
 protected:
  // Runs `start ARGS` on a small tree shaped like the program's and resolves
  // the overrides against the profile file.
  Result<ConfigOverrides> Resolve(const std::vector<std::string>& args, const cli::CLIConfig& profileCfg = {}) {
    cli::Command root("kelm", "");
    root.silence_errors = true;
    root.silence_usage = true;
    // Both flags sit on the root as persistent flags, and the callback reads them through the
    // start command. Without them flagString would give "" and the profile and server URL cases
    // would test nothing.
    root.PersistentFlags().String("server-url", "", "", "");
    root.PersistentFlags().String("profile", "", "", "");
    cli::Command& start = root.Add("start", "");
    addDaemonStartFlags(start);
    // Starts as a failure, so a callback that is never reached cannot pass for a successful
    // resolution.
    Result<ConfigOverrides> out = Fail(Errorf("not run"));
    start.run = [&](cli::Command& cmd, const std::vector<std::string>&) -> Error {
      std::string profile = flagString(cmd, "profile");
      out = resolveConfigOverrides(cmd, profile, profileCfg);
      // A resolution error travels in out, not as the command's error, so res.err below reports
      // only failures of parsing or dispatch.
      return {};
    };
    std::vector<std::string> full = {"start"};
    full.insert(full.end(), args.begin(), args.end());
    auto res = root.Execute(full);
    EXPECT_FALSE(res.err) << res.err.Message();
    return out;
  }
};

TEST_F(SettingsTest, FlagsEnvironmentAndProfile) {
  cli::CLIConfig pc;
  pc.PollInterval = "7s";
  pc.AgentTimeout = "15m";
  pc.MaxConcurrentTasks = 4;
  pc.DeviceName = "profile-device";
  pc.ServerURL = "http://profile.example";

  // A duration flag of 0 is not set; the profile then applies. The agent
  // timeout flag counts whenever given, 0 included.
  auto o = Resolve({"--poll-interval", "0s", "--agent-timeout", "0s", "--max-concurrent-tasks", "-3"}, pc);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->PollInterval, 7s);
  ASSERT_TRUE(o->AgentTimeout.has_value());
  EXPECT_EQ(*o->AgentTimeout, 0s);
  // The flag's -3 is below 1 and counts as not given, which leaves the profile's 4.
  EXPECT_EQ(o->MaxConcurrentTasks, 4);
  EXPECT_EQ(o->DeviceName, "profile-device");
  EXPECT_EQ(o->HealthPort, 19514);

  // With the variables set the profile is hidden and the fields stay unset.
  SetEnv("KELM_DAEMON_POLL_INTERVAL", "9s");
  SetEnv("KELM_AGENT_TIMEOUT", "1h");
  SetEnv("KELM_DAEMON_MAX_CONCURRENT_TASKS", "2");
  SetEnv("KELM_DAEMON_DEVICE_NAME", "env-device");
  o = Resolve({"--profile", "dev"}, pc);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  // Zero here means "no override": LoadConfig then reads the 9s from the variable itself.
  EXPECT_EQ(o->PollInterval, 0s);
  EXPECT_FALSE(o->AgentTimeout.has_value());
  EXPECT_EQ(o->MaxConcurrentTasks, 0);
  EXPECT_EQ(o->DeviceName, "");
  EXPECT_EQ(o->HealthPort, 19834);
  EXPECT_EQ(o->Profile, "dev");
  EXPECT_EQ(o->WorkspacesRoot, platform::JoinPath({Home(), "kelm_workspaces_dev"}));

  // Flags win over everything.
  o = Resolve({"--poll-interval", "3s", "--device-name", "flag-device", "--max-concurrent-tasks", "5"}, pc);
  // The four variables above are still set, so these flags beat the environment as well as the
  // profile.
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->PollInterval, 3s);
  EXPECT_EQ(o->DeviceName, "flag-device");
  EXPECT_EQ(o->MaxConcurrentTasks, 5);
}

TEST_F(SettingsTest, ServerURLOrder) {
  cli::CLIConfig pc;
  pc.ServerURL = "http://profile.example";
  // Resolve gets an empty config below, so the URL can only come from this saved file.
  ASSERT_TRUE(cli::SaveCLIConfigForProfile("", pc));
  EXPECT_EQ(Resolve({})->ServerURL, "http://profile.example");
  SetEnv("KELM_SERVER_URL", " http://env.example ");
  EXPECT_EQ(Resolve({})->ServerURL, "http://env.example");
  EXPECT_EQ(Resolve({"--server-url", "http://flag.example"})->ServerURL, "http://flag.example");
}

TEST_F(SettingsTest, ProfileDurationErrors) {
  struct Case {
    std::function<void(cli::CLIConfig&)> set;
    std::string error;
  };
  const Case cases[] = {
      {[](cli::CLIConfig& c) { c.PollInterval = "0s"; },
       "config value \"0s\" for KELM_DAEMON_POLL_INTERVAL must be positive"},
      {[](cli::CLIConfig& c) { c.PollInterval = "1d"; },
       "config value \"1d\" for KELM_DAEMON_POLL_INTERVAL is not a valid duration: time: unknown unit \"d\" in "
       "duration \"1d\""},
      {[](cli::CLIConfig& c) { c.HeartbeatInterval = " 10s "; },
       "config value \" 10s \" for KELM_DAEMON_HEARTBEAT_INTERVAL is not a valid duration: time: invalid duration "
       "\" 10s \""},
      {[](cli::CLIConfig& c) { c.AgentTimeout = "-5m"; }, "config value \"-5m\" for KELM_AGENT_TIMEOUT must be >= 0"},
      {[](cli::CLIConfig& c) { c.AutoUpdateCheckInterval = "-1h"; },
       "config value \"-1h\" for KELM_DAEMON_AUTO_UPDATE_INTERVAL must be positive"},
      // The first error in the table's order wins.
      {[](cli::CLIConfig& c) {
         // Both values are invalid; the error names the claim poll interval, which shows that it
         // is resolved before the handshake timeout.
         c.CodexHandshakeTimeout = "bad";
         c.WSClaimPollInterval = "0s";
       },
       "config value \"0s\" for KELM_DAEMON_WS_CLAIM_POLL_INTERVAL must be positive"},
  };
  for (const Case& c : cases) {
    // A fresh config for each case keeps one bad value from hiding the next.
    cli::CLIConfig pc;
    c.set(pc);
    auto o = Resolve({}, pc);
    ASSERT_FALSE(o.has_value()) << c.error;
    EXPECT_EQ(o.error().Message(), c.error);
  }

  // A set variable hides the profile value, valid or not; the agent timeout
  // of the profile is trimmed.
  cli::CLIConfig pc;
  // The profile and the variable both hold a duration that does not parse. Success shows that
  // neither is parsed here once the variable is set.
  pc.PollInterval = "1d";
  pc.AgentTimeout = " 10m ";
  SetEnv("KELM_DAEMON_POLL_INTERVAL", "1d");
  auto o = Resolve({}, pc);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->PollInterval, 0s);
  EXPECT_EQ(o->AgentTimeout, std::optional<Duration>(10min));
}

TEST_F(SettingsTest, DisableSignals) {
  cli::CLIConfig pc;
  pc.DisableAutoUpdate = true;
  pc.DisableAutoReload = true;
  auto o = Resolve({}, pc);
  EXPECT_TRUE(o->DisableAutoUpdate);
  EXPECT_TRUE(o->DisableAutoReload);
  // A variable that is set decides, and the profile is ignored.
  SetEnv("KELM_DAEMON_AUTO_UPDATE", "yes");
  SetEnv("KELM_DAEMON_AUTO_RELOAD", " OFF ");
  o = Resolve({}, pc);
  // "yes" is not one of the off words, so it means enabled and overrides the profile's true.
  EXPECT_FALSE(o->DisableAutoUpdate);
  EXPECT_TRUE(o->DisableAutoReload);
  // The variable still says "yes"; the flag is looked at first.
  o = Resolve({"--no-auto-update"}, pc);
  EXPECT_TRUE(o->DisableAutoUpdate);
}

}  // namespace
}  // namespace settings_test
}  // namespace kelm::daemon
