/*
 * Checks setting and showing configuration values at two levels. The first tests call
 * applyConfigSet and agentTimeoutDisplay directly on a CLIConfig in memory, so exact error texts
 * and stored fields can be compared without a file. The later ones run the built program through a
 * CliHarness and compare its exit code, its two output streams and the config.json it leaves
 * behind. Each binary test builds its own harness, so settings do not pass from one test to the
 * next, but the steps inside a test build on the same file.
 */
#include "cmd/cmd_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"

namespace kelm::cmd {
namespace cmd_config_test {
namespace {

using cli::CLIConfig;

// The key list as the unknown-key error spells it. Messages are compared whole, so order and
// separators count; a new key must be added here and in the listing that the show test expects.
const std::string kAllKeys =
    "server_url, app_url, workspace_id, device_name, runtime_name, workspaces_root, max_concurrent_tasks, "
    "poll_interval, ws_claim_poll_interval, heartbeat_interval, agent_timeout, codex_semantic_inactivity_timeout, "
    "codex_handshake_timeout, disable_auto_update, auto_update_check_interval, disable_auto_reload";

TEST(ConfigSetTest, Rejections) {
  struct Case {
    std::string key, value, err;
  };
  // Errors quote the value in two ways. One that fails to parse is quoted as typed, blanks
  // included; one that parses but is out of range is printed in normal duration form, so "-5m"
  // becomes -5m0s. A bare "0" needs no unit and therefore reaches the range check as 0s, while
  // "10" already fails for its missing unit.
  const Case cases[] = {
      {"poll_interval", "0s", "poll_interval must be positive (got 0s); use `config set poll_interval \"\"` to clear it"},
      {"poll_interval", "-1m30s",
       "poll_interval must be positive (got -1m30s); use `config set poll_interval \"\"` to clear it"},
      // poll_interval is not trimmed; the other durations are.
      {"poll_interval", " 10s ",
       "poll_interval must be a duration (e.g. 10s, 500ms): time: invalid duration \" 10s \""},
      {"heartbeat_interval", "2d",
       "heartbeat_interval must be a duration (e.g. 10s, 500ms): time: unknown unit \"d\" in duration \"2d\""},
      {"ws_claim_poll_interval", "0",
       "ws_claim_poll_interval must be positive (got 0s); use `config set ws_claim_poll_interval \"\"` to clear it"},
      {"codex_handshake_timeout", "10",
       "codex_handshake_timeout must be a duration (e.g. 10s, 500ms): time: missing unit in duration \"10\""},
      {"agent_timeout", "-5m",
       "agent_timeout must be >= 0 (got -5m0s); use 0s to disable the cap or \"\" to clear the persisted value"},
      {"agent_timeout", "soon",
       "agent_timeout must be a duration (e.g. 10m, 0s to disable): time: invalid duration \"soon\""},
      {"max_concurrent_tasks", "-1", "max_concurrent_tasks must be >= 0 (got -1)"},
      {"max_concurrent_tasks", "2.5", "max_concurrent_tasks must be an integer: strconv.Atoi: parsing \"2.5\": invalid syntax"},
      {"max_concurrent_tasks", "99999999999999999999",
       "max_concurrent_tasks must be an integer: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"disable_auto_update", "yes", "disable_auto_update must be 'true' or 'false' (got \"yes\")"},
      {"disable_auto_reload", "on", "disable_auto_reload must be 'true' or 'false' (got \"on\")"},
      {"token", "abc", "unknown config key \"token\" (supported: " + kAllKeys + ")"},
      {"Server_URL", "x", "unknown config key \"Server_URL\" (supported: " + kAllKeys + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    CLIConfig cfg;
    // Start from filled fields: against an empty config, a failed set that cleared its target
    // would look the same as one that left it alone.
    cfg.PollInterval = "7s";
    cfg.HeartbeatInterval = "8s";
    cfg.MaxConcurrentTasks = 3;
    const CLIConfig before = cfg;
    auto st = applyConfigSet(cfg, c.key, c.value);
    // Stops this test if the value was accepted, because error() may be read only from a failed
    // status.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
    // Compares the whole struct, so a change to a field other than the named key is caught too.
    EXPECT_EQ(cfg, before);
  }
}

TEST(ConfigSetTest, AcceptedValues) {
  // One config is carried through the whole test, so order matters: a clearing "" comes after a
  // set of the same key and has a real value to remove.
  CLIConfig cfg;
  // Uses a non-fatal check, so one refused value does not hide the results of the later ones. The
  // message is read only when the status holds an error.
  auto set = [&](std::string_view k, std::string_view v) {
    auto st = applyConfigSet(cfg, k, v);
    EXPECT_TRUE(st) << k << "=" << v << ": " << (st ? "" : st.error().Message());
  };
  set("server_url", " https://x ");  // text keys are stored as typed
  EXPECT_EQ(cfg.ServerURL, " https://x ");
  set("heartbeat_interval", " 15s ");
  // Unlike the text key above, this duration loses its surrounding blanks before it is stored.
  EXPECT_EQ(cfg.HeartbeatInterval, "15s");
  set("poll_interval", "1m30s");
  EXPECT_EQ(cfg.PollInterval, "1m30s");
  set("poll_interval", "");
  EXPECT_EQ(cfg.PollInterval, "");
  set("agent_timeout", "0s");
  // Zero and unset are different states for this key, hence the optional: "0s" is kept as text and
  // disables the cap, while the empty value below removes the setting.
  EXPECT_EQ(cfg.AgentTimeout, std::optional<std::string>("0s"));
  set("agent_timeout", "");
  EXPECT_EQ(cfg.AgentTimeout, std::nullopt);
  set("max_concurrent_tasks", "+12");
  EXPECT_EQ(cfg.MaxConcurrentTasks, 12);
  set("max_concurrent_tasks", "");
  // Clearing the count stores 0, the same as setting 0 explicitly, so the two cannot be told apart
  // afterwards.
  EXPECT_EQ(cfg.MaxConcurrentTasks, 0);
  set("disable_auto_update", "TRUE");
  EXPECT_TRUE(cfg.DisableAutoUpdate);
  set("disable_auto_update", "");
  EXPECT_FALSE(cfg.DisableAutoUpdate);
#ifdef _WIN32
  set("workspaces_root", "C:\\srv\\..\\data\\.\\ws\\");
  EXPECT_EQ(cfg.WorkspacesRoot, "C:\\data\\ws");
#else
  set("workspaces_root", "/srv/../data/./ws/");
  // The path is cleaned as text: "/srv/.." cancels out, "." and the trailing slash drop away,
  // leaving /data/ws.
  EXPECT_EQ(cfg.WorkspacesRoot, "/data/ws");
#endif
}

TEST(ConfigShowTest, AgentTimeoutDisplay) {
  // A present but empty text counts as not set. Zero is recognised by its parsed value, so "0h0m"
  // is marked too, with its spelling kept; text that is no duration, such as "later", is shown
  // unchanged.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "(not set)"}, {"", "(not set)"},    {"0s", "0s (disabled)"}, {"0", "0 (disabled)"},
      {"0h0m", "0h0m (disabled)"}, {"30m", "30m"},        {"later", "later"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(agentTimeoutDisplay(in), want);
}

// ---- the real program ----

std::string slurp(const std::string& path) {
  // A file that cannot be opened gives an empty string instead of an error.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConfigBinaryTest, SetWritesAPrivateFileAndShowReadsIt) {
  test::CliHarness h;
  const std::string path = (std::filesystem::path(h.ProfileDir()) / "config.json").string();
  const std::string workRoot = (std::filesystem::path(h.Home()) / "work" / "ws").string();
  // A member this command does not know survives the rewrite.
  h.WriteHomeFile(".kelm/config.json", R"({"token": "secret-token", "backends": {"openclaw": {"binary_path": "/x"}}})");
  ::chmod(path.c_str(), 0644);

  // Only the parent directory is made. It serves as the working directory below, and the relative
  // "ws" must resolve against it although work/ws does not exist.
  std::filesystem::create_directories(h.Home() + "/work");
  struct Step {
    std::vector<std::string> args;
    std::string err;
  };
  // The confirmation echoes the value as typed, so " 20s" leaves two blanks after the equals sign
  // while the file gets "20s". For workspaces_root it prints the resolved path instead.
  const Step steps[] = {
      {{"config", "set", "server_url", "https://api.example.test"}, "Set server_url = https://api.example.test\n"},
      {{"config", "set", "agent_timeout", "0s"}, "Set agent_timeout = 0s\n"},
      {{"config", "set", "heartbeat_interval", " 20s"}, "Set heartbeat_interval =  20s\n"},
      {{"config", "set", "max_concurrent_tasks", "0"}, "Set max_concurrent_tasks = 0\n"},
      {{"config", "set", "disable_auto_reload", "T"}, "Set disable_auto_reload = T\n"},
      {{"config", "set", "workspaces_root", "ws"}, "Set workspaces_root = " + workRoot + "\n"},
  };
  // Each step is a new process that must load what the earlier ones saved, so the checks after the
  // loop also prove that no step lost another's key.
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::PrintToString(s.args));
    test::CliResult r = h.Run(s.args, {.cwd = h.Home() + "/work"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, s.err);
  }
#ifndef _WIN32
  // Windows files carry no POSIX mode bits.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file was widened to 0644 beforehand, so an exact 0600 means that saving narrowed the mode
  // and did not just keep it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
  nlohmann::json saved = nlohmann::json::parse(slurp(path));
  EXPECT_EQ(saved["server_url"], "https://api.example.test");
  EXPECT_EQ(saved["agent_timeout"], "0s");
  EXPECT_EQ(saved["heartbeat_interval"], "20s");
  EXPECT_EQ(saved["token"], "secret-token");
  // "T" was typed, but a JSON boolean is stored.
  EXPECT_EQ(saved["disable_auto_reload"], true);
  EXPECT_EQ(saved["workspaces_root"], workRoot);
  EXPECT_TRUE(saved.contains("backends")) << saved.dump();

  // Bare `config` and `config show` print the same listing, and a surplus argument to show is
  // ignored, not refused.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"config"}, {"config", "show", "extra"}}) {
    test::CliResult r = h.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Values line up one blank after the longest key, codex_semantic_inactivity_timeout. The
    // explicit max_concurrent_tasks of 0 is listed as not set.
    EXPECT_EQ(r.out, "Config file: " + path +
                         "\n"
                         "server_url:                        https://api.example.test\n"
                         "app_url:                           (not set)\n"
                         "workspace_id:                      (not set)\n"
                         "device_name:                       (not set)\n"
                         "runtime_name:                      (not set)\n"
                         "workspaces_root:                   " + workRoot + "\n"
                         "max_concurrent_tasks:              (not set)\n"
                         "poll_interval:                     (not set)\n"
                         "ws_claim_poll_interval:            (not set)\n"
                         "heartbeat_interval:                20s\n"
                         "agent_timeout:                     0s (disabled)\n"
                         "codex_semantic_inactivity_timeout: (not set)\n"
                         "codex_handshake_timeout:           (not set)\n"
                         "disable_auto_update:               false\n"
                         "auto_update_check_interval:        (not set)\n"
                         "disable_auto_reload:               true\n");
    // The stored token was kept in the file, but it has no line in the listing.
    EXPECT_EQ(r.out.find("secret-token"), std::string::npos);
  }
}

TEST(ConfigBinaryTest, RejectedValuesLeaveTheFileAlone) {
  test::CliHarness h;
  // Written by hand, not by the program, so that even a rewrite with equal values would probably
  // show as a difference in bytes.
  h.WriteHomeFile(".kelm/config.json", "{\n  \"poll_interval\": \"9s\"\n}\n");
  const std::string path = (std::filesystem::path(h.ProfileDir()) / "config.json").string();
  const std::string before = slurp(path);
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string out_prefix;
  };
  // The first three are refused by the value or key check, with a bare message and no standard
  // output. The last fails on its argument count, which adds an "Error:" prefix and prints the
  // help text to standard output.
  const Case cases[] = {
      // A value with a leading "-" follows "--", as for any command.
      {{"config", "set", "--", "poll_interval", "-3s"},
       "poll_interval must be positive (got -3s); use `config set poll_interval \"\"` to clear it\n", ""},
      {{"config", "set", "disable_auto_update", "yes"},
       "disable_auto_update must be 'true' or 'false' (got \"yes\")\n", ""},
      {{"config", "set", "token", "t"}, "unknown config key \"token\" (supported: " + kAllKeys + ")\n", ""},
      {{"config", "set", "poll_interval"}, "Error: accepts 2 args, received 1\n\n",
       "Set a CLI configuration value in the profile's config.json.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::CliResult r = h.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << r.out;
    // Any text starts with an empty prefix, so the check above proves nothing for those cases;
    // silence has to be tested separately.
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(slurp(path), before);
  }
}

TEST(ConfigBinaryTest, NamedProfileAndTaskContext) {
  test::CliHarness h;
  test::CliResult r = h.Run({"--profile", "dev", "config", "set", "app_url", "https://app"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = h.Run({"--profile", "dev", "config", "show"});
  // A named profile adds a Profile line under the path, and its file is separate from the default
  // one.
  EXPECT_TRUE(r.out.starts_with("Config file: " + (std::filesystem::path(h.ProfileDir("dev")) / "config.json").string() +
                                "\nProfile:      dev\nserver_url:                        (not set)\n"
                                "app_url:                           https://app\n"))
      << r.out;
  // Inside a daemon task without its own configuration root, the person's
  // file is out of reach.
  r = h.Run({"config", "set", "app_url", "x"}, {.env = {{"KELM_TASK_ID", "t1"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daemon-managed task requires a task-local Tevalon config root in KELM_TASK_CONFIG_ROOT\n");
  // Looks at the default profile's path: neither the write to "dev" nor the refused one may have
  // created a file there.
  EXPECT_FALSE(std::filesystem::exists(h.ProfileDir() + "/config.json"));
}

}  // namespace
}  // namespace cmd_config_test
}  // namespace kelm::cmd
