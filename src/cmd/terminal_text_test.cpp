// Server text printed for a person reaches the terminal only in its escaped
// form: a server whose every text member clears the screen and retitles the
// window must not get ESC or BEL through any command's plain output.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace terminal_text_test {
namespace {

using nlohmann::json;

constexpr const char* kHostile = "\x1b[2J\x1b]0;title\x07";
constexpr const char* kShown = "\\x1b[2J\\x1b]0;title\\x07";
constexpr const char* kID = "0d0d0d0d-0000-4000-8000-000000000001";

// One object that serves every command below: the id stays usable in paths,
// every member a command prints is hostile.
json hostileObject() {
  json o = {{"id", kID}};
  for (const char* key : {"identifier", "name", "email", "status", "note", "title", "description", "leader_id",
                          "created_at", "invitee_email", "role", "instructions", "content"}) {
    o[key] = kHostile;
  }
  return o;
}

TEST(TerminalTextTest, ServerTextIsEscapedInPlainOutput) {
  test::FakeServer server;
  server.RoutePrefix("", "/api/", [](const test::RecordedRequest&) {
    return test::FakeResponse::Json(200, hostileObject().dump());
  });
  test::CliHarness h;
  h.SetEnv("KELM_SERVER_URL", server.URL());
  h.SetEnv("KELM_WORKSPACE_ID", kID);
  h.SetEnv("KELM_TOKEN", "kup_0123456789abcdef");

  const std::vector<std::vector<std::string>> commands = {
      {"auth", "status"},
      {"issue", "status", kID, "done"},
      {"issue", "comment", "add", "ZQT-1", "--content", "hello", "--output", "table"},
      {"agent", "archive", kID, "--output", "table"},
      {"agent", "restore", kID, "--output", "table"},
      {"chat", "history", "--output", "table"},
      {"chat", "thread", "--output", "table"},
      {"issue", "cancel-task", kID, "--output", "table"},
      {"skill", "refresh", kID, "--output", "table"},
      {"squad", "get", kID},
      {"workspace", "member", "invite", "ada@example.com", kID},
  };
  for (const auto& args : commands) {
    std::string name;
    for (const auto& a : args) name += a + " ";
    SCOPED_TRACE(name);
    test::CliResult r = h.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string* stream : {&r.out, &r.err}) {
      EXPECT_EQ(stream->find('\x1b'), std::string::npos) << *stream;
      EXPECT_EQ(stream->find('\x07'), std::string::npos) << *stream;
    }
    // The text did arrive, made visible.
    EXPECT_NE((r.out + r.err).find(kShown), std::string::npos) << r.out << r.err;
  }
}

// --output json escapes C1 controls too: U+009B is CSI on terminals that
// read 8-bit controls.
TEST(TerminalTextTest, JSONOutputEscapesC1Controls) {
  test::FakeServer server;
  json squad = {{"id", kID}, {"name", "\u009b2J\u0085"}};
  server.Route("GET", std::string("/api/squads/") + kID, test::FakeResponse::Json(200, squad.dump()));
  test::CliHarness h;
  h.SetEnv("KELM_SERVER_URL", server.URL());
  h.SetEnv("KELM_WORKSPACE_ID", kID);
  test::CliResult r = h.Run({"squad", "get", kID, "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"name\": \"\\u009b2J\\u0085\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\u009b"), std::string::npos);
}

}  // namespace
}  // namespace terminal_text_test
}  // namespace kelm::cmd
