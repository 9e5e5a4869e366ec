/*
 * Runs prepareCursorMcpConfig against a throwaway directory tree and compares the files, modes,
 * links and manifest entries it leaves with exact expectations. One call yields two sets of
 * output: .cursor/mcp.json in the project, and the approvals, trust and credentials entries under
 * cursor-data/projects/<slug> in the environment root. The steps behind it (parsing, approval
 * keys, slugs, project root search, credentials copy) are also tested directly. An existing
 * mcp.json makes a call fail, so a test that prepares the same project again first deletes
 * .cursor.
 */
#include "daemon/execenv/agentconfig/cursor_mcp_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/execenv/worktree/dir_links_test_support.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace cursor_mcp_config_test {
namespace {

namespace fs = std::filesystem;

// The whole of text matches pattern (gtest's MatchesRegex falls back to its
// simple expressions on Windows, which have no brackets).
bool fullMatch(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::permOf;
using testing::readText;
using testing::tree;
using testing::writeText;

// Looks at the entry itself and not at what it points to, so a dangling link still counts as
// present. Plain fs::exists would follow the link and miss it.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Gives each test its own environment root with an empty workdir, and a manifest that keeps
// collecting entries over the calls made within that test.
class CursorMcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // Modes given at creation are cut by the process umask, so it is pinned to let the permission
    // checks expect exact values: 0755 stays 0755 under 022.
    oldMask_ = ::umask(022);
    fs::create_directories(work());
  }
  // The umask belongs to the whole process and would otherwise carry over into later tests.
  void TearDown() override { ::umask(oldMask_); }

  // A managed layout: <tmp>/ws/root/workdir.
  fs::path root() const { return tmp_.path() / "ws" / "root"; }
  fs::path work() const { return root() / "workdir"; }
  // Goes through cursorSlugifyPath itself, so these tests check where files land relative to the
  // slug; the slug's spelling is checked by CursorSlugTest.
  fs::path projectData(const fs::path& project) const {
    return root() / "cursor-data" / "projects" / cursorSlugifyPath(project.string());
  }
  // The default auth is empty, which means no credentials source. Every call records into the same
  // manifest_.
  Result<std::string> prepare(std::string_view config, const std::string& auth = "") {
    return prepareCursorMcpConfig(root().string(), work().string(), config, auth, &manifest_);
  }

  test::TempDir tmp_{"kelm-cursor-"};
  mode_t oldMask_ = 0;
  sidecarManifest manifest_;
};

TEST_F(CursorMcpTest, NoManagedConfigurationWritesNothing) {
  // All four count as "not configured": the text is trimmed before it is compared, so " null " is
  // the same as "null". An empty object is different and does produce files, as the next test
  // shows.
  for (const char* config : {"", "  \n\t", "null", " null "}) {
    // The empty environment root and the nonexistent credentials source would be unusable in a
    // real run; success here shows that neither matters when there is no configuration.
    auto dir = prepareCursorMcpConfig("", work().string(), config, "/nowhere", &manifest_);
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, "") << config;
  }
  // The listing holds just the directory that SetUp made; directories appear with a trailing slash
  // and empty content.
  EXPECT_THAT(tree(root()), ElementsAre(::testing::Pair("workdir/", "")));
  EXPECT_EQ(manifest_, sidecarManifest{});
}

TEST_F(CursorMcpTest, EmptyConfigurationGivesEmptyServersApprovalsAndTrust) {
  auto dir = prepare("{}");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, (root() / "cursor-data").string());

  EXPECT_EQ(readText(work() / ".cursor" / "mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_PERM(work() / ".cursor" / "mcp.json", 0600u);
  EXPECT_PERM(work() / ".cursor", 0755u);
  // The manifest names only what was created inside the project. The workdir existed before the
  // call and is absent, and so are the entries under cursor-data.
  EXPECT_EQ(manifest_.Dirs, std::vector<std::string>{(work() / ".cursor").string()});
  EXPECT_EQ(manifest_.Files, std::vector<std::string>{(work() / ".cursor" / "mcp.json").string()});

  fs::path data = projectData(work());
  EXPECT_PERM(data, 0700u);
  EXPECT_EQ(readText(data / "mcp-approvals.json"), "[]");
  EXPECT_PERM(data / "mcp-approvals.json", 0600u);
  // The trust time is a constant, so repeated runs give identical bytes. The path goes through
  // dump() because backslashes or quotes in it must be escaped to match. Unlike mcp.json, this
  // file has no final newline.
  EXPECT_EQ(readText(data / ".workspace-trusted"),
            "{\n  \"trustMethod\": \"kelm-managed\",\n  \"trustedAt\": \"1970-01-01T00:00:00Z\",\n"
            "  \"workspacePath\": " +
                nlohmann::json(work().string()).dump() + "\n}");
  EXPECT_PERM(data / ".workspace-trusted", 0600u);
}

TEST_F(CursorMcpTest, ServersAreWrittenSortedReindentedAndApprovedInThatOrder) {
  auto dir = prepare(
      R"({"mcpServers": {"zeta": {"url": "https://z.example/mcp?a=1&b=<2>"},
                        "alpha": {"command": "npx", "args": ["-y", "srv"], "env": {"K": "v"}}}})");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(readText(work() / ".cursor" / "mcp.json"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"alpha\": {\n"
            "      \"command\": \"npx\",\n"
            "      \"args\": [\n"
            "        \"-y\",\n"
            "        \"srv\"\n"
            "      ],\n"
            "      \"env\": {\n"
            "        \"K\": \"v\"\n"
            "      }\n"
            "    },\n"
            "    \"zeta\": {\n"
            "      \"url\": \"https://z.example/mcp?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  std::string approvals = readText(projectData(work()) / "mcp-approvals.json");
  // Only the shape is checked here, a name, a dash and 16 hex digits, because the digest depends
  // on the temporary path. KeyMatchesAnIndependentlyComputedDigest pins a full value.
  EXPECT_TRUE(fullMatch(approvals, "\\[\n  \"alpha-[0-9a-f]{16}\",\n  \"zeta-[0-9a-f]{16}\"\n\\]")) << approvals;
}

TEST_F(CursorMcpTest, BadServersFailWithTheirNameAndWriteNothing) {
  // The wanted text is a prefix, since the JSON parser's own detail may follow it. The cases cover
  // a bad server value, a blank name, truncated JSON and a wrong type at the top level or for the
  // server list.
  struct Case {
    const char* config;
    const char* want;
  } cases[] = {
      {R"({"mcpServers": {"gh": null}})", "mcp_servers.gh must be a JSON object"},
      {R"({"mcpServers": {"gh": [1]}})", "mcp_servers.gh: json: cannot unmarshal array"},
      {R"({"mcpServers": {"gh": "x"}})", "mcp_servers.gh: json: cannot unmarshal string"},
      {R"({"mcpServers": {" ": {"command": "x"}}})", "mcp server name must not be empty"},
      {R"({"mcpServers": {"gh": {}},)", "parse mcp_config json: "},
      {R"([{"mcpServers": {}}])", "parse mcp_config json: json: cannot unmarshal array"},
      {R"({"mcpServers": []})", "parse mcp_config json: json: cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    auto dir = prepare(c.config);
    ASSERT_FALSE(dir) << c.config;
    EXPECT_THAT(dir.error().Message(), ::testing::StartsWith(c.want)) << c.config;
  }
  // All input is checked before the first write, so after seven failures neither output directory
  // exists and the manifest is still empty.
  EXPECT_FALSE(present(work() / ".cursor"));
  EXPECT_FALSE(present(root() / "cursor-data"));
  EXPECT_EQ(manifest_, sidecarManifest{});
}

TEST_F(CursorMcpTest, MissingOrNullServerListIsEmptyAndMemberNameIgnoresCase) {
  // Unknown members are ignored, and an absent list is treated like a null one: success with no
  // servers. A list of the wrong type is an error, as the bad-server cases show.
  EXPECT_TRUE(parseCursorManagedMcpServers(R"({"other": 1})").value().empty());
  EXPECT_TRUE(parseCursorManagedMcpServers(R"({"mcpServers": null})").value().empty());
  auto servers = parseCursorManagedMcpServers(R"({"MCPSERVERS": {"a": {"command": "x"}}})");
  ASSERT_TRUE(servers) << servers.error().Message();
  EXPECT_EQ(servers->count("a"), 1u);
}

TEST(CursorMcpApprovalTest, ServerFormsKeepOnlyTheirMembersAndRawValues) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      // stdio: fixed order, extra members dropped, a null kept, values as written
      {R"({ "extra": 1, "cwd": null, "args": [ "a<b" ], "command": "run & go", "type": "stdio" })",
       R"({"type":"stdio","command":"run & go","args":["a<b"],"cwd":null})"},
      // remote
      {R"({"headers": {"X": "1"}, "url": "https://h/m", "timeout": 5})",
       R"({"url":"https://h/m","headers":{"X":"1"}})"},
      // numbers and escapes stay as written
      {R"({"command": "x", "env": {"N": 1.50, "S": "\u00e9"}})", R"({"command":"x","env":{"N":1.50,"S":"\u00e9"}})"},
      // neither command nor url: the compacted server
      {R"({ "b": 1, "a": [ 2 ] })", R"({"b":1,"a":[2]})"},
  };
  for (const Case& c : cases) {
    auto form = marshalCursorMcpApprovalServer(c.server);
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ(*form, c.want) << c.server;
  }
  // Input that is not an object, or that ends too early, gives an error and no form to hash.
  EXPECT_FALSE(marshalCursorMcpApprovalServer("[1]"));
  EXPECT_FALSE(marshalCursorMcpApprovalServer("{\"command\":"));
}

TEST(CursorMcpApprovalTest, KeysFollowMemberOrderOnlyInsideValues) {
  // The lambda returns a value, so it cannot use ASSERT_TRUE, which needs a void function. It
  // reports the failure and returns an empty string instead.
  auto key = [](const std::string& server) {
    auto keys = cursorMcpApprovalKeys("/w/p", {{"s", server}});
    EXPECT_TRUE(keys) << keys.error().Message();
    return keys ? keys->at(0) : std::string();
  };
  const std::string base = key(R"({"command":"npx","args":["a"],"env":{"A":"1","B":"2"}})");
  EXPECT_TRUE(fullMatch(base, "s-[0-9a-f]{16}")) << base;
  // The approval form puts command, args and env in a fixed order, so shuffling them changes
  // nothing. The env value is hashed as written, so swapping A and B inside it gives another key.
  EXPECT_EQ(key(R"({"env":{"A":"1","B":"2"},"args":["a"],"command":"npx"})"), base);
  EXPECT_NE(key(R"({"command":"npx","args":["a"],"env":{"B":"2","A":"1"}})"), base);
  EXPECT_NE(key(R"({"command":"npx","args":["b"],"env":{"A":"1","B":"2"}})"), base);
}

// The expected key was computed once, outside this code base, with a
// general-purpose JSON library: SHA-256 of
// {"path":"/w/a\u003cb\u0026c\u003e\u2028","server":{"command":"npx","args":["-y","x"]}}.
TEST(CursorMcpApprovalTest, KeyMatchesAnIndependentlyComputedDigest) {
  // The input lists args before command and contains spaces, whereas the hashed text has command
  // first and no spaces. The path holds the characters that must be escaped before hashing;
  // leaving any of them raw would change the digest.
  auto keys = cursorMcpApprovalKeys("/w/a<b&c>\u2028", {{"lint", R"({"args": ["-y", "x"], "command": "npx"})"}});
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_THAT(*keys, ElementsAre("lint-3d770a7d1527efef"));
}

TEST(CursorSlugTest, KeepsAsciiAlphanumericsAndFoldsTheRest) {
  // Each run of other bytes becomes one dash, and dashes at either end are dropped. In the first
  // case ":\" is two characters but gives a single dash; in the third the two bytes of the
  // accented letter and the space fold together, and the closing slashes vanish.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\work\\my.repo", "C-work-my-repo"},
      {"/home/Ann/src/Proj", "home-Ann-src-Proj"},
      {"/x/caf\xc3\xa9 bar//", "x-caf-bar"},
      {"///", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cursorSlugifyPath(c.path), c.want) << c.path;
}

TEST_F(CursorMcpTest, LocalDirectoryInARepositorySubdirectoryUsesTheRepositoryTop) {
  fs::path repo = tmp_.path() / "user" / "repo";
  // An empty .git directory is enough to mark the top of a repository for the search.
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "pkg" / "sub");
  // The working directory lies outside the environment root, so the search may climb from pkg/sub
  // through pkg to the repository.
  auto dir = prepareCursorMcpConfig(root().string(), (repo / "pkg" / "sub").string(), "{}", "", &manifest_);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_TRUE(fs::exists(repo / ".cursor" / "mcp.json"));
  EXPECT_FALSE(present(repo / "pkg" / "sub" / ".cursor"));
  EXPECT_TRUE(fs::exists(projectData(repo) / ".workspace-trusted"));
  // The project as Cursor names it: the repository's own path, never the
  // extended-length spelling of Windows' final path name.
  const auto trust = nlohmann::json::parse(readText(projectData(repo) / ".workspace-trusted"), nullptr, false);
  // With exceptions turned off, a parse failure yields a discarded value, which is not an object
  // and stops the test here.
  ASSERT_TRUE(trust.is_object());
  EXPECT_EQ(trust.value("workspacePath", ""), repo.string());
}

TEST_F(CursorMcpTest, ManagedWorkDirNeverReachesARepositoryAroundTheWorkspaces) {
  // The workspaces live inside someone's repository (a dotfiles one, say).
  fs::create_directories(tmp_.path() / ".git");
  // Snapshot taken to show that the call leaves the outer repository's own data untouched.
  auto before = tree(tmp_.path() / ".git");
  auto dir = prepare(R"({"mcpServers": {"a": {"command": "x"}}})");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_TRUE(fs::exists(work() / ".cursor" / "mcp.json"));
  EXPECT_FALSE(present(tmp_.path() / ".cursor"));
  EXPECT_FALSE(present(tmp_.path() / "ws" / ".cursor"));
  EXPECT_FALSE(present(root() / ".cursor"));
  EXPECT_EQ(tree(tmp_.path() / ".git"), before);
  // The second argument bounds the climb: the environment root encloses the workdir, so the search
  // ends without a repository and falls back to the workdir itself.
  EXPECT_EQ(cursorProjectRoot(work().string(), root().string()), work().string());
  // Without the bound the search finds the outer repository.
  EXPECT_EQ(cursorProjectRoot(work().string()), tmp_.path().string());
}

TEST_F(CursorMcpTest, ProjectsOwnMcpFileIsNeverReplaced) {
  writeText(work() / ".cursor" / "mcp.json", "{\"mine\":true}");
  auto dir = prepare("{}");
  ASSERT_FALSE(dir);
  // The refusal names the file relative to the project, and the project's content must survive it
  // unchanged.
  EXPECT_EQ(dir.error().Message(), "managed cursor mcp_config would overwrite existing .cursor/mcp.json");
  EXPECT_EQ(readText(work() / ".cursor" / "mcp.json"), "{\"mine\":true}");
  // Even without a manifest to record into.
  auto again = prepareCursorMcpConfig(root().string(), work().string(), "{}", "", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(readText(work() / ".cursor" / "mcp.json"), "{\"mine\":true}");
}

TEST_F(CursorMcpTest, AuthSourceIsResolvedAndLinkedIn) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  fs::path cursorProject = tmp_.path() / "home" / ".cursor" / "projects" / "p";
  writeText(cursorProject / "mcp-auth.json", "{\"t\":1}");
  writeText(tmp_.path() / "home" / "other.json", "{}");
  fs::path data = projectData(work());
  // Points the home directory into the temporary tree, so "~/" expands to a place the test
  // controls.
  test::ScopedEnv env{{kelm::test::kHomeVar, (tmp_.path() / "home").string()}};

  // A directory holding the file, given with "~/".
  ASSERT_TRUE(prepare("{}", "  ~/.cursor/projects/p ").has_value());
  // The blanks around the source are trimmed, "~/" is expanded, and the directory is resolved to
  // the mcp-auth.json inside it. The link must name that file, not the directory.
  ASSERT_TRUE(fs::is_symlink(data / "mcp-auth.json"));
  EXPECT_EQ(fs::read_symlink(data / "mcp-auth.json"), cursorProject / "mcp-auth.json");

  // In order: an existing file with the wrong name, a relative path, a tilde with a backslash,
  // which is not expanded and so is not absolute, a directory without the file, and a path that
  // does not exist. The last two differ in which stat fails, hence the two messages.
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {(tmp_.path() / "home" / "other.json").string(),
       "CURSOR_MCP_AUTH_SOURCE must point at mcp-auth.json, got other.json"},
      {"rel/mcp-auth.json",
       "CURSOR_MCP_AUTH_SOURCE must be an absolute path to mcp-auth.json or its containing Cursor project directory"},
      {"~\\mcp-auth.json",
       "CURSOR_MCP_AUTH_SOURCE must be an absolute path to mcp-auth.json or its containing Cursor project directory"},
      {(tmp_.path() / "home").string(), "stat CURSOR_MCP_AUTH_SOURCE mcp-auth.json: "},
      {(tmp_.path() / "missing").string(), "stat CURSOR_MCP_AUTH_SOURCE: "},
  };
  for (const Case& c : cases) {
    // Clears the mcp.json of an earlier call, so that the failure seen is about the credentials
    // source and not the refusal to overwrite.
    fs::remove_all(work() / ".cursor");
    auto dir = prepare("{}", c.source);
    ASSERT_FALSE(dir) << c.source;
    EXPECT_THAT(dir.error().Message(), ::testing::StartsWith(c.want)) << c.source;
  }

  // Without a source the earlier credentials go.
  fs::remove_all(work() / ".cursor");
  // The full path of the file is accepted as well as its directory.
  ASSERT_TRUE(prepare("{}", (cursorProject / "mcp-auth.json").string()).has_value());
  ASSERT_TRUE(present(data / "mcp-auth.json"));
  fs::remove_all(work() / ".cursor");
  // A source of blanks counts as none. The stale link has to be removed, or the task would go on
  // using credentials it is no longer given.
  ASSERT_TRUE(prepare("{}", "  ").has_value());
  EXPECT_FALSE(present(data / "mcp-auth.json"));
}

TEST_F(CursorMcpTest, AuthSourceBecomesAPrivateCopyWhereNoLinkCanBeMade) {
  fs::path source = tmp_.path() / "src" / "mcp-auth.json";
  writeText(source, "{\"token\":\"s\"}");
  // symlinkFunc() returns a reference to a replaceable hook, which lets the test force the
  // fallback on systems where links do work.
  SymlinkFunc saved = symlinkFunc();
  symlinkFunc() = [](const std::string&, const std::string& link) -> Status {
    return Fail(Errorf("symlink {}: operation not permitted", link));
  };
  auto dir = prepare("{}", source.string());
  // Restored before the first assertion: a failing ASSERT returns at once and would leave the
  // failing hook in place for later tests.
  symlinkFunc() = saved;
  ASSERT_TRUE(dir) << dir.error().Message();
  fs::path copy = projectData(work()) / "mcp-auth.json";
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(readText(copy), "{\"token\":\"s\"}");
  // The copy holds a secret, so only its owner may read it.
  EXPECT_PERM(copy, 0600u);
}

TEST_F(CursorMcpTest, AFailedCredentialsCopyLeavesNothing) {
  // A directory is no file to copy: the open fails before anything is made.
  fs::path dst = tmp_.path() / "dst" / "mcp-auth.json";
  // The destination's parent must exist, so that the failure below comes from the source being a
  // directory.
  fs::create_directories(dst.parent_path());
  EXPECT_FALSE(copyCursorMcpAuthFile(dst.string(), tmp_.path().string()));
  EXPECT_FALSE(present(dst));
  // Something already at the destination is never written through.
  writeText(tmp_.path() / "target", "keep");
  if (!platform::testing::MakeLink(tmp_.path() / "target", dst)) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(tmp_.path() / "mcp-auth.json", "secret");
  // The destination is now a link to "target". Opening it for writing in the ordinary way would
  // follow the link and put the secret there, so the copy must fail instead.
  EXPECT_FALSE(copyCursorMcpAuthFile(dst.string(), (tmp_.path() / "mcp-auth.json").string()));
  EXPECT_EQ(readText(tmp_.path() / "target"), "keep");
}

}  // namespace
}  // namespace cursor_mcp_config_test
}  // namespace kelm::daemon::execenv
