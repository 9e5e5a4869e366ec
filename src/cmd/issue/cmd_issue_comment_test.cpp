#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "cmd/issue/cmd_issue_attachment.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::cmd {
namespace cmd_issue_comment_test {
namespace {

using nlohmann::json;

// ---- the attachment rules ----

cli::AttachmentResponse upload(std::string id, std::string markdownURL, std::string filename,
                               std::string contentType) {
  cli::AttachmentResponse a;
  a.ID = std::move(id);
  a.MarkdownURL = std::move(markdownURL);
  a.Filename = std::move(filename);
  a.ContentType = std::move(contentType);
  return a;
}

TEST(IssueAttachmentTest, ReferencesAppended) {
  const auto png = upload("att-1", "/u/a.png", "shots/a[1].png", "image/png");
  const auto log = upload("att-2", "/u/b.log", "b.log", "text/plain");
  const std::string refs = "![a\\[1\\].png](/u/a.png)\n\n!file[b.log](/u/b.log)";
  struct Case {
    std::string text;
    std::vector<cli::AttachmentResponse> uploads;
    std::string want;
  };
  const Case cases[] = {
      {"Report\n\n\n", {png, log}, "Report\n\n" + refs},
      {"   \n\t", {png, log}, refs},
      {"", {png, log}, refs},
      {"see /u/a.png", {png, log}, "see /u/a.png\n\n!file[b.log](/u/b.log)"},
      {"see /api/attachments/att-2 here", {png, log}, "see /api/attachments/att-2 here\n\n![a\\[1\\].png](/u/a.png)"},
      {"all: /u/a.png /u/b.log\n", {png, log}, "all: /u/a.png /u/b.log\n"},
      {"none", {}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(appendAttachmentReferences(c.text, c.uploads), c.want);
  }
  // An upload with neither URL nor id is never "already referenced".
  EXPECT_FALSE(descriptionReferencesAttachment("anything", upload("", "", "x", "")));
  EXPECT_FALSE(descriptionReferencesAttachment("", png));
}

TEST(IssueAttachmentTest, OrderedUnionAndURLs) {
  EXPECT_EQ(appendUniqueStrings({" a", "b", ""}, {"a ", "c"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(appendUniqueStrings({}, {"  ", "x", "x"}), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(isHTTPURL("  https://x/y"));
  EXPECT_TRUE(isHTTPURL("http://x"));
  EXPECT_FALSE(isHTTPURL("HTTPS://x"));
  EXPECT_FALSE(isHTTPURL("ftp://x"));
  EXPECT_FALSE(isHTTPURL("./https://x"));
}

TEST(IssueAttachmentTest, QuickCreateIDs) {
  const std::string prefix = "parse KELM_QUICK_CREATE_ATTACHMENT_IDS: ";
  struct Case {
    std::string raw;
    std::vector<std::string> ids;
    std::string errPrefix;  // non-empty: must fail with this start
  };
  const Case cases[] = {
      {R"([" id-1 ", "id-2", "id-1", "  "])", {"id-1", "id-2"}, ""},
      {"", {}, ""},
      {"  \n", {}, ""},
      {"null", {}, ""},
      {"[]", {}, ""},
      {"word", {}, prefix},
      {R"({"a":"b"})", {}, prefix + "cannot decode object into a list of texts"},
      {R"(["a", 7])", {}, prefix + "element 1 is number, expected string"},
      {R"(["a"] x)", {}, prefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parseQuickCreateAttachmentIDs(c.raw);
    if (c.errPrefix.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.ids);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.errPrefix)) << got.error().Message();
      EXPECT_GT(got.error().Message().size(), prefix.size());
    }
  }
  test::ScopedEnv env({{"KELM_QUICK_CREATE_ATTACHMENT_IDS", R"(["x","x"])"}});
  auto fromEnv = quickCreateAttachmentIDsFromEnv();
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(*fromEnv, (std::vector<std::string>{"x"}));
}

TEST(IssueAttachmentTest, UploadDeadline) {
  using std::chrono::seconds;
  struct Case {
    const char* timeout;
    seconds attaching, plain;
  };
  const Case cases[] = {{"10s", seconds(60), seconds(15)}, {"100", seconds(105), seconds(105)}};
  for (const Case& c : cases) {
    test::ScopedEnv env({{"KELM_HTTP_TIMEOUT", c.timeout}});
    EXPECT_EQ(uploadCommandTimeout(true), c.attaching) << c.timeout;
    EXPECT_EQ(uploadCommandTimeout(false), c.plain) << c.timeout;
  }
}

// ---- the commands against a fake service ----

constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";
constexpr const char* kMemberID = "5e1f0000-0000-4000-8000-00000000000a";

class CommentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    json issue = {{"id", kIssueID}, {"identifier", "ZQT-1"}, {"title", "t"}};
    server_.Route("GET", "/api/issues/ZQT-1", test::FakeResponse::Json(200, issue.dump()));
    commentsPath_ = std::string("/api/issues/") + kIssueID + "/comments";
    ASSERT_TRUE(work_.ok());
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  void write(const std::string& path, const std::string& data) const { std::ofstream(path, std::ios::binary) << data; }

  test::CliResult inWork(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                         std::string in = {}) const {
    test::CliRunOptions o;
    o.cwd = work_.str();
    o.env = std::move(env);
    o.stdin_data = std::move(in);
    return h_.Run(args, o);
  }

  test::FakeServer server_;
  test::CliHarness h_;
  test::TempDir work_;
  std::string commentsPath_;
};

TEST_F(CommentBinaryTest, ListQueryAndCursor) {
  test::FakeResponse withCursor = test::FakeResponse::Json(200, "[]");
  withCursor.headers = {{"X-Kelm-Next-Before", "2026-01-02T03:04:05.123456789Z"},
                        {"X-Kelm-Next-Before-Id", "c-9"}};
  server_.Route("GET", commentsPath_, withCursor);
  struct Case {
    std::vector<std::string> flags;
    std::string target;  // after the path
    std::string err;
  };
  const std::string cursor = ": --before 2026-01-02T03:04:05.123456789Z --before-id c-9\n";
  const Case cases[] = {
      {{}, "?fold=true", "Next thread cursor" + cursor},
      {{"--full"}, "", "Next thread cursor" + cursor},
      {{"--thread", "T", "--tail", "0", "--output", "json"}, "?tail=0&thread=T", "Next reply cursor" + cursor},
      {{"--thread", "T"}, "?fold=true&thread=T", "Next thread cursor" + cursor},
      {{"--recent", "3", "--before", "B", "--before-id", "I"},
       "?before=B&before_id=I&fold=true&recent=3",
       "Next thread cursor" + cursor},
      {{"--roots-only", "--summary", "--since", "2026-01-01T00:00:00Z"},
       "?roots_only=true&since=2026-01-01T00%3A00%3A00Z&summary=true",
       "Next thread cursor" + cursor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"issue", "comment", "list", kIssueID};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + commentsPath_ + c.target}));
  }

  // A pair with one empty value is no cursor.
  withCursor.headers = {{"X-Kelm-Next-Before", "2026-01-02T03:04:05Z"}, {"X-Kelm-Next-Before-Id", ""}};
  server_.Route("GET", commentsPath_, withCursor);
  test::CliResult r = h_.Run({"issue", "comment", "list", kIssueID, "--output", "json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(CommentBinaryTest, ListFlagChecksSendNothing) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  const Case cases[] = {
      {{"--recent", "0"}, "--recent must be a positive integer"},
      {{"--thread", "T", "--tail", "-1"}, "--tail must be a non-negative integer (0 returns just the thread root)"},
      {{"--thread", "T", "--recent", "2"}, "--thread and --recent are mutually exclusive"},
      {{"--roots-only", "--tail", "1"}, "--roots-only and --tail are mutually exclusive"},
      {{"--roots-only", "--before", "B", "--before-id", "I"}, "--roots-only does not support --before / --before-id"},
      {{"--tail", "2"}, "--tail requires --thread (it is a thread-scoped limit)"},
      {{"--recent", "2", "--before", "B"},
       "--before and --before-id must be set together (composite cursor for stable pagination)"},
      {{"--before", "B", "--before-id", "I"},
       "--before / --before-id require --recent (thread cursor) or --thread + --tail (reply cursor)"},
      {{"--thread", "T", "--before", "B", "--before-id", "I"},
       "--before / --before-id require --recent (thread cursor) or --thread + --tail (reply cursor)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = {"issue", "comment", "list", kIssueID};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CommentBinaryTest, ListTableAndCompactJSON) {
  std::string e80, e81;
  for (int i = 0; i < 80; ++i) e80 += "\u00e9";
  e81 = e80 + "\u00e9";
  std::string e77;
  for (int i = 0; i < 77; ++i) e77 += "\u00e9";
  json comments = json::array({
      {{"id", "c-1"},
       {"parent_id", nullptr},
       {"author_type", "member"},
       {"author_id", kMemberID},
       {"type", "comment"},
       {"content", e80},
       {"created_at", "2026-03-04T10:20:30.5Z"},
       {"updated_at", "2026-03-04T10:20:30.5Z"},
       {"issue_id", kIssueID},
       {"source_task_id", "t-1"},
       {"reactions", json::array()},
       {"meta", json::object()},
       {"note", ""},
       {"deleted_at", nullptr}},
      {{"id", "c-2"},
       {"parent_id", "c-1"},
       {"author_type", "agent"},
       {"author_id", "ag-unknown"},
       {"type", "comment"},
       {"content", e81},
       {"created_at", "2026-03-04T11:00:00Z"},
       {"updated_at", "2026-03-04T12:00:00Z"}},
      {{"id", "c-3"},
       {"author_type", "member"},
       {"author_id", kMemberID},
       {"type", "comment"},
       {"content", "secret words"},
       {"deleted_at", "2026-03-05T00:00:00Z"},
       {"created_at", "2026-03-04T12:00:00Z"},
       {"updated_at", 5}},
  });
  server_.Route("GET", commentsPath_, test::FakeResponse::Json(200, comments.dump()));
  server_.Route("GET", "/api/workspaces/ws-1/members",
                test::FakeResponse::Json(200, json::array({{{"user_id", kMemberID}, {"name", "Ann"}}}).dump()));
  server_.Route("GET", "/api/agents", test::FakeResponse::Json(200, "[]"));

  test::CliResult r = h_.Run({"issue", "comment", "list", "ZQT-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string pad(80 - 12, ' ');
  EXPECT_EQ(r.out, "ID   PARENT  AUTHOR            TYPE     CONTENT" + std::string(80 - 7 + 2, ' ') + "CREATED\n" +
                       "c-1  \u2014       member:Ann        comment  " + e80 + "  2026-03-04T10:20\n" +
                       "c-2  c-1     agent:ag-unknown  comment  " + e77 + "...  2026-03-04T11:00\n" +
                       "c-3  \u2014       member:Ann        comment  (deleted)" + std::string(80 - 9 + 2, ' ') +
                       "2026-03-04T12:00\n");
  // One members list for the whole table.
  EXPECT_EQ(server_.RequestsTo("/api/workspaces/ws-1/members").size(), 1u);

  r = h_.Run({"issue", "comment", "list", kIssueID, "--output", "json", "--compact"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json want = comments;
  want[0] = {{"id", "c-1"},       {"author_type", "member"}, {"author_id", kMemberID}, {"type", "comment"},
             {"content", e80},    {"created_at", "2026-03-04T10:20:30.5Z"},         {"meta", json::object()},
             {"note", ""}};
  want[1].erase("updated_at");
  want[1]["updated_at"] = "2026-03-04T12:00:00Z";
  EXPECT_EQ(json::parse(r.out), want);

  r = h_.Run({"issue", "comment", "list", kIssueID, "--output", "json"});
  EXPECT_EQ(json::parse(r.out), comments);
}

TEST_F(CommentBinaryTest, ListAnswerOfTheWrongShape) {
  server_.Route("GET", commentsPath_, test::FakeResponse::Json(200, R"({"comments":[]})"));
  test::CliResult r = h_.Run({"issue", "comment", "list", kIssueID, "--output", "json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "list comments: decode response: answer is object, expected array\n");
}

TEST_F(CommentBinaryTest, AddUploadsThenPosts) {
  write(work_ / "a.png", "PNGDATA");
  write(work_ / "r.md", "Looks good\n");
  server_.Route("POST", "/api/upload-file", test::FakeResponse::Json(201, R"({"id":"att-1","markdown_url":"/m"})"));
  server_.Route("POST", commentsPath_, test::FakeResponse::Json(201, R"({"id":"c-1","content":"Looks good"})"));

  test::CliResult r = inWork({"issue", "comment", "add", "ZQT-1", "--attachment", "./a.png", "--content-file",
                              "./r.md", "--attachment", "https://example.com/x.png"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Skipping --attachment \"https://example.com/x.png\": URLs are not supported here, only local file "
            "paths.\nUploaded ./a.png\nComment added to issue ZQT-1.\n");
  EXPECT_EQ(r.out, "{\n  \"content\": \"Looks good\",\n  \"id\": \"c-1\"\n}\n");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/issues/ZQT-1");
  EXPECT_EQ(reqs[1].path, "/api/upload-file");
  auto form = reqs[1].Form();
  ASSERT_TRUE(form) << form.error().Message();
  ASSERT_EQ(form->size(), 2u);
  EXPECT_EQ((*form)[0].filename, "a.png");
  EXPECT_EQ((*form)[0].data, "PNGDATA");
  EXPECT_EQ((*form)[1].name, "issue_id");
  EXPECT_EQ((*form)[1].data, kIssueID);
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "POST " + commentsPath_);
  // The content goes as written: the server binds the files by id.
  EXPECT_EQ(reqs[2].body, R"({"content":"Looks good","attachment_ids":["att-1"]})");

  // A URL alone attaches nothing; a reply names its parent; table prints nothing.
  server_.ClearRequests();
  r = inWork({"issue", "comment", "add", kIssueID, "--content", "a\\tb", "--parent", "c-0", "--attachment",
              " https://x/y", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST " + commentsPath_}));
  EXPECT_EQ(server_.Requests().at(0).body, R"({"content":"a\tb","parent_id":"c-0"})");
}

TEST_F(CommentBinaryTest, AddRefusesBeforeAnyRequest) {
  test::TempDir outside;
  write(outside / "stale.png", "x");
  write(work_ / "ok.png", "x");
  const std::string out = outside / "stale.png", missing = outside / "gone.png";
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"--content", "hi", "--attachment", "ok.png", "--attachment", out},
       {},
       "--attachment path " + Quote(out) +
           " resolves outside the current working directory; attach files generated inside the run workdir "
           "rather than machine-shared paths like /tmp, where another run's stale file can be attached by "
           "mistake. Pass --allow-external-file to override.\n"},
      {{"--content", "hi", "--attachment", missing},
       {},
       "--attachment path " + Quote(missing) +
           " does not exist; it also resolves outside the current working directory, so --allow-external-file "
           "would not make this upload succeed. Generate the file inside the task workdir and attach that path.\n"},
      {{"--content", "hi", "--attachment", "ok.png,missing.png"},
       {},
#ifdef _WIN32
       "read attachment missing.png: open missing.png: file not found\n"},
#else
       "read attachment missing.png: open missing.png: no such file or directory\n"},
#endif
      // Only a lower-case scheme marks an address: this one is a relative
      // path whose directories do not exist.
      {{"--content", "hi", "--attachment", "HTTPS://x/y.png"},
       {},
#ifdef _WIN32
       "read attachment HTTPS://x/y.png: open HTTPS://x/y.png: path not found\n"},
#else
       "read attachment HTTPS://x/y.png: open HTTPS://x/y.png: no such file or directory\n"},
#endif
      {{}, {}, "--content, --content-stdin, or --content-file is required\n"},
      {{"--content", "a", "--content-stdin"}, {}, "--content, --content-stdin, and --content-file are mutually exclusive\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"issue", "comment", "add", kIssueID};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = inWork(args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server_.RequestCount(), 0u);
  }

  // Inside a task a link to a file on this machine is refused before the
  // client exists. --content decodes \\, \n, \r and \t, so the separators of
  // a Windows path (C:\users\root\...) are given doubled.
  std::string link;
  for (char ch : out) link += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  test::CliResult r = inWork({"issue", "comment", "add", kIssueID, "--content", "see [log](" + link + ")"},
                             {{"KELM_TASK_ID", "task-1"}, {"KELM_TOKEN", "kat_x"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("comment body links 1 runtime-local path(s), which no reader can open:\n")) << r.err;
  EXPECT_NE(r.err.find("  - " + Quote(out) + " \u2014 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Deliver the file itself with `kelm issue comment add <issue-id> --attachment <path>`"),
            std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CommentBinaryTest, AddStopsAtAFailedUpload) {
  write(work_ / "a.txt", "a");
  write(work_ / "b.txt", "b");
  server_.RouteSequence("POST", "/api/upload-file",
                        {test::FakeResponse::Json(201, R"({"id":"att-1"})"), test::FakeResponse::Json(201, "{}")});
  test::CliResult r = inWork({"issue", "comment", "add", kIssueID, "--content", "x", "--attachment", "a.txt,b.txt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Uploaded a.txt\nupload attachment b.txt: upload response missing attachment id\n");
  EXPECT_EQ(server_.RequestsTo(commentsPath_).size(), 0u);
  EXPECT_EQ(server_.RequestsTo("/api/upload-file").size(), 2u);
}

TEST_F(CommentBinaryTest, UpdateNeedsARevisionFirst) {
  for (std::vector<std::string> rev : {std::vector<std::string>{}, {"--expected-revision", "0"},
                                       {"--expected-revision", "-1"}}) {
    SCOPED_TRACE(testing::PrintToString(rev));
    std::vector<std::string> args = {"issue", "comment", "update", "c-1", "--content-stdin"};
    args.insert(args.end(), rev.begin(), rev.end());
    // Empty standard input would fail the content check: the revision check
    // must come first.
    test::CliResult r = inWork(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "--expected-revision is required and must be a positive integer; read the current revision with "
              "`kelm issue comment list <issue-id> --output json`\n");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  server_.Route("PUT", "/api/comments/c%2F1", test::FakeResponse::Json(200, R"({"id":"c/1","revision":4})"));
  test::CliResult r =
      inWork({"issue", "comment", "update", "c/1", "--content-stdin", "--expected-revision", "3"}, {}, "new\n\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Comment c/1 updated.\n");
  EXPECT_EQ(r.out, "{\n  \"id\": \"c/1\",\n  \"revision\": 4\n}\n");
  EXPECT_EQ(server_.Requests().at(0).body, R"({"content":"new\n","expected_revision":3})");

  server_.Route("PUT", "/api/comments/c-2", test::FakeResponse::Json(409, R"({"error":"revision mismatch"})"));
  r = inWork({"issue", "comment", "update", "c-2", "--content", "x", "--expected-revision", "3", "--debug"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[debug] update comment: PUT /api/comments/c-2 returned 409"), std::string::npos) << r.err;
}

TEST_F(CommentBinaryTest, DeleteKeepsRepliesOrFails) {
  server_.Route("DELETE", "/api/comments/c-1/keep-replies", test::FakeResponse::Json(204, ""));
  server_.Route("DELETE", "/api/comments/old/keep-replies", test::FakeResponse::Text(404, "404 page not found\n"));
  server_.Route("DELETE", "/api/comments/empty/keep-replies", test::FakeResponse::Text(404, ""));
  server_.Route("DELETE", "/api/comments/gone/keep-replies",
                test::FakeResponse::Json(404, R"({"error":"comment not found"})"));
  struct Case {
    std::string id;
    int code;
    std::string err;
  };
  const std::string upgrade =
      "delete comment: this server would delete the comment's replies too; upgrade the server first\n";
  const Case cases[] = {
      {"c-1", 0, "Comment c-1 deleted.\n"},
      {"old", 1, upgrade},
      {"empty", 1, upgrade},
      {"gone", 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    server_.ClearRequests();
    test::CliResult r = h_.Run({"issue", "comment", "delete", c.id, "--debug"});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    } else {
      EXPECT_NE(r.err.find("[debug] delete comment: DELETE /api/comments/gone/keep-replies returned 404"),
                std::string::npos)
          << r.err;
    }
    // Never a second, reply-deleting request.
    EXPECT_EQ(requests(), (std::vector<std::string>{"DELETE /api/comments/" + c.id + "/keep-replies"}));
  }
}

TEST_F(CommentBinaryTest, ResolveAndUnresolve) {
  server_.Route("POST", "/api/comments/c-1/resolve", test::FakeResponse::Json(200, R"({"resolved":true})"));
  server_.Route("DELETE", "/api/comments/c-1/resolve", test::FakeResponse::Json(200, R"({"resolved":false})"));
  test::CliResult r = h_.Run({"issue", "comment", "resolve", "c-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Comment c-1 resolved.\n");
  EXPECT_EQ(r.out, "{\n  \"resolved\": true\n}\n");
  EXPECT_EQ(server_.Requests().at(0).body, "null");
  r = h_.Run({"issue", "comment", "unresolve", "c-1", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Comment c-1 unresolved.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/comments/c-1/resolve",
                                                  "DELETE /api/comments/c-1/resolve"}));
}

}  // namespace
}  // namespace cmd_issue_comment_test
}  // namespace kelm::cmd
