/*
 * Exercises LoadConfig through a table of environment variables and overrides, then tests its
 * agent lookup, its use of the profile file and the small parsers under it one by one. Each table
 * row sets its variables, fills a ConfigOverrides, loads, and then compares either the exact error
 * text or selected fields of the Config. The environment, the default logger and the agent-table
 * slot are shared by the whole process, so the tests set them up before the call that reads them.
 * Expectations that depend on the machine are built from its host name, home and working
 * directory.
 */
#include "daemon/config.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "daemon/runtime/agent_table.h"
#include "daemon/test_env.h"
#include "platform/path.h"
#include "platform/terminal.h"

namespace kelm::daemon {
namespace config_test {
namespace {

using namespace std::chrono_literals;
using testing::DaemonEnvTest;
using Strings = std::vector<std::string>;

// Expectations are built from the real host name, so they hold on whichever machine runs the
// tests; it may be empty, and the rows that use it allow for that.
std::string host() { return platform::HostName(); }

// The table rows that expect success leave AllowNoAgents false, so they need a set-up in which at
// least one agent is found.
class LoadConfigTest : public DaemonEnvTest {};

TEST_F(LoadConfigTest, SettingsTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    // Null leaves ConfigOverrides at its zero values, so the environment and the defaults decide.
    std::function<void(ConfigOverrides&)> overrides;
    std::string error;  // non-empty: LoadConfig must fail with exactly this
    // Null in the rows that expect an error, because the loop moves on before calling it. A row
    // that expects success must supply one: calling an empty std::function throws.
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, nullptr, "",
       [](const Config& c) {
         EXPECT_EQ(c.ServerBaseURL, "http://localhost:8080");
         EXPECT_EQ(c.PollInterval, 30s);
         EXPECT_EQ(c.WSClaimPollInterval, 180s);
         EXPECT_EQ(c.HeartbeatInterval, 15s);
         EXPECT_EQ(c.AgentTimeout, 0s);
         EXPECT_EQ(c.AgentIdleWatchdog, 2h);
         EXPECT_EQ(c.AgentToolWatchdog, 2h);
         // Not a constant of its own: it takes the larger of the two watchdogs, both 2h here.
         EXPECT_EQ(c.CodexSemanticInactivityTimeout, 2h);
         EXPECT_EQ(c.CodexHandshakeTimeout, 30s);
         // Has its own default, twice the general handshake limit, for as long as no positive
         // handshake value is given.
         EXPECT_EQ(c.CodexThreadHandshakeTimeout, 60s);
         EXPECT_EQ(c.CodexTurnInterruptTimeout, 2s);
         EXPECT_EQ(c.ControlReadTimeout, 30s);
         EXPECT_EQ(c.MaxConcurrentTasks, 20);
         EXPECT_EQ(c.HealthPort, 19514);
         EXPECT_EQ(c.RuntimeName, "Local Agent");
         EXPECT_EQ(c.DeviceName, host().empty() ? "local-machine" : host());
         EXPECT_TRUE(c.GCEnabled);
         EXPECT_FALSE(c.KeepEnvAfterTask);
         // Off, like auto-update below, because localhost is not the hosted service's host.
         EXPECT_EQ(c.GCCompletedTaskTTL, 0s);
         EXPECT_FALSE(c.AutoUpdateEnabled);
         EXPECT_TRUE(c.AutoReloadEnabled);
         EXPECT_EQ(c.GCArtifactPatterns, (Strings{"node_modules", ".next", ".turbo"}));
         // No profile file supplies any overrides, and that shows as an absent map, not as an
         // empty one.
         EXPECT_FALSE(c.ProfileCommandOverrides.has_value());
         EXPECT_TRUE(c.CLIVersion.empty());
         // Without KELM_DAEMON_ID the id is a UUID that cannot be known beforehand, so only its
         // form is checked.
         EXPECT_TRUE(UUID::IsValid(c.DaemonID));
       }},
      {"ftp scheme", {{"KELM_SERVER_URL", "ftp://example.com"}}, nullptr,
       "KELM_SERVER_URL must use ws, wss, http, or https", nullptr},
      {"no scheme", {{"KELM_SERVER_URL", "example.com:8080"}}, nullptr,
       "KELM_SERVER_URL must use ws, wss, http, or https", nullptr},
      {"capital WSS, query and fragment dropped", {{"KELM_SERVER_URL", "WSS://srv.example/ws?x=1#f"}}, nullptr, "",
       [](const Config& c) { EXPECT_EQ(c.ServerBaseURL, "https://srv.example"); }},
      {"override beats variable", {{"KELM_SERVER_URL", "http://env.example"}},
       [](ConfigOverrides& o) { o.ServerURL = "http://flag.example/api/ws"; }, "",
       [](const Config& c) { EXPECT_EQ(c.ServerBaseURL, "http://flag.example/api/ws"); }},
      {"ws claim poll of 0", {{"KELM_DAEMON_WS_CLAIM_POLL_INTERVAL", "0"}}, nullptr,
       "KELM_DAEMON_WS_CLAIM_POLL_INTERVAL must be positive (got 0s)", nullptr},
      {"poll of 0 is accepted", {{"KELM_DAEMON_POLL_INTERVAL", "0"}}, nullptr, "",
       [](const Config& c) { EXPECT_EQ(c.PollInterval, 0s); }},
      {"day suffix in a variable", {{"KELM_DAEMON_POLL_INTERVAL", "1d"}, {"KELM_GC_TTL", " 1.5d "}}, nullptr, "",
       [](const Config& c) {
         EXPECT_EQ(c.PollInterval, 24h);
         // 1.5 days times 24 is 36h; the blanks around the value are trimmed first.
         EXPECT_EQ(c.GCTTL, 36h);
       }},
      {"bad duration fails even under an override", {{"KELM_DAEMON_HEARTBEAT_INTERVAL", "90"}},
       [](ConfigOverrides& o) { o.HeartbeatInterval = 5s; },
       "KELM_DAEMON_HEARTBEAT_INTERVAL: invalid duration \"90\": time: missing unit in duration \"90\"", nullptr},
      {"bad integer", {{"KELM_DAEMON_MAX_CONCURRENT_TASKS", "7.0"}}, nullptr,
       "KELM_DAEMON_MAX_CONCURRENT_TASKS: invalid integer \"7.0\": strconv.Atoi: parsing \"7.0\": invalid syntax",
       nullptr},
      {"GC switch is exact", {{"KELM_GC_ENABLED", "FALSE"}, {"KELM_KEEP_ENV_AFTER_TASK", "yes"}}, nullptr, "",
       [](const Config& c) {
         // Neither capital FALSE nor "yes" is recognised by these two switches, so both keep their
         // defaults, unlike the variables read by boolFromEnv, which accepts YES.
         EXPECT_TRUE(c.GCEnabled);
         EXPECT_FALSE(c.KeepEnvAfterTask);
       }},
      {"GC off by 0, keep by 1", {{"KELM_GC_ENABLED", "0"}, {"KELM_KEEP_ENV_AFTER_TASK", "1"}}, nullptr, "",
       [](const Config& c) {
         EXPECT_FALSE(c.GCEnabled);
         EXPECT_TRUE(c.KeepEnvAfterTask);
       }},
      {"handshake from the variable", {{"KELM_CODEX_HANDSHAKE_TIMEOUT", "45s"}}, nullptr, "",
       [](const Config& c) {
         EXPECT_EQ(c.CodexHandshakeTimeout, 45s);
         // One variable moves both limits: the thread handshake drops its 60s default and follows
         // the 45s.
         EXPECT_EQ(c.CodexThreadHandshakeTimeout, 45s);
       }},
      {"handshake override wins", {{"KELM_CODEX_HANDSHAKE_TIMEOUT", "45s"}},
       [](ConfigOverrides& o) { o.CodexHandshakeTimeout = 20s; }, "",
       [](const Config& c) {
         EXPECT_EQ(c.CodexHandshakeTimeout, 20s);
         EXPECT_EQ(c.CodexThreadHandshakeTimeout, 20s);
       }},
      {"non-positive handshake falls back", {{"KELM_CODEX_HANDSHAKE_TIMEOUT", "0s"}}, nullptr, "",
       [](const Config& c) {
         // Zero does not mean "no limit" here; each of the two fields returns to its own default,
         // 30s and 60s.
         EXPECT_EQ(c.CodexHandshakeTimeout, 30s);
         EXPECT_EQ(c.CodexThreadHandshakeTimeout, 60s);
       }},
      {"control read limit from the variable", {{"KELM_DAEMON_CONTROL_READ_TIMEOUT", " 2s "}}, nullptr, "",
       [](const Config& c) { EXPECT_EQ(c.ControlReadTimeout, 2s); }},
      {"control read limit of 0 is no way to turn it off", {{"KELM_DAEMON_CONTROL_READ_TIMEOUT", "0"}}, nullptr, "",
       [](const Config& c) { EXPECT_EQ(c.ControlReadTimeout, 30s); }},
      {"negative control read limit", {{"KELM_DAEMON_CONTROL_READ_TIMEOUT", "-5s"}}, nullptr, "",
       [](const Config& c) { EXPECT_EQ(c.ControlReadTimeout, 30s); }},
      {"bad control read limit", {{"KELM_DAEMON_CONTROL_READ_TIMEOUT", "soon"}}, nullptr,
       "KELM_DAEMON_CONTROL_READ_TIMEOUT: invalid duration \"soon\": time: invalid duration \"soon\"", nullptr},
      {"semantic default is the larger watchdog",
       {{"KELM_AGENT_IDLE_WATCHDOG", "30m"}, {"KELM_AGENT_TOOL_WATCHDOG", "45m"}}, nullptr, "",
       [](const Config& c) { EXPECT_EQ(c.CodexSemanticInactivityTimeout, 45min); }},
      {"semantic default without watchdogs",
       {{"KELM_AGENT_IDLE_WATCHDOG", "0s"}, {"KELM_AGENT_TOOL_WATCHDOG", "0s"}}, nullptr, "",
       [](const Config& c) { EXPECT_EQ(c.CodexSemanticInactivityTimeout, 600s); }},
      {"tool watchdog follows idle", {{"KELM_AGENT_IDLE_WATCHDOG", "20m"}}, nullptr, "",
       [](const Config& c) { EXPECT_EQ(c.AgentToolWatchdog, 20min); }},
      {"agent timeout override of 0 wins", {{"KELM_AGENT_TIMEOUT", "1h"}},
       [](ConfigOverrides& o) { o.AgentTimeout = 0s; }, "",
       [](const Config& c) { EXPECT_EQ(c.AgentTimeout, 0s); }},
      {"patterns", {{"KELM_GC_ARTIFACT_PATTERNS", " dist , a/b,, target "}}, nullptr, "",
       [](const Config& c) { EXPECT_EQ(c.GCArtifactPatterns, (Strings{"dist", "target"})); }},
      {"patterns that keep nothing", {{"KELM_GC_ARTIFACT_PATTERNS", "a/b,c\\d"}}, nullptr, "",
       [](const Config& c) { EXPECT_TRUE(c.GCArtifactPatterns.empty()); }},
      {"shell arguments", {{"KELM_CLAUDE_ARGS", R"(--a 'b c' "d \"e\"" f\ g)"}}, nullptr, "",
       [](const Config& c) { EXPECT_EQ(c.ClaudeArgs, (Strings{"--a", "b c", "d \"e\"", "f g"})); }},
      {"unclosed quote", {{"KELM_CLAUDE_ARGS", "--x 'open"}}, nullptr,
       "invalid KELM_CLAUDE_ARGS: unterminated single quote", nullptr},
      {"hosted service", {{"KELM_SERVER_URL", "wss://API.tevalon.com:443/ws"}}, nullptr, "",
       [](const Config& c) {
         // 336h is 14 days. The row's address has capitals in the host and a port, and still
         // counts as the hosted service.
         EXPECT_EQ(c.GCCompletedTaskTTL, 336h);
         EXPECT_TRUE(c.AutoUpdateEnabled);
       }},
      {"hosted service, update switched off", {{"KELM_SERVER_URL", "https://api.tevalon.com"}},
       [](ConfigOverrides& o) { o.DisableAutoUpdate = true; }, "",
       [](const Config& c) { EXPECT_FALSE(c.AutoUpdateEnabled); }},
      {"other server, update asked for", {{"KELM_DAEMON_AUTO_UPDATE", "YES"}, {"KELM_DAEMON_AUTO_RELOAD", "off"}},
       nullptr, "",
       [](const Config& c) {
         EXPECT_TRUE(c.AutoUpdateEnabled);
         EXPECT_FALSE(c.AutoReloadEnabled);
         // Asking for updates on another server turns on only the updates; the completed-task
         // clean-up default still depends on the host.
         EXPECT_EQ(c.GCCompletedTaskTTL, 0s);
       }},
      {"named profile", {}, [](ConfigOverrides& o) { o.Profile = "work"; o.HealthPort = 19966; }, "",
       [this](const Config& c) {
         EXPECT_EQ(c.WorkspacesRoot, platform::JoinPath({Home(), "kelm_workspaces_work"}));
         EXPECT_EQ(c.HealthPort, 19966);
         EXPECT_EQ(c.Profile, "work");
       }},
      {"relative root made absolute", {{"KELM_WORKSPACES_ROOT", " ws/../roots "}}, nullptr, "",
       [](const Config& c) {
         // A relative root is resolved against the process's working directory, so the expected
         // path starts from there.
         char cwd[4096];
         ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
         // The variable's blanks are trimmed and "ws/.." cancels out, which leaves "roots" under
         // the working directory.
         EXPECT_EQ(c.WorkspacesRoot, platform::JoinPath({cwd, "roots"}));
       }},
      {"id from the variable drops the same legacy id", {{"KELM_DAEMON_ID", host() + ".local"}}, nullptr, "",
       [](const Config& c) {
         EXPECT_EQ(c.DaemonID, host() + ".local");
         for (const auto& id : c.LegacyDaemonIDs) EXPECT_NE(id, c.DaemonID);
         // For a host "box" the id is "box.local", and of the legacy ids only "box" remains. With
         // an empty name, or one already ending in ".local", the list may look different, so only
         // the absence of the current id is checked.
         if (!host().empty() && !host().ends_with(".local")) {
           EXPECT_EQ(c.LegacyDaemonIDs, (Strings{host()}));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each row, since rows must not see each other's variables: an ftp address
    // left over from one would make the following ones fail.
    kelm::test::ScopedEnv env({});
    for (const auto& [k, v] : c.env) env.Set(k, v);
    ConfigOverrides o;
    if (c.overrides) c.overrides(o);
    auto cfg = LoadConfig(o);
    if (!c.error.empty()) {
      // A failed ASSERT here leaves the whole test, so the rows after it do not run; SCOPED_TRACE
      // tells which row it was.
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    c.check(*cfg);
  }
}

TEST_F(LoadConfigTest, NoAgentsFailsUnlessAllowed) {
  // An empty table makes the result independent of the programs installed on the machine.
  discoverAgentEntriesSlot() = [] { return AgentTable{}; };
  auto cfg = LoadConfig({});
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().Message().starts_with("no agent CLI found: install claude, codebuddy, codearts,"))
      << cfg.error().Message();
  // The programs it names are exactly the ones the daemon looks for.
  const std::string message = cfg.error().Message();
  // The view points into message, which therefore has to stay alive and unchanged while the names
  // are cut out.
  std::string_view list = message;
  constexpr std::string_view kHead = "no agent CLI found: install ", kTail = " and ensure it is on PATH";
  // Must hold before the substr below, whose lengths assume that both the head and the tail are
  // present.
  ASSERT_TRUE(list.starts_with(kHead) && list.ends_with(kTail)) << list;
  list = list.substr(kHead.size(), list.size() - kHead.size() - kTail.size());
  std::set<std::string> named;
  // Splits at ", " and strips "or " from a name, so "a, b, or c" yields a, b and c. The last name
  // has no comma after it, which empties rest and ends the loop.
  for (std::string_view rest = list; !rest.empty();) {
    const auto comma = rest.find(", ");
    std::string_view name = rest.substr(0, comma);
    if (name.starts_with("or ")) name.remove_prefix(3);
    named.emplace(name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  std::set<std::string> looked;
  for (const auto& def : agentDefinitions()) looked.emplace(def.defaultCommand);
  // Compared as sets, so order does not matter, but an agent added to agentDefinitions without
  // being named in the message fails here, and so does the reverse.
  EXPECT_EQ(named, looked);
  ConfigOverrides o;
  o.AllowNoAgents = true;
  auto allowed = LoadConfig(o);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().Message();
  EXPECT_TRUE(allowed->Agents.empty());
}

TEST_F(LoadConfigTest, ProfileFileGivesCommandOverridesAndOpenClaw) {
  cli::CLIConfig pc;
  // One path with blanks around it and one of blanks only, to tell trimming apart from dropping.
  pc.ProfileCommandOverrides = {{"rp-1", " /opt/tool "}, {"rp-2", "  "}};
  pc.Backends = cli::BackendOverrides{cli::OpenClawOverride{"/opt/openclaw", "/var/oc", ""}};
  // The empty profile name matches the empty Profile in the overrides passed to LoadConfig below,
  // so both use the same file.
  ASSERT_TRUE(cli::SaveCLIConfigForProfile("", pc));
  // Present but empty counts as set by the person and is kept.
  SetEnv("OPENCLAW_STATE_DIR", "");
  // nullopt removes the variable altogether; an empty string would count as present and block the
  // copy from the profile.
  env_.Set("KELM_OPENCLAW_PATH", std::nullopt);
  env_.Set("KELM_OPENCLAW_CLI_TIMEOUT", std::nullopt);
  auto cfg = LoadConfig({});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->ProfileCommandOverrides.has_value());
  // rp-2 is dropped because its path is blank, while rp-1 keeps its surrounding blanks.
  EXPECT_EQ(*cfg->ProfileCommandOverrides, (std::map<std::string, std::string>{{"rp-1", " /opt/tool "}}));
  EXPECT_STREQ(std::getenv("KELM_OPENCLAW_PATH"), "/opt/openclaw");
  // Still empty, not the profile's "/var/oc", because the variable was present before the load.
  EXPECT_STREQ(std::getenv("OPENCLAW_STATE_DIR"), "");
  // The profile's timeout is empty, so the variable is not created, not even as "".
  EXPECT_EQ(std::getenv("KELM_OPENCLAW_CLI_TIMEOUT"), nullptr);
}

TEST_F(LoadConfigTest, UnreadableProfileFileIsNoFailure) {
  // The directory has to exist first, as std::ofstream does not create it.
  std::filesystem::create_directories(Home() + "/.kelm");
  {
    // The inner scope closes the stream, so the text is on disk before LoadConfig reads the file.
    std::ofstream f(Home() + "/.kelm/config.json");
    f << "{not json";
  }
  auto capture = std::make_shared<CaptureHandler>();
  // The default logger belongs to the whole process. It is put back right after the load, before
  // any ASSERT can leave the test early.
  Logger saved = DefaultLogger();
  SetDefaultLogger(Logger(capture));
  auto cfg = LoadConfig({});
  SetDefaultLogger(saved);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_FALSE(cfg->ProfileCommandOverrides.has_value());
  auto warn = capture->Find("could not load CLI config for backend overrides; proceeding without");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, LogLevel::kWarn);
  ASSERT_NE(warn->Find("err"), nullptr);
  // The warning carries the cause, which shows that the file was found and failed in parsing.
  EXPECT_NE(warn->Find("err")->Text().find("parse CLI config"), std::string::npos);
}

TEST(FlexDurationTest, DaySuffixBySubstitution) {
  // A day count is rewritten as hours before the normal parse: "14d" becomes 14 × 24 = 336h, and
  // "1d12h" becomes "24h12h", which is 36h.
  const std::pair<const char*, Duration> good[] = {
      {"14d", 336h}, {"1.5d", 36h}, {".5d", 12h}, {"0.25d", 6h}, {"1d12h", 36h}, {"90s", 90s}, {"0", 0s},
      {"-1d", -24h},
  };
  for (const auto& [in, want] : good) {
    auto d = parseFlexDuration(in);
    ASSERT_TRUE(d.has_value()) << in << ": " << d.error().Message();
    EXPECT_EQ(*d, want) << in;
  }
  auto days = parseFlexDuration("2days");
  ASSERT_FALSE(days.has_value());
  // The text shows the substitution: "2d" turns into "48h" and the leftover "ays" joins it, so the
  // parser meets the unit "hays".
  EXPECT_EQ(days.error().Message(), "time: unknown unit \"hays\" in duration \"48hays\"");
  // A point must be followed by a digit, although ".5d" shows that none is needed before it.
  EXPECT_FALSE(parseFlexDuration("1.d").has_value());
}

class EnvReadersTest : public DaemonEnvTest {};

TEST_F(EnvReadersTest, ReadersTrimAndFallBack) {
  SetEnv("KELM_T_DUR", " 2d ");
  EXPECT_EQ(durationFromEnv("KELM_T_DUR", 1s).value(), 48h);
  SetEnv("KELM_T_DUR", "90");
  auto bad = durationFromEnv("KELM_T_DUR", 1s);
  ASSERT_FALSE(bad.has_value());
  // A malformed value is an error that names the variable; the fallback is not used to cover it.
  EXPECT_EQ(bad.error().Message(), "KELM_T_DUR: invalid duration \"90\": time: missing unit in duration \"90\"");
  SetEnv("KELM_T_DUR", "   ");
  // A value of blanks only is treated like an unset one and gives the fallback.
  EXPECT_EQ(durationFromEnv("KELM_T_DUR", 7s).value(), 7s);

  // Value, fallback, expected result. Apart from the empty value, the recognised words are paired
  // with the opposite fallback, so a reader that merely returned the fallback would fail; "maybe"
  // is not recognised and yields it.
  const std::tuple<const char*, bool, bool> bools[] = {
      {"YES", false, true}, {"Off", true, false}, {" on ", false, true}, {"maybe", true, true}, {"", false, false}};
  for (const auto& [v, fallback, want] : bools) {
    SetEnv("KELM_T_BOOL", v);
    EXPECT_EQ(boolFromEnv("KELM_T_BOOL", fallback), want) << v;
  }

  SetEnv("KELM_T_INT", "+7");
  EXPECT_EQ(intFromEnv("KELM_T_INT", 1).value(), 7);
  SetEnv("KELM_T_INT", "");
  EXPECT_EQ(intFromEnv("KELM_T_INT", 3).value(), 3);

  SetEnv("KELM_T_STR", "  x y  ");
  // Only the outer blanks go; those inside the value stay.
  EXPECT_EQ(envOrDefault("KELM_T_STR", "d"), "x y");
  EXPECT_EQ(envOrDefault("KELM_T_UNSET", "d"), "d");
}

TEST(ShellWordsTest, Errors) {
  EXPECT_EQ(splitShellWords("a \"b").error().Message(), "unterminated double quote");
  EXPECT_EQ(splitShellWords("a b\\").error().Message(), "trailing backslash");
  // Blanks alone produce no words, which is not an error.
  EXPECT_EQ(splitShellWords("  ").value(), Strings{});
  // A pair of quotes makes a word even when empty, and quotes touching other text join it, so a""
  // followed by b is the single word ab.
  EXPECT_EQ(splitShellWords("'' a\"\"b").value(), (Strings{"", "ab"}));
}

TEST(OfficialServerTest, HostOnly) {
  EXPECT_TRUE(isOfficialCloudServer(" https://api.tevalon.com:8443/x "));
  // The whole host is compared, so a longer name that merely begins with the official one does not
  // match.
  EXPECT_FALSE(isOfficialCloudServer("https://api.tevalon.com.evil.example"));
  EXPECT_FALSE(isOfficialCloudServer("http://localhost:8080"));
  // An address that cannot be parsed gives false, since the function has no way to report an
  // error.
  EXPECT_FALSE(isOfficialCloudServer("::not a url"));
}

}  // namespace
}  // namespace config_test
}  // namespace kelm::daemon
