/*
 * Checks the timeline command on two levels. The text helpers are called directly with a lookup
 * whose lists are marked as loaded, so names resolve without a server. The fixture tests run the
 * whole command line against a fake server and compare exit code, stdout and stderr. SetUp
 * registers the issue and a timeline of six entries; a test that needs another answer sets the
 * timeline route again before its run.
 */
#include "cmd/issue/cmd_issue_timeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/words.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_issue_timeline_test {
namespace {

using nlohmann::json;

constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";
// The two actor ids differ within their first eight characters, so the shortened forms in the
// expected texts cannot be confused.
constexpr const char* kMember = "5e1f0000-0000-4000-8000-00000000000a";
constexpr const char* kAgent = "a9e70000-0000-4000-8000-0000000000b1";

// A lookup whose lists are already loaded, so it never asks a server.
struct loadedLookup {
  // Declared before the lookup, which holds a pointer to it. A copy of the struct would still
  // point at the first object's state.
  cli::actorDisplayLookupState state;
  cli::actorDisplayLookup lookup;
  // The null client is fine only because all three lists are marked as loaded, which leaves the
  // lookup nothing to fetch.
  explicit loadedLookup(bool names) : lookup{Background(), nullptr, &state} {
    state.membersLoaded = state.agentsLoaded = state.squadsLoaded = true;
    // Without names the lists count as loaded but empty, which brings out the "type:id" form and
    // its shortening.
    if (names) {
      state.members[kMember] = "Alice";
      state.agents[kAgent] = "Builder";
    }
  }
};

TEST(TimelineTextTest, Detail) {
  loadedLookup named(true), unnamed(false);
  // Texts of 57, 60 and 61 code points around the preview limit. Each é takes two bytes in UTF-8,
  // so a limit counted in bytes would cut e60, which has to come back whole.
  std::string e60, e61, e57;
  for (int i = 0; i < 57; ++i) e57 += "\u00e9";
  e60 = e57 + "\u00e9\u00e9\u00e9";
  e61 = e60 + "x";
  // Has no "type", so it passes the comment branch and is judged by its details alone.
  const json assignee = {{"details", {{"from_type", "member"}, {"from_id", kMember}, {"to_type", "agent"},
                                      {"to_id", kAgent}}}};
  struct Case {
    json entry;
    bool names, fullID;
    std::string want;
  };
  // In the "k=" case the key uses two of the 57 code points kept before the dots. That leaves 55
  // for the value, taken from e57 as 55 * 2 bytes.
  const Case cases[] = {
      {{{"details", {{"from", nullptr}, {"to", "in_review"}}}}, true, false, "(none) \u2192 in_review"},
      {{{"details", {{"from", "todo"}, {"to", ""}}}}, true, false, "todo \u2192 (none)"},
      {{{"details", {{"to", 3}}}}, true, false, "(none) \u2192 3"},
      {assignee, true, false, "member:Alice \u2192 agent:Builder"},
      {assignee, false, false, "member:5e1f0000 \u2192 agent:a9e70000"},
      {assignee, false, true, std::string("member:") + kMember + " \u2192 agent:" + kAgent},
      {{{"details", {{"to_type", "agent"}}}}, false, false, "(none) \u2192 agent"},
      {{{"details", {{"b", 2}, {"a", 1}, {"B", true}}}}, true, false, "B=true a=1 b=2"},
      {{{"details", {{"k", e61}}}}, true, false, "k=" + e57.substr(0, 55 * 2) + "..."},
      {{{"details", json::object()}}, true, false, ""},
      {{{"details", "text"}}, true, false, ""},
      {{{"type", "comment"}, {"content", "  a\n\n\tb  "}}, true, false, "a b"},
      {{{"type", "comment"}, {"content", e60}}, true, false, e60},
      {{{"type", "comment"}, {"content", e61}}, true, false, e57 + "..."},
      {{{"type", "comment"}, {"content", "x"}, {"deleted_at", "2026-01-01T00:00:00Z"}}, true, false, "(deleted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(timelineDetail(c.names ? named.lookup : unnamed.lookup, c.entry, c.fullID), c.want);
  }
}

TEST(TimelineTextTest, ActorAndSingleLine) {
  loadedLookup named(true), unnamed(false);
  EXPECT_EQ(timelineActor(named.lookup, "", "", "", false), "");
  EXPECT_EQ(timelineActor(named.lookup, "system", "", "", false), "system");
  EXPECT_EQ(timelineActor(named.lookup, "", kAgent, "", false), "a9e70000");
  EXPECT_EQ(timelineActor(named.lookup, "", kAgent, "", true), kAgent);
  // Shorter than the eight characters kept, so there is nothing to cut.
  EXPECT_EQ(timelineActor(named.lookup, "", "short", "", false), "short");
  EXPECT_EQ(timelineActor(named.lookup, "agent", kAgent, "", false), "agent:Builder");
  // Same call as the one before but with no name known: the id is shortened, and the next line
  // shows it whole with fullID.
  EXPECT_EQ(timelineActor(unnamed.lookup, "agent", kAgent, "", false), "agent:a9e70000");
  EXPECT_EQ(timelineActor(unnamed.lookup, "agent", kAgent, "", true), std::string("agent:") + kAgent);
  // The no-break space U+00A0 separates words just as tabs and line ends do.
  EXPECT_EQ(JoinFields(" \t a\r\n b\u00a0c  "), "a b c");
  // A byte that is not valid UTF-8 passes through unchanged and is not taken for a space.
  EXPECT_EQ(JoinFields("\xff x"), "\xff x");
}

class TimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    // Answers the lookup of ZQT-1 with kIssueID. The timeline route below exists only under that
    // id, so a command that put the key in the path would miss it.
    json issue = {{"id", kIssueID}, {"identifier", "ZQT-1"}};
    server_.Route("GET", "/api/issues/ZQT-1", test::FakeResponse::Json(200, issue.dump()));
    path_ = std::string("/api/issues/") + kIssueID + "/timeline";
    // The times are picked for --since: e3 has a fraction of a second, e5 cannot be parsed, and e6
    // has an offset that makes it midnight UTC on 6 January. The comments e2 and e5 carry no
    // action.
    entries_ = json::array({
        {{"id", "e1"}, {"type", "activity"}, {"action", "created"}, {"created_at", "2026-01-01T00:00:00Z"}},
        {{"id", "e2"}, {"type", "comment"}, {"created_at", "2026-01-02T10:00:00Z"}},
        {{"id", "e3"}, {"type", "activity"}, {"action", "status_changed"}, {"created_at", "2026-01-03T00:00:00.5Z"}},
        {{"id", "e4"}, {"type", "activity"}, {"action", "priority_changed"}, {"created_at", "2026-01-04T00:00:00Z"}},
        {{"id", "e5"}, {"type", "comment"}, {"created_at", "not a time"}},
        {{"id", "e6"}, {"type", "activity"}, {"action", "status_changed"}, {"created_at", "2026-01-06T01:00:00+01:00"}},
    });
    server_.Route("GET", path_, test::FakeResponse::Json(200, entries_.dump()));
  }
  test::CliResult timeline(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"issue", "timeline", "ZQT-1"};
    args.insert(args.end(), flags.begin(), flags.end());
    return h_.Run(args);
  }

  // Declared before the harness, so it is destroyed after it.
  test::FakeServer server_;
  test::CliHarness h_;
  std::string path_;
  json entries_;
};

TEST_F(TimelineTest, Filters) {
  using ids = std::vector<std::string>;
  // For --since, the bound .5Z equals e3's time and leaves e3 out, while .499Z lets it in. The
  // bound 2026-01-06T00:00:00Z is the same instant as e6, so nothing remains. Any --since drops
  // e5, whose time cannot be read, though --tail alone keeps it.
  const std::pair<std::vector<std::string>, ids> cases[] = {
      {{}, {"e1", "e2", "e3", "e4", "e5", "e6"}},
      {{"--action", "status_changed"}, {"e3", "e6"}},
      {{"--action", "status_changed, priority_changed"}, {"e3", "e4", "e6"}},
      {{"--action", "priority_changed", "--action", "status_changed"}, {"e3", "e4", "e6"}},
      {{"--action", "  "}, {"e1", "e2", "e3", "e4", "e5", "e6"}},
      {{"--action", "never_written"}, {}},
      {{"--activity-only"}, {"e1", "e3", "e4", "e6"}},
      {{"--since", "2026-01-03T00:00:00.5Z"}, {"e4", "e6"}},
      {{"--since", "2026-01-03T00:00:00.499Z"}, {"e3", "e4", "e6"}},
      {{"--since", "2026-01-06T00:00:00Z"}, {}},
      {{"--tail", "0"}, {"e1", "e2", "e3", "e4", "e5", "e6"}},
      {{"--tail", "3"}, {"e4", "e5", "e6"}},
      {{"--tail", "20"}, {"e1", "e2", "e3", "e4", "e5", "e6"}},
      {{"--activity-only", "--tail", "1"}, {"e6"}},
  };
  for (const auto& [flags, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(flags));
    std::vector<std::string> all = flags;
    // Entry ids appear only in the JSON form; the table has no column for them.
    all.insert(all.end(), {"--output", "json"});
    test::CliResult r = timeline(all);
    // Stops here on failure, since parsing an empty stdout below would throw and hide the real
    // message.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The default route sends no truncation header, so stderr has to stay empty.
    EXPECT_EQ(r.err, "");
    ids got;
    for (const json& e : json::parse(r.out)) got.push_back(e["id"]);
    EXPECT_EQ(got, want);
  }
  // Compares the raw text, because the loop above would not tell an empty list from null.
  test::CliResult r = timeline({"--action", "never_written", "--output", "json"});
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(TimelineTest, RefusalsBeforeAnyRequest) {
  // The first --since value has a date and a time but no zone, which RFC3339 requires.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--tail", "-1"}, "--tail must be >= 0\n"},
      {{"--since", "2026-01-03T00:00:00"},
       "invalid --since \"2026-01-03T00:00:00\": expected RFC3339, e.g. 2026-08-19T00:00:00Z\n"},
      {{"--since", "yesterday"}, "invalid --since \"yesterday\": expected RFC3339, e.g. 2026-08-19T00:00:00Z\n"},
  };
  for (const auto& [flags, err] : cases) {
    test::CliResult r = timeline(flags);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
  }
  // Counted over all cases together. Even the lookup of ZQT-1 must not have happened.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(TimelineTest, TruncationWarningAndBadAnswers) {
  test::FakeResponse cut = test::FakeResponse::Json(200, entries_.dump());
  // The header's text must turn up unchanged between the parentheses of the warning.
  cut.headers = {{"X-Timeline-Truncated", "activities, comments"}};
  server_.Route("GET", path_, cut);
  const std::string warning =
      "warning: timeline truncated by the server cap (activities, comments): older entries are missing. Durations and "
      "\"first entered <status>\" cannot be concluded from this read.\n";
  // Asks for JSON to show that the warning stays out of stdout, which must still parse. A tail of
  // 1 leaves e6, at index 5.
  test::CliResult r = timeline({"--output", "json", "--tail", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, warning);
  EXPECT_EQ(json::parse(r.out), json::array({entries_[5]}));

  // Both bodies are valid JSON of the wrong shape: an object where a list is due, and a list whose
  // element is not an object.
  for (const char* body : {R"({"entries":[]})", R"([1])"}) {
    server_.Route("GET", path_, test::FakeResponse::Json(200, body));
    r = timeline({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("list issue timeline: ")) << r.err;
    // Not even the table header may be printed once the answer is refused.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TimelineTest, Table) {
  // The first actor's id "x" is in no list, so "agent:Zed" can only come from actor_name. The
  // second entry has a time shorter than 16 characters and a line break in its content.
  json entries = json::array({
      {{"type", "activity"}, {"action", "assignee_changed"}, {"actor_type", "agent"}, {"actor_id", "x"},
       {"actor_name", "Zed"}, {"created_at", "2026-01-01T10:20:30Z"},
       {"details", {{"from_type", "member"}, {"from_id", kMember}, {"to_type", "agent"}, {"to_id", kAgent}}}},
      {{"type", "comment"}, {"actor_type", "member"}, {"actor_name", "Ann"}, {"actor_id", kMember},
       {"created_at", "2026"}, {"content", "done\nnow"}},
  });
  server_.Route("GET", path_, test::FakeResponse::Json(200, entries.dump()));
  server_.Route("GET", "/api/workspaces/ws-1/members",
                test::FakeResponse::Json(200, json::array({{{"user_id", kMember}, {"name", "Alice"}}}).dump()));
  // With the agents list failing, the run must still succeed: the agent falls back to its short
  // id, while the member is still named.
  server_.Route("GET", "/api/agents", test::FakeResponse::Json(500, "{}"));
  test::CliResult r = timeline({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "TIME              TYPE              ACTOR       DETAIL\n"
            "2026-01-01T10:20  assignee_changed  agent:Zed   member:Alice \u2192 agent:a9e70000\n"
            "2026              comment           member:Ann  done now\n");
  // Named actors need no lookup; the detail's two lists were read once each.
  EXPECT_EQ(server_.RequestsTo("/api/agents").size(), 1u);
  EXPECT_EQ(server_.RequestsTo("/api/workspaces/ws-1/members").size(), 1u);
}

}  // namespace
}  // namespace cmd_issue_timeline_test
}  // namespace kelm::cmd
