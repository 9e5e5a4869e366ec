// Terminals served to the agent: the output kept within its limit, and the
// whole create/output/wait/kill/release cycle against the fake ACP agent.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/acp/acp_agent_run_test.h"
#include "agent/acp/acp_terminal.h"
#include "platform/process.h"
#include "platform/target_os.h"
#include "platform/tree_cgroup.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"

namespace kelm::agent {
namespace acp_terminal_test {
namespace {

using test_util::json;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- output kept by a terminal ------------------------------------------------

struct outputRow {
  std::string name;
  int64_t limit;
  std::vector<std::string> writes;
  std::string output;  // the snapshot after the writes
  bool truncated;
};

TEST(ACPTerminalOutput, KeepsTheNewestWholeCharacters) {
  std::string digits;
  for (int i = 0; i < 6000; ++i) digits += "0123456789";
  const std::vector<outputRow> rows = {
      {"60000 bytes, default limit", kACPTerminalDefaultOutputLimit, {digits}, digits.substr(10000), true},
      {"many small writes", 10, {"abcdef", "ghijkl", "mn"}, "efghijklmn", true},
      {"exactly at the limit", 4, {"abcd"}, "abcd", false},
      {"cut inside a three-byte character", 4, {"ab\u20accd"}, "cd", true},
      {"cut on the character's first byte", 5, {"ab\u20accd"}, "\u20accd", true},
      {"a character split over two writes is shown once whole", 0, {"a\xE2", "\x82\xAC"}, "a\u20ac", false},
      {"invalid bytes become one replacement per run", 0, {"a\xFF\xFE" "b\xFF"}, "a\uFFFDb\uFFFD", false},
      {"a broken start that can never complete is replaced", 0, {"a\xE0\x80"}, "a\uFFFD", false},
      {"replacements longer than the limit are cut again", 4, {"\xFF" "a\xFF" "b"}, "\uFFFDb", true},
      {"no limit", 0, {digits}, digits, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    acpTerminal t;
    t.limit = row.limit;
    acpTerminalOutputWriter w(&t);
    for (const auto& chunk : row.writes) {
      auto n = w.Write(chunk);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, chunk.size());
    }
    auto snap = t.snapshot();
    EXPECT_EQ(snap.output, row.output);
    EXPECT_EQ(snap.truncated, row.truncated);
    EXPECT_FALSE(snap.exitStatus.has_value());
  }
}

TEST(ACPTerminalOutput, IncompleteCharacterWaitsForItsRest) {
  acpTerminal t;
  acpTerminalOutputWriter w(&t);
  ASSERT_TRUE(w.Write("x\xE2").has_value());
  EXPECT_EQ(t.snapshot().output, "x");
  ASSERT_TRUE(w.Write("\x82").has_value());
  EXPECT_EQ(t.snapshot().output, "x");
  ASSERT_TRUE(w.Write("\xAC!").has_value());
  EXPECT_EQ(t.snapshot().output, "x\u20ac!");
}

TEST(ACPTerminalShell, CommandLineGoesWholeToTheInterpreter) {
  auto win = acpTerminalShell("dir /b  \"a b\" && echo x", true);
  EXPECT_EQ(win.program, "cmd.exe");
  EXPECT_THAT(win.args, ::testing::ElementsAre("/d", "/s", "/c", "dir /b  \"a b\" && echo x"));
  EXPECT_EQ(win.commandLine, "cmd.exe /d /s /c \"dir /b  \"a b\" && echo x\"");
  auto posix = acpTerminalShell("ls -l  'a b' && echo x", false);
  EXPECT_EQ(posix.program, "/bin/sh");
  EXPECT_THAT(posix.args, ::testing::ElementsAre("-c", "ls -l  'a b' && echo x"));
  EXPECT_EQ(posix.commandLine, "");
}

// ---- terminals served to the fake agent ---------------------------------------

// A command line without arguments goes to the host's interpreter: /bin/sh
// on POSIX, cmd.exe on Windows, so each case has a line of either kind.
constexpr bool kWindows = platform::HostTargetOS() == platform::TargetOS::Windows;

class Terminals : public test_util::ACPAgentRun {
 protected:
  void SetUp() override {
    ACPAgentRun::SetUp();
    client_->terminalEnabled = true;
    client_->terminalCwd = dir_;
  }
  static json exited(int code) { return {{"exitCode", code}, {"signal", nullptr}}; }
  static json error(const std::string& message) { return {{"code", -32602}, {"message", message}}; }
  static nlohmann::json plain(const json& v) { return nlohmann::json::parse(v.dump()); }
  // The native stand-in (tests/fixtures/fake_cli) installed as name in the
  // test's folder; returns its path.
  std::string tool(const std::string& name) {
    auto path = test::InstallFakeAgent(dir_ + "/tools", name, "cli");
    EXPECT_TRUE(path.has_value());
    return path.value_or("");
  }
  // A program that sleeps far past any limit once started, after adding its
  // process id to hung().
  std::string sleeper() {
    const std::string path = tool("sleeper");
    std::ofstream(dir_ + "/tools/sleeper.hang");
    return path;
  }
  std::string hung() const { return dir_ + "/tools/hung"; }
  std::vector<pid_t> hungPids() const {
    std::ifstream in(hung());
    std::vector<pid_t> out;
    for (std::string line; std::getline(in, line);) out.push_back(static_cast<pid_t>(std::stol(line)));
    return out;
  }
  // A file in the terminals' working folder, for the interpreter to print.
  void file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  // The terminal the client serves under id.
  std::shared_ptr<acpTerminal> terminal(const std::string& id) {
    auto [t, found] = client_->acpTerminalFor(id);
    EXPECT_TRUE(found) << id;
    return t;
  }
  // Waits for the terminal's end. The limit only guards against a hang: a
  // terminal that never ends fails here, with its id, instead of the test
  // program's time limit.
  static ::testing::AssertionResult ends(acpTerminal& t, const std::string& id) {
    auto [guard, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    const bool ended = t.wait(guard);
    cancel();
    if (ended) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << id << " has not ended 60 s after it was to be ended";
  }
  // How a killed terminal's command ends; Windows has no signals, a killed
  // process ends with status 1 there.
  static acpTerminalExitStatus killedStatus() {
    return kWindows ? acpTerminalExitStatus{1, std::nullopt} : acpTerminalExitStatus{std::nullopt, "SIGKILL"};
  }
  // Starts two terminals running the sleeper; returns their ids.
  std::vector<std::string> startTwoSleepers() {
    const std::string sleep = sleeper();
    json scenario = json::array();
    Ask(scenario, 1, "terminal/create", {{"command", sleep}});
    Ask(scenario, 2, "terminal/create", {{"command", sleep}});
    auto a = Run(scenario);
    EXPECT_EQ(a["2"]["result"]["terminalId"], "kelm-terminal-2");
    return {"kelm-terminal-1", "kelm-terminal-2"};
  }
  // Each terminal has ended, killed.
  void expectKilled(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      auto t = terminal(id);
      ASSERT_TRUE(t) << id;
      ASSERT_TRUE(ends(*t, id));
      EXPECT_EQ(t->snapshot().exitStatus, killedStatus()) << id;
    }
  }
  FakeClock clock_;  // for cases that time the end of terminals; outlives the client
};

TEST_F(Terminals, CreateOutputWaitRelease) {
  // Standard output, then standard error, then the working folder; a line
  // end is "\r\n" from cmd.exe.
  const std::string line = kWindows ? "echo out& echo err>&2& cd& exit 1"
                                    : "printf 'out\\n'; printf 'err\\n' >&2; pwd; exit 1";
  const std::string eol = kWindows ? "\r\n" : "\n";
  // Arguments go to the program as they are: no interpreter sees them.
  const std::string echo = tool("echoargs");
  std::ofstream(dir_ + "/tools/echoargs_ANY.out") << "printed";
  const std::vector<std::string> args = {"%s|", "a && b", "$HOME", "%PATH%", "say \"hi\" \\", ""};
  json scenario = json::array();
  Ask(scenario, 1, "terminal/create", {{"command", line}});
  Ask(scenario, 2, "terminal/wait_for_exit", {{"terminalId", "kelm-terminal-1"}});
  Ask(scenario, 3, "terminal/output", {{"terminalId", "kelm-terminal-1"}});
  Ask(scenario, 4, "terminal/release", {{"terminalId", "kelm-terminal-1"}});
  Ask(scenario, 5, "terminal/release", {{"terminalId", "kelm-terminal-1"}});
  Ask(scenario, 6, "terminal/output", {{"terminalId", "kelm-terminal-1"}});
  Ask(scenario, 7, "terminal/create", {{"command", echo}, {"args", args}, {"cwd", "/"}});
  Ask(scenario, 8, "terminal/wait_for_exit", {{"terminalId", "kelm-terminal-2"}});
  Ask(scenario, 9, "terminal/output", {{"terminalId", "kelm-terminal-2"}});
  Ask(scenario, 10, "terminal/create", {{"command", "  "}});
  Ask(scenario, 11, "terminal/create", {{"command", "echo"}, {"args", "not a list"}});
  Ask(scenario, 12, "terminal/create", {{"command", "/nonexistent/program"}, {"args", {"x"}}});
  Ask(scenario, 13, "terminal/wait_for_exit", {{"terminalId", "kelm-terminal-9"}});
  Ask(scenario, 14, "terminal/kill", {{"terminalId", 3}});
  auto a = Run(scenario);

  EXPECT_EQ(a["1"]["result"], plain({{"terminalId", "kelm-terminal-1"}}));
  EXPECT_EQ(a["2"]["result"], plain(exited(1)));
  const std::string cwd = std::filesystem::path(dir_).make_preferred().string();
  EXPECT_EQ(a["3"]["result"], plain({{"output", "out" + eol + "err" + eol + cwd + eol},
                                     {"truncated", false},
                                     {"exitStatus", exited(1)}}));
  EXPECT_EQ(a["4"]["result"], nlohmann::json::object());
  EXPECT_EQ(a["5"]["error"], plain(error("unknown terminal \"kelm-terminal-1\"")));
  EXPECT_EQ(a["6"]["error"], plain(error("unknown terminal \"kelm-terminal-1\"")));
  EXPECT_EQ(a["7"]["result"], plain({{"terminalId", "kelm-terminal-2"}}));
  EXPECT_EQ(a["8"]["result"], plain(exited(0)));
  EXPECT_EQ(a["9"]["result"]["output"], "printed");
  std::ifstream recorded(dir_ + "/tools/echoargs.args", std::ios::binary);
  std::stringstream got;
  got << recorded.rdbuf();
  std::string want;
  for (const auto& arg : args) want += arg + "\n";
  EXPECT_EQ(got.str(), want);
  EXPECT_EQ(a["10"]["error"], plain(error("terminal/create requires command")));
  EXPECT_THAT(a["11"]["error"]["message"].get<std::string>(), ::testing::StartsWith("terminal/create params: "));
  EXPECT_THAT(a["12"]["error"]["message"].get<std::string>(),
              ::testing::StartsWith("terminal/create start: "));
  EXPECT_EQ(a["13"]["error"], plain(error("unknown terminal \"kelm-terminal-9\"")));
  EXPECT_THAT(a["14"]["error"]["message"].get<std::string>(), ::testing::StartsWith("terminal/kill params: "));
}

// A command line with double quotes reaches the interpreter as written: a
// quoted argument holding a space stays one argument, and a quoted program
// path with a space in it is run.
TEST_F(Terminals, QuotedWordsReachTheInterpreterAsWritten) {
  const std::string spaced = dir_ + "/tools dir";
  auto program = test::InstallFakeAgent(spaced, "echo args", "cli");
  ASSERT_TRUE(program.has_value()) << program.error().Message();
  std::ofstream(spaced + "/echo args_ANY.out") << "ran";
  const std::string echo = kWindows ? "echo \"fix x\"" : "printf '%s\\n' \"fix x\"";
  const std::string eol = kWindows ? "\r\n" : "\n";
  json scenario = json::array();
  Ask(scenario, 1, "terminal/create", {{"command", echo}});
  Ask(scenario, 2, "terminal/wait_for_exit", {{"terminalId", "kelm-terminal-1"}});
  Ask(scenario, 3, "terminal/output", {{"terminalId", "kelm-terminal-1"}});
  Ask(scenario, 4, "terminal/create", {{"command", "\"" + *program + "\" \"fix x\" plain"}});
  Ask(scenario, 5, "terminal/wait_for_exit", {{"terminalId", "kelm-terminal-2"}});
  Ask(scenario, 6, "terminal/output", {{"terminalId", "kelm-terminal-2"}});
  auto a = Run(scenario);

  EXPECT_EQ(a["2"]["result"], plain(exited(0)));
  // cmd.exe's echo prints its argument quotes and all.
  EXPECT_EQ(a["3"]["result"]["output"], (kWindows ? "\"fix x\"" : "fix x") + eol);
  EXPECT_EQ(a["5"]["result"], plain(exited(0))) << a["6"].dump();
  EXPECT_EQ(a["6"]["result"]["output"], "ran");
  std::ifstream recorded(spaced + "/echo args.args", std::ios::binary);
  std::stringstream got;
  got << recorded.rdbuf();
  EXPECT_EQ(got.str(), "fix x\nplain\n");
}

TEST_F(Terminals, OutputLimits) {
  std::string lines;
  while (lines.size() < 60000) lines += "0123456789\n";
  lines.resize(60000);
  // The bytes 0xE2 0x82 0xAC are the euro sign.
  file("lines.txt", lines);
  file("euro.txt", "ab\xE2\x82\xAC" "cd");
  const std::string print = kWindows ? "type " : "cat ";
  json scenario = json::array();
  struct row {
    json limit;
    std::string command;
  };
  const std::vector<row> rows = {
      {0, print + "lines.txt"},
      {-5, print + "lines.txt"},
      {4, print + "euro.txt"},
      {5, print + "euro.txt"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string id = "kelm-terminal-" + std::to_string(i + 1);
    Ask(scenario, 100 + int(i), "terminal/create", {{"command", rows[i].command}, {"outputByteLimit", rows[i].limit}});
    Ask(scenario, 200 + int(i), "terminal/wait_for_exit", {{"terminalId", id}});
    Ask(scenario, 300 + int(i), "terminal/output", {{"terminalId", id}});
  }
  auto a = Run(scenario);

  const std::string tail = lines.substr(10000);
  const std::vector<std::pair<std::string, bool>> want = {
      {tail, true}, {tail, true}, {"cd", true}, {"\u20accd", true}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].command + " limit " + rows[i].limit.dump());
    const auto& out = a[std::to_string(300 + i)]["result"];
    ASSERT_TRUE(out.is_object()) << a[std::to_string(300 + i)].dump();
    EXPECT_EQ(out["output"], want[i].first);
    EXPECT_EQ(out["truncated"], want[i].second);
    EXPECT_EQ(out["exitStatus"], plain(exited(0)));
  }
}

TEST_F(Terminals, KillWhileAWaitIsOutstanding) {
  json scenario = json::array();
  Ask(scenario, 1, "terminal/create", {{"command", sleeper()}});
  Ask(scenario, 2, "terminal/output", {{"terminalId", "kelm-terminal-1"}});
  // The wait's answer comes only after the kill, so everything in between
  // is answered while it is outstanding.
  scenario.push_back({{"send", {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "terminal/wait_for_exit"},
                                {"params", {{"terminalId", "kelm-terminal-1"}}}}}});
  Ask(scenario, 4, "session/request_permission", {{"options", {{{"optionId", "ok"}, {"kind", "allow_once"}}}}});
  Ask(scenario, 5, "terminal/output", {{"terminalId", "kelm-terminal-1"}});
  Ask(scenario, 6, "terminal/kill", {{"terminalId", "kelm-terminal-1"}});
  scenario.push_back({{"await_answer", 3}});
  Ask(scenario, 7, "terminal/output", {{"terminalId", "kelm-terminal-1"}});
  auto a = Run(scenario);

  // Windows has no signals: a killed process ends with status 1 there.
  json killed = kWindows ? exited(1) : json{{"exitCode", nullptr}, {"signal", "SIGKILL"}};
  EXPECT_EQ(a["2"]["result"], plain({{"output", ""}, {"truncated", false}}));  // no exitStatus while running
  EXPECT_EQ(a["4"]["result"]["outcome"]["optionId"], "ok");
  EXPECT_FALSE(a["5"]["result"].contains("exitStatus"));
  EXPECT_EQ(a["6"]["result"], nlohmann::json::object());
  EXPECT_EQ(a["3"]["result"], plain(killed));
  EXPECT_EQ(a["7"]["result"]["exitStatus"], plain(killed));
}

// Over a long session the client holds threads only for the terminals and
// kills still in progress, not one for every request it ever served. A wait
// that lasts the whole session holds up nothing else.
TEST_F(Terminals, ALongSessionHoldsThreadsOnlyForRequestsInProgress) {
  constexpr int kCycles = 4;    // terminals created, waited for, killed and released
  constexpr int kRounds = 100;  // wait, kill and output of one ended terminal
  // Always running while the rounds play: the held terminal's exit watcher
  // and the task that ends terminals with the run.
  constexpr size_t kSteady = 2;
  // Room for handlers that have written their answers and are returning.
  constexpr size_t kFinishing = 16;

  // Taken on the reader thread at each "test/count", which the agent sends
  // once the round's requests have been answered.
  std::vector<size_t> counts;
  client_->updates.onNotification = [&](const std::string& method, std::string_view) {
    if (method == "test/count") counts.push_back(client_->terminalTaskThreads());
  };
  // Started directly, with an argument: no interpreter, whose start costs
  // most of a second under wine.
  const json quitter = {{"command", tool("quitter")}, {"args", {"now"}}};
  std::ofstream(dir_ + "/tools/quitter_ANY.exit") << "3";
  json scenario = json::array();
  Ask(scenario, 1, "terminal/create", {{"command", sleeper()}});
  scenario.push_back({{"send", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "terminal/wait_for_exit"},
                                {"params", {{"terminalId", "kelm-terminal-1"}}}}}});
  for (int i = 0; i < kCycles; ++i) {
    const json of = {{"terminalId", "kelm-terminal-" + std::to_string(i + 2)}};
    Ask(scenario, 10 + 4 * i, "terminal/create", quitter);
    Ask(scenario, 11 + 4 * i, "terminal/wait_for_exit", of);
    Ask(scenario, 12 + 4 * i, "terminal/kill", of);
    Ask(scenario, 13 + 4 * i, "terminal/release", of);
  }
  const json ofKept = {{"terminalId", "kelm-terminal-" + std::to_string(kCycles + 2)}};
  Ask(scenario, 3, "terminal/create", quitter);
  Ask(scenario, 4, "terminal/wait_for_exit", ofKept);
  // The agent numbers these requests itself, from 1000 on.
  scenario.push_back({{"repeat", kRounds},
                      {"steps",
                       {{{"request", "terminal/wait_for_exit"}, {"params", ofKept}},
                        {{"request", "terminal/kill"}, {"params", ofKept}},
                        {{"request", "terminal/output"}, {"params", ofKept}},
                        {{"send", {{"jsonrpc", "2.0"}, {"method", "test/count"}}}}}}});
  Ask(scenario, 5, "terminal/kill", {{"terminalId", "kelm-terminal-1"}});
  scenario.push_back({{"await_answer", 2}});
  Ask(scenario, 6, "terminal/release", ofKept);
  Ask(scenario, 7, "terminal/release", {{"terminalId", "kelm-terminal-1"}});
  // Over three hundred round trips: about 9 s under wine at load 17 when run
  // alone, over 20 s beside the rest of the suite.
  auto a = Run(scenario, std::chrono::seconds(180));

  EXPECT_EQ(a.size(), size_t(7 + 4 * kCycles + 3 * kRounds));
  size_t exits = 0;
  for (const auto& [id, answer] : a) {
    EXPECT_TRUE(answer.contains("result")) << id << ": " << answer.dump();
    if (answer.value("result", nlohmann::json()) == plain(exited(3))) ++exits;
  }
  EXPECT_EQ(exits, size_t(kCycles + 1 + kRounds)) << "every wait for an ended command answered with its status";
  EXPECT_EQ(a["2"]["result"], plain(acpTerminalExitStatusResult(killedStatus())));

  ASSERT_EQ(counts.size(), size_t(kRounds));
  const size_t least = *std::min_element(counts.begin(), counts.end());
  const size_t most = *std::max_element(counts.begin(), counts.end());
  EXPECT_GE(least, kSteady);
  EXPECT_LE(most, kSteady + kFinishing) << "threads of answered requests are still held";
  // Everything answered and every command ended: only the run's ender is
  // left.
  EXPECT_TRUE(test::Eventually([&] { return client_->terminalTaskThreads() == 1; }))
      << client_->terminalTaskThreads() << " terminal task threads held after the session";
}

// Any number of waits for one running terminal hold no thread each: its exit
// watcher answers them all once the command ends, with its status.
TEST_F(Terminals, ManyWaitsForOneRunningTerminalHoldNoThreadOfTheirOwn) {
  constexpr int kWaits = 200;
  std::vector<size_t> counts;
  client_->updates.onNotification = [&](const std::string& method, std::string_view) {
    if (method == "test/count") counts.push_back(client_->terminalTaskThreads());
  };
  const json of = {{"terminalId", "kelm-terminal-1"}};
  json scenario = json::array();
  Ask(scenario, 1, "terminal/create", {{"command", sleeper()}});
  for (int i = 0; i < kWaits; ++i) {
    scenario.push_back({{"send", {{"jsonrpc", "2.0"}, {"id", 1000 + i}, {"method", "terminal/wait_for_exit"},
                                  {"params", of}}}});
  }
  // Read after every wait above has reached the client.
  scenario.push_back({{"send", {{"jsonrpc", "2.0"}, {"method", "test/count"}}}});
  Ask(scenario, 2, "terminal/kill", of);
  for (int i = 0; i < kWaits; ++i) scenario.push_back({{"await_answer", 1000 + i}});
  auto a = Run(scenario, std::chrono::seconds(120));

  ASSERT_EQ(counts.size(), 1u);
  // The terminal's exit watcher and the run's ender.
  EXPECT_EQ(counts[0], 2u) << "waits for a running terminal hold threads";
  EXPECT_EQ(a["2"]["result"], nlohmann::json::object());
  for (int i = 0; i < kWaits; ++i) {
    EXPECT_EQ(a[std::to_string(1000 + i)]["result"], plain(acpTerminalExitStatusResult(killedStatus()))) << i;
  }
}

// A starter that makes `allowed` threads and refuses every further one, as
// a used-up task limit does. Its count belongs to the starter, so every run
// of a test (--gtest_repeat) begins afresh.
ThreadStarter limitedThreads(int allowed) {
  auto left = std::make_shared<std::atomic<int>>(allowed);
  return [left](std::function<void()> fn) -> kelm::Result<std::thread> {
    if (left->fetch_sub(1) <= 0) return Fail(Errorf("start thread: Resource temporarily unavailable"));
    return StartThread(std::move(fn));
  };
}

// A thread the client cannot make fails only a request that cannot be
// served without it: a terminal whose end nobody could watch is ended at
// once and its create answered with the error, while the reader goes on,
// the other requests are answered, and a kill or release, whose signal
// needs no thread, still ends its command, answered once it has ended. The
// terminals' processes are told apart by a mark in their environment, so
// nothing depends on which one starts first.
TEST_F(Terminals, AThreadThatCannotBeMadeFailsItsRequestOnly) {
  threads_ = limitedThreads(2);  // the run's ender and the first terminal's watcher
  TearDown();
  SetUp();
  threads_ = StartThread;
  const std::string sleep = sleeper();
  const std::string mark = "TERMINAL_MARK";
  const std::string first = mark + "=first-" + dir_, second = mark + "=second-" + dir_;
  auto markedAs = [&](const std::string& entry) {
    return json::array({{{"name", mark}, {"value", entry.substr(mark.size() + 1)}}});
  };
  const json of = {{"terminalId", "kelm-terminal-1"}};
  std::vector<pid_t> firstWhileRunning, secondAfterItsAnswer;
  client_->updates.onNotification = [&](const std::string& method, std::string_view) {
    if (method != "test/check") return;
    firstWhileRunning = test::ProcessesWithEnv(first);
    secondAfterItsAnswer = test::ProcessesWithEnv(second);
  };
  json scenario = json::array();
  Ask(scenario, 1, "terminal/create", {{"command", sleep}, {"env", markedAs(first)}});
  Ask(scenario, 2, "terminal/create", {{"command", sleep}, {"env", markedAs(second)}});
  Ask(scenario, 3, "terminal/output", of);
  scenario.push_back({{"send", {{"jsonrpc", "2.0"}, {"method", "test/check"}}}});
  Ask(scenario, 4, "terminal/kill", of);
  Ask(scenario, 5, "terminal/wait_for_exit", of);
  Ask(scenario, 6, "terminal/release", of);
  Ask(scenario, 7, "terminal/output", of);
  auto a = Run(scenario);

  EXPECT_EQ(a["1"]["result"]["terminalId"], "kelm-terminal-1");
  EXPECT_EQ(a["2"]["error"], plain(error("terminal/create: start thread: Resource temporarily unavailable")));
  EXPECT_EQ(a["3"]["result"]["truncated"], false);
  EXPECT_FALSE(a["3"]["result"].contains("exitStatus")) << "the first terminal ended before its kill";
  EXPECT_FALSE(firstWhileRunning.empty()) << "the first terminal's command did not run on";
  EXPECT_THAT(secondAfterItsAnswer, ::testing::IsEmpty()) << "a terminal nobody watches still runs";
  EXPECT_EQ(a["4"]["result"], nlohmann::json::object());
  EXPECT_EQ(a["5"]["result"], plain(acpTerminalExitStatusResult(killedStatus())));
  EXPECT_EQ(a["6"]["result"], nlohmann::json::object());
  EXPECT_EQ(a["7"]["error"], plain(error("unknown terminal \"kelm-terminal-1\"")));
  EXPECT_THAT(test::ProcessesWithEnv(first), ::testing::IsEmpty()) << "the killed terminal's command runs on";
  EXPECT_EQ(capture_->Count("could not watch an agent terminal; ended it"), 1);
  EXPECT_EQ(capture_->Count("could not start a thread to end an agent terminal; killing it on the reader"), 2);
  EXPECT_EQ(capture_->Count("could not serve an agent terminal request"), 0);
  // Both terminals have ended: only the run's ender is left.
  EXPECT_TRUE(test::Eventually([&] { return client_->terminalTaskThreads() == 1; }))
      << client_->terminalTaskThreads() << " terminal task threads held";

  // Without the run's ender no terminal starts at all.
  threads_ = limitedThreads(0);
  TearDown();
  SetUp();
  threads_ = StartThread;
  json none = json::array();
  Ask(none, 1, "terminal/create", {{"command", sleeper()}, {"env", markedAs(first)}});
  auto b = Run(none);
  EXPECT_EQ(b["1"]["error"], plain(error("terminal/create: start thread: Resource temporarily unavailable")));
  EXPECT_EQ(capture_->Count("could not serve an agent terminal request"), 1);
  EXPECT_EQ(client_->terminalTaskThreads(), 0u);
  EXPECT_THAT(test::ProcessesWithEnv(first), ::testing::IsEmpty());
}

// A terminal whose end the test decides, in its waiter's place: its command
// is the sleeper, which a kill signals, and the terminal ends once the test
// has killed and waited for it itself and recorded exit status 7. Its clock
// never moves, so no bound ends a kill first. It ends at the latest when it
// goes, before the client that serves it.
struct heldTerminal {
  std::shared_ptr<acpTerminal> t = std::make_shared<acpTerminal>();
  heldTerminal(const std::string& sleeper, Clock* clock) {
    t->clock = clock;
    t->cmd = platform::Cmd::Command(sleeper);
  }
  ~heldTerminal() { end(); }
  void end() {
    if (t->done.closed()) return;
    if (t->cmd->started()) {
      (void)t->cmd->Kill();  // a wait for its exit signals nothing
      (void)t->cmd->Wait();
    }
    for (auto& answer : t->recordExit(acpTerminalExitStatus{7, std::nullopt})) answer();
  }
};

// Waiting for a terminal, killing it and releasing it all last until its
// command has ended, which a tree slow to go makes a long time; meanwhile
// the agent's requests are answered and its updates handled, and the
// request that waited is answered once, when the terminal has ended.
TEST_F(Terminals, OtherTrafficFlowsWhileATerminalIsSlowToEnd) {
  struct row {
    std::string method;
    json answer;
    bool kept;  // the terminal is still served afterwards
  };
  const std::vector<row> rows = {
      {"terminal/kill", json::object(), true},
      {"terminal/release", json::object(), false},
      {"terminal/wait_for_exit", exited(7), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    TearDown();
    SetUp();
    heldTerminal held(sleeper(), &clock_);
    auto st = held.t->cmd->Start();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    {
      std::lock_guard l(client_->terminalMu);
      client_->terminals["kelm-terminal-1"] = held.t;
    }
    Chan<std::string> handled(8);
    client_->updates.onMessage = [&](const Message& m) { (void)handled.try_send(m.Content); };
    json scenario = json::array();
    scenario.push_back({{"send", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", r.method},
                                  {"params", {{"terminalId", "kelm-terminal-1"}}}}}});
    Ask(scenario, 2, "fs/read_text_file", {{"sessionId", "s1"}, {"path", dir_ + "/notes.txt"}});
    json chunk = {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "meanwhile"}}}};
    scenario.push_back({{"send", {{"jsonrpc", "2.0"}, {"method", "session/update"},
                                  {"params", {{"sessionId", "s1"}, {"update", chunk}}}}}});
    scenario.push_back({{"await_answer", 1}});
    Start(scenario);
    ASSERT_FALSE(HasFatalFailure());

    // The update comes after the answer to the agent's second request: both
    // reach here while the terminal is still running. The limit only guards
    // against a hang.
    auto [guard, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
    auto update = handled.recv(guard);
    cancel();
    EXPECT_EQ(update, std::optional<std::string>("meanwhile")) << "the agent's traffic waited for the terminal's end";
    EXPECT_FALSE(held.t->done.closed());
    held.end();
    auto a = Finish();

    EXPECT_EQ(a["1"]["result"], plain(r.answer)) << a["1"].dump();
    EXPECT_EQ(a["2"]["error"]["message"], "method not found: fs/read_text_file");
    EXPECT_THAT(answerIDs_, ::testing::ElementsAre("2", "1"));
    EXPECT_EQ(client_->acpTerminalFor("kelm-terminal-1").second, r.kept);
  }
}

struct envRow {
  std::string name;
  std::vector<std::string> terminalEnv;
  json requestEnv;
  std::vector<std::string> present;  // NAME=value entries the command sees
  std::vector<std::string> absent;   // texts (NAME= or NAME=value) it must not see
};

TEST_F(Terminals, EnvironmentNeverTheDaemonsRaw) {
  (void)platform::SetEnv("KELM_I13_DAEMON_SECRET", "s3cret");
  (void)platform::SetEnv("CLAUDECODE", "1");
  (void)platform::SetEnv("I13_PLAIN", "daemon");
  const std::vector<envRow> rows = {
      {"no environment of the run: the daemon's, filtered", {}, json::array(), {"I13_PLAIN=daemon"},
       {"KELM_I13_DAEMON_SECRET=", "CLAUDECODE="}},
      {"request entries on the filtered environment",
       {},
       {{{"name", ""}, {"value", "skipped"}}, {{"name", "I13_REQ"}, {"value", "1"}}, {{"name", "I13_PLAIN"}, {"value", "req"}}},
       {"I13_REQ=1", "I13_PLAIN=req"},
       {"KELM_I13_DAEMON_SECRET=", "CLAUDECODE=", "I13_PLAIN=daemon"}},
      {"the run's environment, a request entry overriding one of it",
       {"PATH=/usr/bin:/bin", "I13_RUN=run", "I13_OTHER=kept"},
       {{{"name", "I13_RUN"}, {"value", "req"}}},
       {"I13_RUN=req", "I13_OTHER=kept"},
       {"KELM_I13_DAEMON_SECRET=", "CLAUDECODE=", "I13_PLAIN=", "I13_RUN=run"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    client_->terminalEnv = row.terminalEnv;
    json scenario = json::array();
    // Started directly, so no shell tidies up the environment on the way;
    // on Windows the interpreter's own "set" lists it.
    const char* comspec = std::getenv("ComSpec");
    const json program = kWindows ? json{{"command", comspec ? comspec : "C:\\windows\\system32\\cmd.exe"},
                                         {"args", {"/d", "/c", "set"}}}
                                  : json{{"command", "env"}, {"args", {"-u", "I13_UNSET"}}};
    json create = program;
    create["env"] = row.requestEnv;
    Ask(scenario, 1, "terminal/create", create);
    Ask(scenario, 2, "terminal/wait_for_exit", {{"terminalId", "kelm-terminal-1"}});
    Ask(scenario, 3, "terminal/output", {{"terminalId", "kelm-terminal-1"}});
    auto a = Run(scenario);
    std::string out = a["3"]["result"]["output"].get<std::string>();
    std::vector<std::string> entries;
    for (size_t pos = 0; pos < out.size();) {
      size_t nl = out.find('\n', pos);
      std::string entry = out.substr(pos, nl - pos);
      if (entry.ends_with('\r')) entry.pop_back();
      entries.push_back(entry);
      pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    for (const auto& want : row.present) EXPECT_EQ(std::count(entries.begin(), entries.end(), want), 1) << want;
    for (const auto& text : row.absent) EXPECT_THAT(out, Not(HasSubstr(text)));
    EXPECT_THAT(out, Not(HasSubstr("skipped")));
  }
  (void)platform::UnsetEnv("KELM_I13_DAEMON_SECRET");
  (void)platform::UnsetEnv("CLAUDECODE");
  (void)platform::UnsetEnv("I13_PLAIN");
}

TEST_F(Terminals, CancellingTheRunEndsEveryTerminal) {
  const auto ids = startTwoSleepers();
  ASSERT_FALSE(HasFailure());
  cancelTerminals_();
  expectKilled(ids);
}

// A member of a tree may outlive the tree's termination: wine passes over a
// process that is still starting (a command line's program, its console
// host), which then runs on, holding the terminal's output. The run's end
// must end every terminal all the same. Here the commands' own cancellation,
// the one termination, misses every member.
TEST_F(Terminals, TheRunsEndEndsTerminalsItsFirstTerminationMissed) {
  const auto ids = startTwoSleepers();
  ASSERT_FALSE(HasFailure());
  for (const auto& id : ids) {
    auto t = terminal(id);
    ASSERT_TRUE(t);
    t->cmd->Cancel = [] { return Error(); };
  }
  cancelTerminals_();
  expectKilled(ids);
}

// A process out of the tree's reach that holds the terminal's output keeps
// the terminal from ending: ending it gives up after its bound and says so;
// the run's end says so too and gives the output up, so that the terminal
// ends instead of waiting for as long as that process runs.
TEST_F(Terminals, ATerminalThatCannotBeEndedIsReported) {
  if (kWindows) GTEST_SKIP() << "a job object holds every process its members start";
  if (platform::CurrentTreeContainment().form == "cgroup") {
    GTEST_SKIP() << "a cgroup holds every process its members start";
  }
  client_->terminalClock = &clock_;
  // The holder clears its environment and leaves by a double fork for a
  // session of its own before the tree was ever looked at: the process
  // group and cookie form of a tree cannot find it.
  const std::string line =
      "env -i /bin/sh -c '(setsid /bin/sh -c \"echo \\$\\$ > holder; exec sleep 60\" &)'; exec sleep 60";
  json scenario = json::array();
  Ask(scenario, 1, "terminal/create", {{"command", line}});
  auto a = Run(scenario);
  ASSERT_EQ(a["1"]["result"]["terminalId"], "kelm-terminal-1");
  auto t = terminal("kelm-terminal-1");
  ASSERT_TRUE(t);
  pid_t holder = 0;
  ASSERT_TRUE(test::Eventually([&] {
    std::ifstream in(dir_ + "/holder");
    return bool(in >> holder) && holder > 0;
  }));
  // Moves the fake clock on, a poll at a time, until done(); a real time
  // limit only guards against a hang.
  auto whileTimePasses = [&](const std::function<bool()>& done) {
    return test::Eventually([&] {
      if (clock_.BlockUntil(1, std::chrono::milliseconds(20))) clock_.Advance(std::chrono::milliseconds(100));
      return done();
    });
  };
  std::atomic<bool> killed{false};
  Status st;
  std::thread killer([&] {
    st = t->kill();
    killed = true;
  });
  EXPECT_TRUE(whileTimePasses([&] { return killed.load(); }));
  killer.join();
  ASSERT_FALSE(st.has_value()) << "kill ended a terminal whose output a process out of reach holds";
  EXPECT_EQ(st.error().Message(), "process tree still running after 5s");
  EXPECT_FALSE(t->done.closed());

  cancelTerminals_();
  const std::string gaveUp = "could not end an agent terminal at the end of the run; giving up its output";
  EXPECT_TRUE(whileTimePasses([&] { return capture_->Count(gaveUp) > 0; }));
  auto rec = capture_->Find(gaveUp);
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(rec->Find("terminalId") && rec->Find("error"));
  EXPECT_EQ(rec->Find("terminalId")->Text(), "kelm-terminal-1");
  EXPECT_EQ(rec->Find("error")->Text(), "process tree still running after 5s");

  // The run's end gave the output up: the terminal has ended, its command
  // killed, while the holder still runs.
  ASSERT_TRUE(ends(*t, "kelm-terminal-1"));
  EXPECT_EQ(t->snapshot().exitStatus, killedStatus());
  EXPECT_TRUE(test::ProcessAlive(holder));
  ASSERT_TRUE(platform::KillProcess(holder).has_value());
  EXPECT_TRUE(test::Eventually([&] {
    platform::ReapAdoptedOrphans();
    return !test::ProcessAlive(holder);
  }));
}

TEST_F(Terminals, DroppingTheClientEndsItsTerminals) {
  client_->terminalCtx = Background();  // nothing else would end them
  // One sleeper in the background, one in the foreground.
  const std::string sleep = sleeper();
  const std::string line = kWindows ? "start /b " + sleep + " & " + sleep : sleep + " & " + sleep;
  json scenario = json::array();
  Ask(scenario, 1, "terminal/create", {{"command", line}});
  auto a = Run(scenario);
  ASSERT_EQ(a["1"]["result"]["terminalId"], "kelm-terminal-1");
  ASSERT_TRUE(test::Eventually([&] { return hungPids().size() == 2; })) << "both sleepers started";
  for (pid_t pid : hungPids()) ASSERT_TRUE(test::ProcessAlive(pid)) << pid;
  client_.reset();
  for (pid_t pid : hungPids()) {
    EXPECT_TRUE(test::Eventually([&] { return !test::ProcessAlive(pid); })) << pid;
  }
}

}  // namespace
}  // namespace acp_terminal_test
}  // namespace kelm::agent
