/*
 * Tests attachment commands at two levels: the file-name rule is called directly, while upload and
 * download run the CLI through a harness against a fake HTTP server. The fixture prepares
 * settings, an empty work directory and a canned upload answer; a test then writes input files or
 * routes, runs the command and compares exit code, output text, files on disk and recorded
 * requests. Requests and routes accumulate within one test, so checks look at the last request, or
 * at a path used once, and a later record for the same id must take the place of the earlier one.
 */
#include "cmd/cmd_attachment.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_attachment_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Also the expected fallback name in the tables below, so it has to be a plain path element
// itself.
constexpr const char* kAttachment = "0a0a0a0a-0000-4000-8000-000000000001";

TEST(AttachmentTest, FileNameStaysInsideTheDirectory) {
  // "dir/" gives "dir", so a trailing slash does not count as an empty last element; "../.." has
  // the last element "..", which is unusable, so the id is expected instead.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x.txt", "x.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"C:evil.txt", "evil.txt"},
      {"C:\\Users\\me\\notes.md", "notes.md"},
      {"dir/", "dir"},
      {"..", kAttachment},
      {"../..", kAttachment},
      {".", kAttachment},
      {"", kAttachment},
      {"/", kAttachment},
  };
  for (const auto& [stored, want] : cases) {
    auto got = attachmentFileName(stored, kAttachment);
    ASSERT_TRUE(got) << stored;
    EXPECT_EQ(*got, want) << stored;
  }
  // The stored name ".." can never be used, which leaves the decision to the id alone: a bad one
  // must end in an error, not in a repaired name.
  for (const char* id : {"..", "a/b", "", "."}) {
    auto got = attachmentFileName("..", id);
    ASSERT_FALSE(got) << id;
    EXPECT_NE(got.error().Message().find("no usable file name"), std::string::npos);
  }
}

class AttachmentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    h_.SetEnv("KELM_TOKEN", "kat_tok");
    work_ = fs::path(h_.Home()) / "work";
    fs::create_directories(work_);
    // The answer's filename differs on purpose from any local name, so the output shows which of
    // the two the command prints. The content type follows the uploaded name, which lets a test
    // get both the image and the file form of the Markdown.
    server_.RouteFunc("POST", "/api/upload-file", [](const test::RecordedRequest& r) {
      auto form = r.Form();
      std::string type = "application/pdf";
      if (form) {
        for (const auto& p : *form) {
          if (p.name == "file" && p.filename.ends_with(".png")) type = "image/png";
        }
      }
      return test::FakeResponse::Json(200, json{{"id", "att-1"},
                                                {"filename", "stored-by-server"},
                                                {"content_type", type},
                                                {"markdown_url", "u"}}
                                               .dump());
    });
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the CLI starts.
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as "", so a missing download shows up as a content
  // mismatch.
  std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  test::CliResult inWork(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    test::CliRunOptions opts;
    opts.cwd = work_.string();
    opts.env = std::move(env);
    return h_.Run(args, opts);
  }
  // Looks at the latest upload only. The bracketed answers keep "nothing sent", "unreadable form"
  // and "no such field" apart in a failure message.
  std::string taskField() {
    auto reqs = server_.RequestsTo("/api/upload-file");
    if (reqs.empty()) return "<no upload>";
    auto form = reqs.back().Form();
    if (!form) return "<bad form>";
    for (const auto& p : *form) {
      if (p.name == "task_id") return p.data;
    }
    return "<no field>";
  }
  void routeRecord(json record) {
    server_.Route("GET", std::string("/api/attachments/") + kAttachment, test::FakeResponse::Json(200, record.dump()));
  }
  test::FakeServer server_;
  test::CliHarness h_;
  fs::path work_;
};

TEST_F(AttachmentBinaryTest, UploadTaskAndPathChecks) {
  // The file does not exist: the task check comes before any read.
  test::CliResult r = inWork({"attachment", "upload", "missing.png"}, {{"KELM_TASK_ID", ""}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "no chat task in context: run inside a chat task (KELM_TASK_ID set) or pass --task <id>\n");
  // The leading blanks must not hide the URL from the check, and the message repeats the argument
  // with them.
  r = inWork({"attachment", "upload", "  https://x/a.png", "--task", "t"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "upload accepts a local file path, not a URL:   https://x/a.png\n");
  r = inWork({"attachment", "upload", "missing.png", "--task", "t"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("read file missing.png: ")) << r.err;
  // None of the three refusals above may have contacted the server.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Brackets and parentheses have a meaning in Markdown links, so these names show whether the
  // label is escaped.
  write(work_ / "sub" / "a[1].png", "PNG");
  write(work_ / "doc (v2).pdf", "PDF");
  r = inWork({"attachment", "upload", "sub/a[1].png", "--task", "flag-task"}, {{"KELM_TASK_ID", "env-task"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(taskField(), "flag-task");
  EXPECT_EQ(r.err, "Uploaded: a[1].png\n");
  // Four backslashes here are two in the JSON text and one in the Markdown itself: the label reads
  // a\[1\].png. The plain filename member stays unescaped.
  EXPECT_EQ(r.out, "{\n  \"id\": \"att-1\",\n  \"filename\": \"a[1].png\",\n  \"markdown_url\": \"u\",\n"
                   "  \"markdown\": \"![a\\\\[1\\\\].png](u)\"\n}\n");

  r = inWork({"attachment", "upload", "doc (v2).pdf"}, {{"KELM_TASK_ID", "env-task"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(taskField(), "env-task");
  EXPECT_EQ(json::parse(r.out)["markdown"], "!file[doc \\(v2\\).pdf](u)");
}

TEST_F(AttachmentBinaryTest, DownloadNamesAndDirectories) {
  server_.Route("GET", "/files/x", test::FakeResponse::Text(200, "new content"));
  // A null filename stands for a record without that member; see where the record is built.
  struct Case {
    json filename;
    std::string written;
  };
  const Case cases[] = {
      {"../../x.txt", "x.txt"}, {"..", kAttachment}, {".", kAttachment}, {"", kAttachment}, {nullptr, kAttachment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename.dump());
    // Starts each case with an empty directory, since the listing below must show this case's
    // files only.
    fs::remove_all(work_);
    fs::create_directories(work_);
    json record = {{"id", kAttachment}, {"download_url", "/files/x"}, {"size_bytes", 11}};
    if (!c.filename.is_null()) record["filename"] = c.filename;
    routeRecord(record);
    test::CliResult r = inWork({"attachment", "download", kAttachment, "-o", "out/deep"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path want = work_ / "out" / "deep" / c.written;
    EXPECT_EQ(read(want), "new content");
    EXPECT_EQ(r.err, "Downloaded: " + want.string() + "\n");
    // The record holds the size as the number 11, the length of "new content", while the command
    // prints it as a string.
    EXPECT_EQ(json::parse(r.out), (json{{"id", kAttachment}, {"filename", c.written}, {"path", want.string()},
                                        {"size", "11"}}));
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(work_)) {
      entries.push_back(fs::relative(e.path(), work_).generic_string());
    }
    std::sort(entries.begin(), entries.end());
    // The full listing catches strays: "../../x.txt" joined unchecked to out/deep would land
    // directly in the work directory and add an entry.
    EXPECT_EQ(entries, (std::vector<std::string>{"out", "out/deep", "out/deep/" + c.written}));
#ifndef _WIN32
    // Windows files carry no POSIX mode bits.
    EXPECT_EQ(fs::status(want).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
  }

  // An existing file of that name is replaced.
  routeRecord({{"id", kAttachment}, {"filename", "x.txt"}, {"download_url", "/files/x"}});
  // The old text is longer than the new one, so writing over it without truncating would leave a
  // tail behind.
  write(work_ / "x.txt", "old content that is longer");
  test::CliResult r = inWork({"attachment", "download", kAttachment});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read(work_ / "x.txt"), "new content");

  routeRecord({{"id", kAttachment}, {"filename", "x.txt"}, {"download_url", ""}});
  r = inWork({"attachment", "download", kAttachment, "-o", "never"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "attachment has no download URL\n");
  // The missing URL has to be noticed before the output directory is created.
  EXPECT_FALSE(fs::exists(work_ / "never"));
}

TEST_F(AttachmentBinaryTest, DownloadCredentialsAndLimit) {
  // A second server on its own port plays the foreign storage host.
  test::FakeServer files;
  files.Route("GET", "/abs", test::FakeResponse::Text(200, "abs"));
  server_.Route("GET", "/rel", test::FakeResponse::Text(200, "rel"));
  routeRecord({{"id", kAttachment}, {"filename", "a.txt"}, {"download_url", files.URL() + "/abs"}});
  test::CliResult r = inWork({"attachment", "download", kAttachment});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(files.RequestsTo("/abs").size(), 1u);
  // The access token belongs to the configured server and must not travel to another one; a
  // relative URL, tested next, does carry it.
  EXPECT_EQ(files.RequestsTo("/abs")[0].Header("Authorization"), "");
  EXPECT_EQ(server_.RequestsTo(std::string("/api/attachments/") + kAttachment)[0].Header("Authorization"),
            "Bearer kat_tok");

  routeRecord({{"id", kAttachment}, {"filename", "b.txt"}, {"download_url", "/rel"}});
  r = inWork({"attachment", "download", kAttachment});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server_.RequestsTo("/rel")[0].Header("Authorization"), "Bearer kat_tok");
  EXPECT_EQ(read(work_ / "b.txt"), "rel");

  // A body announced over the limit: nothing is written, not even the directory.
  test::FakeResponse huge = test::FakeResponse::Text(200, "x");
  // One byte more than 100 * 1024 * 1024 = 104857600; the announced length is enough for the
  // refusal.
  huge.headers = {{"Content-Length", "104857601"}};
  huge.drop_after = 1;
  server_.Route("GET", "/huge", huge);
  routeRecord({{"id", kAttachment}, {"filename", "c.txt"}, {"download_url", "/huge"}});
  r = inWork({"attachment", "download", kAttachment, "-o", "big/dir"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.err.starts_with("download file: ")) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "big"));
}

}  // namespace
}  // namespace cmd_attachment_test
}  // namespace kelm::cmd
