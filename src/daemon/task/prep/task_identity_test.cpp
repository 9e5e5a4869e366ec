/*
 * Checks the two gates a task passes before preparation by running tables of hand-built tasks
 * through them and comparing exact error texts. The identity table also checks that each failure
 * wraps the sentinel error, and the token table that an accepted token comes back trimmed.
 */
#include "daemon/task/prep/task_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::daemon::task {
namespace task_identity_test {
namespace {

// A nullopt payload ID leaves t.Agent unset, which is a different case from a payload whose ID is
// wrong.
Task taskWithAgent(std::string agentID, std::optional<std::string> payloadID) {
  Task t;
  t.ID = "t-1";
  t.AgentID = std::move(agentID);
  if (payloadID) {
    t.Agent = AgentData{};
    t.Agent->ID = *payloadID;
  }
  return t;
}

TEST(ValidateTaskIdentity, RulesInOrderEachWrappingTheSentinel) {
  struct Case {
    const char* name;
    Task task;
    std::string want;
  };
  // The first two rows break two rules at once (a blank ID with a payload that differs, a blank ID
  // with no payload), so they pin that the blank check wins.
  const Case cases[] = {
      {"blank agent id", taskWithAgent(" ", "a-1"), "invalid task identity: task t-1 has no authoritative agent_id"},
      {"blank agent id and no payload", taskWithAgent("\t", std::nullopt),
       "invalid task identity: task t-1 has no authoritative agent_id"},
      {"missing payload", taskWithAgent("a-1", std::nullopt),
       "invalid task identity: task t-1 has no agent payload (agent_id=a-1)"},
      {"payload id differs by blanks", taskWithAgent("a-1", " a-1 "),
       "invalid task identity: task t-1 agent_id=a-1 but agent.id= a-1 "},
      {"agent id padded, payload bare", taskWithAgent(" a-1", "a-1"),
       "invalid task identity: task t-1 agent_id= a-1 but agent.id=a-1"},
      {"payload id of another agent", taskWithAgent("a-1", "a-2"),
       "invalid task identity: task t-1 agent_id=a-1 but agent.id=a-2"},
  };
  for (const Case& c : cases) {
    auto st = validateTaskIdentity(c.task);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_TRUE(Is(st.error(), errInvalidTaskIdentity())) << c.name;
  }
  EXPECT_TRUE(validateTaskIdentity(taskWithAgent("a-1", "a-1")).has_value());
  // An error with the same text but no wrapping must not match: Is compares identity, not wording.
  EXPECT_FALSE(Is(Errorf("invalid task identity"), errInvalidTaskIdentity()));
}

TEST(TaskScopedAuthToken, AcceptsOnlyTaskTokens) {
  struct Case {
    std::string token;
    std::string wantToken;
    std::string wantError;
  };
  // The prefix must open the trimmed token in exact case: "x kat_1" and "KAT_x" fail, " kat_x "
  // yields "kat_x", and a bare "kat_" passes because nothing is required after the prefix.
  const Case cases[] = {
      {"", "", "server did not provide task-scoped auth token"},
      {" \t\n", "", "server did not provide task-scoped auth token"},
      {"kat", "", "server provided non-task-scoped auth token"},
      {"kat-x", "", "server provided non-task-scoped auth token"},
      {"KAT_x", "", "server provided non-task-scoped auth token"},
      {"kus_user-token", "", "server provided non-task-scoped auth token"},
      {"x kat_1", "", "server provided non-task-scoped auth token"},
      {" kat_x ", "kat_x", ""},
      {"kat_", "kat_", ""},
  };
  for (const Case& c : cases) {
    Task t;
    t.AuthToken = c.token;
    auto got = taskScopedAuthToken(t);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.token;
      EXPECT_EQ(*got, c.wantToken);
    } else {
      ASSERT_FALSE(got.has_value()) << c.token;
      EXPECT_EQ(got.error().Message(), c.wantError) << c.token;
    }
  }
}

}  // namespace
}  // namespace task_identity_test
}  // namespace kelm::daemon::task
