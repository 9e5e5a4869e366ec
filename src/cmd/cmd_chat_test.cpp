/*
 * Checks numVal alone, then runs the chat commands through a command-line harness against a fake
 * server. The fixture points the client at that server and gives both chat routes the same
 * messages, so a test varies only the arguments or the answer. One test compares the recorded
 * request targets with the arguments, the other compares the printed text with the answers.
 * Recorded requests pile up across runs and routes stay until replaced, so steps that depend on
 * either reset it first.
 */
#include "cmd/cmd_chat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_chat_test {
namespace {

using nlohmann::json;

TEST(ChatTest, NumVal) {
  // Zero and values that are not numbers give an empty text, but 0.5 gives "0" because it is not
  // zero before the cut. Fractions are cut toward zero, so -2.5 gives "-2", and 1e300 stops at the
  // largest 64-bit value.
  const std::pair<json, std::string> cases[] = {
      {0, ""},   {0.0, ""},        {3, "3"},   {3.0, "3"},     {3.9, "3"}, {-2.5, "-2"},
      {0.5, "0"}, {"3", ""},       {true, ""}, {nullptr, ""},  {json::array({1}), ""},
      {1e300, "9223372036854775807"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(numVal({{"n", v}}, "n"), want) << v.dump();
  EXPECT_EQ(numVal(json::object(), "n"), "");
  EXPECT_EQ(numVal(json::array({3}), "n"), "");
}

class ChatBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    // Built to exercise the table: a count stored as 3.0, an entry that is not an object, and a
    // message without author or thread whose count is zero.
    json messages = json::array({{{"ts", "1.0"}, {"role", "user"}, {"author", "Ann"}, {"thread_id", "T1"},
                                  {"reply_count", 3.0}, {"text", "hi"}},
                                 "junk",
                                 {{"ts", "2.0"}, {"role", "assistant"}, {"reply_count", 0}, {"text", "yo"}}});
    server_.Route("GET", "/api/chat/history", test::FakeResponse::Json(200, json{{"messages", messages}}.dump()));
    server_.Route("GET", "/api/chat/thread", test::FakeResponse::Json(200, json{{"messages", messages}}.dump()));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.target);
    return out;
  }
  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(ChatBinaryTest, Queries) {
  // Blanks become plus signs and slashes %2F, and the members come out in alphabetical order
  // whatever the order of the flags. A zero or negative limit and an empty cursor leave no query
  // at all.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"thread"}, "/api/chat/thread"},
      {{"thread", "T 1"}, "/api/chat/thread?id=T+1"},
      {{"thread", "T1", "--limit", "5", "--before", "c/1"}, "/api/chat/thread?before=c%2F1&id=T1&limit=5"},
      {{"history", "--limit", "0", "--before", ""}, "/api/chat/history"},
      {{"history", "--limit", "-3"}, "/api/chat/history"},
  };
  for (const auto& [args, want] : cases) {
    server_.ClearRequests();
    std::vector<std::string> full = {"chat"};
    full.insert(full.end(), args.begin(), args.end());
    test::CliResult r = h_.Run(full);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Compares the whole list, so a second request would fail the case as well.
    EXPECT_EQ(targets(), std::vector<std::string>{want});
  }
  server_.ClearRequests();
  // Too many arguments must be caught before anything is sent, hence the zero request count.
  test::CliResult r = h_.Run({"chat", "thread", "a", "b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(server_.RequestCount(), 0u);
  r = h_.Run({"chat", "history", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ChatBinaryTest, Rendering) {
  // An unknown format falls back to JSON, which passes on all three entries, including the one the
  // table skips.
  test::CliResult r = h_.Run({"chat", "history", "--output", "yaml"});
  EXPECT_EQ(json::parse(r.out)["messages"].size(), 3u);

  // The count 3.0 prints as 3, and the missing and zero values leave blank cells without shifting
  // the text column.
  r = h_.Run({"chat", "history", "--output", "table"});
  EXPECT_EQ(r.out,
            "TS   ROLE       AUTHOR  THREAD_ID  REPLIES  TEXT\n"
            "1.0  user       Ann     T1         3        hi\n"
            "2.0  assistant                              yo\n");
  r = h_.Run({"chat", "thread", "--output", "table"});
  EXPECT_EQ(r.out,
            "TS   ROLE       AUTHOR  TEXT\n"
            "1.0  user       Ann     hi\n"
            "2.0  assistant          yo\n");

  // With both a note and messages present, the table output shows only the note.
  server_.Route("GET", "/api/chat/history",
                test::FakeResponse::Json(200, R"({"note":"nothing here yet","messages":[{"text":"x"}]})"));
  r = h_.Run({"chat", "history", "--output", "table"});
  EXPECT_EQ(r.out, "nothing here yet\n");
  // Messages of the wrong type count as none, so only the header is left.
  server_.Route("GET", "/api/chat/history", test::FakeResponse::Json(200, R"({"messages":"no"})"));
  r = h_.Run({"chat", "history", "--output", "table"});
  EXPECT_EQ(r.out, "TS  ROLE  AUTHOR  THREAD_ID  REPLIES  TEXT\n");

  server_.Route("GET", "/api/chat/history", test::FakeResponse::Json(403, R"({"error":"not a chat task"})"));
  r = h_.Run({"chat", "history"});
  EXPECT_NE(r.exit_code, 0);
  // Nothing may reach standard output on failure, so a caller that parses it never mistakes an
  // error for an answer.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace cmd_chat_test
}  // namespace kelm::cmd
