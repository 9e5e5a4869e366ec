// `kelm daemon status` as a real process, against a stand-in control server
// bound to the profile's health port.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/settings.h"
#include "net/http_server.h"
#include "support/cli_harness.h"
#include "support/profile_port.h"

namespace kelm::cmd {
namespace cmd_daemon_status_test {
namespace {

namespace fs = std::filesystem;

// Runs the real status command against a health endpoint whose reply the test chooses. SetUp
// claims a port with its profile and starts the server there; a test then fills answer_, runs the
// command and compares its output. The reply is read anew at each request, so one test can go
// through several daemon states without restarting the server.
class DaemonStatusCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The claim keeps other test processes off the port; the stand-in
    // server must still win it against anything else on the machine.
    claim_ = std::make_unique<test::ProfilePort>("s", [this](int port) {
      // The return value tells the claim whether the server got this port. server_ is set only
      // after a successful start, so the null check below catches a claim that never succeeded.
      net::HttpServerOptions opts;
      opts.port = port;
      auto s = std::make_unique<net::HttpServer>(opts);
      // Captures the fixture, not the text: assign answer_ before running the command that is to
      // see it.
      s->Handle("", "/health", [this](net::ResponseWriter& w, const net::ServerRequest&) {
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(answer_);
      });
      if (!s->Start()) return false;
      server_ = std::move(s);
      return true;
    });
    profile_ = claim_->profile();
    ASSERT_NE(server_, nullptr) << "no free health port";
    port_ = server_->Port();
    // Makes the profile exist in the harness's home; UnknownProfile expects this one name in the
    // list of known profiles.
    h_.WriteHomeFile(".kelm/profiles/" + profile_ + "/config.json", "{}");
  }

  // Always passes --profile, with the extra arguments after it. Cases that must leave the flag out
  // call h_.Run directly.
  test::CliResult Status(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"daemon", "status", "--profile", profile_};
    args.insert(args.end(), extra.begin(), extra.end());
    test::CliRunOptions o;
    o.env = std::move(env);
    return h_.Run(args, o);
  }

  test::CliHarness h_;
  std::string profile_;
  int port_ = 0;
  // Declared before server_ and so destroyed after it: the handler reads this string for as long
  // as the server runs.
  std::string answer_;
  std::unique_ptr<test::ProfilePort> claim_;  // outlives the server on its port
  std::unique_ptr<net::HttpServer> server_;
};

TEST_F(DaemonStatusCmdTest, RunningStartingAndStopped) {
  answer_ = fmt::format(R"({{"status":"running","pid":1234567,"uptime":"3m2s","profile":"{}","cli_version":"0.6.2",
      "launched_by":"desktop","agents":["claude","codex"],"workspaces":[]}})",
                        profile_);
  // This home's daemon: its pid file records the pid it answers with.
  h_.WriteHomeFile(".kelm/profiles/" + profile_ + "/daemon.pid", "1234567");
  auto r = Status();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string label = "Daemon [" + profile_ + "]:";
  // Keys padded to the label, the longest key here.
  const size_t w = label.size();
  // Each width is taken from the argument after its key. "Daemon [" and "]:" are 10 characters, so
  // a one-character profile name already matches the 11 of "Workspaces:". With a two-character
  // name w is 12, and "Version:" gets 4 spaces of padding plus the 2 separators.
  EXPECT_EQ(r.out, fmt::format("{:<{}}  running (pid 1234567, uptime 3m2s)\n"
                               "{:<{}}  0.6.2\n"
                               "{:<{}}  Tevalon Desktop app (start and stop it from the app)\n"
                               "{:<{}}  claude, codex\n"
                               "{:<{}}  0\n",
                               label, w, "Version:", w, "Managed by:", w, "Agents:", w, "Workspaces:", w));

  // The pid is written as a JSON float on purpose: text and JSON output must both show 1234567,
  // without a fraction.
  answer_ = fmt::format(R"({{"status":"starting","pid":1234567.0,"profile":"{}"}})", profile_);
  r = Status();
  EXPECT_EQ(r.out, "Daemon [" + profile_ + "]: starting (pid 1234567)\n");

  // JSON mode prints the answer as received, members sorted.
  r = Status({"--output", "json"});
  EXPECT_EQ(r.out, fmt::format("{{\n  \"pid\": 1234567,\n  \"profile\": \"{}\",\n  \"status\": \"starting\"\n}}\n",
                               profile_));

  // Removes both signs of a daemon, the answering port and the recorded pid. Being stopped is a
  // valid answer, so the exit code stays 0.
  server_.reset();
  fs::remove(h_.ProfileDir(profile_) + "/daemon.pid");
  r = Status();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Daemon [" + profile_ + "]: stopped\n");
  r = Status({"--output", "json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\n  \"status\": \"stopped\"\n}\n");
}

// Whatever answers on the port (any local user may bind it while the daemon
// is down) reaches the terminal only as visible escapes.
TEST_F(DaemonStatusCmdTest, TerminalControlsFromTheAnswerArePrintedEscaped) {
  answer_ = fmt::format(
      R"({{"status":"running","pid":7,"uptime":"1s\u001b]0;owned\u0007","profile":"{}",)"
      R"("cli_version":"1.0\u001b[2J","launched_by":"x\r\u009b31m","reload_pending_reason":"r\nfake: line",)"
      R"("agents":["cl\u001b[31maude"]}})",
      profile_);
  h_.WriteHomeFile(".kelm/profiles/" + profile_ + "/daemon.pid", "7");
  auto r = Status();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // "\xc2\x9b" is U+009B in UTF-8, a control character outside ASCII. The line feed is searched
  // for together with "fake", as the output has line breaks of its own.
  for (const char* raw : {"\x1b", "\x07", "\r", "\xc2\x9b", "\nfake"}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
  }
  for (const char* shown : {"uptime 1s\\x1b]0;owned\\x07)", "1.0\\x1b[2J", "x\\x0d\\u009b31m", "r\\x0afake: line",
                            "cl\\x1b[31maude"}) {
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
  }
}

// A live answer under another profile's name counts as stopped for this one, still with exit code
// 0; the note explains why the port is busy.
TEST_F(DaemonStatusCmdTest, AnotherProfileOnThePort) {
  answer_ = R"({"status":"running","pid":7,"profile":"qa"})";
  auto r = Status();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, fmt::format("Daemon [{}]: stopped\nNote: port {} is serving \"qa\", which hashes to the same port.\n",
                               profile_, port_));
  r = Status({"--output", "json"});
  EXPECT_EQ(r.out, fmt::format("{{\n  \"port_conflict\": {{\n    \"port\": {},\n    \"profile\": \"qa\"\n  }},\n"
                               "  \"status\": \"stopped\"\n}}\n",
                               port_));

  // A null profile is neither a match nor a name to report, so it gets its own wording, and a flag
  // in JSON.
  answer_ = R"({"status":"running","pid":7,"profile":null})";
  r = Status();
  EXPECT_EQ(r.out, fmt::format("Daemon [{}]: stopped\nNote: port {} is serving a daemon whose profile identity could "
                               "not be read.\n",
                               profile_, port_));
  r = Status({"--output", "json"});
  EXPECT_NE(r.out.find("\"unreadable_identity\": true"), std::string::npos) << r.out;
}

TEST_F(DaemonStatusCmdTest, UnknownProfile) {
  auto r = h_.Run({"daemon", "status", "--profile", "wrok"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(fmt::format("unknown profile \"wrok\"\nKnown profiles: {}", profile_)), std::string::npos)
      << r.err;
  // In JSON mode the failure moves to standard output as a document and standard error stays
  // empty; the exit code is 1 in both modes.
  r = h_.Run({"daemon", "status", "--profile", "wrok", "--output", "json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, fmt::format("{{\n  \"known_profiles\": [\n    \"{}\"\n  ],\n  \"profile\": \"wrok\",\n"
                               "  \"status\": \"unknown_profile\"\n}}\n",
                               profile_));
  EXPECT_EQ(r.err, "");
}

TEST_F(DaemonStatusCmdTest, InsideATask) {
  std::map<std::string, std::string> task = {{"KELM_TASK_ID", "t-1"}};
  // No port is set here either, yet the message is about --profile: that refusal comes before the
  // port is looked at.
  auto r = Status({}, task);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("daemon status --profile is not available inside a daemon-managed task"), std::string::npos)
      << r.err;

  task["KELM_DAEMON_PORT"] = "abc";
  r = h_.Run({"daemon", "status"}, {.env = task});
  EXPECT_NE(r.err.find("invalid KELM_DAEMON_PORT \"abc\" inside a daemon-managed task"), std::string::npos) << r.err;

  // A blank value counts as absent, so the message asks for the variable instead of calling it
  // invalid as with "abc".
  task["KELM_DAEMON_PORT"] = " ";
  r = h_.Run({"daemon", "status"}, {.env = task});
  EXPECT_NE(r.err.find("daemon status inside a daemon-managed task requires the daemon-injected KELM_DAEMON_PORT"),
            std::string::npos)
      << r.err;

  // The task's own daemon is reached through the injected port; the
  // profile it names is not compared with anything.
  answer_ = R"({"status":"running","pid":9,"uptime":"1s","profile":"qa"})";
  task["KELM_DAEMON_PORT"] = std::to_string(port_);
  r = h_.Run({"daemon", "status"}, {.env = task});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without --profile the label has no brackets. The answer has no version, agents or workspaces,
  // so their lines are left out, and "qa" brings no port note.
  EXPECT_EQ(r.out, "Daemon:  running (pid 9, uptime 1s)\n");
}

}  // namespace
}  // namespace cmd_daemon_status_test
}  // namespace kelm::cmd
