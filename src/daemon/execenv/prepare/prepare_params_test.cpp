/*
 * Checks the JSON forms of the preparation records by encoding filled-in values, looking at the
 * text, decoding it and encoding again. The text checks fix the member order, the untouched raw
 * configuration and the difference between absent and empty members, which a plain round trip
 * could miss if both directions were wrong in the same way. Other cases feed hand-written text to
 * the reader, to show what it tolerates and which error it gives. The last test covers the
 * worktree record alone, after a decode that fails half-way.
 */
#include "daemon/execenv/prepare/prepare_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::daemon::execenv {
namespace prepare_params_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Uses ordered_json because the plain json type sorts its keys, which would hide a wrong member
// order. Invalid text makes parse throw, which fails the calling test.
std::vector<std::string> topKeys(const std::string& text) {
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

TaskContextForEnv sampleTask() {
  TaskContextForEnv t;
  t.IssueID = "issue-1";
  t.AgentID = "agent-1";
  // The nested braces give one skill, with a name, a description, its content and a list holding
  // one extra file. The line breaks in the content also exercise string escaping.
  t.AgentSkills = {{"Review", "checks", "---\nname: review\n---\nbody", {{"ref/a.md", "A"}}}};
  t.DisabledRuntimeSkills = {{"plugin", "p/x", "X", "p"}};
  t.NewCommentCount = 3;
  return t;
}

// Gives each member a value other than its default, so a member missing from the table shows up as
// a difference after the round trip. It sets both LocalWorkDir and LocalWorktree, which Prepare
// would refuse; that does not matter here, since the record is only encoded and decoded.
PrepareParams fullPrepareParams() {
  PrepareParams p;
  p.WorkspacesRoot = "/w";
  p.WorkspaceID = "ws";
  p.WorkspaceSlug = "team";
  p.TaskID = "task";
  p.IssueIdentifier = "ZQT-1";
  p.AgentName = "Ada";
  p.EnvRootPreclaimed = true;
  p.Profile = "dev";
  p.Provider = "codex";
  p.CodexVersion = "0.40.0";
  p.OpenclawBin = "/opt/openclaw";
  // Raw configuration: spacing, member order and number text are kept.
  p.McpConfig.text = "{\"z\": {\"n\": 1.50}, \"a\": [true, null]}";
  p.CursorMcpAuthSource = "/home/u/.cursor/mcp-auth.json";
  p.OpenclawGateway = {"gw.local", 18789, "s3cret", true};
  p.LocalWorkDir = "/home/u/project";
  p.LocalWorktree = LocalWorktreeParams{"/home/u/repo", "", "", "", "", "", "", ""};
  p.HermesSourceHome = "/home/u/.hermes";
  p.HermesSourceMustExist = true;
  p.HermesMemoryStore = "/m";
  p.HermesSessionStore = "/s";
  // The map sorts its keys, so A is written before B whatever the order here. The empty value
  // checks that a key with no text is kept.
  p.HermesEnv = StringMap{{"B", "2"}, {"A", ""}};
  p.ReasonixEnv = StringMap{};  // present but empty: stays {} rather than null
  p.CodexCustomArgs = std::vector<std::string>{"--x", "y"};
  p.Task = sampleTask();
  return p;
}

TEST(PrepareParamsJSON, RoundTripKeepsOrderValuesAndRawConfig) {
  PrepareParams p = fullPrepareParams();
  std::string text = MarshalPrepareParams(p);
  EXPECT_THAT(topKeys(text),
              ElementsAre("WorkspacesRoot", "WorkspaceID", "WorkspaceSlug", "TaskID", "IssueIdentifier", "AgentName",
                          "EnvRootPreclaimed", "Profile", "Provider", "CodexVersion", "OpenclawBin", "McpConfig",
                          "CursorMcpAuthSource", "OpenclawGateway", "LocalWorkDir", "LocalWorktree",
                          "HermesSourceHome", "HermesSourceMustExist", "HermesMemoryStore", "HermesSessionStore",
                          "HermesEnv", "ReasonixEnv", "CodexCustomArgs", "Task"));
  // Compares exact text, since re-encoding the value would drop the spaces and turn 1.50 into 1.5.
  EXPECT_THAT(text, HasSubstr("\"McpConfig\":{\"z\": {\"n\": 1.50}, \"a\": [true, null]}"));
  // The helper's copy carries the token in clear.
  EXPECT_THAT(text, HasSubstr("\"OpenclawGateway\":{\"host\":\"gw.local\",\"port\":18789,\"token\":\"s3cret\",\"tls\":true}"));
  EXPECT_THAT(text, HasSubstr("\"ReasonixEnv\":{}"));

  auto back = UnmarshalPrepareParams(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);
  // Equality alone would not show a change in spelling or order, so the second encoding must also
  // match the first byte for byte.
  EXPECT_EQ(MarshalPrepareParams(*back), text);
}

TEST(PrepareParamsJSON, AbsentMembersTravelAsNullAndComeBackAbsent) {
  PrepareParams p;
  p.WorkspacesRoot = "/w";
  std::string text = MarshalPrepareParams(p);
  // Absent maps, lists and raw values are written as null, while the gateway pin appears as {}:
  // its own empty members are left out, but the record itself is not.
  for (const char* member : {"\"McpConfig\":null", "\"LocalWorktree\":null", "\"HermesEnv\":null",
                             "\"ReasonixEnv\":null", "\"CodexCustomArgs\":null", "\"AgentSkills\":null",
                             "\"OpenclawGateway\":{}"}) {
    EXPECT_THAT(text, HasSubstr(member));
  }
  auto back = UnmarshalPrepareParams(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);
  // The text held null here, so this passes only because the reader turns that back into empty raw
  // text.
  EXPECT_TRUE(back->McpConfig.empty());
  EXPECT_FALSE(back->HermesEnv.has_value());
  EXPECT_FALSE(back->CodexCustomArgs.has_value());
}

// The first document mixes what must be accepted: names in other letter case, also inside Task, an
// unknown member holding an array, and null for a bool. The table after it lists what must be
// refused.
TEST(PrepareParamsJSON, ReadsLenientlyAndRejectsWrongTypes) {
  auto p = UnmarshalPrepareParams(
      R"({"workspacesroot":"/w","TASKID":"t","Unknown":[1,2],"EnvRootPreclaimed":null,"Task":{"agentid":"a"}})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->WorkspacesRoot, "/w");
  EXPECT_EQ(p->TaskID, "t");
  EXPECT_EQ(p->Task.AgentID, "a");

  // The first three rows put a wrong type at the top level, inside the task and inside the gateway
  // pin; the error must name the record and member where it happened. The last two are faults of
  // the document as a whole: text after the record, and no text at all.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"TaskID":5})", "json: cannot unmarshal number into Go struct field PrepareParams.TaskID of type string"},
      {R"({"Task":{"AgentSkills":"x"}})", "TaskContextForEnv.AgentSkills"},
      {R"({"OpenclawGateway":{"port":"80"}})", "OpenclawGatewayPin.port"},
      {R"({"TaskID":"t"} x)", "invalid character 'x' after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto bad = UnmarshalPrepareParams(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_THAT(bad.error().Message(), HasSubstr(c.want)) << c.text;
  }
}

TEST(ReuseParamsJSON, RoundTripKeepsOrderAndValues) {
  ReuseParams p;
  p.WorkspacesRoot = "/w";
  p.WorkDir = "/w/ws/t/workdir";
  p.Provider = "hermes";
  p.CodexVersion = "1";
  p.ResumeSessionID = "sess";
  p.OpenclawBin = "oc";
  // The line break inside the array must survive, as raw text is embedded without reformatting.
  p.McpConfig.text = "[1,\n 2]";
  p.CursorMcpAuthSource = "auth";
  p.OpenclawGateway = {"h", 0, "tok", false};
  p.Profile = "p";
  p.LocalDirectory = true;
  p.HermesSourceHome = "/h";
  p.HermesSourceMustExist = true;
  p.HermesEnv = StringMap{{"K", "V"}};
  p.HermesMemoryStore = "/m";
  p.HermesSessionStore = "/s";
  p.CodexCustomArgs = std::vector<std::string>{};  // present but empty: []
  p.Task = sampleTask();
  std::string text = MarshalReuseParams(p);
  EXPECT_THAT(topKeys(text), ElementsAre("WorkspacesRoot", "WorkDir", "Provider", "CodexVersion", "ResumeSessionID",
                                         "OpenclawBin", "McpConfig", "CursorMcpAuthSource", "OpenclawGateway",
                                         "Profile", "LocalDirectory", "HermesSourceHome", "HermesSourceMustExist",
                                         "HermesEnv", "HermesMemoryStore", "HermesSessionStore", "ReasonixEnv",
                                         "CodexCustomArgs", "Task"));
  // ReasonixEnv was not set above and the argument list was set but empty, so the two neighbours
  // show null and [] side by side.
  EXPECT_THAT(text, HasSubstr("\"ReasonixEnv\":null,\"CodexCustomArgs\":[]"));
  auto back = UnmarshalReuseParams(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(MarshalReuseParams(*back), text);
}

// Encodes the same environment three times: with a worktree that has no replay conflicts, with two
// conflicts, and with no worktree.
TEST(EnvironmentJSON, RoundTripWithWorktreeAndWithout) {
  Environment env;
  env.RootDir = "/w/ws/t";
  env.WorkDir = "/w/ws/t/worktree/sub";
  env.KelmConfigRoot = "/w/ws/t/kelm-config";
  env.CodexHome = "c";
  env.ClaudeSettingsPath = "cl";
  env.OpenclawConfigPath = "oc";
  env.OpenclawIncludeRoot = "oi";
  env.CursorDataDir = "cd";
  env.HermesHome = "hh";
  env.HermesSessionStore = "hs";
  env.HermesSessionHistoryPresent = true;
  env.QwenpawWorkspace = "qw";
  auto wt = std::make_shared<LocalWorktree>();
  wt->GitRoot = "/repo";
  wt->Path = "/w/ws/t/worktree";
  wt->WorkDir = env.WorkDir;
  wt->Branch = "kelm/zqt-1";
  wt->BaseCommit = "abc";
  wt->Continued = true;
  wt->createdBranch = true;
  wt->userState = "u";
  wt->priorState = "p";
  wt->owner = {"ws", "agent", "conv"};
  wt->tracksState = true;
  wt->snapshotPending = true;
  // The environment shares this object, so the later change through wt shows up in the next
  // encoding of env.
  env.LocalWorktree = wt;

  std::string text = MarshalEnvironment(env);
  EXPECT_THAT(topKeys(text), ElementsAre("RootDir", "WorkDir", "LocalDirectory", "KelmConfigRoot", "LocalWorktree",
                                         "CodexHome", "ClaudeSettingsPath", "OpenclawConfigPath",
                                         "OpenclawIncludeRoot", "CursorDataDir", "HermesHome", "HermesSessionStore",
                                         "HermesSessionHistoryPresent", "QwenpawWorkspace"));
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> wtKeys;
  // The nested record has its own order and mixed spelling: the capitalised names come first, then
  // the lower-case ones with underscores.
  for (auto it = doc["LocalWorktree"].begin(); it != doc["LocalWorktree"].end(); ++it) wtKeys.push_back(it.key());
  EXPECT_THAT(wtKeys, ElementsAre("GitRoot", "Path", "WorkDir", "Branch", "BaseCommit", "DirtyBaseCaptured",
                                  "Continued", "ReplayConflicts", "created_branch", "user_state", "prior_state",
                                  "owner", "tracks_state", "snapshot_pending"));
  // Conflicts were not set, and an empty list is written here as null.
  EXPECT_TRUE(doc["LocalWorktree"]["ReplayConflicts"].is_null());

  auto back = UnmarshalEnvironment(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the encoded texts covers the carried members in one step; the checks below look at
  // the decoded object directly.
  EXPECT_EQ(MarshalEnvironment(*back), text);
  ASSERT_NE(back->LocalWorktree, nullptr);
  EXPECT_EQ(back->LocalWorktree->owner, (branchOwner{"ws", "agent", "conv"}));
  EXPECT_TRUE(back->LocalWorktree->snapshotPending);
  EXPECT_FALSE(back->lockFile.IsOpen());

  wt->ReplayConflicts = {"a.txt", "b/c.txt"};
  text = MarshalEnvironment(env);
  EXPECT_THAT(text, HasSubstr("\"ReplayConflicts\":[\"a.txt\",\"b/c.txt\"],\"created_branch\":true"));
  back = UnmarshalEnvironment(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_THAT(back->LocalWorktree->ReplayConflicts, ElementsAre("a.txt", "b/c.txt"));

  env.LocalWorktree.reset();
  text = MarshalEnvironment(env);
  EXPECT_THAT(text, HasSubstr("\"LocalWorktree\":null"));
  back = UnmarshalEnvironment(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->LocalWorktree, nullptr);
  EXPECT_EQ(MarshalEnvironment(*back), text);
}

// GitRoot and user_state are valid and stand before the bad tracks_state, so a reader that filled
// the record as it went would already have changed two members. The old values must all still be
// there.
TEST(LocalWorktreeJSON, FailedDecodeLeavesTheRecordAsItWas) {
  LocalWorktree wt;
  wt.userState = "kept";
  wt.Branch = "b";
  JSONReader r(R"({"GitRoot":"/r","user_state":"new","tracks_state":"yes"})");
  auto st = ReadJSON(r, wt);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("LocalWorktree.tracks_state"));
  EXPECT_EQ(wt.userState, "kept");
  EXPECT_EQ(wt.Branch, "b");
  EXPECT_EQ(wt.GitRoot, "");
}

}  // namespace
}  // namespace prepare_params_test
}  // namespace kelm::daemon::execenv
