// `kelm daemon disk-usage` as a real process over temporary workspaces
// roots, with FakeServer answering the batched issue checks.

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_daemon_disk_usage_test {
namespace {

namespace fs = std::filesystem;

// Each search resumes one character past the start of the last match, so overlapping matches count
// too: "aa" in "aaa" gives 2.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so the recorded requests, the temporary home and
// failChecks_ start afresh.
class DaemonDiskUsageCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures this and reads failChecks_ when a request arrives, so a test can switch
    // from good to failing replies between two runs.
    server_.RoutePrefix("POST", "/api/daemon/workspaces/", [this](const test::RecordedRequest& req) {
      if (failChecks_) return test::FakeResponse::Text(500, "boom");
      auto body = DecodeJSON(req.body);
      nlohmann::json issues = nlohmann::json::array();
      if (body && body->contains("issue_ids")) {
        for (const auto& id : (*body)["issue_ids"]) {
          // The status is built from the id (issue-a gives status-issue-a), so a status in the
          // output can be traced to the issue it was asked for.
          issues.push_back({{"id", id}, {"found", true}, {"status", "status-" + id.get<std::string>()}});
        }
      }
      return test::FakeResponse::Json(200, nlohmann::json{{"issues", issues}}.dump());
    });
    root_ = (fs::path(h_.Home()) / "kelm_workspaces").string();
    // Four workspaces of distinct sizes, five runs in all.
    addTask("11111111-0000-0000-0000-000000000000", "run-a", "issue", "issue-a", 5000);
    addTask("11111111-0000-0000-0000-000000000000", "run-b", "chat", "chat-b", 4000);
    addTask("22222222-0000-0000-0000-000000000000", "run-c", "issue", "issue-c", 3000);
    // An empty kind writes no metadata, so this run has a size but no issue, and its workspace
    // leads to no status request.
    addTask("33333333-0000-0000-0000-000000000000", "run-d", "", "", 2000);
    addTask("44444444-0000-0000-0000-000000000000", "run-e", "issue", "issue-e", 1000);
  }

  void addTask(const std::string& ws, const std::string& task, const std::string& kind, const std::string& parent,
               size_t bytes, const std::string& root = "") {
    const fs::path dir = fs::path(root.empty() ? root_ : root) / ws / task;
    fs::create_directories(dir);
    std::ofstream(dir / "data", std::ios::binary) << std::string(bytes, 'x');
    if (kind.empty()) return;
    const char* member = kind == "issue" ? "issue_id" : "chat_session_id";
    std::ofstream(dir / ".gc_meta.json") << fmt::format(
        R"({{"kind":"{}","{}":"{}","workspace_id":"{}","completed_at":"2024-01-01T00:00:00Z"}})", kind, member, parent,
        ws);
  }

  // extra is pasted straight after the server_url value, so it must be empty or start with a
  // comma, as in ,"token":"tok-1". An empty profile means the default one, whose config sits
  // directly in .kelm.
  void saveConfig(const std::string& profile, const std::string& extra) {
    const std::string dir = profile.empty() ? ".kelm" : ".kelm/profiles/" + profile;
    h_.WriteHomeFile(dir + "/config.json", fmt::format(R"({{"server_url":"{}"{}}})", server_.URL(), extra));
  }

  test::CliResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"daemon", "disk-usage"});
    test::CliRunOptions o;
    o.env = std::move(env);
    return h_.Run(args, o);
  }

  test::FakeServer server_;
  test::CliHarness h_;
  std::string root_;
  bool failChecks_ = false;
};

TEST_F(DaemonDiskUsageCmd, RunTableWithStatusesFromTheServer) {
  saveConfig("", R"(,"token":"tok-1")");
  auto r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Workspaces root: " + root_ + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PATH"), std::string::npos);
  EXPECT_NE(r.out.find("status-issue-a"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status-issue-e"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Total: "), std::string::npos);
  // One request per workspace with issue runs, carrying the saved token.
  auto reqs = server_.Requests();
  // Three of the four workspaces hold an issue run: 11111111, 22222222 and 44444444. The chat run
  // adds no request of its own, and 33333333 has no metadata.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
}

TEST_F(DaemonDiskUsageCmd, TheWorkspaceTableAsksNothingWhileItsJSONFillsStatuses) {
  saveConfig("", R"(,"token":"tok-1")");
  auto table = run({"--by-workspace"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // Has to come before the JSON run, because the server's list keeps growing over the test. Being
  // empty here, it makes the non-empty check further down speak for the JSON run alone.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_NE(table.out.find("WORKSPACE"), std::string::npos);
  EXPECT_NE(table.out.find("Total: "), std::string::npos);

  auto json = run({"--top", "3", "--by-workspace", "--output", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = DecodeJSON(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["workspaces"].size(), 3u);  // cut
  EXPECT_EQ((*doc)["tasks"].size(), 5u);       // whole
  EXPECT_EQ((*doc)["total_task_count"], 5);
  EXPECT_EQ((*doc)["total_workspace_count"], 4);
  // Tasks come largest first: run-a with 5000 bytes, then run-b with 4000.
  EXPECT_EQ((*doc)["tasks"][0]["parent_status"], "status-issue-a");
  EXPECT_EQ((*doc)["tasks"][1]["parent_status"], "");  // a chat run
  EXPECT_FALSE(server_.Requests().empty());
  // generated_at carries the local offset ("Z" or "+hh:mm"/"-hh:mm").
  const std::string at = (*doc)["generated_at"];
  EXPECT_TRUE(at.ends_with("Z") || at[at.size() - 3] == ':') << at;
}

TEST_F(DaemonDiskUsageCmd, ArgumentRefusalsAndTheTextFallback) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--top", "-1"}, "--top must be a non-negative integer"},
      {{"--by-workspace", "--by-task"}, "--by-workspace and --by-task are mutually exclusive"},
      {{"--all-profiles", "--workspaces-root", "/x"}, "--all-profiles and --workspaces-root are mutually exclusive"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // An unknown output format is not refused but gives the text table. No config has been saved in
  // this test, so the scan also works without one.
  auto yaml = run({"--output", "yaml", "--top", "2"});
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  EXPECT_NE(yaml.out.find("Showing top 2 of 5 run(s)."), std::string::npos) << yaml.out;
}

TEST_F(DaemonDiskUsageCmd, InsideATaskTheInjectedRootIsScannedWithoutRequests) {
  saveConfig("", R"(,"token":"tok-1")");
  const std::string taskRoot = (fs::path(h_.Home()) / "task-root").string();
  addTask("55555555-0000-0000-0000-000000000000", "run-x", "issue", "issue-x", 10, taskRoot);
  std::map<std::string, std::string> env = {{"KELM_TASK_ID", "t1"}, {"KELM_TASK_WORKSPACES_ROOT", taskRoot + "/"}};
  auto r = run({}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Workspaces root: " + taskRoot + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("55555555/run-x"), std::string::npos) << r.out;
  // root_ still holds the fixture's five runs, yet inside a task the hint about other roots must
  // stay away.
  EXPECT_EQ(r.out.find("Other workspace roots"), std::string::npos);
  // A token is saved and run-x is an issue run, so outside a task this scan would have sent a
  // request.
  EXPECT_TRUE(server_.Requests().empty());

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The first three cases pass the full task environment, so the flag alone is what gets refused.
  // The last two pass no flag and break the environment instead, with the root absent or relative.
  const Case cases[] = {
      {{"--all-profiles"}, env, "daemon disk-usage --all-profiles is not available inside a daemon-managed task"},
      {{"--workspaces-root", "/x"}, env,
       "daemon disk-usage --workspaces-root is not available inside a daemon-managed task"},
      {{"--profile", "work"}, env, "daemon disk-usage --profile is not available inside a daemon-managed task"},
      {{}, {{"KELM_TASK_ID", "t1"}},
       "resolve workspaces root: daemon-managed task requires the daemon-injected workspaces root in "
       "KELM_TASK_WORKSPACES_ROOT"},
      {{}, {{"KELM_TASK_ID", "t1"}, {"KELM_TASK_WORKSPACES_ROOT", "rel/root"}},
       "resolve workspaces root: KELM_TASK_WORKSPACES_ROOT must be an absolute path"},
  };
  for (const auto& c : cases) {
    auto bad = run(c.args, c.env);
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_NE(bad.err.find(c.err), std::string::npos) << bad.err;
  }
}

TEST_F(DaemonDiskUsageCmd, StatusFailuresOnlyBlankTheColumn) {
  // No saved token: no request, no warning.
  saveConfig("", "");
  auto r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(server_.Requests().empty());

  saveConfig("", R"(,"token":"tok-1")");
  failChecks_ = true;
  r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: could not resolve issue statuses, STATUS column may be blank: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("11111111/run-a"), std::string::npos);
  EXPECT_NE(r.out.find("Total: "), std::string::npos);
}

TEST_F(DaemonDiskUsageCmd, AllProfilesListsEachRootOnceAndTheHintQuotesProfileNames) {
  // "same" points at the default root; "my profile" and "it's" have their
  // own roots with runs.
  h_.WriteHomeFile(".kelm/profiles/same/config.json", nlohmann::json{{"workspaces_root", root_}}.dump());
  for (const std::string p : {"my profile", "it's"}) {
    h_.WriteHomeFile(".kelm/profiles/" + p + "/config.json", "{}");
    // A profile with an empty config gets its root from its name, kelm_workspaces_ plus the
    // profile, so the runs must be laid out in exactly that folder to be found.
    addTask("66666666-0000-0000-0000-000000000000", "run-p", "", "", 7, h_.Home() + "/kelm_workspaces_" + p);
  }
  auto all = run({"--all-profiles", "--output", "json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  auto doc = DecodeJSON(all.out);
  ASSERT_TRUE(doc) << all.out;
  std::vector<std::string> profiles;
  for (const auto& root : (*doc)["roots"]) profiles.push_back(root["profile"]);
  // The default profile is listed as an empty string. "same" is missing because its root is
  // already covered by the default one, and "it's" precedes "my profile" though it was written
  // second.
  EXPECT_EQ(profiles, (std::vector<std::string>{"", "it's", "my profile"}));
  // The fixture's five runs plus one in each of the two new roots; counting root_ again for "same"
  // would give 12.
  EXPECT_EQ((*doc)["total_task_count"], 7);

  auto text = run({"--all-profiles", "--by-workspace"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("Scanned 3 workspace root(s).\n\n[default]\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Grand total: "), std::string::npos);
  EXPECT_NE(text.out.find("across 7 run(s) in 3 root(s)"), std::string::npos) << text.out;

  auto hint = run({});
  ASSERT_EQ(hint.exit_code, 0) << hint.err;
  EXPECT_NE(hint.out.find("\nOther workspace roots contain run directories:\n"), std::string::npos) << hint.out;
  // A single quote cannot be escaped inside single quotes in a POSIX shell, so the hint closes the
  // string, adds an escaped quote and opens it again. After C++ unescaping the text reads
  // 'it'\''s'.
  EXPECT_NE(hint.out.find("  kelm --profile 'it'\\''s' daemon disk-usage  # "), std::string::npos) << hint.out;
  EXPECT_NE(hint.out.find("  kelm --profile 'my profile' daemon disk-usage  # "), std::string::npos) << hint.out;
  EXPECT_EQ(count(hint.out, "--profile same"), 0u);  // its root is the scanned one
  EXPECT_NE(hint.out.find("(1 run)\n"), std::string::npos);
}

}  // namespace
}  // namespace cmd_daemon_disk_usage_test
}  // namespace kelm::cmd
