// `skill` run as the real program against a fake service: the exact requests
// and outputs of each command, the content input rules and import results.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/multipart_form.h"
#include "support/temp_dir.h"

namespace kelm::cmd {
namespace cmd_skill_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests run the program through the harness against a local fake server, then compare exit
// codes, output and the requests the server recorded. SetUp points the program at that server and
// answers create and update; other routes are added by the test that needs them. GoogleTest builds
// a new fixture for each test, so routes and requests do not carry over, but the cases of one
// table share a server and clear its record where they look at requests. Refused input is checked
// by a request count of zero.
class SkillBinaryTest : public ::testing::Test {
 protected:
  // These settings reach each run unless the run overrides them, as the deletion test does with an
  // empty server URL. The workspace id should come back in the X-Workspace-ID header.
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    server_.Route("POST", "/api/skills", test::FakeResponse::Json(201, R"({"id":"s-1","name":"lint"})"));
    server_.Route("PUT", "/api/skills/s-1", test::FakeResponse::Json(200, R"({"id":"s-1","name":"lint2"})"));
  }
  // Binary mode keeps newlines and odd bytes as given. The stream is a temporary, so the file is
  // closed by the end of the statement, before the program opens it. A directory in the name must
  // already exist.
  std::string writeFile(const std::string& name, std::string_view bytes) {
    std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // An ASSERT cannot be used in a function that returns a value, so a missing request is recorded
  // as a failure and null is returned, which avoids calling back() on an empty list.
  json lastBody(std::string_view path) const {
    auto reqs = server_.RequestsTo(path);
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? json() : json::parse(reqs.back().body);
  }
  test::CliHarness h_;
  test::FakeServer server_;
  test::TempDir dir_;
};

TEST_F(SkillBinaryTest, CreateAndUpdateBodies) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
    const char* path;
    json want;
  };
  // Starts with a UTF-8 byte order mark and ends in two newlines, both of which a trimming reader
  // would lose.
  const std::string bomFile = writeFile("bom.md", "\xEF\xBB\xBF# Title\n\n");
  // The cases set create against update: the same --content "" is absent from one body and present
  // in the other. In the standard input case, "\\n" is a backslash and the letter n, followed by
  // two real newlines, so decoding escapes or trimming would both show up.
  const Case cases[] = {
      {"create drops empty content", {"skill", "create", "--name", "lint", "--content", ""}, "", "/api/skills",
       json{{"name", "lint"}}},
      {"create with description and config array",
       {"skill", "create", "--name", " lint ", "--description", "d", "--config", "[1,2]"}, "", "/api/skills",
       json{{"name", " lint "}, {"description", "d"}, {"config", {1, 2}}}},
      {"create keeps BOM and trailing newlines", {"skill", "create", "--name", "x", "--content-file", bomFile}, "",
       "/api/skills", json{{"name", "x"}, {"content", "\xEF\xBB\xBF# Title\n\n"}}},
      {"update sends empty content and name", {"skill", "update", "s-1", "--content", "", "--name", ""}, "",
       "/api/skills/s-1", json{{"name", ""}, {"content", ""}}},
      {"update config null", {"skill", "update", "s-1", "--config", "null"}, "", "/api/skills/s-1",
       json{{"config", nullptr}}},
      {"update content from stdin verbatim", {"skill", "update", "s-1", "--content-stdin"}, "body\\n\n\n",
       "/api/skills/s-1", json{{"content", "body\\n\n\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the first recorded request, whose header is checked below, could belong to an
    // earlier case.
    server_.ClearRequests();
    test::CliResult r = h_.Run(c.args, {.stdin_data = c.stdin_data});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Compares the whole body, so a member that should have been dropped fails the case just as a
    // missing one does. Member order does not matter.
    EXPECT_EQ(lastBody(c.path), c.want);
    EXPECT_EQ(server_.RequestsTo(c.path)[0].Header("X-Workspace-ID"), "ws-1");
  }
  // Create prints JSON by default, so the one-line message has to be asked for.
  test::CliResult r = h_.Run({"skill", "create", "--name", "lint", "--output", "table"});
  EXPECT_EQ(r.out, "Skill created: lint (s-1)\n");
}

TEST_F(SkillBinaryTest, InputRefusalsSendNothing) {
  const std::string empty = writeFile("empty.md", "");
  // The byte E9 opens a three-byte sequence in UTF-8, and a newline cannot continue it, so the
  // file is invalid.
  const std::string latin1 = writeFile("latin1.md", "caf\xE9\n");
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string wantErr;
  };
  // Several cases contain more than one mistake and so pin the order of the checks: import with
  // both sources and a bad strategy must complain about the sources. "Overwrite" shows that
  // strategies are case-sensitive.
  const Case cases[] = {
      {{"skill", "create", "--name", "x", "--content", "a", "--content-stdin"}, "",
       "--content, --content-stdin, and --content-file are mutually exclusive"},
      {{"skill", "create", "--name", "x", "--content-file", empty}, "", "file content for --content-file is empty"},
      {{"skill", "create", "--name", "x", "--content-file", latin1}, "",
       "file content for --content-file must be valid UTF-8"},
      {{"skill", "create", "--name", "x", "--content-stdin"}, "", "stdin content for --content-stdin is empty"},
      {{"skill", "create", "--name", "x", "--content-file", dir_ / "missing.md"}, "", "read file for --content-file: "},
      {{"skill", "create", "--content", "a"}, "", "--name is required"},
      {{"skill", "create", "--name", "x", "--config", ""}, "", "--config must be valid JSON: "},
      {{"skill", "update", "s-1"}, "", "no fields to update; use --name, --description, --content, or --config"},
      {{"skill", "search", "  \t "}, "", "query is required"},
      // Were stdin read first, its emptiness would be the complaint.
      {{"skill", "files", "upsert", "s-1", "--content-stdin"}, "", "--path is required"},
      {{"skill", "files", "upsert", "s-1", "--path", "a.md", "--content", ""}, "", "--content is required"},
      {{"skill", "import"}, "", "either --url or --file is required"},
      {{"skill", "import", "--url", "u", "--file", "f", "--on-conflict", "bad"}, "",
       "--url and --file are mutually exclusive"},
      {{"skill", "import", "--url", "u", "--on-conflict", "Overwrite", "extra", "words"}, "",
       "--on-conflict must be one of: fail, overwrite, rename, skip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantErr);
    test::CliResult r = h_.Run(c.args, {.stdin_data = c.stdin_data});
    EXPECT_EQ(r.exit_code, 1);
    // Looks for a part of the output, since some expected texts are only the start of a message
    // whose end comes from the system or the JSON parser.
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
  }
  // The record is not cleared between cases, so this one count covers them all.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(SkillBinaryTest, OversizedStdinNamesTheFlag) {
  test::CliResult r = h_.Run({"skill", "create", "--name", "x", "--content-stdin"},
                             {.stdin_data = std::string((16u << 20) + 1, 'a')});
  EXPECT_EQ(r.exit_code, 1);
  // The failure output is cut to 200 characters in case the message contains the input.
  EXPECT_NE(r.err.find("read stdin for --content-stdin: "), std::string::npos) << r.err.substr(0, 200);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(SkillBinaryTest, DeleteConfirmation) {
  // The route uses the escaped path, so an id sent with a bare slash would not match it. The
  // prompt below still shows the id as typed.
  server_.Route("DELETE", "/api/skills/s%2F1", test::FakeResponse::Json(200, "{}"));
  const std::string prompt = "Are you sure you want to delete skill s/1? This cannot be undone. [y/N] ";
  // A refusal, a blank line and the end of input must all decline.
  for (const char* no : {"n\n", "\n", ""}) {
    // No server configured: the prompt comes before the client.
    test::CliResult r = h_.Run({"skill", "delete", "s/1"}, {.stdin_data = no, .env = {{"KELM_SERVER_URL", ""}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, prompt + "Aborted.\n");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Upper case and trailing blanks still count as a yes.
  test::CliResult r = h_.Run({"skill", "delete", "s/1"}, {.stdin_data = "YES  \n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The result follows the prompt on the same line, because the typed newline goes to the
  // program's input, not its output.
  EXPECT_EQ(r.out, prompt + "Skill deleted: s/1\n");
  auto reqs = server_.RequestsTo("/api/skills/s%2F1");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
}

TEST_F(SkillBinaryTest, ListGetSearchAndFileTables) {
  server_.Route("GET", "/api/skills",
                test::FakeResponse::Json(200, R"([{"id":"s-1","name":"lint","description":"d","created_at":"t"}])"));
  server_.Route("GET", "/api/skills/s-1",
                test::FakeResponse::Json(200, R"({"id":"s-1","name":"lint","description":"d","created_at":"t","content":"BODY"})"));
  server_.Route("GET", "/api/skills/search", test::FakeResponse::Json(200, R"([{"name":"n","url":"u","source":"s","install_count":1234567,"description":"x"}])"));
  // One row for each way a size can arrive: a number large enough for a bigger unit, a small
  // number, a string and a negative fraction. The last three rows also lack their dates.
  server_.Route("GET", "/api/skills/s-1/files",
                test::FakeResponse::Json(200, R"([{"id":"f1","path":"a","size":1536,"created_at":"c","updated_at":"u"},
                                                 {"id":"f2","path":"b","size":100},
                                                 {"id":"f3","path":"c","size":"12"},
                                                 {"id":"f4","path":"d","size":-3.7}])"));
  // Only JSON is treated specially, so an unknown format such as "yaml" falls back to the table.
  test::CliResult r = h_.Run({"skill", "list", "--output", "yaml"});
  EXPECT_EQ(r.out, "ID   NAME  DESCRIPTION  CREATED_AT\ns-1  lint  d            t\n");

  r = h_.Run({"skill", "get", "s-1", "--with-content", "--output", "table"});
  // The body was requested and received, yet the table is the same as without it.
  EXPECT_EQ(r.out, "ID   NAME  DESCRIPTION  CREATED_AT\ns-1  lint  d            t\n");
  EXPECT_EQ(server_.RequestsTo("/api/skills/s-1").back().raw_query, "include=content");
  r = h_.Run({"skill", "get", "s-1"});
  EXPECT_EQ(server_.RequestsTo("/api/skills/s-1").back().raw_query, "include=metadata");
  // JSON output passes on what the server sent, even a body that the metadata query did not ask
  // for.
  EXPECT_EQ(json::parse(r.out)["content"], "BODY");

  r = h_.Run({"skill", "search", "  a b "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server_.RequestsTo("/api/skills/search").back().raw_query, "q=a+b");

  r = h_.Run({"skill", "files", "list", "s-1"});
  // The missing dates are padded with blanks, so the expected rows end in spaces that must be kept
  // when editing.
  EXPECT_EQ(r.out,
            "ID  PATH  SIZE     CREATED_AT  UPDATED_AT\n"
            "f1  a     1.5 KiB  c           u\n"
            "f2  b     100 B                \n"
            "f3  c     12                   \n"
            "f4  d     -3 B                 \n");
  r = h_.Run({"skill", "files", "list", "s-1", "--with-content"});
  // With bodies requested, the SIZE column is gone.
  EXPECT_TRUE(r.out.starts_with("ID  PATH  CREATED_AT  UPDATED_AT\n")) << r.out;
  EXPECT_EQ(server_.RequestsTo("/api/skills/s-1/files").back().raw_query, "include=content");
}

// A one-line text file must keep its final newline on the way to the service. The odd output value
// "t" selects the text message.
TEST_F(SkillBinaryTest, FilesUpsertKeepsTrailingNewline) {
  server_.Route("PUT", "/api/skills/s-1/files", test::FakeResponse::Json(200, R"({"id":"f1","path":"a.md"})"));
  test::CliResult r = h_.Run({"skill", "files", "upsert", "s-1", "--path", "a.md", "--content-stdin", "--output", "t"},
                             {.stdin_data = "line\n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Skill file upserted: a.md (f1)\n");
  EXPECT_EQ(lastBody("/api/skills/s-1/files"), json({{"path", "a.md"}, {"content", "line\n"}}));
}

TEST_F(SkillBinaryTest, ImportResults) {
  struct Case {
    const char* name;
    test::FakeResponse answer;
    std::vector<std::string> extra;
    int wantExit;
    std::string wantOut;
    std::string wantErr;  // substring
  };
  // The cases cover answers that are import results, older answers, and bodies that are neither.
  // The 5000-letter reason makes a body longer than what the client keeps, so the rest no longer
  // parses and the ordinary error is shown. In the JSON case "reason" precedes "status" because
  // the library sorts keys.
  const Case cases[] = {
      {"conflict result", test::FakeResponse::Json(409, R"({"status":"conflict","reason":"R1","existing_skill":{"id":"I","name":"N"}})"),
       {}, 1, "Skill import conflict: N (I)\nReason: R1\n", "R1"},
      {"conflict result as JSON", test::FakeResponse::Json(409, R"({"status":"conflict","reason":"R1"})"),
       {"--output", "json"}, 1, "{\n  \"reason\": \"R1\",\n  \"status\": \"conflict\"\n}\n", "R1"},
      {"legacy conflict", test::FakeResponse::Json(409, R"({"existing_skill":{"id":"I","name":"N"}})"), {}, 1,
       "Skill import conflict: N (I)\nReason: a skill with this name already exists; use --on-conflict overwrite to "
       "replace it or --on-conflict rename to import a copy\n",
       "a skill with this name already exists; use --on-conflict overwrite"},
      {"failed", test::FakeResponse::Json(422, R"({"status":"failed","reason":"bad zip"})"), {}, 1,
       "Skill import failed: bad zip\n", "bad zip"},
      {"plain-text 409", test::FakeResponse::Text(409, "conflict!"), {"--debug"}, 1, "",
       "import skill: POST /api/skills/import returned 409: conflict!"},
      {"result cut at 4096 bytes", test::FakeResponse::Json(409, R"({"status":"conflict","reason":")" +
                                                                    std::string(5000, 'r') + R"("})"),
       {"--debug"}, 1, "", "import skill: POST /api/skills/import returned 409: {\"status\":\"conflict\""},
      {"JSON without either member, 404", test::FakeResponse::Json(404, R"({"error":"nope"})"), {}, 4, "", ""},
      {"old success", test::FakeResponse::Json(200, R"({"id":"s-9","name":"old"})"), {}, 0,
       "Skill imported: old (s-9)\n", ""},
      {"skipped", test::FakeResponse::Json(200, R"({"status":"skipped","reason":"same","existing_skill":{"id":"I","name":"N"}})"),
       {}, 0, "Skill skipped: N (I)\nReason: same\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Route("POST", "/api/skills/import", c.answer);
    std::vector<std::string> args = {"skill", "import", "--url", "https://x.example/s", "--output", "table"};
    // Appended last, so a case's own --output json overrides the table set above.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, c.wantExit) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    // An empty expected text is found in any output, so such cases check nothing here.
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
    // No case passes --on-conflict, so this also shows that the default strategy is sent.
    EXPECT_EQ(lastBody("/api/skills/import"), json({{"url", "https://x.example/s"}, {"on_conflict", "fail"}}));
  }
}

TEST_F(SkillBinaryTest, ImportArchiveUploadsLastPathElement) {
  server_.Route("POST", "/api/skills/import",
                test::FakeResponse::Json(200, R"({"status":"created","skill":{"id":"s-2","name":"a"}})"));
  // Where a backslash separates directories, this one must exist before the file is written. On
  // POSIX the backslashes are part of the file's name, and the upload must still be called
  // "a.skill".
  fs::create_directories(dir_ / "dir\\sub");
  const std::string path = writeFile("dir\\sub\\a.skill", "PK-archive");
  test::CliResult r = h_.Run({"skill", "import", "--file", path, "--on-conflict", "rename", "--output", "text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Skill imported: a (s-2)\n");
  auto reqs = server_.RequestsTo("/api/skills/import");
  ASSERT_EQ(reqs.size(), 1u);
  auto form = reqs[0].Form();
  ASSERT_TRUE(form.has_value()) << form.error().Message();
  // Exactly two parts, with the file ahead of the strategy; the checks below go by position.
  ASSERT_EQ(form->size(), 2u);
  EXPECT_EQ((*form)[0].name, "file");
  EXPECT_EQ((*form)[0].filename, "a.skill");
  EXPECT_EQ((*form)[0].data, "PK-archive");
  EXPECT_EQ((*form)[1].name, "on_conflict");
  EXPECT_EQ((*form)[1].data, "rename");
}

TEST_F(SkillBinaryTest, Labels) {
  const std::string labelID = "0a1b2c3d-0000-4000-8000-000000000001";
  server_.Route("GET", "/api/labels",
                test::FakeResponse::Json(200, R"({"labels":[{"id":")" + labelID + R"(","name":"L","color":"red"}]})"));
  server_.Route("POST", "/api/skills/a%2Fb/labels",
                test::FakeResponse::Json(200, R"({"labels":[{"id":")" + labelID + R"(","name":"L","color":"red"}]})"));
  server_.Route("DELETE", "/api/skills/a%2Fb/labels/" + labelID, test::FakeResponse::Json(200, "{}"));
  // Fails on purpose: the detach below succeeds, and this is the re-read after it.
  server_.Route("GET", "/api/skills/a%2Fb/labels", test::FakeResponse::Json(500, "gone"));
  server_.Route("GET", "/api/skills/s-1/labels", test::FakeResponse::Json(200, "{}"));

  // A full UUID: no lookup.
  test::CliResult r = h_.Run({"skill", "label", "add", "a/b", labelID});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The table shortens the id to its first eight characters unless --full-id is given.
  EXPECT_EQ(r.out, "ID        NAME  COLOR\n0a1b2c3d  L     red\n");
  EXPECT_EQ(server_.RequestsTo("/api/labels").size(), 0u);
  EXPECT_EQ(lastBody("/api/skills/a%2Fb/labels"), json({{"label_id", labelID}}));

  // An 8-digit prefix lists the skill labels first.
  server_.ClearRequests();
  r = h_.Run({"skill", "label", "remove", "a/b", "0a1b2c3d"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The failed re-read costs only the listing: the exit code stays 0 and a short message takes its
  // place.
  EXPECT_EQ(r.out, "Label detached.\n");
  auto all = server_.Requests();
  // The lookup, the detach and the re-read, in that order. The lookup must ask for skill labels
  // only.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, "/api/labels");
  EXPECT_NE(all[0].raw_query.find("resource_type=skill"), std::string::npos);
  EXPECT_EQ(all[1].method, "DELETE");
  EXPECT_EQ(all[2].method, "GET");
  // The same failed re-read in JSON form, this time with a full UUID.
  r = h_.Run({"skill", "label", "remove", "a/b", labelID, "--output", "json"});
  EXPECT_EQ(r.out, "{\n  \"detached\": true\n}\n");

  r = h_.Run({"skill", "label", "list", "s-1"});
  // This server answer has no labels member: the table is a bare header and the JSON below is
  // null.
  EXPECT_EQ(r.out, "ID  NAME  COLOR\n");
  r = h_.Run({"skill", "label", "list", "s-1", "--output", "json"});
  EXPECT_EQ(r.out, "null\n");
}

}  // namespace
}  // namespace cmd_skill_test
}  // namespace kelm::cmd
