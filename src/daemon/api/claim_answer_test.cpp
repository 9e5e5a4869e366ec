/*
 * Checks what the claim answer reader takes, drops and reports, by running tables of JSON bodies
 * through it. ReadBothWays reads each body once whole and once byte by byte, and the same
 * expectations are applied to both results. The tables separate three outcomes: single records
 * that fail alone, faults that fail the whole claim, and faults that come after some records and
 * still hand those over. Limits of 1500 and 2000 bytes keep the oversized bodies short; the last
 * test pins the real default.
 */
#include "daemon/api/claim_answer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::daemon {
namespace claim_answer_test {
namespace {

// Builds a record of 81 bytes for a two-character id, with the runtime id derived from it (t1
// gives rt-t1). extra is raw JSON for further members, without a leading comma; a value of the
// wrong kind there makes the record undecodable.
std::string TaskJSON(const std::string& id, const std::string& extra = "") {
  std::string t = R"({"id":")" + id + R"(","agent_id":"a","runtime_id":"rt-)" + id +
                  R"(","issue_id":"i","workspace_id":"w")";
  if (!extra.empty()) t += "," + extra;
  return t + "}";
}

// A null entry shows up here as an empty string, which lets the tables check its place in the
// order.
std::vector<std::string> IDs(const claimTasksResult& r) {
  std::vector<std::string> out;
  for (const auto& t : r.Tasks) out.push_back(t.ID);
  return out;
}

// Every answer is read whole and one byte at a time: the pieces an HTTP
// body arrives in must not change what is read.
std::vector<Result<claimTasksResult>> ReadBothWays(const std::string& body, size_t limit) {
  std::vector<Result<claimTasksResult>> out;
  out.push_back(decodeClaimAnswer(body, limit));
  claimAnswerReader bytewise(limit);
  Status fed;
  // Stops at the first failed Feed and gives that error to End, just as decodeClaimAnswer does, so
  // the two results differ only in how the bytes were cut up.
  for (size_t i = 0; i < body.size() && fed; ++i) fed = bytewise.Feed(std::string_view(body).substr(i, 1));
  out.push_back(bytewise.End(fed ? Error() : fed.error()));
  return out;
}

TEST(ClaimAnswerReader, TasksThatCannotBeTakenFailAloneWithTheirIds) {
  // Longer than the 2000-byte limit by itself. The record around it adds 17 bytes before and 47
  // after, hence the 3064 in the expected reason; its ids come after this member, so they must be
  // found once the record's bytes are already being dropped.
  const std::string big(3000, 'x');
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> taken;
    // An empty Reason stands for a decode failure, of which only the "decode task: " prefix is
    // checked.
    std::vector<untakenTask> untaken;
    bool hint = false;
  };
  const Case cases[] = {
      {"plain", R"({"tasks":[)" + TaskJSON("t1") + "," + TaskJSON("t2") + R"(],"claim_poll_hint_supported":true})",
       {"t1", "t2"}, {}, true},
      {"oversized among normal ones, its id after the big member",
       " {\"claim_poll_hint_supported\" : true, \"tasks\" : [ " + TaskJSON("t1") + " , " +
           R"({"chat_message":")" + big + R"(","id":"t2","runtime_id":"rt-2","agent_id":"a"})" + " , " +
           TaskJSON("t3") + " ] } ",
       {"t1", "t3"},
       {{"t2", "rt-2", "task record of 3064 bytes does not fit in the claim answer's limit of 2000 bytes"}},
       true},
      {"a member of the wrong kind", R"({"tasks":[)" + TaskJSON("t1", R"("issue_status":5)") + "," + TaskJSON("t2") + "]}",
       {"t2"}, {{"t1", "rt-t1", ""}}},
      {"not an object, no id", R"({"tasks":[7,"x",)" + TaskJSON("t1") + "]}", {"t1"},
       {{"", "", ""}, {"", "", ""}}},
      {"null entries stay in their place", R"({"tasks":[)" + TaskJSON("t1") + ",null," + TaskJSON("t3") + "]}",
       {"t1", "", "t3"}, {}},
      {"names in any case and escaped", R"({"T\u0061SKS":[{"ID":"\u0074-e","Runtime_Id":"r\"1","issue_status":[]}]})",
       {}, {{"t-e", "r\"1", ""}}},
      {"an id inside a nested record is not the task's",
       R"({"tasks":[{"agent":{"id":"inner"},"issue_status":1,"id":"outer"}]})", {}, {{"outer", "", ""}}},
      {"no task list", R"({"next_deferred_task_after_ms":5})", {}, {}},
      {"null task list", R"({"tasks":null})", {}, {}},
      {"empty task list", R"({"tasks":[ ]})", {}, {}},
      {"null answer", "null", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& got : ReadBothWays(c.body, 2000)) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(IDs(*got), c.taken);
      // The first row has the hint after the task list and the second before it, so putting null
      // in the list's place must disturb neither side.
      EXPECT_EQ(got->ClaimPollHintSupported, c.hint);
      ASSERT_EQ(got->Untaken.size(), c.untaken.size());
      for (size_t i = 0; i < c.untaken.size(); ++i) {
        EXPECT_EQ(got->Untaken[i].ID, c.untaken[i].ID) << i;
        EXPECT_EQ(got->Untaken[i].RuntimeID, c.untaken[i].RuntimeID) << i;
        if (!c.untaken[i].Reason.empty()) {
          EXPECT_EQ(got->Untaken[i].Reason, c.untaken[i].Reason) << i;
        } else {
          EXPECT_TRUE(got->Untaken[i].Reason.starts_with("decode task: ")) << got->Untaken[i].Reason;
        }
      }
    }
  }
}

TEST(ClaimAnswerReader, TheLimitCountsEveryTaskKept) {
  // Each task fits alone; the one that would pass the limit with the
  // others is the one that goes.
  const std::string body = R"({"tasks":[)" + TaskJSON("t1", R"("chat_message":")" + std::string(700, 'a') + "\"") +
                           "," + TaskJSON("t2", R"("chat_message":")" + std::string(700, 'b') + "\"") + "," +
                           TaskJSON("t3") + "]}";
  // The outer part up to the list is held as {"tasks":null, 13 bytes, and t1 takes 799, so 812 are
  // kept. t2, also 799, would bring that to 1611, over 1500, and is dropped without being charged.
  // t3 needs only 81 and still fits.
  for (auto& got : ReadBothWays(body, 1500)) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(IDs(*got), (std::vector<std::string>{"t1", "t3"}));
    ASSERT_EQ(got->Untaken.size(), 1u);
    EXPECT_EQ(got->Untaken[0].ID, "t2");
  }
}

// No task record begins in any of these rows, so Cut finds nothing to hand over and End returns
// the error itself.
TEST(ClaimAnswerReader, FaultsOfTheWholeAnswerFailTheClaim) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the start of the error
  } cases[] = {
      {"not JSON", "<html>", "invalid character '<'"},
      {"empty", "", "unexpected end of JSON input"},
      {"a comma too many", R"({"tasks":[,]})", "invalid character \",\" in the task list"},
      {"cut short in the list", R"({"tasks":[)", "unexpected end of JSON input"},
      {"cut short after the list", R"({"tasks":[])", "unexpected end of JSON input"},
      {"a hint of the wrong kind", R"({"tasks":[],"claim_poll_hint_supported":"yes"})", "json: cannot unmarshal"},
      {"trailing data", R"({"tasks":[]} x)", "invalid character 'x' after top-level value"},
      {"too much outside the tasks", R"({"x":")" + std::string(3000, 'x') + R"(","tasks":[]})",
       "invalid response body: claim answer exceeds 2000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& got : ReadBothWays(c.body, 2000)) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

TEST(ClaimAnswerReader, AFaultAfterWholeTasksHandsThemOver) {
  // The server dispatched them before the fault: they are taken, the
  // record the fault fell in is failed, and the fault is the cut.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> taken;
    std::vector<std::string> untaken;
    std::string cut;  // the start of answerCut
  } cases[] = {
      {"a comma too many", R"({"tasks":[)" + TaskJSON("t1") + ",]}", {"t1"}, {}, "invalid character \"]\" in the task list"},
      {"no comma", R"({"tasks":[)" + TaskJSON("t1") + " " + TaskJSON("t2") + "]}", {"t1"}, {},
       "invalid character \"{\" in the task list"},
      {"ends after a task", R"({"tasks":[)" + TaskJSON("t1"), {"t1"}, {}, "unexpected end of JSON input"},
      {"ends inside a task", R"({"tasks":[)" + TaskJSON("t1") + R"(,{"id":"t2","runtime_id":"rt-t2","agent_id")",
       {"t1"}, {"t2"}, "unexpected end of JSON input"},
      {"a hint of the wrong kind", R"({"tasks":[)" + TaskJSON("t1") + R"(],"claim_poll_hint_supported":"yes"})",
       {"t1"}, {}, "json: cannot unmarshal"},
      {"trailing data", R"({"tasks":[)" + TaskJSON("t1") + "]} x", {"t1"}, {}, "invalid character 'x'"},
      {"too much after the tasks", R"({"tasks":[)" + TaskJSON("t1") + R"(],"x":")" + std::string(3000, 'x') + "\"}",
       {"t1"}, {}, "invalid response body: claim answer exceeds 2000 bytes"},
      {"an unreadable task before the fault", R"({"tasks":[)" + TaskJSON("t1", R"("issue_status":5)") + ",]}", {},
       {"t1"}, "invalid character \"]\" in the task list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some of these faults stop Feed (a broken list, the limit), others appear only in Finish (a
    // short answer, a wrong kind, trailing data). End must hand over the tasks in both cases.
    for (auto& got : ReadBothWays(c.body, 2000)) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(IDs(*got), c.taken);
      std::vector<std::string> untaken;
      for (const auto& u : got->Untaken) untaken.push_back(u.ID);
      EXPECT_EQ(untaken, c.untaken);
      ASSERT_TRUE(got->answerCut);
      EXPECT_TRUE(got->answerCut.Message().starts_with(c.cut)) << got->answerCut.Message();
      // Cut fills a fresh result and does not decode rest_, so the hint keeps its default.
      EXPECT_FALSE(got->ClaimPollHintSupported);
    }
  }
}

TEST(ClaimAnswerReader, TheLimitIsTheWebsocketsMessageLimit) {
  EXPECT_EQ(kMaxClaimAnswerBytes, kTaskWakeupReadLimit);
  // 64 << 20 is 67,108,864 bytes; a change to the websocket's limit has to be made here as well.
  EXPECT_EQ(kMaxClaimAnswerBytes, size_t(64) << 20);
}

}  // namespace
}  // namespace claim_answer_test
}  // namespace kelm::daemon
