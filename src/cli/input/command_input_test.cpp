/*
 * Runs the text-flag, path and Markdown-link helpers against real files, links and environment
 * variables. The fixture moves the process into a fresh working directory and back again, so
 * relative paths in its tests mean files there, and a second directory supplies paths that must
 * count as outside. Several tests are tables of inputs with expected results or full error texts.
 * Current directory and environment belong to the whole process, so these tests must not run in
 * parallel threads.
 */
#include "cli/input/command_input.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "base/gofmt.h"
#include "platform/test_util.h"

namespace kelm::cli {
namespace command_input_test {
namespace {

namespace fs = std::filesystem;

// Returns the directory with links in its path resolved, so the links met later are those the
// tests make. An empty string means failure, which SetUp asserts against.
std::string makeTempDir(const char* prefix) {
  auto made = platform::MkdirTemp(fs::temp_directory_path().string(), prefix);
  if (!made) return "";
  return fs::canonical(*made).string();
}

// Binary mode keeps "\n" and "\r\n" as given on Windows too. The temporary stream closes at the
// end of the statement, so the content is written out before the caller goes on.
void writeFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Each test runs in a fresh working directory, with a second directory that
// lies outside it, and without task identity in the environment.
class CommandInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = makeTempDir("kelm-work-");
    outside_ = makeTempDir("kelm-outside-");
    ASSERT_FALSE(work_.empty());
    ASSERT_FALSE(outside_.empty());
    oldWd_ = fs::current_path();
    fs::current_path(work_);
    for (const char* name : {"KELM_AGENT_ID", "KELM_TASK_ID"}) {
      // The value is copied into a string before UnsetEnv, which may invalidate getenv's pointer.
      // A variable that is not set is not recorded.
      if (const char* v = ::getenv(name)) savedEnv_.emplace_back(name, v);
      (void)platform::UnsetEnv(name);
    }
  }
  void TearDown() override {
    // The process leaves work_ first, because Windows does not remove a directory that is a
    // process's current one.
    fs::current_path(oldWd_);
    fs::remove_all(work_);
    fs::remove_all(outside_);
    (void)platform::UnsetEnv("KELM_AGENT_ID");
    (void)platform::UnsetEnv("KELM_TASK_ID");
    // Both variables were unset just above, so one that a test set but that was absent at the
    // start stays absent.
    for (const auto& [k, v] : savedEnv_) (void)platform::SetEnv(k, v);
  }
  std::string W(const std::string& rel) const { return work_ + "/" + rel; }
  std::string O(const std::string& rel) const { return outside_ + "/" + rel; }

  std::string work_, outside_;
  fs::path oldWd_;
  std::vector<std::pair<std::string, std::string>> savedEnv_;
};

// The reader owns a copy of data and returns the same text on each call, without touching the real
// standard input.
StdinReader stdinGiving(std::string data) {
  return [data] { return Result<std::string>(data); };
}

TEST_F(CommandInputTest, ResolveTextFlag) {
  // The file holds a backslash and an n, then a CRLF. The expected text keeps the backslash, as
  // files are not unescaped, and ends in "\r", as just the "\n" is dropped.
  writeFile(W("body.md"), "first\\nline\r\n");
  writeFile(W("empty.md"), "\n");
  writeFile(W("..notes.md"), "dots\n");
  writeFile(O("ext.md"), "external\n");
  // sneaky.md lies inside by name but resolves to ext.md outside. Where links cannot be made the
  // whole test is skipped.
  if (!platform::testing::MakeLink(O("ext.md"), W("sneaky.md"))) GTEST_SKIP() << platform::testing::kNoLinksReason;

  struct Case {
    std::string label;
    TextFlagValues values;
    std::string stdinData;
    std::string wantText;
    bool wantGiven;
    std::string wantErr;  // empty: success
  };
  const std::string existingOutside =
      "--description-file path \"" + O("ext.md") +
      "\" resolves outside the current working directory; write agent temp files inside the run workdir (e.g. "
      "./description.md) rather than machine-shared paths like /tmp, where another run's stale file can be read "
      "by mistake. Pass --allow-external-file to override.";
  // Expected for a path that is both outside and missing, where the text must not recommend the
  // override.
  const std::string missingOutside =
      "--description-file path \"" + O("gone.md") +
      "\" does not exist; it also resolves outside the current working directory, so --allow-external-file "
      "would not make this read succeed. Write the file inside the task workdir (e.g. ./description.md) and pass "
      "that path.";
  // The rows for missing files take the expected reason from platform::ReadFile itself, so no
  // system's wording is fixed here. A left-out allowExternalFile is nullopt; it and false both
  // have to refuse the outside file.
  const std::vector<Case> cases = {
      {"nothing given", {}, "", "", false, ""},
      {"inline escapes decoded", {.text = "a\\nb\\tc\\q"}, "", "a\nb\tc\\q", true, ""},
      {"empty inline does not count", {.text = "", .file = "body.md"}, "", "first\\nline\r", true, ""},
      {"two given",
       {.text = "x", .fromStdin = true},
       "",
       "",
       false,
       "--description, --description-stdin, and --description-file are mutually exclusive"},
      {"inline and file", {.text = "x", .file = "body.md"}, "", "", false,
       "--description, --description-stdin, and --description-file are mutually exclusive"},
      {"stdin drops one newline", {.fromStdin = true}, "line\n\n", "line\n", true, ""},
      {"stdin is not unescaped", {.fromStdin = true}, "a\\nb", "a\\nb", true, ""},
      {"stdin of one newline", {.fromStdin = true}, "\n", "", false,
       "stdin content for --description-stdin is empty"},
      {"file of one newline", {.file = "empty.md"}, "", "", false,
       "file content for --description-file is empty"},
      {"name starting with two dots is inside", {.file = "..notes.md"}, "", "dots", true, ""},
      {"existing file outside", {.file = O("ext.md")}, "", "", false, existingOutside},
      {"existing file outside, override", {.file = O("ext.md"), .allowExternalFile = true}, "", "external", true,
       ""},
      {"override flag off", {.file = O("ext.md"), .allowExternalFile = false}, "", "", false, existingOutside},
      {"missing file outside", {.file = O("gone.md")}, "", "", false, missingOutside},
      {"missing file outside, override", {.file = O("gone.md"), .allowExternalFile = true}, "", "", false,
       "read file for --description-file: " + platform::ReadFile(O("gone.md")).error().Message()},
      {"missing file inside", {.file = "new.md"}, "", "", false,
       "read file for --description-file: " + platform::ReadFile("new.md").error().Message()},
      {"link inside pointing outside", {.file = "sneaky.md"}, "", "", false,
       "--description-file path \"sneaky.md\" resolves outside the current working directory; write agent temp "
       "files inside the run workdir (e.g. ./description.md) rather than machine-shared paths like /tmp, where "
       "another run's stale file can be read by mistake. Pass --allow-external-file to override."},
  };
  for (const auto& c : cases) {
    auto got = resolveTextFlag("description", c.values, stdinGiving(c.stdinData));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().Message();
      EXPECT_EQ(got->text, c.wantText) << c.label;
      EXPECT_EQ(got->given, c.wantGiven) << c.label;
    } else {
      // The streamed got->text is evaluated only if the assertion fails, that is, when there is a
      // text to show.
      ASSERT_FALSE(got.has_value()) << c.label << " gave " << got->text;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.label;
    }
  }
}

// The reader's own message has to survive at the end, after a prefix that names the flag.
TEST_F(CommandInputTest, StdinFailureIsWrapped) {
  StdinReader failing = [] { return Result<std::string>(std::unexpected(Errorf("pipe broke"))); };
  auto got = resolveTextFlag("content", {.fromStdin = true}, failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read stdin for --content-stdin: pipe broke");
}

TEST_F(CommandInputTest, FileWithinWorkingDir) {
  fs::create_directories(W("sub"));
  // The two links cross: one inside leads out, one outside leads in, so the result has to follow
  // the resolved path and not the spelling. Once the first link works, the second is asserted
  // instead of skipped.
  if (!platform::testing::MakeLink(outside_, W("out-link"))) GTEST_SKIP() << platform::testing::kNoLinksReason;
  ASSERT_TRUE(platform::testing::MakeLink(W("sub"), O("in-link")));
  struct Case {
    std::string path;
    bool inside;
  };
  // "sub/new.md" does not exist and still has to count as inside. "sub/../../x.md" goes down one
  // level and up two, which ends in the parent of the working directory.
  const std::vector<Case> cases = {
      {".", true},
      {work_, true},
      {"sub/new.md", true},
      {W("sub/../x.md"), true},
      {"..", false},
      {"../x.md", false},
      {O("x.md"), false},
      {"out-link/x.md", false},      // a link inside leading outside
      {O("in-link/x.md"), true},     // a link outside leading inside
      {"sub/../../x.md", false},
  };
  for (const auto& c : cases) {
    auto got = fileWithinWorkingDir(c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.inside) << c.path;
  }
}

TEST_F(CommandInputTest, PathExists) {
  // A regular file, so "f/child" below asks for an entry under something that is not a directory.
  writeFile(W("f"), "");
  EXPECT_TRUE(pathExists(W("f")));
  EXPECT_TRUE(pathExists(work_));
  EXPECT_FALSE(pathExists(W("missing")));
#ifdef _WIN32
  // Windows reports a path through a regular file as a missing path.
  EXPECT_FALSE(pathExists(W("f/child")));
#else
  // Not "missing": a path through a regular file fails for another reason.
  EXPECT_TRUE(pathExists(W("f/child")));
#endif
}

// Outside the working directory an existing file is reported, while a directory or a missing path
// is not; inside it even later.md, which is never created, is.
TEST_F(CommandInputTest, FindLocalPathLinks) {
  writeFile(W("notes.md"), "x");
  writeFile(O("log.txt"), "x");
  const std::string in = W("notes.md");
  const std::string out = O("log.txt");
  struct Case {
    std::string label, markdown;
    std::vector<localPathLinkFinding> want;
  };
  const std::vector<Case> cases = {
      {"link inside the workdir", "See [notes](" + in + ").", {{in, std::string(kReasonInsideWorkdir)}}},
      {"missing path inside the workdir", "[n](" + W("later.md") + ")",
       {{W("later.md"), std::string(kReasonInsideWorkdir)}}},
      {"existing file outside", "![log](" + out + ")", {{out, std::string(kReasonLocalFile)}}},
      {"directory outside", "[dir](" + outside_ + ")", {}},
      {"missing path outside", "[x](" + O("nope.txt") + ")", {}},
      {"file URLs", "[a](file:///etc/hosts) and <FILE://host/share/x>",
       {{"file:///etc/hosts", std::string(kReasonFileURL)}, {"FILE://host/share/x", std::string(kReasonFileURL)}}},
      {"reference style", "[n][ref]\n\n[ref]: " + in + "\n", {{in, std::string(kReasonInsideWorkdir)}}},
      {"fine destinations", "[w](https://example.com) [r](docs/x.md) [a](#top) <mailto:a@b.c> ![i](img.png)", {}},
      {"code is never examined",
       "`[n](" + in + ")`\n\n```\n[n](" + in + ")\n```\n\n    [n](" + in + ")\n\n<a href=\"" + in + "\">x</a>\n",
       {}},
      {"reported once, in document order",
       "[a](file:///x) [b](" + in + ") [c](file:///x) ![d](" + in + ")",
       {{"file:///x", std::string(kReasonFileURL)}, {in, std::string(kReasonInsideWorkdir)}}},
      {"unparseable URL is not a file URL", "[bad](file:///a%zz)", {}},
      {"empty destination", "[e]()", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(findLocalPathLinks(c.markdown), c.want) << c.label;
}

TEST_F(CommandInputTest, GuardLocalPathLinks) {
  // The log has to exist to be flagged, as it lies outside; report.md need not.
  writeFile(O("log.txt"), "x");
  const std::string in = W("report.md");
  const std::string text = "Done, see [report](" + in + ") and [log](" + O("log.txt") + ").";
  const std::string remedy = "Attach it with --attachment instead.";

  // A person's shell: nothing is checked.
  EXPECT_TRUE(guardLocalPathLinks(text, "comment body", remedy).has_value());

  // Either variable alone marks an agent task, so each is set by itself and unset at the end of
  // its round. If an assertion leaves the test early, TearDown clears it.
  for (const char* var : {"KELM_AGENT_ID", "KELM_TASK_ID"}) {
    (void)platform::SetEnv(var, "t-1");
    auto got = guardLocalPathLinks(text, "comment body", remedy);
    ASSERT_FALSE(got.has_value()) << var;
    // The findings appear in document order, each with its own reason, and the caller's remedy
    // stands between the fixed sentences.
    EXPECT_EQ(got.error().Message(),
              "comment body links 2 runtime-local path(s), which no reader can open:\n"
              "  - " + Quote(in) + " \u2014 it is inside this task's working directory\n"
              "  - " + Quote(O("log.txt")) + " \u2014 it names a file that exists only on this machine\n"
              "\nThe path exists only on the machine running you; for everyone else the link is dead. "
              "Attach it with --attachment instead."
              "\nTo merely reference a code location, use inline code instead of a link (`path/to/file.ts:42`) "
              "\u2014 code spans and fenced blocks are not checked.")
        << var;
    // The same path as inline code passes.
    EXPECT_TRUE(guardLocalPathLinks("see `" + in + "`", "comment body", remedy).has_value()) << var;
    (void)platform::UnsetEnv(var);
  }

  (void)platform::SetEnv("KELM_TASK_ID", "");  // empty does not count
  EXPECT_TRUE(guardLocalPathLinks(text, "comment body", remedy).has_value());
}

TEST(AttachmentMarkdownTest, Table) {
  struct Case {
    std::string name, type, want;
  };
  // In "shot [1].png" both square brackets get a backslash; in the third name the backslash itself
  // and both round brackets do. The content type alone decides between the two forms, so caps.png
  // is written as a file despite its extension.
  const std::vector<Case> cases = {
      {"shot [1].png", "image/png", "![shot \\[1\\].png](https://cdn/x.png)"},
      {"report.pdf", "application/pdf", "!file[report.pdf](https://cdn/x.png)"},
      {"a\\b(c).txt", "text/plain", "!file[a\\\\b\\(c\\).txt](https://cdn/x.png)"},
      {"caps.png", "Image/PNG", "!file[caps.png](https://cdn/x.png)"},  // the image prefix is matched exactly
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentMarkdown(c.name, c.type, "https://cdn/x.png"), c.want) << c.name;
}

}  // namespace
}  // namespace command_input_test
}  // namespace kelm::cli
