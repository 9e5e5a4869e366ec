/*
 * Checks the JSON form of the task context in four ways: member names and order, a round trip
 * through text, tolerance of loosely spelled input with exact messages for wrong types, and the
 * encoding of a single project resource. The round trip starts from one task filled with sample
 * values; the other tests build small inputs of their own. Error messages and encoded resources
 * are compared as whole text, so a changed key, order or wording shows up here.
 */
#include "daemon/execenv/prepare/task_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace kelm::daemon::execenv {
namespace task_context_test {
namespace {

using ojson = nlohmann::ordered_json;

// Puts at least one element in each list, so the round trip runs every element encoder and
// decoder. A member lost on the way shows only for a field with a non-default value here.
TaskContextForEnv fullTask() {
  TaskContextForEnv t;
  t.IssueID = "iss-1";
  t.TriggerCommentID = "c1";
  t.TriggerThreadID = "th1";
  t.CommentReplyTargets = {{"th1", "p1"}};
  t.NewCommentCount = 3;
  t.NewCommentsSince = "2026-01-01T00:00:00Z";
  t.PriorSessionResumed = true;
  t.AgentID = "agent-1";
  t.AgentName = "Builder";
  t.AgentInstructions = "Be brief.";
  // The second skill has no files, so the null form of the nested list is covered beside a filled
  // one.
  t.AgentSkills = {{"Lint", "Checks", "---\nname: lint\n---\n", {{"a/b.txt", "x"}}}, {"Plain", "", "text", {}}};
  t.DisabledRuntimeSkills = {{"provider", "pdf", "PDF", ""}};
  t.Repos = {{"https://example.com/r.git", "main repo", "main"}};
  t.ProjectID = "proj-1";
  // z stands before a to show that member order is kept; a sorting JSON type would swap them. The
  // second resource has neither reference nor label.
  t.ProjectResources = {{"r1", "link", ojson::parse(R"({"z":1,"a":"<b>"})"), "Docs"}, {"r2", "doc", std::nullopt, ""}};
  t.ChatSessionID = "chat-1";
  t.ChatChannelDeliversFiles = true;
  t.AutopilotTriggerPayload = "{}";
  t.IsSquadLeader = true;
  t.IssueStatuses = {{"todo", "To do", "unstarted", ""}};
  t.IssueStatusesOmitted = 2;
  t.ConnectedApps = {{"composio", "composio-mcp", "gmail", ""}};
  t.InitiatorEmail = "a@example.com";
  return t;
}

TEST(TaskContextJSON, MembersInDeclaredOrderWithAbsentListsNull) {
  ojson doc = taskContextJSON(TaskContextForEnv{});
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this is also the order the members have in the
  // text.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre(
                  "IssueID", "TriggerCommentID", "TriggerThreadID", "CommentReplyTargets", "NewCommentCount",
                  "NewCommentsSince", "PriorSessionResumed", "PriorSessionResumeUnavailable", "AgentID", "AgentName",
                  "AgentInstructions", "AgentSkills", "DisabledRuntimeSkills", "Repos", "ProjectID", "ProjectTitle",
                  "ProjectDescription", "ProjectResources", "ChatSessionID", "ChatChannelType",
                  "ChatChannelDeliversFiles", "AutopilotRunID", "AutopilotID", "AutopilotTitle",
                  "AutopilotDescription", "AutopilotSource", "AutopilotTriggerPayload", "QuickCreatePrompt",
                  "IsSquadLeader", "WorkspaceContext", "IssueStatuses", "IssueStatusesOmitted", "ConnectedApps",
                  "RequestingUserName", "RequestingUserProfileDescription", "InitiatorType", "InitiatorID",
                  "InitiatorName", "InitiatorEmail"));
  // operator[] on a non-const object adds a null member for an absent name, so it is the key check
  // above that proves these members exist.
  for (const char* list : {"CommentReplyTargets", "AgentSkills", "DisabledRuntimeSkills", "Repos", "ProjectResources",
                           "IssueStatuses", "ConnectedApps"}) {
    EXPECT_TRUE(doc[list].is_null()) << list;
  }
  // A skill without further files carries them as null too.
  EXPECT_EQ(ToJSON(skillContextJSON({"n", "d", "c", {}})), R"({"Name":"n","Description":"d","Content":"c","Files":null})");
}

TEST(TaskContextJSON, RoundTripsThroughItsText) {
  TaskContextForEnv task = fullTask();
  std::string text = ToJSON(taskContextJSON(task));
  auto decoded = decodeTaskContextForEnv(ojson::parse(text));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  // An empty reference travels as {} and comes back as that object.
  task.ProjectResources[1].ResourceRef = ojson::object();
  EXPECT_EQ(*decoded, task);
  // The text is equal although the second reference changed from none to an empty object, because
  // both are written as {}.
  EXPECT_EQ(ToJSON(taskContextJSON(*decoded)), text);
}

TEST(TaskContextJSON, DecodingIsLenientOnNamesAndStrictOnTypes) {
  // Covers folded names, null for lists, an unknown member that is skipped, and 2.0 taken as the
  // integer 2.
  auto lenient = decodeTaskContextForEnv(ojson::parse(
      R"({"issueid":"i","agentSkills":[{"name":"Lint","files":null}],"Repos":null,"unknown":1,"NewCommentCount":2.0})"));
  ASSERT_TRUE(lenient.has_value()) << lenient.error().Message();
  EXPECT_EQ(lenient->IssueID, "i");
  ASSERT_EQ(lenient->AgentSkills.size(), 1u);
  EXPECT_EQ(lenient->AgentSkills[0].Name, "Lint");
  EXPECT_EQ(lenient->NewCommentCount, 2);

  // One wrong type per case: plain members, a fraction for an integer, an object for a list, a
  // nested record where the inner type is named, and a non-object at the top.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"AgentID":5})", "json: cannot unmarshal number into Go struct field TaskContextForEnv.AgentID of type string"},
      {R"({"IsSquadLeader":"yes"})",
       "json: cannot unmarshal string into Go struct field TaskContextForEnv.IsSquadLeader of type bool"},
      {R"({"NewCommentCount":1.5})",
       "json: cannot unmarshal number into Go struct field TaskContextForEnv.NewCommentCount of type int64"},
      {R"({"AgentSkills":{}})",
       "json: cannot unmarshal object into Go struct field TaskContextForEnv.AgentSkills of type "
       "[]execenv.SkillContextForEnv"},
      {R"({"AgentSkills":[{"Files":[{"Path":1}]}]})",
       "json: cannot unmarshal number into Go struct field SkillFileContextForEnv.Path of type string"},
      {R"([])", "json: cannot unmarshal array into Go value of type execenv.TaskContextForEnv"},
  };
  for (const auto& c : cases) {
    auto got = decodeTaskContextForEnv(ojson::parse(c.json));
    // ASSERT leaves the test before error() is called on a successful result.
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ProjectResourceJSON, ReferenceUnchangedOrEmptyObject) {
  auto withRef = MarshalJSON(ProjectResourceForEnv{"r1", "link", ojson::parse(R"({"z":1,"a":[true]})"), "Docs"});
  ASSERT_TRUE(withRef.has_value());
  EXPECT_EQ(*withRef, R"({"id":"r1","resource_type":"link","resource_ref":{"z":1,"a":[true]},"label":"Docs"})");
  // No reference gives {}, while an empty label drops its member altogether.
  auto empty = MarshalJSON(ProjectResourceForEnv{"r2", "doc", std::nullopt, ""});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"id":"r2","resource_type":"doc","resource_ref":{}})");
}

}  // namespace
}  // namespace task_context_test
}  // namespace kelm::daemon::execenv
