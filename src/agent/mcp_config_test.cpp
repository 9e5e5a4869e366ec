/*
 * Tests the MCP configuration file and the Windows browser rules, from the small argument helpers
 * up to writing and removing the real file. The Windows rules run on any host because the tests
 * call them directly and describe a machine by two collections, its environment and its files.
 * Tests that touch the disk share a fixture with a fresh directory for each test. Two of them
 * point the temporary directory variable into it for the duration of one call, so what the code
 * creates or leaves behind can be checked there.
 */
#include "agent/mcp_config.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::agent {
namespace mcp_config_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  // A file that cannot be opened reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

#ifndef _WIN32
// Permission bits without the file type. A path that cannot be examined gives 0, which matches
// neither 0600 nor 0700 and so fails the check.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}
// Mode bits exist only on POSIX (on Windows the files are private through
// the profile folder's access list).
#define EXPECT_MODE(path, mode) EXPECT_EQ(modeOf(path), mode)
#else
// Still mentions the path, so a variable that serves just the mode check counts as used.
#define EXPECT_MODE(path, mode) (void)(path)
#endif

class McpConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This prefix must not begin with kMcpTempDirPrefix. It differs at the ninth character, "t"
    // instead of "-"; otherwise cleanupMcpConfigTemp would take a file lying directly in dir_ as
    // its own and remove the whole directory.
    dir_ = ::kelm::test::MakeTempDir("kelm-mcptest-");
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // path.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // With an error code the removal reports a failure instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

// Machines described by their environment and their files.
browserProbe machine(std::map<std::string, std::string> env, std::set<std::string> files) {
  // The lambdas hold their own copies of both collections, so the probe may outlive the arguments
  // it was made from.
  return browserProbe{
      .getenv = [env](const std::string& k) { return env.contains(k) ? env.at(k) : std::string(); },
      .isFile = [files](const std::string& p) { return files.contains(p); },
  };
}

TEST(McpConfigHelpersTest, HasManagedMcpConfig) {
  // "nul" and "NULL" show that just the exact word null, after trimming, means no configuration.
  struct Case {
    std::string raw;
    bool want;
  } cases[] = {{"", false}, {" \n\t", false}, {"null", false}, {"  null \n", false}, {"{}", true},
               {"nul", true}, {"NULL", true}, {R"({"mcpServers":{}})", true}};
  for (const auto& c : cases) EXPECT_EQ(hasManagedMcpConfig(c.raw), c.want) << '"' << c.raw << '"';
}

TEST(McpConfigHelpersTest, WindowsPathJoin) {
  // Mixed trailing separators are stripped one by one, and a base made of nothing else ends up
  // empty, giving an empty result instead of a path without a folder.
  struct Case {
    std::string base, want;
  } cases[] = {
      {R"(C:\Program Files)", R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)"},
      {R"(C:\Program Files\)", R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)"},
      {R"(C:\Program Files/\/)", R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)"},
      {R"(\\)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsPathJoin(c.base, {"Microsoft", "Edge", "Application", "msedge.exe"}), c.want) << c.base;
  }
}

TEST(McpConfigHelpersTest, ArgumentTests) {
  // The argument has capitals and a version suffix: matching ignores letter case and looks inside
  // the argument.
  EXPECT_TRUE(argsContain({"-y", "@Playwright/MCP@latest"}, "@playwright/mcp"));
  EXPECT_FALSE(argsContain({"-y", "playwright"}, "@playwright/mcp"));
  EXPECT_FALSE(argsContain({}, "x"));

  // "--configx" and "--config-file=a" begin with the flag but go on with something other than "=",
  // so they are different flags. Unlike argsContain, hasFlag respects letter case.
  struct Case {
    Args args;
    std::string flag;
    bool want;
  } cases[] = {
      {{"--config"}, "--config", true},         {{"--config=a.json"}, "--config", true},
      {{"--configx"}, "--config", false},       {{"--config-file=a"}, "--config", false},
      {{"x", "-e", "y"}, "-e", true},           {{"-e="}, "-e", true},
      {{"--CONFIG"}, "--config", false},        {{}, "--config", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasFlag(c.args, c.flag), c.want) << c.flag;

  // An empty array is a list with no elements, whereas a single number spoils the whole array.
  EXPECT_EQ(stringSlice(json::parse(R"(["a","b"])")), std::optional<Args>(Args{"a", "b"}));
  EXPECT_EQ(stringSlice(json::parse("[]")), std::optional<Args>(Args{}));
  EXPECT_EQ(stringSlice(json::parse(R"(["a",1])")), std::nullopt);
  EXPECT_EQ(stringSlice(json::parse("null")), std::nullopt);
  EXPECT_EQ(stringSlice(json::parse(R"("a")")), std::nullopt);
}

TEST(McpConfigHelpersTest, ChromiumFallback) {
  const std::string pf = R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)";
  const std::string x86 = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
  const std::string local = R"(C:\Users\u\AppData\Local\Microsoft\Edge\Application\msedge.exe)";
  // With all three folders set, the files alone decide. Taking away the x86 file and then the one
  // in the program folder shows the order in which the folders are asked.
  std::map<std::string, std::string> dirs = {{"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
                                             {"ProgramFiles", R"(C:\Program Files)"},
                                             {"LocalAppData", R"(C:\Users\u\AppData\Local)"}};
  // In the last case " " is trimmed to nothing and skipped, while "\" passes that test and is
  // stopped by the empty result of windowsPathJoin.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    std::optional<std::string> want;
  } cases[] = {
      {"configured path wins, trimmed and unchecked",
       {{"KELM_CHROME_DEVTOOLS_EXECUTABLE_PATH", "  D:\\chromium\\chrome.exe "}},
       {pf},
       "D:\\chromium\\chrome.exe"},
      {"blank configured path is ignored", {{"KELM_CHROME_DEVTOOLS_EXECUTABLE_PATH", "  "}, {"ProgramFiles", R"(C:\Program Files)"}}, {pf}, pf},
      {"x86 program folder first", dirs, {pf, x86, local}, x86},
      {"then program folder", dirs, {pf, local}, pf},
      {"then local app data", dirs, {local}, local},
      {"no browser", dirs, {}, std::nullopt},
      {"blank folder variables are skipped", {{"ProgramFiles", " "}, {"LocalAppData", "\\"}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsChromiumFallbackExecutable(machine(c.env, c.files)), c.want) << c.name;
  }
}

TEST_F(McpConfigTest, PlaywrightArgs) {
  // The flag is recognised with its value attached by "=", and the arguments come back as they
  // were.
  auto same = hardenWindowsPlaywrightMcpArgs({"-y", "@playwright/mcp", "--cdp-endpoint=http://x"}, dir_);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, (Args{"-y", "@playwright/mcp", "--cdp-endpoint=http://x"}));
  for (std::string user : {"--config", "--extension", "--config=c.json"}) {
    auto r = hardenWindowsPlaywrightMcpArgs({"-y", user}, dir_);
    ASSERT_TRUE(r.has_value());
    // Still two arguments: nothing was appended.
    EXPECT_EQ(r->size(), 2u) << user;
  }
  // Has to come before the next call, which does write the file. It covers all four calls above.
  EXPECT_FALSE(fs::exists(fs::path(dir_) / std::string(kPlaywrightBrowserConfigFileName)));

  auto out = hardenWindowsPlaywrightMcpArgs({"-y", "@playwright/mcp"}, dir_);
  ASSERT_TRUE(out.has_value());
  fs::path settings = fs::path(dir_) / std::string(kPlaywrightBrowserConfigFileName);
  EXPECT_EQ(*out, (Args{"-y", "@playwright/mcp", "--config", settings.string()}));
  // Compared as text, so the nesting, the one-element array and the compact form without a final
  // line feed are all fixed here.
  EXPECT_EQ(readFile(settings), R"({"browser":{"launchOptions":{"args":["--disable-gpu"]}}})");
  EXPECT_MODE(settings, 0600u);

  // The directory is missing, so opening the file fails; the message names the step first and then
  // the cause.
  auto bad = hardenWindowsPlaywrightMcpArgs({"x"}, dir_ + "/missing");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("write playwright mcp browser config: open "));
}

TEST_F(McpConfigTest, HardenBrowserServers) {
  const std::string edge = R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)";
  // Apart from the case without a browser, the cases that must stay unchanged use this probe. An
  // Edge is there to be found, so it is the configuration and not a missing browser that prevents
  // the rewrite.
  browserProbe withEdge = machine({{"ProgramFiles", R"(C:\Program Files)"}}, {edge});
  browserProbe noEdge = machine({}, {});
  const std::string settings = (fs::path(dir_) / std::string(kPlaywrightBrowserConfigFileName)).string();
  // The probe is a pointer to one of the two above, which must live as long as the table.
  struct Case {
    std::string name;
    std::string raw;
    const browserProbe* probe;
    std::string want;  // empty: unchanged byte for byte; $SETTINGS is the settings file
  } cases[] = {
      {"playwright by name", R"({"mcpServers":{"Playwright":{"command":"npx","args":["-y","pw"],"env":{"A":"1"}}}})",
       &noEdge,
       R"({"mcpServers":{"Playwright":{"command":"npx","args":["-y","pw","--config","$SETTINGS"],"env":{"A":"1"}}}})"},
      {"playwright by package", R"({"other":1,"mcpServers":{"browser":{"args":["-y","@playwright/mcp@latest"]}}})",
       &noEdge,
       R"({"other":1,"mcpServers":{"browser":{"args":["-y","@playwright/mcp@latest","--config","$SETTINGS"]}}})"},
      {"playwright with a windows package path", R"({"mcpServers":{"b":{"args":["C:\\n\\@playwright\\mcp\\cli.js"]}}})",
       &noEdge, R"({"mcpServers":{"b":{"args":["C:\\n\\@playwright\\mcp\\cli.js","--config","$SETTINGS"]}}})"},
      {"playwright with its own browser set-up",
       R"({"mcpServers":{"playwright":{"args":["-y","@playwright/mcp","--cdp-endpoint=ws://x"]}}})", &withEdge, ""},
      {"chrome devtools without args", R"({"mcpServers":{"Chrome-DevTools":{"command":"npx"}}})", &withEdge, ""},
      {"chrome devtools gains the edge path",
       R"({"mcpServers":{"Chrome-DevTools":{"command":"npx","args":["chrome-devtools-mcp@latest"]}}})", &withEdge,
       R"({"mcpServers":{"Chrome-DevTools":{"command":"npx","args":["chrome-devtools-mcp@latest","--executablePath=C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"]}}})"},
      {"chrome devtools with a channel", R"({"mcpServers":{"cd":{"args":["chrome-devtools-mcp","--channel=beta"]}}})",
       &withEdge, ""},
      {"chrome devtools with a browser url", R"({"mcpServers":{"chrome-devtools":{"args":["-u","http://x"]}}})",
       &withEdge, ""},
      {"chrome devtools without a browser", R"({"mcpServers":{"chrome-devtools":{"args":[]}}})", &noEdge, ""},
      {"args holding a number", R"({"mcpServers":{"playwright":{"args":["-y",1]}}})", &withEdge, ""},
      {"server not an object", R"({"mcpServers":{"playwright":["-y"]}})", &withEdge, ""},
      {"unrelated server", R"({ "mcpServers" : { "kelm" : { "command":"kelm", "args":["mcp"] } } })", &withEdge, ""},
      {"no servers", R"({"x":1})", &withEdge, ""},
      {"servers not an object", R"({"mcpServers":[1]})", &withEdge, ""},
      {"not json", "{not json", &withEdge, ""},
      {"not an object", "[1]", &withEdge, ""},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // An earlier case may have written the file; without this the existence check below would
    // report that case's file.
    fs::remove(settings, ec);
    auto got = hardenWindowsBrowserMcpConfig(c.raw, dir_, *c.probe);
    ASSERT_TRUE(got.has_value()) << c.name;
    if (c.want.empty()) {
      // Compared as text and not as JSON: the unrelated server's unusual spacing would be lost if
      // the configuration were decoded and written again.
      EXPECT_EQ(*got, c.raw) << c.name;
      EXPECT_FALSE(fs::exists(settings)) << c.name;
      continue;
    }
    std::string want = c.want;
    // The path goes in as a JSON string's body (a Windows path's
    // backslashes escaped).
    const std::string quoted = nlohmann::json(settings).dump();
    if (auto at = want.find("$SETTINGS"); at != std::string::npos) {
      // 9 is the length of "$SETTINGS", and the substr cuts off the quotes that dump puts around
      // the string.
      want.replace(at, 9, quoted.substr(1, quoted.size() - 2));
    }
    // Member order of a rewritten object carries no meaning.
    EXPECT_EQ(nlohmann::json::parse(*got), nlohmann::json::parse(want)) << c.name << ": " << *got;
  }

  // A settings file that cannot be written ends the whole operation.
  auto bad = hardenWindowsBrowserMcpConfig(R"({"mcpServers":{"playwright":{"args":[]}}})", dir_ + "/missing", noEdge);
  ASSERT_FALSE(bad.has_value());
  // The empty argument list is still a list, so the server is matched by its name and the write is
  // tried. The inner message comes through without a further prefix.
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("write playwright mcp browser config: "));
}

TEST_F(McpConfigTest, TempFileIsPrivateAndRemoved) {
  (void)platform::SetEnv(test::kTempVar, dir_.c_str());
  std::string raw = R"({"mcpServers":{"playwright":{"args":["-y","@playwright/mcp"]}}})";
  auto path = writeMcpConfigToTemp(raw);
  (void)platform::UnsetEnv(test::kTempVar);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  fs::path p(*path);
  EXPECT_EQ(p.filename(), kMcpConfigFileName);
  // Two levels up from the file: first the new private directory, then the temporary directory the
  // variable named.
  EXPECT_EQ(p.parent_path().parent_path(), fs::path(dir_));
  EXPECT_THAT(p.parent_path().filename().string(), ::testing::StartsWith("kelm-mcp-"));
  EXPECT_MODE(p, 0600u);
  // writeMcpConfigToTemp sets no mode on the directory itself, so this checks what MkdirTemp gave
  // it.
  EXPECT_MODE(p.parent_path(), 0700u);
#ifdef _WIN32
  // Windows hardens the browser servers: playwright gains its settings file,
  // written beside the configuration and removed with it.
  const fs::path settings = p.parent_path() / std::string(kPlaywrightBrowserConfigFileName);
  // The expected value is built by appending to the decoded original, which also shows that the
  // user's own arguments stay in front.
  nlohmann::json want = nlohmann::json::parse(raw);
  want["mcpServers"]["playwright"]["args"].push_back("--config");
  want["mcpServers"]["playwright"]["args"].push_back(settings.string());
  EXPECT_EQ(nlohmann::json::parse(readFile(p)), want);
  EXPECT_TRUE(fs::exists(settings));
#else
  // This host does not harden: the configuration is written as given.
  EXPECT_EQ(readFile(p), raw);
#endif

  cleanupMcpConfigTemp(*path);
  // Looks at the directory and not just the file, so a settings file beside the configuration must
  // be gone too.
  EXPECT_FALSE(fs::exists(p.parent_path()));
  cleanupMcpConfigTemp("");  // nothing to do
}

TEST_F(McpConfigTest, CleanupOutsideATempDirRemovesOnlyTheFile) {
  fs::path file = fs::path(dir_) / "mcp-config.json";
  fs::path sibling = fs::path(dir_) / "keep.txt";
  // The unnamed stream closes at the end of the statement, so the file is complete and no longer
  // open when cleanup runs.
  std::ofstream(file) << "{}";
  std::ofstream(sibling) << "x";
  cleanupMcpConfigTemp(file.string());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(sibling));
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(McpConfigTest, TempDirFailureLeavesNothing) {
  (void)platform::SetEnv(test::kTempVar, (dir_ + "/does-not-exist").c_str());
  auto path = writeMcpConfigToTemp("{}");
  (void)platform::UnsetEnv(test::kTempVar);
  ASSERT_FALSE(path.has_value());
  EXPECT_THAT(path.error().Message(), ::testing::StartsWith("create mcp config temp dir: "));
  // Neither the missing directory nor a file in its place was created: the call failed before it
  // reached the hardening or the write.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace mcp_config_test
}  // namespace kelm::agent
