#include "cmd/workspace/cmd_repo.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/local_checks.h"

namespace kelm::cmd {
namespace cmd_repo_test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// ---- checkout, in-process ----

TEST(RepoCheckoutTest, RetryDelay) {
  FakeClock clock;
  const TimePoint now = clock.Now();
  auto imf = [&](Duration d) { return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", std::chrono::floor<seconds>(now + d)); };
  auto rfc850 = [&](Duration d) {
    return fmt::format("{:%A, %d-%b-%y %H:%M:%S} GMT", std::chrono::floor<seconds>(now + d));
  };
  auto asctime = [&](Duration d) { return fmt::format("{:%a %b %e %H:%M:%S %Y}", std::chrono::floor<seconds>(now + d)); };
  struct Case {
    std::string value;
    Duration want;
  };
  std::vector<Case> cases = {
      {"5", seconds(5)},       {" 5 ", seconds(5)},    {"45", seconds(30)},
      {"30", seconds(30)},     {"0", seconds(0)},      {"99999999999999999999", seconds(30)},
      {"-3", seconds(1)},      {"", seconds(1)},       {"soon", seconds(1)},
      {"1.5", seconds(1)},
  };
  for (const std::function<std::string(Duration)>& format :
       std::vector<std::function<std::string(Duration)>>{imf, rfc850, asctime}) {
    cases.push_back({format(seconds(10)), seconds(10)});
    cases.push_back({format(-seconds(10)), seconds(0)});
    cases.push_back({format(std::chrono::minutes(2)), seconds(30)});
  }
  for (const Case& c : cases) EXPECT_EQ(repoCheckoutRetryDelay(c.value, now), c.want) << '"' << c.value << '"';
}

TEST(RepoCheckoutTest, Summary) {
  EXPECT_EQ(repoCheckoutSummary("file:///o.git", "/w/o", "agent/x/1a2b", "", 0, 0),
            "Checked out file:///o.git \u2192 /w/o (branch: agent/x/1a2b)");
  EXPECT_EQ(repoCheckoutSummary("u", "/p", "", "", 3, 4), "Checked out u \u2192 /p (branch: )");
  const std::string tail =
      ": nothing was reset, cleaned, or switched; only remote refs were fetched.\nTo discard its uncommitted changes "
      "and untracked files and start over on a new branch from the latest default branch (or --ref), re-run with "
      "--fresh; commits stay on the old branch, but push any you still need first.";
  EXPECT_EQ(repoCheckoutSummary("u", "/p", "", "local_work", 1, 0),
            "Kept the existing checkout of u at /p (branch: detached HEAD; 1 uncommitted file, 0 unpushed commits)" +
                tail);
  EXPECT_EQ(repoCheckoutSummary("u", "/p", "b", "task_branch", 0, 1),
            "Kept the existing checkout of u at /p (branch: b, this task's branch; 0 uncommitted files, 1 unpushed "
            "commit)" + tail);
  EXPECT_EQ(repoCheckoutSummary("u", "/p", "", "task_branch", 2, 2).substr(0, 89),
            "Kept the existing checkout of u at /p (branch: detached HEAD, this task's branch; 2 uncom");
}

class RepoCheckoutRunTest : public ::testing::Test {
 protected:
  repoCheckoutEnv env() const {
    repoCheckoutEnv e;
    e.Port = std::to_string(server_.Port());
    e.Token = "kat_task";
    e.WorkspaceID = "ws-1";
    e.TaskID = "task-1";
    return e;
  }
  test::FakeServer server_;
  std::ostringstream out_, err_;
};

// A daemon that stays busy: every wait runs on the fake clock, and the
// 5-minute deadline ends the command during a wait.
TEST_F(RepoCheckoutRunTest, BusyBeyondTheDeadline) {
  server_.Route("POST", "/repo/checkout",
                test::FakeResponse{503, {{"X-Kelm-Retryable", "repo-busy"}, {"Retry-After", "7"}}, "busy\n"});
  FakeClock clock;
  std::atomic<bool> done{false};
  Error got;
  std::thread run([&] {
    got = runRepoCheckout(Background(), env(), {"u", "", false}, out_, err_, clock);
    done = true;
  });
  // The deadline and one wait are armed while the command waits.
  while (!done) {
    if (clock.BlockUntil(2, std::chrono::milliseconds(20))) clock.AdvanceToNext();
  }
  run.join();
  EXPECT_EQ(got.Message(), "connect to daemon: context deadline exceeded");
  // Attempts at 0 s, 7 s, …, 294 s: the wait after the last one outlives the deadline.
  EXPECT_EQ(server_.RequestCount(), 43u);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A fake clock whose wall reading is stepped apart from its monotonic one,
// as a system clock that is set while the command runs.
class SteppedClock : public FakeClock {
 public:
  TimePoint Now() override { return FakeClock::Now() + step.load(); }
  Duration Monotonic() override { return FakeClock::Now().time_since_epoch(); }
  std::atomic<Duration> step{Duration::zero()};
};

// Each attempt after a busy answer says how long ago the first one was, so
// that the daemon bounds the whole checkout and not each attempt; steps of
// the wall clock in between change nothing.
TEST_F(RepoCheckoutRunTest, AttemptsCarryTheTimeSinceTheFirst) {
  auto busy = [](const char* retryAfter) {
    return test::FakeResponse{503, {{"X-Kelm-Retryable", "repo-busy"}, {"Retry-After", retryAfter}}, "busy\n"};
  };
  server_.RouteSequence("POST", "/repo/checkout",
                        {busy("2"), busy("5"), busy("7"),
                         test::FakeResponse::Json(200, R"({"path":"/p","branch_name":"b"})")});
  SteppedClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Error got;
  std::thread run([&, ctx = ctx] { got = runRepoCheckout(ctx, env(), {"u", "", false}, out_, err_, clock); });
  struct Joiner {
    std::thread& t;
    CancelFunc& cancel;
    ~Joiner() {
      cancel();  // a failed step below must not leave the command waiting
      if (t.joinable()) t.join();
    }
  } joiner{run, cancel};
  // Each busy answer is followed by its wait, armed beside the deadline;
  // the wall clock is set back an hour, then forward three, meanwhile.
  const Duration steps[] = {-std::chrono::hours(1), std::chrono::hours(2), Duration::zero()};
  for (std::size_t answered = 1; answered <= 3; ++answered) {
    ASSERT_TRUE(test::Eventually([&] { return server_.RequestCount() >= answered && clock.PendingTimers() >= 2; }));
    clock.step = clock.step.load() + steps[answered - 1];
    clock.AdvanceToNext();
  }
  run.join();
  ASSERT_FALSE(got) << got.Message();
  std::vector<int64_t> elapsed;
  for (const auto& r : server_.Requests()) elapsed.push_back(json::parse(r.body).at("elapsed_ms").get<int64_t>());
  EXPECT_EQ(elapsed, (std::vector<int64_t>{0, 2000, 7000, 14000}));
  EXPECT_EQ(out_.str(), "/p\n");
}

TEST_F(RepoCheckoutRunTest, AnswersThatAreNotTheRecord) {
  struct Case {
    test::FakeResponse answer;
    std::string err;
  };
  const Case cases[] = {
      {test::FakeResponse::Json(200, "[1]"), "parse response: "},
      {test::FakeResponse::Json(200, ""), "parse response: unexpected end of JSON input"},
      {test::FakeResponse::Json(200, R"({"path":"/p","uncommitted_files":"2"})"),
       "parse response: json: cannot unmarshal string into Go struct field repoCheckoutResult.uncommitted_files of "
       "type int"},
      {test::FakeResponse::Json(200, R"({"path":"/p","unpushed_commits":1.5})"), "parse response: "},
      {test::FakeResponse::Json(200, R"({"path":"/p"} x)"), "parse response: "},
      {test::FakeResponse::Text(200, std::string((1 << 20) + 1, 'x')), "read daemon checkout response: "},
  };
  for (const Case& c : cases) {
    server_.Route("POST", "/repo/checkout", c.answer);
    std::ostringstream out, err;
    Error e = runRepoCheckout(Background(), env(), {"u", "", false}, out, err);
    EXPECT_EQ(e.Message().substr(0, c.err.size()), c.err) << e.Message();
    EXPECT_EQ(out.str(), "");
  }
  // Member names in another letter case, null and unknown members are read as Go reads them.
  server_.Route("POST", "/repo/checkout",
                test::FakeResponse::Json(200, R"({"PATH":"/p","Branch_Name":null,"kept":"local_work",)"
                                              R"("uncommitted_files":2,"extra":[{}]})"));
  std::ostringstream out, err;
  ASSERT_FALSE(runRepoCheckout(Background(), env(), {"u", "", false}, out, err));
  EXPECT_EQ(out.str(), "/p\n");
  EXPECT_EQ(err.str().rfind(
                "Kept the existing checkout of u at /p (branch: detached HEAD; 2 uncommitted files, 0 unpushed commits)",
                0),
            0u)
      << err.str();
}

// ---- through the program ----

class RepoBinaryTest : public ::testing::Test {
 protected:
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  test::FakeServer server_;
  test::CliHarness h_;
};

class RepoCheckoutBinaryTest : public RepoBinaryTest {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_DAEMON_PORT", std::to_string(server_.Port()));
    h_.SetEnv("KELM_TOKEN", "kat_secret");
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    h_.SetEnv("KELM_AGENT_NAME", "Builder");
    h_.SetEnv("KELM_TASK_ID", "task-1");
  }
  static test::FakeResponse done(json record) { return test::FakeResponse::Json(200, record.dump()); }
};

TEST_F(RepoCheckoutBinaryTest, SendsTheRequestAndPrintsThePath) {
  server_.Route("POST", "/repo/checkout", done({{"path", "/w/o"}, {"branch_name", "agent/x/1a2b"}}));
  test::CliRunOptions isolated;
  isolated.env = {{"KELM_REPO_CHECKOUT_MODE", " isolated "}};
  test::CliResult r = h_.Run({"repo", "checkout", " file:///o.git ", "--fresh", "--ref", "v1"}, isolated);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "/w/o\n");
  EXPECT_EQ(r.err, "Checked out  file:///o.git  \u2192 /w/o (branch: agent/x/1a2b)\n");

  const std::string workdir = std::filesystem::canonical(h_.Home()).string();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/repo/checkout");
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"url", " file:///o.git "},
                                             {"workspace_id", "ws-1"},
                                             {"workdir", workdir},
                                             {"ref", "v1"},
                                             {"agent_name", "Builder"},
                                             {"task_id", "task-1"},
                                             {"checkout_mode", "isolated"},
                                             {"retry_busy", true},
                                             {"fresh", true},
                                             {"elapsed_ms", 0}}));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer kat_secret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  for (const auto& [name, value] : reqs[0].headers.Fields()) {
    EXPECT_NE(name.rfind("X-", 0), 0u) << "unexpected header " << name << ": " << value;
  }

  server_.ClearRequests();
  r = h_.Run({"repo", "checkout", "u"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json body = json::parse(server_.Requests().at(0).body);
  EXPECT_EQ(body["fresh"], false);
  EXPECT_EQ(body["ref"], "");
  EXPECT_EQ(body["checkout_mode"], "");
  EXPECT_EQ(body["retry_busy"], true);
}

TEST_F(RepoCheckoutBinaryTest, Summaries) {
  const std::string tail =
      ": nothing was reset, cleaned, or switched; only remote refs were fetched.\nTo discard its uncommitted changes "
      "and untracked files and start over on a new branch from the latest default branch (or --ref), re-run with "
      "--fresh; commits stay on the old branch, but push any you still need first.\n";
  struct Case {
    json record;
    std::string err;
    std::string url = "u";
  };
  const Case cases[] = {
      {{{"path", "/w/o"}, {"branch_name", "agent/x/1a2b"}}, "Checked out u \u2192 /w/o (branch: agent/x/1a2b)\n"},
      {{{"path", "/w/o"}, {"kept", "local_work"}, {"uncommitted_files", 1}, {"unpushed_commits", 0}},
       "Kept the existing checkout of u at /w/o (branch: detached HEAD; 1 uncommitted file, 0 unpushed commits)" +
           tail},
      {{{"path", "/w/o"}, {"branch_name", "b"}, {"kept", "task_branch"}, {"uncommitted_files", 0},
        {"unpushed_commits", 3}},
       "Kept the existing checkout of u at /w/o (branch: b, this task's branch; 0 uncommitted files, 3 unpushed "
       "commits)" + tail},
      // A mirror the daemon could not update: the agent is told its code may be stale.
      {{{"path", "/w/o"}, {"branch_name", "b"}, {"fetch_error", "git fetch did not finish within 3m0s"}},
       "Checked out u \u2192 /w/o (branch: b)\nWarning: the daemon could not update its copy of u from the remote "
       "(git fetch did not finish within 3m0s); the checkout was made from the copy as it was and may not have the "
       "latest commits.\n"},
      // A URL with credentials: the daemon gets it whole, the output masked.
      {{{"path", "/w/o"}, {"branch_name", "b"}, {"fetch_error", "git fetch did not finish within 3m0s"}},
       "Checked out http://***@git.example/x.git \u2192 /w/o (branch: b)\nWarning: the daemon could not update its "
       "copy of http://***@git.example/x.git from the remote (git fetch did not finish within 3m0s); the checkout "
       "was made from the copy as it was and may not have the latest commits.\n",
       "http://bob:s3cret@git.example/x.git"},
      {{{"path", "/w/o"}, {"kept", "task_branch"}, {"branch_name", "b"}},
       "Kept the existing checkout of https://***@git.example/x.git at /w/o (branch: b, this task's branch; 0 "
       "uncommitted files, 0 unpushed commits)" + tail,
       "https://bob:s3cret@git.example/x.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    server_.ClearRequests();
    server_.Route("POST", "/repo/checkout", done(c.record));
    test::CliResult r = h_.Run({"repo", "checkout", c.url});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "/w/o\n");
    EXPECT_EQ(r.err, c.err);
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(json::parse(server_.Requests()[0].body)["url"], c.url);
  }
}

TEST_F(RepoCheckoutBinaryTest, EnvironmentIsCheckedBeforeAnyRequest) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{{"KELM_DAEMON_PORT", ""}, {"KELM_TOKEN", ""}},
       "KELM_DAEMON_PORT not set (this command is intended to be run by an agent inside a daemon task)\n"},
      {{{"KELM_TOKEN", ""}}, "KELM_TOKEN not set (repo checkout requires the active task credential)\n"},
      {{{"KELM_DAEMON_PORT", "1@evil"}}, "KELM_DAEMON_PORT \"1@evil\" is not a valid port\n"},
      {{{"KELM_DAEMON_PORT", "0"}}, "KELM_DAEMON_PORT \"0\" is not a valid port\n"},
      {{{"KELM_DAEMON_PORT", "65536"}}, "KELM_DAEMON_PORT \"65536\" is not a valid port\n"},
      {{{"KELM_DAEMON_PORT", " 80"}}, "KELM_DAEMON_PORT \" 80\" is not a valid port\n"},
      {{{"KELM_DAEMON_PORT", "80/x"}, {"KELM_TOKEN", ""}}, "KELM_DAEMON_PORT \"80/x\" is not a valid port\n"},
  };
  server_.Route("POST", "/repo/checkout", done({{"path", "/w/o"}}));
  for (const Case& c : cases) {
    test::CliRunOptions o;
    o.env = c.env;
    test::CliResult r = h_.Run({"repo", "checkout", "u"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RepoCheckoutBinaryTest, BusyThenDone) {
  server_.RouteSequence(
      "POST", "/repo/checkout",
      {test::FakeResponse{503, {{"X-Kelm-Retryable", "repo-busy"}, {"Retry-After", "0"}}, "busy\n"},
       done({{"path", "/w/o"}, {"branch_name", "b"}})});
  test::CliResult r = h_.Run({"repo", "checkout", "u"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "/w/o\n");
  EXPECT_EQ(server_.RequestCount(), 2u);
  // The same request again, but for the time since the first.
  auto reqs = server_.Requests();
  json first = json::parse(reqs[0].body), second = json::parse(reqs[1].body);
  EXPECT_EQ(first["elapsed_ms"], 0);
  ASSERT_TRUE(second["elapsed_ms"].is_number_integer()) << reqs[1].body;
  EXPECT_GE(second["elapsed_ms"].get<int64_t>(), 0);
  first.erase("elapsed_ms");
  second.erase("elapsed_ms");
  EXPECT_EQ(first, second);
}

TEST_F(RepoCheckoutBinaryTest, OtherAnswersFailAtOnce) {
  const test::FakeResponse cases[] = {
      test::FakeResponse::Text(503, "down for a bit\n"),
      test::FakeResponse{503, {{"X-Kelm-Retryable", "Repo-Busy"}, {"Retry-After", "0"}}, "down for a bit\n"},
      test::FakeResponse::Text(403, "down for a bit\n"),
  };
  for (const auto& answer : cases) {
    server_.ClearRequests();
    server_.Route("POST", "/repo/checkout", answer);
    test::CliResult r = h_.Run({"repo", "checkout", "u"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "checkout failed: down for a bit\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server_.RequestCount(), 1u);
  }
}

// ---- the registry ----

class RepoRegistryTest : public RepoBinaryTest {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    h_.SetEnv("KELM_TOKEN", "kup_user");
    registry(json::array({{{"url", "a"}, {"description", "first"}}, {{"url", "b"}}}));
    // The service answers a write with the record it now holds.
    server_.RouteFunc("PATCH", "/api/workspaces/ws-1", [](const test::RecordedRequest& req) {
      json body = json::parse(req.body);
      return test::FakeResponse::Json(200, json{{"id", "ws-1"}, {"name", "W"}, {"repos", body["repos"]}}.dump());
    });
  }
  void registry(json repos) {
    server_.Route("GET", "/api/workspaces/ws-1",
                  test::FakeResponse::Json(200, json{{"id", "ws-1"}, {"name", "W"}, {"repos", repos}}.dump()));
  }
  // The bodies of the writes sent.
  std::vector<json> patches() const {
    std::vector<json> out;
    for (const auto& r : server_.Requests()) {
      if (r.method == "PATCH") out.push_back(json::parse(r.body));
    }
    return out;
  }
};

TEST_F(RepoRegistryTest, ListForms) {
  test::CliResult r = h_.Run({"repo", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "URL  DESCRIPTION\na    first\nb    \n");
  r = h_.Run({"repo", "list", "--output", "json"});
  EXPECT_EQ(r.out, "[\n  {\n    \"url\": \"a\",\n    \"description\": \"first\"\n  },\n  {\n    \"url\": \"b\"\n  }\n]\n");
  EXPECT_EQ(requests(), (std::vector<std::string>(2, "GET /api/workspaces/ws-1")));

  for (const char* repos : {"[]", "null"}) {
    server_.Route("GET", "/api/workspaces/ws-1",
                  test::FakeResponse::Json(200, std::string(R"({"id":"ws-1","repos":)") + repos + "}"));
    r = h_.Run({"repo", "list"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No repositories found.\n");
    r = h_.Run({"repo", "list", "--output", "json"});
    EXPECT_EQ(r.out, "[]\n");
  }
  server_.Route("GET", "/api/workspaces/ws-1", test::FakeResponse::Json(200, R"({"id":"ws-1"})"));
  EXPECT_EQ(h_.Run({"repo", "list", "--output", "json"}).out, "[]\n");

  r = h_.Run({"repo", "list", "extra"});
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(RepoRegistryTest, WorkspaceAnswersThatDoNotDecode) {
  for (const char* answer : {"[]", R"({"id":"ws-1","repos":{}})", R"({"id":"ws-1","repos":[{"url":5}]})"}) {
    server_.Route("GET", "/api/workspaces/ws-1", test::FakeResponse::Json(200, answer));
    for (std::vector<std::string> args : {std::vector<std::string>{"repo", "list"}, {"repo", "add", "a"},
                                          {"repo", "remove", "a"}}) {
      test::CliResult r = h_.Run(args);
      EXPECT_EQ(r.exit_code, 1) << answer;
      EXPECT_EQ(r.err.rfind("get workspace: decode response: ", 0), 0u) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_TRUE(patches().empty());
}

TEST_F(RepoRegistryTest, WorkspaceIDIsOnePathSegment) {
  test::CliRunOptions o;
  o.env = {{"KELM_WORKSPACE_ID", "x/../y?z"}};
  h_.Run({"repo", "list"}, o);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/workspaces/x%2F..%2Fy%3Fz"}));
}

TEST_F(RepoRegistryTest, AddKeepsOrderAndTakesEachURLOnce) {
  test::CliResult r = h_.Run({"repo", "add", "--url", "c,d", "--url", " e ", "e", "c,d", "a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(patches().size(), 1u);
  // Entries without a description go back without the member.
  EXPECT_EQ(patches()[0].dump(),
            R"({"repos":[{"description":"first","url":"a"},{"url":"b"},{"url":"c,d"},{"url":"e"}]})");
  // Members in declared order; "updated" absent.
  EXPECT_EQ(r.out, R"({
  "workspace_id": "ws-1",
  "added": [
    {
      "url": "c,d"
    },
    {
      "url": "e"
    }
  ],
  "repos": [
    {
      "url": "a",
      "description": "first"
    },
    {
      "url": "b"
    },
    {
      "url": "c,d"
    },
    {
      "url": "e"
    }
  ]
}
)");

  server_.ClearRequests();
  r = h_.Run({"repo", "add", "f", "--description", "new one", "--output", "table"});
  EXPECT_EQ(r.out, "ACTION  URL  DESCRIPTION\nadded   f    new one\n");
  EXPECT_EQ(patches().at(0)["repos"].back(), (json{{"url", "f"}, {"description", "new one"}}));
}

TEST_F(RepoRegistryTest, AddOfRegisteredURLs) {
  struct Case {
    std::vector<std::string> args;
    bool writes;
    std::string out;
  };
  const Case cases[] = {
      {{"a", "--output", "table"}, false, "No repository changes.\n"},
      {{"b"}, false,
       "{\n  \"workspace_id\": \"ws-1\",\n  \"repos\": [\n    {\n      \"url\": \"a\",\n      \"description\": "
       "\"first\"\n    },\n    {\n      \"url\": \"b\"\n    }\n  ]\n}\n"},
      {{"a", "--description", "first", "--output", "table"}, false, "No repository changes.\n"},
      {{"b", "--description", "", "--output", "table"}, false, "No repository changes.\n"},
      {{"a", "--description", "", "--output", "table"}, true, "ACTION   URL  DESCRIPTION\nupdated  a    \n"},
      {{"b", "--description", "second", "--output", "table"}, true,
       "ACTION   URL  DESCRIPTION\nupdated  b    second\n"},
  };
  for (const Case& c : cases) {
    server_.ClearRequests();
    std::vector<std::string> args = {"repo", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(patches().size(), c.writes ? 1u : 0u) << c.args[0];
  }
  server_.ClearRequests();
  h_.Run({"repo", "add", "a", "--description", ""});
  EXPECT_EQ(patches().at(0).dump(), R"({"repos":[{"url":"a"},{"url":"b"}]})");
}

TEST_F(RepoRegistryTest, BadURLListsFailBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"add"}, "at least one repository URL is required\n"},
      {{"rm"}, "at least one repository URL is required\n"},
      {{"add", "a", "c", "--description", "x"}, "--description can only be used when adding one repository URL\n"},
      {{"add", "a", "--url", "c", "--description", ""},
       "--description can only be used when adding one repository URL\n"},
      {{"add", "a", " "}, "repository URL cannot be empty\n"},
      {{"remove", "--url", "", "a"}, "repository URL cannot be empty\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"repo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Also before the workspace is resolved.
  test::CliRunOptions o;
  o.env = {{"KELM_WORKSPACE_ID", ""}};
  EXPECT_EQ(h_.Run({"repo", "add", "a", "b", "--description", "x"}, o).err,
            "--description can only be used when adding one repository URL\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RepoRegistryTest, Remove) {
  registry(json::array({{{"url", "a"}, {"description", "first"}}, {{"url", "b"}}, {{"url", "a"}}}));
  for (const char* verb : {"remove", "rm"}) {
    test::CliResult r = h_.Run({"repo", verb, "z", "a", "--url", "y"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "repository not found in workspace registry: y, z\n");
  }
  EXPECT_TRUE(patches().empty());

  test::CliResult r = h_.Run({"repo", "rm", "a", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "REMOVED URL  DESCRIPTION\na            first\na            \n");
  ASSERT_EQ(patches().size(), 1u);
  EXPECT_EQ(patches()[0].dump(), R"({"repos":[{"url":"b"}]})");

  registry(json::array({{{"url", "b"}}}));
  r = h_.Run({"repo", "remove", "b"});
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"workspace_id":"ws-1","removed":[{"url":"b"}],"repos":[]})"));
  EXPECT_EQ(patches().back().dump(), R"({"repos":[]})");
}

}  // namespace
}  // namespace cmd_repo_test
}  // namespace kelm::cmd
