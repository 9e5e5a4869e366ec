// `login`, `auth` and `setup` run as the real program against a fake
// service, with a fake browser opener on a PATH of its own so that no real
// browser can ever start.

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace kelm::cmd {
namespace cmd_login_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes exact for the untouched-file checks. A missing file reads as "",
// which lets a test poll the browser log before the opener has created it.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives each test its own home, fake service and directory of executables. The program under test
// is a separate process, so the fixture steers it through environment variables and the stored
// config, and observes it through the requests received, the browser log and the file left behind.
class LoginBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bin_.ok());
#ifdef _WIN32
    // The system's opener is rundll32's URL handler; wine makes no
    // symbolic links, so the stand-in is a copy.
    fs::copy_file(KELM_FAKE_BROWSER, bin_ / "rundll32.exe");
#else
    fs::create_symlink(KELM_FAKE_BROWSER, bin_ / "xdg-open");
#endif
    // Only the fake opener is reachable.
    h_.SetEnv("PATH", bin_.str());
    // Tells the fake browser where to write its log; browserLog() reads the same path.
    h_.SetEnv("FAKE_BROWSER_LOG", bin_ / "browser.log");
    // Sign-in checks the credential here, so a working answer is the default. A test that needs an
    // invalid token replaces the route.
    server_.Route("GET", "/api/me", test::FakeResponse::Json(200, R"({"name":"Ada","email":"ada@example.test"})"));
  }
  std::string configPath() const { return (fs::path(h_.ProfileDir()) / "config.json").string(); }
  void writeConfig(const std::string& text) const { h_.WriteHomeFile(".kelm/config.json", text); }
  // Throws when the file is missing or is not JSON, so tests of broken or absent files use
  // readFile or an existence check instead.
  json config() const { return json::parse(readFile(configPath())); }
  std::string browserLog() const { return readFile(bin_ / "browser.log"); }
  // Returns one entry per request, so comparing with a one-element vector checks both the
  // credential and that the path was requested exactly once.
  std::vector<std::string> bearerOf(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : server_.RequestsTo(path)) out.push_back(r.Header("Authorization"));
    return out;
  }

  test::TempDir bin_;
  test::CliHarness h_;
  test::FakeServer server_;
};

TEST_F(LoginBinaryTest, BrowserSignInSurvivesABadStateAndKeepsOtherSettings) {
  // The mix is deliberate: a trailing slash to be normalised, an old token and workspace to be
  // replaced or dropped, and two settings unrelated to sign-in that have to survive.
  writeConfig(json({{"server_url", server_.URL()},
                    {"app_url", "http://localhost:3000/"},
                    {"workspace_id", "old-ws"},
                    {"token", "kup_old"},
                    {"poll_interval", "7s"},
                    {"profile_command_overrides", {{"acme/tool", "/opt/tool"}}}})
                  .dump());
  h_.SetEnv("FAKE_BROWSER_SCENARIO", "bad-state-first");
  h_.SetEnv("FAKE_BROWSER_TOKEN", "browser-cred");
  server_.Route("POST", "/api/tokens", test::FakeResponse::Json(200, R"({"token":"kup_fresh_secret_value"})"));
  // Makes the workspace step fail after the token has been saved; the login must still exit with 0
  // and only report the problem.
  server_.Route("GET", "/api/workspaces", test::FakeResponse::Text(500, "boom"));

  test::CliResult r = h_.Run({"login"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // The opener saw the login page; the wrong state got 400 and the wait
  // went on to the right one. The browser notes an answer once it has read
  // it whole, which may come after the login has ended.
  std::string log;
  (void)test::Eventually([&] { return (log = browserLog()).find("\nstatus 200\n") != std::string::npos; });
  // rfind with position 0 tests for a prefix. The text stops right before the callback port, which
  // differs from run to run.
  EXPECT_EQ(log.rfind("open http://localhost:3000/login?cli_callback=http%3A%2F%2Flocalhost%3A", 0), 0u) << log;
  EXPECT_NE(log.find("%2Fcallback&cli_state="), std::string::npos) << log;
  // The two answers must be adjacent and in this order: the listener refuses the wrong state,
  // keeps waiting, and then accepts the right one.
  EXPECT_NE(log.find("\nstatus 400\nstatus 200\n"), std::string::npos) << log;

  // Exchange and check, each with its own credential.
  EXPECT_EQ(bearerOf("/api/tokens"), std::vector<std::string>{"Bearer browser-cred"});
  auto tokenReqs = server_.RequestsTo("/api/tokens");
  // Guards the index on the next line; an empty vector there would be undefined behaviour, not a
  // test failure.
  ASSERT_EQ(tokenReqs.size(), 1u);
  json body = json::parse(tokenReqs[0].body);
  EXPECT_EQ(body["expires_in_days"], 90);
  EXPECT_TRUE(body["name"].get<std::string>().starts_with("CLI (")) << body;
  // The browser's credential is spent on the exchange alone; the identity check already uses the
  // token that the exchange returned.
  EXPECT_EQ(bearerOf("/api/me"), std::vector<std::string>{"Bearer kup_fresh_secret_value"});

  json cfg = config();
  EXPECT_EQ(cfg["server_url"], server_.URL());
  EXPECT_EQ(cfg["app_url"], "http://localhost:3000");
  EXPECT_EQ(cfg["token"], "kup_fresh_secret_value");
  // The old default belonged to the previous sign-in and is dropped. As the workspace list failed,
  // nothing could take its place, so the key must be absent and not "old-ws".
  EXPECT_FALSE(cfg.contains("workspace_id"));
  EXPECT_EQ(cfg["poll_interval"], "7s");
  EXPECT_EQ(cfg["profile_command_overrides"], json({{"acme/tool", "/opt/tool"}}));

  EXPECT_NE(r.err.find("Opening browser to authenticate...\nIf the browser didn't open, visit:\n  http://localhost:3000/login?"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Authenticated as Ada (ada@example.test)\nToken saved to config.\n"), std::string::npos);
  EXPECT_NE(r.err.find("\nCould not auto-configure workspaces: list workspaces: GET /api/workspaces returned 500"),
            std::string::npos)
      << r.err;
  // Searches for the beginning of the token only, so a shortened or masked form in either stream
  // would be found as well.
  EXPECT_EQ((r.out + r.err).find("kup_fresh"), std::string::npos);
}

TEST_F(LoginBinaryTest, CallbackHostFlagAndSSHHint) {
  writeConfig(json({{"server_url", server_.URL()}, {"app_url", "http://localhost:3000"}}).dump());
  h_.SetEnv("FAKE_BROWSER_SCENARIO", "ok");
  h_.SetEnv("FAKE_BROWSER_TOKEN", "cred");
  server_.Route("POST", "/api/tokens", test::FakeResponse::Json(200, R"({"token":"kup_t"})"));
  server_.Route("GET", "/api/workspaces", test::FakeResponse::Json(200, R"([{"id":"w1","name":"One"}])"));

  // A flag with blanks: used trimmed, and the browser reaches a listener
  // that accepts every interface. The host is a loopback address, so over
  // SSH the tunnel hint is printed too.
  test::CliResult r = h_.Run({"login", "--callback-host", " 127.0.0.1 "}, {.env = {{"SSH_CONNECTION", "1 2 3 4"}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The blanks around the flag's value must be gone by the time the address is put into the URL;
  // %3A%2F%2F is the encoded "://" and the last %3A the colon before the port.
  EXPECT_NE(browserLog().find("cli_callback=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << browserLog();
  EXPECT_NE(r.err.find("Waiting for authentication..."), std::string::npos);
  EXPECT_NE(r.err.find("Remote SSH session detected"), std::string::npos) << r.err;

  // The loopback default over SSH prints the tunnel hint with the port.
  fs::remove(bin_ / "browser.log");
  // Uses SSH_TTY where the run above used SSH_CONNECTION: either variable alone is enough for the
  // program to treat the session as remote.
  r = h_.Run({"login"}, {.env = {{"SSH_TTY", "/dev/pts/1"}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string log = browserLog();
  const std::string marker = "cli_callback=http%3A%2F%2Flocalhost%3A";
  size_t at = log.find(marker);
  // Must stop here, because adding the marker's length to npos would wrap round and cut out a
  // meaningless port.
  ASSERT_NE(at, std::string::npos) << log;
  // Takes the digits between the marker and the next percent sign: from
  // "localhost%3A40123%2Fcallback" it gets 40123. The hint has to name this same port, or the
  // tunnel would lead nowhere.
  const std::string port = log.substr(at + marker.size(), log.find('%', at + marker.size()) - at - marker.size());
  EXPECT_NE(r.err.find("  ssh -L " + port + ":127.0.0.1:" + port + " <user>@<remote-host>\n"), std::string::npos)
      << r.err;
}

TEST_F(LoginBinaryTest, TokenForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
    std::string wantOut;
  };
  // The flag has a value for use without "=", so "--token kup_abc" leaves the token as the one
  // positional argument that login permits. A bare flag means asking, which is why only the piped
  // case prints the prompt; its input also shows that blanks around the token are trimmed.
  const Case cases[] = {
      {"separate word", {"login", "--token", "kup_abc"}, "", ""},
      {"joined", {"login", "--token=kup_abc"}, "", ""},
      {"piped", {"login", "--token"}, "  kup_abc  \n", "Enter your personal access token: "},
  };
  server_.Route("GET", "/api/workspaces", test::FakeResponse::Json(200, R"([{"id":"w1","name":"One"}])"));
  // The config is removed before each case, so the server address has to come from the
  // environment.
  h_.SetEnv("KELM_SERVER_URL", server_.URL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the requests of earlier cases would pile up, and the comparison with a single
    // credential would fail from the second case on.
    server_.ClearRequests();
    fs::remove(configPath());
    test::CliResult r = h_.Run(c.args, {.stdin_data = c.stdin_data});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(bearerOf("/api/me"), std::vector<std::string>{"Bearer kup_abc"});
    json cfg = config();
    EXPECT_EQ(cfg["token"], "kup_abc");
    EXPECT_EQ(cfg["workspace_id"], "w1");
    // Compares the whole stream, so an extra line fails the test: with a single workspace there
    // must be no hint about switching.
    EXPECT_EQ(r.err,
              "Authenticated as Ada (ada@example.test)\nToken saved to config.\n"
              "\nFound 1 workspace(s):\n* One (w1)\n"
              "\n→ Run 'kelm daemon start' to start your local agent runtime.\n");
  }
  // No browser was involved.
  EXPECT_FALSE(fs::exists(bin_ / "browser.log"));
}

TEST_F(LoginBinaryTest, RefusalsBeforeAnyRequest) {
  h_.SetEnv("KELM_SERVER_URL", server_.URL());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
    std::string wantErr;
  };
  // The first token has a prefix that login does not take. The next two differ in what was read:
  // nothing at all, against a line that is empty once trimmed. The 70000-character line is
  // reported as no input, not cut down to a shorter token.
  const Case cases[] = {
      {"task token", {"login", "--token", "kat_abc"}, "", "invalid token format: must start with kup_ or knp_"},
      {"no input", {"login", "--token"}, "", "no input"},
      {"blank line", {"login", "--token"}, "   \n", "token is required"},
      {"overlong line", {"login", "--token"}, std::string(70000, 'k') + "\n", "no input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CliResult r = h_.Run(c.args, {.stdin_data = c.stdin_data});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
  }
  // Counted after the loop, so it covers all four cases: each refusal happens locally, before the
  // token could be sent.
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(LoginBinaryTest, UnreadableConfigIsNeverReplaced) {
  // Valid JSON up to the point where the token's value should follow, like a file cut off while
  // being written. Treating it as empty and saving would destroy the readable part.
  const std::string broken = "{\"server_url\": \"" + server_.URL() + "\", \"token\": ";
  writeConfig(broken);
  h_.SetEnv("KELM_APP_URL", "http://localhost:3000");
  h_.SetEnv("FAKE_BROWSER_SCENARIO", "ok");
  h_.SetEnv("FAKE_BROWSER_TOKEN", "cred");
  // Takes the three commands that would rewrite the file: browser sign-in, sign-in with a given
  // token, and logout. Each must stop at the parse error.
  for (std::vector<std::string> args : {std::vector<std::string>{"login", "--server-url", server_.URL()},
                                        std::vector<std::string>{"login", "--token", "kup_abc", "--server-url",
                                                                 server_.URL()},
                                        std::vector<std::string>{"auth", "logout"}}) {
    // The argument counts 4, 5 and 2 would not describe a command well, but they differ, which is
    // enough to tell the runs apart in a failure.
    SCOPED_TRACE(args.size());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("parse CLI config"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(configPath()), broken);
  }
  // The config has to be read before the service is contacted; otherwise a token could be issued
  // that then cannot be stored.
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(bin_ / "browser.log"));  // no browser opened
}

TEST_F(LoginBinaryTest, DefaultWorkspaceChoice) {
  struct Case {
    const char* name;
    std::string workspaces;
    std::string storedDefault;
    std::string wantErrTail;
    std::string wantDefault;
  };
  const std::string hint = "\nUse 'kelm workspace switch <id|slug>' to change the default workspace.\n";
  const std::string daemonHint = "\n→ Run 'kelm daemon start' to start your local agent runtime.\n";
  // With no default stored, the first workspace in the service's order is chosen and gets the
  // star. The switch hint needs more than one entry. For an empty list without an app address the
  // program returns at once instead of polling, so the login still succeeds but no default is set.
  const Case cases[] = {
      {"three, none set", R"([{"id":"a1","name":"A"},{"id":"b2","name":"B"},{"id":"c3","name":"C"}])", "",
       "\nFound 3 workspace(s):\n* A (a1)\n  B (b2)\n  C (c3)\n" + hint + daemonHint, "a1"},
      {"one", R"([{"id":"a1","name":"A"}])", "", "\nFound 1 workspace(s):\n* A (a1)\n" + daemonHint, "a1"},
      {"none, no app address", "[]", "",
       "\nNo workspaces found.\nCreate a workspace in the web dashboard, then run 'kelm login' again.\n" + daemonHint,
       ""},
  };
  h_.SetEnv("KELM_SERVER_URL", server_.URL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the default saved by the previous case, which would otherwise be kept in preference
    // to the first entry of the new list.
    fs::remove(configPath());
    server_.Route("GET", "/api/workspaces", test::FakeResponse::Json(200, c.workspaces));
    test::CliResult r = h_.Run({"login", "--token", "kup_abc"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "Authenticated as Ada (ada@example.test)\nToken saved to config.\n" + c.wantErrTail);
    json cfg = config();
    // value() gives "" for a missing key, so the last case accepts an absent workspace_id as well
    // as an empty one.
    EXPECT_EQ(cfg.value("workspace_id", ""), c.wantDefault);
  }
}

TEST_F(LoginBinaryTest, AuthStatusAndLogout) {
  // 4 characters of prefix and 36 of filler make 40. The status line shows the first 12, "kup_"
  // and eight x, followed by dots.
  const std::string token40 = "kup_" + std::string(36, 'x');
  writeConfig(json({{"server_url", server_.URL()}, {"token", token40}, {"workspace_id", "w1"}}).dump());
  test::CliResult r = h_.Run({"auth", "status"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Server:  " + server_.URL() + "\nUser:    Ada (ada@example.test)\nToken:   kup_xxxxxxxx...\n");

  // Inside a task: the task's own token, and no token line at all.
  test::TempDir taskRoot;
  // The same home still holds a person's token, so success without a token line shows that the
  // task's own credential was used.
  r = h_.Run({"auth", "status"}, {.env = {{"KELM_TASK_ID", "t1"},
                                          {"KELM_TASK_CONFIG_ROOT", taskRoot.str()},
                                          {"KELM_SERVER_URL", server_.URL()},
                                          {"KELM_TOKEN", "kat_task_token_value"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Server:  " + server_.URL() + "\nUser:    Ada (ada@example.test)\n");
  // There a person's token (or none) is refused.
  for (const char* token : {"kup_person", ""}) {
    r = h_.Run({"auth", "status"}, {.env = {{"KELM_TASK_ID", "t1"},
                                            {"KELM_TASK_CONFIG_ROOT", taskRoot.str()},
                                            {"KELM_SERVER_URL", server_.URL()},
                                            {"KELM_TOKEN", token}}});
    EXPECT_EQ(r.exit_code, 1) << token;
    // The person's stored token is valid at this point, yet an empty KELM_TOKEN is refused too:
    // there is no fallback to it from inside a task.
    EXPECT_NE(r.err.find("agent execution context requires KELM_TOKEN to be a task-scoped kat_ token"),
              std::string::npos)
        << r.err;
  }

  // An invalid token is reported and still succeeds.
  server_.Route("GET", "/api/me", test::FakeResponse::Json(401, R"({"error":"expired"})"));
  r = h_.Run({"auth", "status"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.err.starts_with("Token is invalid or expired: ")) << r.err;
  // The error detail is passed on to the user, so it must not carry the token along.
  EXPECT_EQ(r.err.find(token40), std::string::npos);

  r = h_.Run({"auth", "logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Token removed. You are now logged out.\n");
  json cfg = config();
  // Logout removes the token alone. The default workspace and server address stay, so a later
  // login can use them again.
  EXPECT_FALSE(cfg.contains("token"));
  EXPECT_EQ(cfg["workspace_id"], "w1");
  EXPECT_EQ(cfg["server_url"], server_.URL());

  // Without a token the file is left exactly as it was.
  writeConfig("{\n  \"server_url\":   \"x\"\n}\n");
  r = h_.Run({"auth", "logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Not authenticated.\n");
  // The uneven spacing in the text would be lost if the file were parsed and saved again, so
  // equality shows that it was not rewritten.
  EXPECT_EQ(readFile(configPath()), "{\n  \"server_url\":   \"x\"\n}\n");

  r = h_.Run({"auth", "logout"}, {.env = {{"KELM_TASK_ID", "t1"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("logout is not available inside a daemon-managed task"), std::string::npos) << r.err;
}

// The typed token must not appear on the terminal.
TEST_F(LoginBinaryTest, TokenTypedOnATerminalIsNotEchoed) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the program on a pseudo-terminal (forkpty); a Windows console cannot be driven from here";
#else
  server_.Route("GET", "/api/workspaces", test::FakeResponse::Json(200, R"([{"id":"w1","name":"One"}])"));
  const std::string home = h_.Home();
  // This test starts the program itself, not through the harness, so it builds the full
  // environment. execve passes on just these three entries, and nothing from the developer's own
  // settings leaks in.
  std::vector<std::string> envs = {"HOME=" + home, "PATH=" + bin_.str(), "KELM_SERVER_URL=" + server_.URL()};
  int master = -1;
  // The child gets the new terminal as its standard streams. Whatever the terminal echoes, as well
  // as what the program prints, can be read from master, so an echoed token would be visible here.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // execve wants an array of non-const pointers ended by a null, hence the casts; it does not
    // modify the strings.
    std::vector<char*> argv = {const_cast<char*>(KELM_BINARY), const_cast<char*>("login"),
                               const_cast<char*>("--token"), nullptr};
    std::vector<char*> envp;
    // Stores pointers into envs, which must therefore stay alive and unchanged until execve.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(KELM_BINARY, argv.data(), envp.data());
    // Reached only if execve failed. _exit ends the child without running the test process's exit
    // handlers or flushing its copied buffers; the status 127 then fails the exit check in the
    // parent.
    _exit(127);
  }
  std::string seen;
  // Collects terminal output into seen until the wanted text appears, the time limit passes or the
  // terminal closes. It returns nothing, so callers inspect seen afterwards. Text is never removed
  // from seen, which lets the final check cover the whole session.
  auto readFor = [&](std::chrono::milliseconds limit, std::string_view until) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!until.empty() && seen.find(until) != std::string::npos) return;
      pollfd p{master, POLLIN, 0};
      // Waits in slices of 50 ms, so a silent program cannot keep the loop from noticing its
      // deadline.
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      // On Linux, reading the master side fails once the child has closed its end, so an error
      // here is the normal end of output, as is 0.
      if (n <= 0) return;
      seen.append(buf, static_cast<size_t>(n));
    }
  };
  readFor(std::chrono::seconds(10), "Enter your personal access token: ");
  ASSERT_NE(seen.find("Enter your personal access token: "), std::string::npos) << seen;
  // Give the program a moment to turn echo off after its prompt.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The newline plays the part of the Enter key; without it the terminal would not hand the line
  // to the program.
  const std::string typed = "kup_typed_secret\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // Waiting for the last line of a successful login also keeps draining the terminal, so the
  // program cannot block on a full buffer.
  readFor(std::chrono::seconds(10), "start your local agent runtime");
  int status = 0;
  // Never outlive the test: a program still running after 10 s is killed.
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 200 rounds of 50 ms make the 10 seconds. The last round is entered only if the child was
    // still running, so it is killed and then reaped with a blocking wait, which also fills in
    // status.
    if (i == 199) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  // Closed only after the child has been reaped, since closing the master hangs up the terminal
  // and could end a program that is still working.
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_NE(seen.find("Authenticated as Ada"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("kup_typed_secret"), std::string::npos) << seen;
  // Proves that the input was really received, so its absence from the terminal is due to echo
  // being off and not to a lost line.
  EXPECT_EQ(config()["token"], "kup_typed_secret");
#endif
}

// ---- setup ----

class SetupBinaryTest : public LoginBinaryTest {};

TEST_F(SetupBinaryTest, SelfHostUnreachableServers) {
  // A port on which nothing listens: bind one, note it, close it.
  int unused = 0;
  {
    // The inner scope ends the server's life, which frees the port while its number is kept.
    test::FakeServer gone;
    unused = gone.Port();
  }
  struct Case {
    const char* name;
    std::string storedConfig;
    std::vector<std::string> args;
    std::string stdin_data;
    std::string wantErr;
  };
  const std::string unusedURL = "http://localhost:" + std::to_string(unused);
  // A server that answers but is not ready must be treated like one that refuses the connection.
  server_.Route("GET", "/health", test::FakeResponse::Text(503, "starting"));
  // An arrow appears only where the new value differs from the stored one, so the second case has
  // none. Its missing workspace line follows from none being stored. The answers "y" and "YES "
  // show that case and surrounding blanks do not matter.
  const Case cases[] = {
      {"port over a stored server, prompt with arrow",
       json({{"server_url", "https://other.example"}, {"app_url", "https://app.other.example"}, {"workspace_id", "w9"}})
           .dump(),
       {"setup", "self-host", "--port", std::to_string(unused)},
       "y\n",
       "Current configuration:\n"
       "  server_url: https://other.example  ->  " + unusedURL + "\n"
       "  app_url:    https://app.other.example\n"
       "  workspace:  w9\n"
       "\nThis will reset your configuration. Continue? [y/N] "
       "\n⚠ Server at " + unusedURL + " is not reachable.\n"
       "  Your existing configuration was left unchanged.\n"
       "  Verify the URL, then re-run 'kelm setup self-host' once it's reachable.\n"},
      {"503 health, same server, prompt without arrows",
       json({{"server_url", server_.URL()}, {"app_url", "http://localhost:3000"}}).dump(),
       {"setup", "self-host", "--server-url", server_.URL()},
       "YES \n",
       "Current configuration:\n"
       "  server_url: " + server_.URL() + "\n"
       "  app_url:    http://localhost:3000\n"
       "\nThis will reset your configuration. Continue? [y/N] "
       "\n⚠ Server at " + server_.URL() + " is not reachable.\n"
       "  Your existing configuration was left unchanged.\n"
       "  Verify the URL, then re-run 'kelm setup self-host' once it's reachable.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.storedConfig);
    test::CliResult r = h_.Run(c.args, {.stdin_data = c.stdin_data});
    // An unreachable server is reported with a warning, but it is not a failure of the command.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.wantErr);
    // The user has agreed to the reset by now, yet the file must stay byte for byte the same,
    // since the health check comes before the write.
    EXPECT_EQ(readFile(configPath()), c.storedConfig);
  }
  // Just the second case points at this server, so the count of one also shows that the health
  // check is not repeated.
  EXPECT_EQ(server_.RequestsTo("/health").size(), 1u);
}

TEST_F(SetupBinaryTest, ReachableServerReplacesTheFileThenSignsIn) {
  // The health check passes, the file is replaced before sign-in, and a
  // failed sign-in ends the command without reaching the daemon step.
  server_.Route("GET", "/health", test::FakeResponse::Json(200, R"({"status":"ok"})"));
  // Fails the exchange after the browser part has succeeded, which is later than the write of the
  // new config.
  server_.Route("POST", "/api/tokens", test::FakeResponse::Text(500, "no tokens today"));
  h_.SetEnv("FAKE_BROWSER_SCENARIO", "ok");
  h_.SetEnv("FAKE_BROWSER_TOKEN", "cred");
  writeConfig(json({{"poll_interval", "9s"}, {"token", "kup_old"}}).dump());  // no server: no question
  // The trailing slash is dropped in both the printed address and the stored one.
  test::CliResult r = h_.Run({"setup", "self-host", "--server-url", server_.URL() + "/"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("Configured for self-hosted server.\n"
                                "  server_url: " + server_.URL() + "\n"
                                "  app_url:    http://localhost:3000\n"
                                "  config:     " + configPath() + "\n\n"
                                "Opening browser to authenticate...\n"))
      << r.err;
  EXPECT_NE(r.err.find("Sign-in did not complete: the server could not issue an access token for the CLI. Run "
                       "`kelm login` again."),
            std::string::npos)
      << r.err;
  // Compares the whole document: the old poll_interval and token are gone, so setup replaces the
  // file where login would merge into it, and the failed sign-in added no token.
  EXPECT_EQ(config(), json({{"server_url", server_.URL()}, {"app_url", "http://localhost:3000"}}));
  EXPECT_EQ(r.err.find("daemon"), std::string::npos) << r.err;
}

TEST_F(SetupBinaryTest, SelfHostDefaultsNameLocalhost8080) {
  // Nothing stored: no confirmation, backend and frontend defaults.
  test::CliResult r = h_.Run({"setup", "self-host"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With neither a flag nor a stored value, the backend address falls back to port 8080 on this
  // machine.
  EXPECT_NE(r.err.find("\n⚠ Server at http://localhost:8080 is not reachable.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Continue?"), std::string::npos);
  // An unreachable server on a first run must not leave a file behind either.
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(SetupBinaryTest, RemoteServerNeedsAnAppAddress) {
  // The blank line answers the question about the app address; it is trimmed to nothing and counts
  // as no address. For a remote host the program does not assume a local frontend, so the command
  // fails.
  test::CliResult r = h_.Run({"setup", "self-host", "--server-url", "https://tevalon.remote.example/"}, {.stdin_data = "  \n"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("No --app-url provided, and --server-url (https://tevalon.remote.example) is remote.\n"
                                "Enter the frontend app URL (e.g. https://app.example.com): "))
      << r.err;
  EXPECT_NE(r.err.find("--app-url is required when --server-url points at a remote host"), std::string::npos);
  EXPECT_FALSE(fs::exists(configPath()));

  // Declining the reset changes nothing and succeeds.
  const std::string stored = json({{"server_url", "https://old.example"}}).dump();
  writeConfig(stored);
  // An explicit no, just pressing Enter, and the end of input all mean no, as the capital N in the
  // prompt says.
  for (const char* answer : {"n\n", "\n", ""}) {
    // The input holds the answers to two questions, the app address and then the confirmation, so
    // the first prompt must read one line and leave the rest for the second.
    r = h_.Run({"setup", "self-host", "--server-url", "https://tevalon.remote.example"},
               {.stdin_data = std::string("https://app.remote.example/\n") + answer});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // No app address is stored, so the space before the arrow is empty. The new address is shown
    // without the slash that was typed.
    EXPECT_NE(r.err.find("  app_url:      ->  https://app.remote.example\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("Continue? [y/N] Aborted.\n")) << r.err;
    EXPECT_EQ(readFile(configPath()), stored);
  }
}

}  // namespace
}  // namespace cmd_login_test
}  // namespace kelm::cmd
