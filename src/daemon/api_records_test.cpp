/*
 * Pins the JSON form of the daemon's API records in both directions through wire::Unmarshal and
 * wire::Marshal. One large task must survive reading and writing unchanged, which checks member
 * names, order, escaping and raw members together. Tables of small inputs then cover the tolerant
 * reading rules, the exact error texts and which empty members are written. The tests share no
 * state beyond the constant fixture, so each can be changed alone.
 */
#include "daemon/api_records.h"

#include <gtest/gtest.h>

#include "daemon/wire_codec.h"

namespace kelm::daemon {
namespace {

// Every member of the claimed task, in the server's order, with raw members
// spaced unusually (they must come back byte for byte) and a text that needs
// Go's escapes.
constexpr std::string_view kFullTask = R"JSON({"start_claim_supported":true,"dispatched_at":"dispatched_at-2","id":"id-3","agent_id":"agent_id-4","runtime_id":"runtime_id-5","issue_id":"issue_id-6","workspace_id":"workspace_id-7","workspace_slug":"workspace_slug-8","issue_identifier":"issue_identifier-9","remote_mcp_connections":[{"installation_id":"installation_id-12","contribution_id":"contribution_id-13","contribution_key":"contribution_key-14","config_id":"config_id-15","config_revision":112,"endpoint":"endpoint-17","public_config":{"b":[1, 2.50,{"z":null}], "a":"\u003c"},"transport":"transport-19","protocol_versions":["protocol_versions-21"],"endpoint_allowed_hosts":["endpoint_allowed_hosts-23"],"credential_header":"credential_header-24","approved_tools":[{"name":"name-27","description":"description-28","input_schema":{"b":[1, 2.50,{"z":null}], "a":"\u003c"},"schema_digest":"schema_digest-30","risk":"risk-31"}],"tool_schema_digest":"tool_schema_digest-32","failure_policy":"failure_policy-33"}],"remote_mcp_daemon_token":"remote_mcp_daemon_token-34","plugin_hook_tools":[{"installation_id":"installation_id-37","hook_key":"hook_key-38","name":"name-39","description":"description-40","input_schema":{"b":[1, 2.50,{"z":null}], "a":"\u003c"}}],"workspace_context":"workspace_context-42","issue_statuses":[{"key":"key-45","name":"name-46","category":"category-47","description":"description-48"}],"issue_statuses_omitted":343,"thread_name":"thread_name-50","agent":{"id":"id-53","name":"name-54","instructions":"instructions-55","skills":[{"id":"id-58","source":"source-59","name":"name-60","description":"description-61","hash":"hash-62","size_bytes":441,"content":"content-64","files":[{"path":"path-67","content":"content-68","sha256":"sha256-69","size_bytes":490}]}],"skill_refs":[{"id":"id-73","source":"source-74","name":"name-75","description":"description-76","hash":"hash-77","size_bytes":546,"file_count":553,"files":[{"path":"path-82","sha256":"sha256-83","size_bytes":588}]}],"custom_env":{"A_VAR":"1","B_VAR":"x\u0026y"},"custom_args":["custom_args-87"],"mcp_config":{"b":[1, 2.50,{"z":null}], "a":"\u003c"},"model":"model-89","thinking_level":"thinking_level-90","service_tier":"service_tier-91","disabled_runtime_skills":[{"runtime_id":"runtime_id-94","provider":"provider-95","root":"root-96","key":"key-97","name":"name-98","plugin":"plugin-99"}],"runtime_config":{"b":[1, 2.50,{"z":null}], "a":"\u003c"}},"connected_apps":[{"provider":"provider-103","server_name":"server_name-104","toolkit_slug":"toolkit_slug-105","toolkit_name":"toolkit_name-106"}],"repos":[{"url":"url-109","description":"description-110","ref":"ref-111"}],"project_id":"project_id-112","project_title":"project_title-113","project_description":"project_description-114","project_resources":[{"id":"id-117","resource_type":"resource_type-118","resource_ref":{"b":[1, 2.50,{"z":null}], "a":"\u003c"},"label":"label-120"}],"is_leader_task":true,"leader_role_resolved":true,"prior_session_id":"prior_session_id-123","prior_work_dir":"prior_work_dir-124","prior_session_resume_unavailable":true,"trigger_comment_id":"trigger_comment_id-126","coalesced_comment_ids":["coalesced_comment_ids-128"],"coalesced_comments":[{"id":"id-131","thread_id":"thread_id-132","author_type":"author_type-133","author_name":"author_name-134","content":"content-135","created_at":"created_at-136"}],"trigger_thread_id":"trigger_thread_id-137","trigger_comment_content":"line1\nline2 \u003cb\u003e \u0026 \u2028 é \"q\"","trigger_author_type":"trigger_author_type-139","trigger_author_name":"trigger_author_name-140","new_comment_count":987,"new_comments_since":"new_comments_since-142","new_comments_delta_known":true,"issue_state_delta_known":true,"issue_changed_fields":["issue_changed_fields-146"],"issue_status":"issue_status-147","issue_assignee_type":"issue_assignee_type-148","issue_assignee_id":"issue_assignee_id-149","chat_session_id":"chat_session_id-150","chat_channel_type":"chat_channel_type-151","chat_channel_delivers_files":true,"chat_type":"chat_type-153","chat_in_thread":true,"chat_message":"chat_message-155","chat_message_attachments":[{"id":"id-158","filename":"filename-159","content_type":"content_type-160"}],"chat_intro":true,"regenerate_quick_actions_for":"regenerate_quick_actions_for-162","autopilot_run_id":"autopilot_run_id-163","autopilot_id":"autopilot_id-164","autopilot_title":"autopilot_title-165","autopilot_description":"autopilot_description-166","autopilot_source":"autopilot_source-167","autopilot_trigger_payload":{"b":[1, 2.50,{"z":null}], "a":"\u003c"},"quick_create_prompt":"quick_create_prompt-169","quick_create_priority":"quick_create_priority-170","quick_create_due_date":"quick_create_due_date-171","quick_create_attachment_ids":["quick_create_attachment_ids-173"],"quick_create_source_context":{"b":[1, 2.50,{"z":null}], "a":"\u003c"},"wakeup_id":"wakeup_id-175","wakeup_system_rule":"wakeup_system_rule-176","wakeup_joined":"wakeup_joined-177","handoff_note":"handoff_note-178","squad_id":"squad_id-179","squad_name":"squad_name-180","parent_issue_id":"parent_issue_id-181","parent_issue_identifier":"parent_issue_identifier-182","requesting_user_name":"requesting_user_name-183","requesting_user_profile_description":"requesting_user_profile_description-184","initiator_type":"initiator_type-185","initiator_id":"initiator_id-186","initiator_name":"initiator_name-187","initiator_email":"initiator_email-188","auth_token":"auth_token-189"})JSON";

// Counts with the bare JSON reader and not through Task, so the number does not depend on which
// members the record knows.
size_t TopLevelMembers(std::string_view text) {
  JSONReader r(text);
  EXPECT_TRUE(r.ObjectBegin());
  size_t n = 0;
  std::string_view key;
  while (true) {
    auto more = r.NextMember(key);
    EXPECT_TRUE(more.has_value());
    // Stops on a read error as well as at the closing brace; the error has already been reported
    // by the expectation above.
    if (!more || !*more) break;
    ++n;
    // The value has to be consumed before the next member can be read. Taking it raw passes over
    // nested objects whole, so their members are not counted.
    EXPECT_TRUE(r.Raw().has_value());
  }
  return n;
}

TEST(TaskRecord, FullFixtureRoundTripsByteForByte) {
  Task t;
  ASSERT_TRUE(wire::Unmarshal(kFullTask, t));
  // Guards the fixture itself: a member lost from the text would otherwise go unnoticed, since the
  // round trip compares only what is there.
  EXPECT_EQ(TopLevelMembers(kFullTask), 78u);
  EXPECT_TRUE(t.StartClaimSupported);
  EXPECT_EQ(t.ID, "id-3");
  EXPECT_EQ(t.TriggerCommentContent, "line1\nline2 <b> & \u2028 é \"q\"");
  ASSERT_TRUE(t.Agent.has_value());
  EXPECT_EQ(t.Agent->CustomEnv.at("B_VAR"), "x&y");
  EXPECT_EQ(t.Agent->McpConfig.text, R"({"b":[1, 2.50,{"z":null}], "a":"\u003c"})");
  ASSERT_EQ(t.RemoteMCPConnections.size(), 1u);
  ASSERT_EQ(t.RemoteMCPConnections[0].ApprovedTools.size(), 1u);
  // Checks a raw member three levels down, inside a tool of a connection.
  EXPECT_FALSE(t.RemoteMCPConnections[0].ApprovedTools[0].InputSchema.empty());
  // The whole text is compared, so a member that Task does not read, writes in another place or
  // spells differently shows up here.
  EXPECT_EQ(wire::Marshal(t), kFullTask);
}

TEST(TaskRecord, EmptyTaskWritesOnlyTheFiveAlwaysPresentMembers) {
  // These five ids are written even when empty; all other members of a default task are left out.
  EXPECT_EQ(wire::Marshal(Task{}), R"({"id":"","agent_id":"","runtime_id":"","issue_id":"","workspace_id":""})");
}

// Reading rules, one row per case: the record's text in, what must hold out.
TEST(ApiRecords, LenientReading) {
  // check receives the record after a successful read and holds the row's expectations, so each
  // row can look at different fields.
  struct Case {
    std::string name;
    std::string json;
    std::function<void(const Task&)> check;
  };
  // Matching ignores case, so "id" and "ID" name the same field and the later value, "second",
  // overwrites the first. A null leaves an ordinary field at its zero value, but a raw member
  // keeps the four characters null, which tells it apart from an absent one. The skipped member
  // holds a brace inside a string, which must not end the object early.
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
    // A fresh record for each row, so a zero value seen by check was not left over from the row
    // before.
    Task t;
    auto st = wire::Unmarshal(c.json, t);
    // Stops before check runs, because expectations on a half-read record would only hide the real
    // error.
    ASSERT_TRUE(st) << st.error().Message();
    c.check(t);
  }
}

TEST(ApiRecords, BadInputFails) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Syntax errors describe the text alone, while a value of the wrong type also names the field
  // and the type it was meant for. The fractional count is the exception: 1.5 is a number, but not
  // an integer, and its message carries the value instead of the field. A complete object followed
  // by more text fails too.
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
    // Compared in full, so rewording a message counts as a change of behaviour.
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // 20000 open brackets under a member that Task does not know: even a value that is merely
  // skipped has to end in an error, not in exhausted stack. The message is left open because only
  // the failure matters here.
  std::string deep(20000, '[');
  Task t;
  EXPECT_FALSE(wire::Unmarshal(R"({"x":)" + deep, t));
}

// Writing rules, one row per record: members always written, omit-empty
// members left out, in-memory marks never written.
TEST(ApiRecords, WrittenForms) {
  // Filled only in part on purpose. Of its members just the code and the package name appear in
  // the expected text; the empty strings and the false flag are left out, inside the nested repair
  // as well.
  RuntimeOfflineReason reason{"not_executable", "", agent::ExecFormatRepair{"pkg", "", ""}, false};
  IssueGCCheckResult gc;
  gc.ID = "i";
  // Set so that the expected text, which has only id and found, proves the error stays in memory.
  gc.Err = Errorf("boom");
  claimTasksResult claim;
  // Same for this mark: the expected text holds nothing but tasks, and an empty list is written as
  // [] and not as null.
  claim.viaWebSocket = true;
  struct Case {
    std::string got;
    std::string want;
  };
  // Whether an empty member is written depends on the record. An empty output or error text is
  // kept, while an empty session id or hook payload is dropped. In the usage entry the four token
  // counts are written even at 0, but the cost appears only when it is not 0: the row ending in 0
  // has no cost_usd_ticks, the row ending in 5 does. A false output_truncated that was set
  // explicitly is written too.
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
  // Expectations that do not stop the test, so one run reports every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ApiRecords, ReadAnswers) {
  claimTasksResult claim;
  // The hint and the delay are absent from the answer and must read as false and 0, not as an
  // error.
  ASSERT_TRUE(wire::Unmarshal(R"({"tasks":[{"id":"a"},{"id":"b"}]})", claim));
  EXPECT_EQ(claim.Tasks.size(), 2u);
  EXPECT_FALSE(claim.ClaimPollHintSupported);
  EXPECT_EQ(claim.NextDeferredTaskAfterMs, 0);

  DaemonHeartbeatAckPayload ack;
  // Carries both the single import and the list of imports under names that differ by one letter,
  // so the two must not be confused.
  ASSERT_TRUE(wire::Unmarshal(
      R"({"runtime_id":"r","status":"online","runtime_gone":true,"pending_update":{"id":"u","target_version":"1.2"},
          "pending_local_skill_import":{"id":"s","skill_key":"k"},
          "pending_local_skill_imports":[{"id":"s1","skill_key":"k1"},{"id":"s2","skill_key":"k2"}]})",
      ack));
  EXPECT_TRUE(ack.RuntimeGone);
  ASSERT_TRUE(ack.PendingUpdate_.has_value());
  EXPECT_EQ(ack.PendingUpdate_->TargetVersion, "1.2");
  // Checked as fatal because the next line indexes the second entry; reading k2 there also shows
  // that order is kept.
  ASSERT_EQ(ack.PendingLocalSkillImports.size(), 2u);
  EXPECT_EQ(ack.PendingLocalSkillImports[1].SkillKey, "k2");

  IssueGCCheckResult gc;
  // Since names match without regard to case, both spellings are tried: neither may reach the
  // in-memory error, which has to stay unset whatever the server sends.
  ASSERT_TRUE(wire::Unmarshal(R"({"id":"i","found":true,"err":"x","Err":"y"})", gc));
  EXPECT_TRUE(gc.Found);
  EXPECT_FALSE(gc.Err);

  RuntimeProfile p;
  ASSERT_TRUE(wire::Unmarshal(R"({"id":"p","description":null,"fixed_args":["--a"],"enabled":true})", p));
  // The description is optional, so null reads as no value and not as an empty string.
  EXPECT_FALSE(p.Description.has_value());
  // Reads into the same record again, so the description goes from absent to set.
  ASSERT_TRUE(wire::Unmarshal(R"({"description":"d"})", p));
  EXPECT_EQ(p.Description.value_or(""), "d");

  std::vector<WorkspaceInfo> list;
  // The top level may be an array when the target is a vector; the same shape fails for a single
  // Task.
  ASSERT_TRUE(wire::Unmarshal(R"([{"id":"w","name":"W"}])", list));
  EXPECT_EQ(list, (std::vector<WorkspaceInfo>{{"w", "W"}}));
}

}  // namespace
}  // namespace kelm::daemon
