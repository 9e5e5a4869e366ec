// An answer whose top-level shape is not the one the command expects is a
// decoding failure (exit code 1), never an empty result: reads that expect an
// object or a list, and deletes that expect no body (or an object).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace answer_shape_test {
namespace {

constexpr const char* kID = "0e0e0e0e-0000-4000-8000-000000000001";

class AnswerShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.RoutePrefix("", "/api/", [this](const test::RecordedRequest&) {
      return test::FakeResponse::Json(body_status_, body_);
    });
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", kID);
    h_.SetEnv("KELM_TOKEN", "kup_0123456789abcdef");
  }

  std::string body_;
  int body_status_ = 200;
  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(AnswerShapeTest, WrongShapeIsADecodeError) {
  enum class Want { object, list, none };
  struct Command {
    std::vector<std::string> args;
    Want want;
  };
  const std::vector<Command> commands = {
      {{"issue", "list"}, Want::object},
      {{"label", "get", kID}, Want::object},
      {{"project", "get", kID}, Want::object},
      {{"skill", "get", kID}, Want::object},
      {{"workspace", "get", kID}, Want::object},
      {{"autopilot", "get", kID}, Want::object},
      {{"autopilot", "list"}, Want::object},
      {{"autopilot", "create", "--title", "t", "--agent", kID, "--mode", "run_only"}, Want::object},
      {{"squad", "get", kID}, Want::object},
      {{"issue", "cancel-task", kID}, Want::object},
      {{"squad", "list"}, Want::list},
      {{"skill", "list"}, Want::list},
      {{"workspace", "list"}, Want::list},
      {{"squad", "delete", kID}, Want::none},
      {{"skill", "delete", kID, "--yes"}, Want::none},
      {{"project", "delete", kID}, Want::none},
      {{"runtime", "profile", "delete", kID}, Want::none},
  };
  struct Answer {
    std::string body;
    std::string type;
  };
  const std::vector<Answer> answers = {{"null", "null"}, {"\"text\"", "string"}, {"[]", "array"}, {"{}", "object"}};
  for (const Command& c : commands) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    const char* expected = c.want == Want::object ? "object" : c.want == Want::list ? "array" : "object or no body";
    for (const Answer& a : answers) {
      // Only the shapes the command does not take.
      if ((c.want == Want::list && a.type == "array") || (c.want != Want::list && a.type == "object")) continue;
      SCOPED_TRACE(name + "answer " + a.body);
      body_ = a.body;
      test::CliResult r = h_.Run(c.args);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      std::string want = "decode response: answer is " + a.type + ", expected " + expected + "\n";
      EXPECT_TRUE(r.err.ends_with(want)) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// A delete may answer with no body at all, or with an object it ignores.
TEST_F(AnswerShapeTest, DeletesTakeNoBodyOrAnObject) {
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{204, ""}, {200, " \n"}, {200, "{\"ok\":true}"}}) {
    SCOPED_TRACE(body);
    body_status_ = status;
    body_ = body;
    test::CliResult r = h_.Run({"squad", "delete", kID});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

}  // namespace
}  // namespace answer_shape_test
}  // namespace kelm::cmd
