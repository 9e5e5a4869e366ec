/*
 * Pins the JSON form of the daemon's API records by passing literal text through wire::Unmarshal
 * and records through wire::Marshal. The task record comes first: a full fixture must survive
 * reading and writing unchanged, and an empty task must shrink to its required members.
 * Table-driven tests then cover lenient reading, exact error messages and written forms, and a
 * last test reads sample server answers. Expected strings are compared byte for byte, so member
 * order, spacing and omission are all part of the contract.
 */
#include "daemon/api/api_records.h"

#include <gtest/gtest.h>

#include "daemon/api/wire_codec.h"
#include "support/daemon_task_fixture.h"

namespace kelm::daemon {
namespace api_records_test {
namespace {

constexpr std::string_view kFullTask = test::kFullTaskJSON;

// Counts the members of the outermost object by walking it with JSONReader. A nested object or
// array counts as one, and a repeated key would count each time it appears.
size_t TopLevelMembers(std::string_view text) {
  JSONReader r(text);
  EXPECT_TRUE(r.ObjectBegin());
  size_t n = 0;
  std::string_view key;
  while (true) {
    auto more = r.NextMember(key);
    EXPECT_TRUE(more.has_value());
    // EXPECT_TRUE does not stop the function, so a read error must also leave the loop here;
    // otherwise malformed text could keep it spinning.
    if (!more || !*more) break;
    ++n;
    // The value has to be consumed before the next NextMember call. Raw takes it whole, which
    // keeps nested keys out of the count.
    EXPECT_TRUE(r.Raw().has_value());
  }
  return n;
}

TEST(TaskRecord, FullFixtureRoundTripsByteForByte) {
  Task t;
  ASSERT_TRUE(wire::Unmarshal(kFullTask, t));
  // The count guards the fixture itself: a member dropped from both the fixture and the codec
  // would still round-trip, but would no longer give 78.
  EXPECT_EQ(TopLevelMembers(kFullTask), 78u);
  EXPECT_TRUE(t.StartClaimSupported);
  EXPECT_EQ(t.ID, "id-3");
  EXPECT_EQ(t.TriggerCommentContent, "line1\nline2 <b> & \u2028 é \"q\"");
  ASSERT_TRUE(t.Agent.has_value());
  EXPECT_EQ(t.Agent->CustomEnv.at("B_VAR"), "x&y");
  EXPECT_EQ(t.Agent->McpConfig.text, R"({"b":[1, 2.50,{"z":null}], "a":"\u003c"})");
  ASSERT_EQ(t.RemoteMCPConnections.size(), 1u);
  ASSERT_EQ(t.RemoteMCPConnections[0].ApprovedTools.size(), 1u);
  EXPECT_FALSE(t.RemoteMCPConnections[0].ApprovedTools[0].InputSchema.empty());
  EXPECT_EQ(wire::Marshal(t), kFullTask);
}

TEST(TaskRecord, EmptyTaskWritesOnlyTheFiveAlwaysPresentMembers) {
  EXPECT_EQ(wire::Marshal(Task{}), R"({"id":"","agent_id":"","runtime_id":"","issue_id":"","workspace_id":""})");
}

// Reading rules, one row per case: the record's text in, what must hold out.
TEST(ApiRecords, LenientReading) {
  struct Case {
    std::string name;
    std::string json;
    std::function<void(const Task&)> check;
  };
  std::vector<Case> cases = {
      {"no start claim and null agent", R"({"id":"t","agent":null})",
       [](const Task& t) {
         EXPECT_FALSE(t.StartClaimSupported);
         EXPECT_EQ(t.DispatchedAt, "");
         EXPECT_FALSE(t.Agent.has_value());
       }},
      {"names without regard to case", R"({"ID":"t","Agent_ID":"a","START_CLAIM_SUPPORTED":true})",
       [](const Task& t) {
         EXPECT_EQ(t.ID, "t");
         EXPECT_EQ(t.AgentID, "a");
         EXPECT_TRUE(t.StartClaimSupported);
       }},
      {"later duplicate wins", R"({"id":"first","ID":"second"})", [](const Task& t) { EXPECT_EQ(t.ID, "second"); }},
      {"null leaves zero values", R"({"id":null,"issue_statuses":null,"new_comment_count":null,"chat_intro":null})",
       [](const Task& t) {
         EXPECT_EQ(t.ID, "");
         EXPECT_TRUE(t.IssueStatuses.empty());
         EXPECT_EQ(t.NewCommentCount, 0);
       }},
      {"unknown members skipped, nested too", R"({"future":{"a":[1,{"b":"}"}]},"id":"t","later":[[]]})",
       [](const Task& t) { EXPECT_EQ(t.ID, "t"); }},
      {"raw null kept as sent", R"({"autopilot_trigger_payload": null})",
       [](const Task& t) { EXPECT_EQ(t.AutopilotTriggerPayload.text, "null"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh Task, since the null and absent-member rows check for zero values
    // that an earlier row could have overwritten.
    Task t;
    auto st = wire::Unmarshal(c.json, t);
    // A failed ASSERT returns from the whole test, so the rows after a failing one are not run.
    ASSERT_TRUE(st) << st.error().Message();
    c.check(t);
  }
}

// Messages are matched in full, including the Go-style wording. A wrong type for id names the
// field as Task.id, while the fraction 1.5 for an integer member quotes the number and names no
// field.
TEST(ApiRecords, BadInputFails) {
  struct Case {
    std::string json;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"({"id":"t")", "unexpected end of JSON input"},
      {R"({"id":7})", "json: cannot unmarshal number into Go struct field Task.id of type string"},
      {R"({"new_comment_count":1.5})", "json: cannot unmarshal number 1.5 into int64"},
      {R"({"chat_intro":"yes"})", "json: cannot unmarshal string into Go struct field Task.chat_intro of type bool"},
      {R"({"id":"t"} x)", "invalid character 'x' after top-level value"},
      {R"([1])", "json: cannot unmarshal array into Go value of type daemon.Task"},
      {R"({"id":"a\x"})", "invalid character 'x' in string escape code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Task t;
    auto st = wire::Unmarshal(c.json, t);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // The 20000 open brackets sit under the unknown member "x", so they are met while skipping a
  // value, not while filling a field. Only failure is required, not a particular message.
  std::string deep(20000, '[');
  Task t;
  EXPECT_FALSE(wire::Unmarshal(R"({"x":)" + deep, t));
}

// Writing rules, one row per record: members always written, omit-empty
// members left out, in-memory marks never written.
TEST(ApiRecords, WrittenForms) {
  // Detail is empty and Installing false, so the expected text holds just the code and the repair,
  // whose two empty members are dropped as well.
  RuntimeOfflineReason reason{"not_executable", "", agent::ExecFormatRepair{"pkg", "", ""}, false};
  IssueGCCheckResult gc;
  gc.ID = "i";
  // Err and, below, viaWebSocket are set on purpose: their rows prove that a filled in-memory
  // member still stays out of the JSON.
  gc.Err = Errorf("boom");
  claimTasksResult claim;
  claim.viaWebSocket = true;
  struct Case {
    std::string got;
    std::string want;
  };
  // Omission follows the member's kind. An OutputTruncated holding false is written because the
  // optional has a value, whereas a plain false SessionRolloutMissing is left out. An empty task
  // list is written as [], and a cost of 0 disappears while a cost of 5 comes last.
  std::vector<Case> cases = {
      {wire::Marshal(completeTaskRequest{.Output = "done"}), R"({"output":"done"})"},
      {wire::Marshal(completeTaskRequest{}), R"({"output":""})"},
      {wire::Marshal(failTaskRequest{}), R"({"error":""})"},
      {wire::Marshal(failTaskRequest{.Error_ = "x", .SessionRolloutMissing = true}),
       R"({"error":"x","session_rollout_missing":true})"},
      {wire::Marshal(deregisterRequest{{"r1"}, {}}), R"({"runtime_ids":["r1"]})"},
      {wire::Marshal(deregisterRequest{{"r1"}, {{"r1", reason}}}),
       R"({"runtime_ids":["r1"],"offline_reasons":{"r1":{"code":"not_executable","repair":{"package":"pkg"}}}})"},
      {wire::Marshal(supplementAckRequest{false, ""}), R"({"delivered":false,"error":""})"},
      {wire::Marshal(TaskUsageEntry{"p", "m", 0, 0, 0, 0, 0}),
       R"({"provider":"p","model":"m","input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0})"},
      {wire::Marshal(TaskUsageEntry{"p", "m", 1, 2, 3, 4, 5}),
       R"({"provider":"p","model":"m","input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd_ticks":5})"},
      {wire::Marshal(gc), R"({"id":"i","found":false})"},
      {wire::Marshal(claim), R"({"tasks":[]})"},
      {wire::Marshal(pinSessionRequest{"", "/w"}), R"({"work_dir":"/w"})"},
      {wire::Marshal(pluginHookRequest{"i", "k", {}}), R"({"installation_id":"i","hook_key":"k"})"},
      {wire::Marshal(TaskMessageData{.Seq = 1, .Type = "text", .CreatedAt = "2026-01-02T03:04:05Z", .OutputTruncated = false}),
       R"({"seq":1,"type":"text","created_at":"2026-01-02T03:04:05Z","output_truncated":false})"},
      {wire::Marshal(heartbeatRequest{"r", true}), R"({"runtime_id":"r","supports_batch_import":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ApiRecords, ReadAnswers) {
  claimTasksResult claim;
  ASSERT_TRUE(wire::Unmarshal(R"({"tasks":[{"id":"a"},{"id":"b"}]})", claim));
  EXPECT_EQ(claim.Tasks.size(), 2u);
  EXPECT_FALSE(claim.ClaimPollHintSupported);
  EXPECT_EQ(claim.NextDeferredTaskAfterMs, 0);

  DaemonHeartbeatAckPayload ack;
  ASSERT_TRUE(wire::Unmarshal(
      R"({"runtime_id":"r","status":"online","runtime_gone":true,"pending_update":{"id":"u","target_version":"1.2"},
          "pending_local_skill_import":{"id":"s","skill_key":"k"},
          "pending_local_skill_imports":[{"id":"s1","skill_key":"k1"},{"id":"s2","skill_key":"k2"}]})",
      ack));
  EXPECT_TRUE(ack.RuntimeGone);
  ASSERT_TRUE(ack.PendingUpdate_.has_value());
  EXPECT_EQ(ack.PendingUpdate_->TargetVersion, "1.2");
  ASSERT_EQ(ack.PendingLocalSkillImports.size(), 2u);
  EXPECT_EQ(ack.PendingLocalSkillImports[1].SkillKey, "k2");

  IssueGCCheckResult gc;
  // Names match without regard to case, so both spellings are tried: neither may reach the
  // in-memory Err, and as unknown members they must not fail the read.
  ASSERT_TRUE(wire::Unmarshal(R"({"id":"i","found":true,"err":"x","Err":"y"})", gc));
  EXPECT_TRUE(gc.Found);
  EXPECT_FALSE(gc.Err);

  RuntimeProfile p;
  // A null description leaves the optional without a value, which keeps it distinct from an empty
  // text.
  ASSERT_TRUE(wire::Unmarshal(R"({"id":"p","description":null,"fixed_args":["--a"],"enabled":true})", p));
  EXPECT_FALSE(p.Description.has_value());
  ASSERT_TRUE(wire::Unmarshal(R"({"description":"d"})", p));
  EXPECT_EQ(p.Description.value_or(""), "d");

  std::vector<WorkspaceInfo> list;
  // The top-level value may also be an array, read straight into a vector of records.
  ASSERT_TRUE(wire::Unmarshal(R"([{"id":"w","name":"W"}])", list));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(list, (std::vector<WorkspaceInfo>{{"w", "W"}}));
}

}  // namespace
}  // namespace api_records_test
}  // namespace kelm::daemon
