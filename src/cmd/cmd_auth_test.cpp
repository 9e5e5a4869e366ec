// Sign-in pieces run in-process: the callback binding and its SSH hint, the
// token prefix check, the callback handler, and the waits that run on the
// fake clock (the 300 s sign-in limit, the workspace creation poll).

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "cli/transport/client.h"
#include "cmd/cmd_account.h"
#include "cmd/root.h"
#include "daemon/settings.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::cmd {
namespace cmd_auth_test {
namespace {

using nlohmann::json;

// Returns an optional so that a case table can write std::nullopt in the same column for a lookup
// that found nothing.
std::optional<net::IPAddr> ip(const char* text) { return net::IPAddr::Parse(text); }

TEST(CallbackBindingTest, Rules) {
  struct Case {
    const char* name;
    const char* flag;
    const char* app;
    // What the injected lookup would answer. It is also filled in for rows where the lookup must
    // not run, so a binding that used it wrongly would show 192.168.1.9.
    std::optional<net::IPAddr> detected;
    CallbackBinding want;
    // Whether the lookup may be asked at all. Only a private app address without a flag needs it;
    // a flag, a loopback app or a public app settles the binding alone.
    bool expectDetect;
  };
  const Case cases[] = {
      {"flag with blanks wins", "  10.1.2.3 \t", "http://192.168.1.5:3000", ip("192.168.1.9"), {"10.1.2.3", "0.0.0.0"},
       false},
      {"loopback app", "", "http://localhost:3000", ip("192.168.1.9"), {"localhost", "127.0.0.1"}, false},
      {"public app", "", "https://app.example.com", ip("192.168.1.9"), {"localhost", "127.0.0.1"}, false},
      {"private app, other route address", "", "http://192.168.1.5:3000", ip("192.168.1.9"),
       {"192.168.1.9", "0.0.0.0"}, true},
      {"private app, same address", "", "http://192.168.1.5:3000", ip("192.168.1.5"), {"localhost", "127.0.0.1"},
       true},
      {"private app, nothing detected", "", "http://10.0.0.7:3000", std::nullopt, {"10.0.0.7", "0.0.0.0"}, true},
      {"172.16/12 edge is private", "", "http://172.31.255.1", std::nullopt, {"172.31.255.1", "0.0.0.0"}, true},
      {"172.32 is not private", "", "http://172.32.0.1", std::nullopt, {"localhost", "127.0.0.1"}, false},
      {"fc00::/7 is private", "", "http://[fd00::5]:3000", std::nullopt, {"fd00::5", "0.0.0.0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    std::string askedFor;
    // The lookup is passed in as a function, so the rules run without touching the machine's real
    // routes. It must receive the server address, not the app address, which the check on askedFor
    // holds.
    CallbackBinding got = resolveCallbackBinding(c.flag, "http://srv.example:8080", c.app,
                                                 [&](const std::string& server) {
                                                   asked = true;
                                                   askedFor = server;
                                                   return c.detected;
                                                 });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(asked, c.expectDetect);
    if (asked) {
      EXPECT_EQ(askedFor, "http://srv.example:8080");
    }
  }
}

TEST(CallbackBindingTest, OutboundAddressOfLoopbackServerIsLoopback) {
  // A real route lookup that sends nothing: the way to 127.0.0.1 leaves from
  // a loopback address; a URL without host gives none.
  auto got = detectOutboundIP("http://127.0.0.1:9");
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->IsLoopback()) << got->String();
  EXPECT_FALSE(detectOutboundIP("not a url").has_value());
  EXPECT_FALSE(detectOutboundIP("http:///path").has_value());
}

// The hint needs two things at once: a callback host that is loopback, and an SSH session. Any
// other mix must give the plain text, compared in full so that blank lines count too.
TEST(BrowserInstructionsTest, SSHHintOnlyForLoopbackCallbackInSSH) {
  const std::string url = "http://localhost:3000/login?cli_callback=x&cli_state=y";
  const std::string plain = "If the browser didn't open, visit:\n  " + url + "\n\nWaiting for authentication...\n";
  const std::string hint =
      "\nRemote SSH session detected. Before opening that URL on your local computer, forward the callback port in "
      "another terminal:\n  ssh -L 41234:127.0.0.1:41234 <user>@<remote-host>\nThen open the URL above in your "
      "local browser.\n";
  // The hint goes between the two line breaks that follow the URL in the plain text, so both texts
  // start and end alike.
  const std::string withHint =
      "If the browser didn't open, visit:\n  " + url + "\n" + hint + "\nWaiting for authentication...\n";
  struct Case {
    const char* host;
    bool ssh;
    bool wantHint;
  };
  for (const Case& c : {Case{"localhost", true, true}, Case{"[::1]", true, true}, Case{" 127.0.0.2 ", true, true},
                        Case{"192.168.1.9", true, false}, Case{"localhost.example", true, false},
                        Case{"localhost", false, false}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(browserLoginInstructions(url, c.host, 41234, c.ssh), c.wantHint ? withHint : plain);
  }
  // All three variables are pinned so that the result does not depend on whether the tests
  // themselves run over SSH. A value of blanks counts as not set.
  test::ScopedEnv env({{"SSH_CONNECTION", std::nullopt}, {"SSH_CLIENT", "  "}, {"SSH_TTY", std::nullopt}});
  EXPECT_FALSE(runningInSSHSession());
  // One variable with real content is enough, even while the others are unset or blank.
  env.Set("SSH_TTY", "/dev/pts/3");
  EXPECT_TRUE(runningInSSHSession());
}

TEST(TokenPrefixTest, OnlyUserAndNodeTokens) {
  EXPECT_TRUE(validateLoginTokenPrefix("kup_abc").has_value());
  EXPECT_TRUE(validateLoginTokenPrefix("knp_abc").has_value());
  // In order: another prefix, the wrong case, a missing underscore, the prefix not at the start,
  // and an empty token. All get the same message, which names the two accepted prefixes.
  for (const char* bad : {"kat_abc", "KUP_abc", "kup", "xkup_abc", ""}) {
    auto st = validateLoginTokenPrefix(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().Message(), "invalid token format: must start with kup_ or knp_");
  }
}

TEST(OpenBrowserTest, RefusesAnythingButWebAddresses) {
  // Refused before any program is looked up, so no browser can start here.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "-e foo", "http://"}) {
    auto st = openBrowser(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_NE(st.error().Message().find("not an http(s) address"), std::string::npos) << bad;
  }
}

// ---- the callback handler ----

class RecordingWriter : public net::ResponseWriter {
 public:
  net::HeaderFields& Header() override { return headers; }
  // Only the first status sticks, so a handler that sets a second one later cannot hide what the
  // client would have seen.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  // A body written before any status implies 200, as in ordinary HTTP servers, so a handler may
  // leave out WriteHeader on success.
  Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return {};
  }
  Status Flush() override { return {}; }
  net::HeaderFields headers;
  // Zero means that no status has been sent yet; both methods above test for it.
  int status = 0;
  std::string body;
};

TEST(LoginCallbackTest, AnswersAndQueue) {
  const std::string state = "0123456789abcdef0123456789abcdef";
  // Room for one credential, so a second valid callback meets a full queue. The handler shares
  // ownership of it with this test.
  auto creds = std::make_shared<Chan<std::string>>(1);
  net::Handler h = loginCallbackHandler(state, creds);
  // Calls the handler directly with a hand-built request. The query is passed raw, so decoding and
  // splitting are the handler's own work and are tested here too.
  auto call = [&](std::string query) {
    net::ServerRequest r;
    r.method = "GET";
    r.path = "/callback";
    r.raw_query = std::move(query);
    RecordingWriter w;
    h(w, r);
    return w;
  };
  struct Refused {
    const char* query;
    const char* body;
  };
  // The first two rows carry the right state, so only the absent or empty token can be at fault.
  // The others have a token but no state, a state whose last digit differs, and the right digits
  // in capitals: the comparison is exact and minds case.
  for (const Refused& c : {Refused{"state=" "0123456789abcdef0123456789abcdef", "missing token\n"},
                           Refused{"token=&state=0123456789abcdef0123456789abcdef", "missing token\n"},
                           Refused{"token=t1", "invalid state parameter\n"},
                           Refused{"token=t1&state=0123456789abcdef0123456789abcdee", "invalid state parameter\n"},
                           Refused{"token=t1&state=0123456789ABCDEF0123456789ABCDEF", "invalid state parameter\n"}}) {
    SCOPED_TRACE(c.query);
    RecordingWriter w = call(c.query);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, c.body);
    // A refused callback must leave nothing behind, or the waiting sign-in would take it as its
    // credential.
    EXPECT_EQ(creds->size(), 0u);
  }
  // The first value of each member counts; escapes are decoded.
  RecordingWriter ok = call("token=kup%2Fa+b&token=second&state=" + state + "&state=other");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.Get("Content-Type"), "text/html");
  EXPECT_NE(ok.body.find("<title>Tevalon — Authenticated</title>"), std::string::npos);
  EXPECT_NE(ok.body.find("Authentication successful"), std::string::npos);
  EXPECT_NE(ok.body.find("3000"), std::string::npos);
  // A surplus valid callback is answered and dropped, without blocking.
  RecordingWriter again = call("token=later&state=" + state);
  EXPECT_EQ(again.status, 200);
  // Still one entry after two accepted callbacks, and the next check shows that it is the first
  // one: the surplus token did not push it out.
  ASSERT_EQ(creds->size(), 1u);
  EXPECT_EQ(creds->try_recv(), std::optional<std::string>("kup/a b"));

  // Members beyond the bound are not looked at.
  std::string padded;
  // Uses up the whole bound with harmless pairs, so the token and state added after them are the
  // first ones past it.
  for (std::size_t i = 0; i < kCallbackQueryPairs; ++i) padded += "x=1&";
  RecordingWriter bounded = call(padded + "token=t&state=" + state);
  // Both the token and the state lie past the bound, yet the answer names the token: the token is
  // checked before the state.
  EXPECT_EQ(bounded.status, 400);
  EXPECT_EQ(bounded.body, "missing token\n");
}

// ---- waits on the fake clock ----

TEST(LoginWaitTest, TimesOutAfterFiveMinutes) {
  FakeClock clock;
  Chan<std::string> creds(1);
  Chan<Error> serveErrors(1);
  // Written by the waiting thread and read only after join, which is what makes the plain variable
  // sound to share.
  std::optional<Result<std::string>> got;
  std::thread t([&] { got = waitForLoginCredential(Background(), creds, serveErrors, clock); });
  // The wait must have armed its timer before the clock moves. Time advanced earlier would not
  // count toward the limit, and the sums below would no longer add up.
  ASSERT_TRUE(clock.BlockUntil(1));
  // The count is remembered rather than assumed to be one, so the test does not depend on how many
  // timers the wait uses.
  const std::size_t armed = clock.PendingTimers();
  // A second before the limit nothing has fired: Advance fires what is due
  // before it returns, so an early limit would have left fewer timers.
  clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(clock.PendingTimers(), armed) << "the wait's limit passed early";
  // 299 s plus this one second reaches the 300 s limit exactly, so the limit itself already counts
  // as expired.
  clock.Advance(std::chrono::seconds(1));
  t.join();
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Message(), "timed out waiting for authentication");
}

TEST(LoginWaitTest, CredentialEndsTheWait) {
  FakeClock clock;
  Chan<std::string> creds(1);
  Chan<Error> serveErrors(1);
  std::optional<Result<std::string>> got;
  std::thread t([&] { got = waitForLoginCredential(Background(), creds, serveErrors, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  // Well inside the 300 s limit, so the credential and not a timeout has to end the wait.
  clock.Advance(std::chrono::seconds(120));
  // Succeeds without a reader because the channel has room for one; the wait may pick it up at any
  // moment after this.
  ASSERT_TRUE(creds.try_send("cred-1"));
  t.join();
  ASSERT_TRUE(got->has_value());
  // The first star opens the optional and the second the result inside it.
  EXPECT_EQ(**got, "cred-1");
}

// The sign-in server's listener breaks while the person is still in the
// browser: the wait ends at once with the server's error, long before the
// 300 s limit (the fake clock never moves unless the wait hangs).
TEST(LoginWaitTest, BrokenLocalServerEndsTheWait) {
  FakeClock clock;
  // Held by shared pointers because the server is given both channels as well, while the wait only
  // borrows them by reference.
  auto creds = std::make_shared<Chan<std::string>>(1);
  auto serveErrors = std::make_shared<Chan<Error>>(1);
  auto server = newLoginCallbackServer("127.0.0.1", "state-1", creds, serveErrors);
  ASSERT_TRUE(server->Start());
  // A promise rather than a plain variable, because its future can be waited on with a time limit,
  // which join cannot.
  std::promise<Result<std::string>> got;
  std::thread t([&] { got.set_value(waitForLoginCredential(Background(), *creds, *serveErrors, clock)); });
  // Makes sure the wait is really under way before the listener breaks, so the error has to wake
  // it rather than be found at the start.
  ASSERT_TRUE(clock.BlockUntil(1));
  server->FailAcceptForTesting(std::errc::bad_file_descriptor);
  auto done = got.get_future();
  // Hang guard: a wait that missed the error would only end at the limit.
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) clock.Advance(kBrowserLoginTimeout);
  t.join();
  Result<std::string> r = done.get();
  ASSERT_FALSE(r.has_value());
  // The address is asked from the server because the test passes no port of its own.
  EXPECT_EQ(r.error().Message(), "local server error: accept tcp " + server->Address() + ": bad file descriptor");
}

class WorkspaceWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without its folders.
    ASSERT_TRUE(home_.ok() && emptyBin_.ok());
    root_ = newBareRootCommand();
    cmd_ = &root_->Add("login", "");
  }
  // The two folders are declared before env_ because its initializer reads their paths. Members
  // are destroyed in reverse order, so env_ also goes before the folders it names.
  test::TempDir home_;
  test::TempDir emptyBin_;
  // No opener on PATH: the wait must go on without a browser.
  test::ScopedEnv env_{{"HOME", home_.str()},
                       {"USERPROFILE", home_.str()},  // the home folder on Windows
                       {"PATH", emptyBin_.str()},
                       {"KELM_APP_URL", "http://app.example.test/"},
                       {"FRONTEND_ORIGIN", std::nullopt},
                       {"KELM_HTTP_TIMEOUT", std::nullopt}};
  std::unique_ptr<cli::Command> root_;
  // Points at the command added to root_, so it must not be used after root_ is replaced or gone.
  cli::Command* cmd_ = nullptr;
  std::ostringstream err_;
  FakeClock clock_;
  test::FakeServer server_;
};

// Drives the 2 s polls until the wait returns.
template <class Done>
void drivePolls(FakeClock& clock, Done done) {
  // Time moves only while a timer is pending, so it stands still once the wait has ended and the
  // tests can compare elapsed time exactly. The round limit keeps a stuck wait from looping
  // forever: 4000 rounds of at most 50 ms make about 200 s of real waiting when no timer ever
  // appears.
  for (int i = 0; i < 4000 && !done(); ++i) {
    if (!clock.BlockUntil(1, std::chrono::milliseconds(50))) continue;
    clock.Advance(std::chrono::seconds(2));
  }
}

TEST_F(WorkspaceWaitTest, WorkspaceCreatedAtTenSecondsFoundAtNextPoll) {
  const TimePoint start = clock_.Now();
  server_.RouteFunc("GET", "/api/workspaces", [&](const test::RecordedRequest&) {
    // The answer depends on the fake clock and not on a request count, so a poll at the wrong time
    // changes the outcome.
    if (clock_.Now() - start < std::chrono::seconds(10)) return test::FakeResponse::Json(200, "[]");
    return test::FakeResponse::Json(200, R"([{"id":"w-new","name":"Fresh"}])");
  });
  cmd_->SetErr(err_);
  cli::APIClient client = cli::NewAPIClient(server_.URL(), "", "kup_t");
  // Atomic because the driver reads it while the thread is still running. It is set after got, so
  // a driver that sees true knows the result is stored.
  std::atomic<bool> finished{false};
  std::optional<Result<json>> got;
  std::thread t([&] {
    got = waitForWorkspaceCreation(*cmd_, client, clock_);
    finished = true;
  });
  drivePolls(clock_, [&] { return finished.load(); });
  t.join();
  ASSERT_TRUE(got->has_value()) << got->error().Message();
  EXPECT_EQ((**got)[0]["id"], "w-new");
  // Polls at 2, 4, 6, 8 s find nothing; the one at 10 s finds it.
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(10));
  // One request every 2 s over 10 s makes five; a sixth would mean an extra poll at the start or
  // after the find.
  EXPECT_EQ(server_.RequestsTo("/api/workspaces").size(), 5u);
  // KELM_APP_URL ends in a slash, yet the printed address has a single one before workspaces. The
  // failed browser start is reported and the wait goes on.
  EXPECT_EQ(err_.str(),
            "\nNo workspaces found. Opening workspace creation in your browser...\n"
            "Could not open browser automatically.\n"
            "If the browser didn't open, visit:\n  http://app.example.test/workspaces/new\n"
            "\nWaiting for workspace creation...\n");
}

TEST_F(WorkspaceWaitTest, FailedPollsAreRetriedUntilTheLimit) {
  // A server error first and an empty list after it: neither may end the wait, only the limit
  // does.
  server_.RouteSequence("GET", "/api/workspaces",
                        {test::FakeResponse::Text(502, "bad gateway"), test::FakeResponse::Json(200, "[]")});
  cmd_->SetErr(err_);
  cli::APIClient client = cli::NewAPIClient(server_.URL(), "", "kup_t");
  const TimePoint start = clock_.Now();
  std::atomic<bool> finished{false};
  std::optional<Result<json>> got;
  std::thread t([&] {
    got = waitForWorkspaceCreation(*cmd_, client, clock_);
    finished = true;
  });
  drivePolls(clock_, [&] { return finished.load(); });
  t.join();
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Message(), "timed out waiting for workspace creation");
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(300));
  // Polls fall at 2, 4, and so on up to 300 s, which makes 300 / 2 = 150. The poll due at the very
  // moment of the limit is therefore still sent.
  EXPECT_EQ(server_.RequestsTo("/api/workspaces").size(), 150u);
}

TEST_F(WorkspaceWaitTest, NoAppAddressReturnsEmptyAtOnce) {
  // The fixture already leaves FRONTEND_ORIGIN unset, so removing this variable leaves no app
  // address from the environment.
  test::ScopedEnv noApp({{"KELM_APP_URL", std::nullopt}});
  cmd_->SetErr(err_);
  cli::APIClient client = cli::NewAPIClient(server_.URL(), "", "kup_t");
  // Called on the test's own thread with nobody moving the clock, so a wait that armed a timer
  // here would hang.
  auto got = waitForWorkspaceCreation(*cmd_, client, clock_);
  ASSERT_TRUE(got.has_value());
  // Having nowhere to send the person is a success with an empty value, not an error; callers must
  // be ready for an empty list.
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(err_.str(), "\nNo workspaces found.\nCreate a workspace in the web dashboard, then run 'kelm login' again.\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(WorkspaceWaitTest, StoredDefaultOutsideTheListIsKeptUnmarked) {
  test::ScopedEnv noApp({{"KELM_APP_URL", std::nullopt}});
  std::filesystem::create_directories(home_ / ".kelm");
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the command reads it. The server address is stored with a trailing slash, which must
  // not double the slash in the request path.
  std::ofstream(home_ / ".kelm/config.json")
      << json({{"server_url", server_.URL() + "/"}, {"token", "kup_t"}, {"workspace_id", "zz"}}).dump();
  server_.Route("GET", "/api/workspaces",
                test::FakeResponse::Json(200, R"([{"id":"a1","name":"A"},{"id":"b2","name":"B"}])"));
  cmd_->SetErr(err_);
  auto st = autoWatchWorkspaces(*cmd_, clock_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The stored default zz matches neither a1 nor b2, so no line carries a mark and nothing is
  // chosen in its place.
  EXPECT_EQ(err_.str(),
            "\nFound 2 workspace(s):\n  A (a1)\n  B (b2)\n"
            "\nUse 'kelm workspace switch <id|slug>' to change the default workspace.\n");
  auto reqs = server_.RequestsTo("/api/workspaces");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer kup_t");
  // The stored default must not travel with the request that lists the workspaces.
  EXPECT_EQ(reqs[0].Header("X-Workspace-ID"), "");
  // Read back from disk, since the point is that the file still holds the old default.
  std::ifstream f(home_ / ".kelm/config.json");
  EXPECT_EQ(json::parse(f)["workspace_id"], "zz");
}

// ---- the daemon step of setup ----

TEST(SetupDaemonDispatchTest, StartRestartOrRefuse) {
  struct Case {
    const char* name;
    const char* health;
    const char* profile;
    const char* want;  // "start", "restart" or the error text
    const char* wantErr;
  };
  // A status of running or starting leads to a restart when there are no active tasks, and a
  // missing or non-numeric count is taken as none. The count is ignored for other statuses:
  // stopping with 4 tasks still starts. A count of 1.9 is cut to 1, which gives the singular "1
  // active task".
  const Case cases[] = {
      {"running, idle", R"({"status":"running","active_task_count":0})", "", "restart",
       "\nRestarting daemon to apply the new configuration...\n"},
      {"starting, count missing", R"({"status":"starting"})", "", "restart",
       "\nRestarting daemon to apply the new configuration...\n"},
      {"running, count not a number", R"({"status":"running","active_task_count":"3"})", "", "restart",
       "\nRestarting daemon to apply the new configuration...\n"},
      {"stopped", R"({"status":"stopped"})", "", "start", "\nStarting daemon...\n"},
      {"other status", R"({"status":"stopping","active_task_count":4})", "", "start", "\nStarting daemon...\n"},
      {"one task, named profile", R"({"status":"running","active_task_count":1.9})", "dev",
       "daemon has 1 active task; setup saved the new configuration but left the running daemon unchanged to avoid "
       "cancelling work. Wait for the active work to finish, then run 'kelm daemon restart --profile dev' to apply "
       "the new configuration",
       ""},
      {"two tasks, default profile", R"({"status":"starting","active_task_count":2})", "",
       "daemon has 2 active tasks; setup saved the new configuration but left the running daemon unchanged to avoid "
       "cancelling work. Wait for the active work to finish, then run 'kelm daemon restart' to apply the new "
       "configuration",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = newBareRootCommand();
    if (*c.profile) {
      // Set returns an error value, so false here means that the flag was accepted.
      ASSERT_FALSE(root->PersistentFlags().Set("profile", c.profile));
    }
    cli::Command& setup = root->Add("setup", "");
    std::ostringstream err;
    setup.SetErr(err);
    // Names are appended rather than assigned, so a second call would show up as extra text.
    std::string called;
    Error e = dispatchDaemonAfterSetup(
        setup, json::parse(c.health), [&] { called += "start"; return Error(); },
        [&] { called += "restart"; return Error(); });
    // The want column serves two purposes: these two words name the action expected to run, and
    // anything else is the full text of a refusal.
    if (std::string_view(c.want) == "start" || std::string_view(c.want) == "restart") {
      EXPECT_FALSE(e);
      EXPECT_EQ(called, c.want);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), c.want);
      // A refusal must leave the running daemon alone, so neither action may have been called.
      EXPECT_EQ(called, "");
    }
    EXPECT_EQ(err.str(), c.wantErr);
  }
  // Pins the port that this profile name maps to, so a change to the mapping shows up here.
  EXPECT_EQ(daemon::healthPortForProfile("dev"), 19834);
}

TEST(SetupServerHostTest, LocalHosts) {
  for (const char* local : {"http://localhost:8080", "http://127.0.0.1", "http://127.9.9.9:1", "http://[::1]:80"}) {
    EXPECT_TRUE(serverHostIsLocal(local)) << local;
  }
  for (const char* remote : {"https://api.example.com", "http://10.0.0.1", "http://localhost.example", "::"}) {
    EXPECT_FALSE(serverHostIsLocal(remote)) << remote;
  }
}

}  // namespace
}  // namespace cmd_auth_test
}  // namespace kelm::cmd
