/*
 * Checks the diagnosis from a real failed start down to the quoting of single repair commands. The
 * first case runs a placeholder from the fixtures, so the error comes from the operating system
 * and not from a constructed value. Text cases compare whole messages, which means a change of
 * wording in the diagnosis has to be repeated here. The manifest lookup is tested on small package
 * trees written to a temporary directory.
 */
#include "agent/process/exec_format.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/path.h"
#include "platform/process.h"
#include "platform/target_os.h"
#include "platform/test_util.h"
#include "support/test_paths.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace exec_format_test {
namespace {

namespace fs = std::filesystem;

// Two fixture packages with the same layout: agentx declares a postinstall script in its manifest,
// agenty does not, so they lead to the two forms of the diagnosis.
const std::string kShimRoot = std::string(KELM_FIXTURES_DIR) + "/npm_shim/node_modules";
const std::string kWithPostinstall = kShimRoot + "/agentx/bin/agentx";
const std::string kWithoutPostinstall = kShimRoot + "/agenty/bin/agenty";
// The placeholder as the system would start it: Windows runs a program only
// by a name with one of PATHEXT's extensions (a path without one is not
// found), so there the stub is the bin entry "agentx.exe" holding text.
const std::string kPlaceholderProgram =
    kWithPostinstall + (platform::HostTargetOS() == platform::TargetOS::Windows ? ".exe" : "");
// Repeats the list from the implementation, where it is local to that source file. Both copies
// have to change together.
const std::string kBlockers = "npm 12 allowScripts, pnpm 10 approve-builds, --ignore-scripts, --omit=optional";

// Gives the start error itself, or an empty error if the program did start. In that case the child
// is waited for first, so it is not left behind as a zombie.
Error startError(const std::string& path) {
  auto cmd = platform::Cmd::Command(path);
  auto st = cmd->Start();
  if (st) {
    (void)cmd->Wait();
    return {};
  }
  return st.error();
}

TEST(ExecFormatTest, NpmShimStartErrorGetsDiagnosisAndRepair) {
  Error start = startError(kPlaceholderProgram);
  ASSERT_TRUE(start) << "the placeholder started";
  // On POSIX systems this needs the placeholder to have its execute bit and no "#!" line. Without
  // the bit the start fails with a permission error, which is not an exec-format error.
  ASSERT_TRUE(IsExecFormatError(start)) << start.Message();

  Error explained = ExplainExecError(start);
  // The package folder as the host names it (Windows cleans to backslashes).
  std::string dir = platform::CleanPath(kShimRoot + "/agentx");
  execHost host = hostExecHost();
  // The repair in the host's shell, and as the one-line text shows it.
  const bool powershell = host.shell == "powershell";
  const std::string command =
      powershell ? "Set-Location '" + dir + "'\nnode install.js" : "cd '" + dir + "' && node install.js";
  // Only the PowerShell form differs between data and text: the newline in the repair is shown as
  // "; " in the message. The sh form is a single line already.
  const std::string shown = powershell ? "Set-Location '" + dir + "'; node install.js" : command;
  std::string want = start.Message() + ": " + kPlaceholderProgram + " is not a runnable executable on " + host.os + "/" +
                     host.arch +
                     ". It is the bin entry of npm package agentx, so the usual cause is that its postinstall never "
                     "ran (" +
                     kBlockers + " all block it), leaving the package's placeholder stub in place. Run `" + shown +
                     "` to install the native binary, or reinstall the CLI with install scripts enabled, then retry";
  // The original error text must stay in front, followed by a colon and the diagnosis.
  EXPECT_EQ(explained.Message(), want);
  // Callers that test for the start error still find it.
  EXPECT_TRUE(Is(explained, start));
  // The path error is found through the wrapper, so code that asks for the failing path keeps
  // working after the explanation was added.
  EXPECT_NE(As<platform::PathError>(explained), nullptr);
  // A second pass adds nothing.
  EXPECT_EQ(ExplainExecError(explained), explained);

  // The repair is worked out from the path alone, with no error passed in, and must agree with the
  // command quoted in the message.
  auto repair = ExecFormatRepairFor(kPlaceholderProgram);
  ASSERT_TRUE(repair.has_value());
  EXPECT_EQ(*repair, (ExecFormatRepair{"agentx", command, host.shell}));
}

TEST(ExecFormatTest, DiagnosisForms) {
  // The package folder as the host names it (Windows cleans to backslashes).
  std::string dir = platform::CleanPath(kShimRoot + "/agentx");
  // A fixed host makes the expected texts the same on each system that runs the test. The
  // directory is still cleaned by the real host's rules, which is why dir is computed and not
  // written out.
  execHost windows{"windows", "amd64", "powershell"};
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  } cases[] = {
      {"repair joined into one line", kWithPostinstall,
       kWithPostinstall +
           " is not a runnable executable on windows/amd64. It is the bin entry of npm package agentx, so the usual "
           "cause is that its postinstall never ran (" +
           kBlockers + " all block it), leaving the package's placeholder stub in place. Run `Set-Location '" + dir +
           "'; node install.js` to install the native binary, or reinstall the CLI with install scripts enabled, "
           "then retry"},
      {"no postinstall script", kWithoutPostinstall,
       kWithoutPostinstall +
           " is not a runnable executable on windows/amd64. For an agent CLI installed from npm this usually means its "
           "postinstall never ran (" +
           kBlockers +
           " all block it), leaving the package's placeholder stub at that path. Reinstall the CLI with install "
           "scripts enabled, then retry"},
      {"no path", "",
       "the agent CLI is not a runnable executable on windows/amd64. For an agent CLI installed from npm this "
       "usually means its postinstall never ran (" +
           kBlockers +
           " all block it), leaving the package's placeholder stub at that path. Reinstall the CLI with install "
           "scripts enabled, then retry"},
  };
  // The empty path shows both fallbacks at once: "the agent CLI" stands in for the name, and with
  // no manifest to find the general advice is given.
  for (const auto& c : cases) EXPECT_EQ(execFormatDiagnosisFor(c.path, windows), c.want) << c.name;
}

TEST(ExecFormatTest, OtherErrorsPassUnchanged) {
  // A missing file fails with "not found", a different error code, so it must not be blamed on a
  // postinstall step.
  Error missing = startError("/nonexistent/dir/agent");
  ASSERT_TRUE(missing);
  Error plain = Error::New("exec format error");  // text alone does not count
  // The empty error belongs in the list because callers may pass a result on without testing it
  // first; it comes back still empty.
  for (const Error& e : {missing, plain, Error()}) {
    EXPECT_FALSE(IsExecFormatError(e)) << e.Message();
    EXPECT_EQ(ExplainExecError(e), e);
  }
}

TEST(ExecFormatTest, RepairCommandQuoting) {
  // The expected strings carry C++ escapes on top of the shell's: '\\'' in the source is the four
  // characters '\'' in the command. Each shell gets one plain directory and one with a quote in
  // it.
  struct Case {
    std::string dir, script, shell, want;
  } cases[] = {
      {"/opt/a b", "node install.js", "sh", "cd '/opt/a b' && node install.js"},
      {"/opt/it's", "node i.js", "sh", "cd '/opt/it'\\''s' && node i.js"},
      {"C:\\tools\\node_modules\\agentx", "node install.js", "powershell",
       "Set-Location 'C:\\tools\\node_modules\\agentx'\nnode install.js"},
      {"C:\\it's", "x", "powershell", "Set-Location 'C:\\it''s'\nx"},
  };
  for (const auto& c : cases) EXPECT_EQ(repairCommand(c.dir, c.script, c.shell), c.want);
}

// Gives each test a directory of its own on disk, as the lookup reads real files and offers no way
// to pass in a manifest.
class NpmPostinstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ::kelm::test::MakeTempDir("kelm-npm-");
    // With an empty root the paths below would be relative to the working directory, so the test
    // must not go on.
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& rel, const std::string& body) {
    fs::create_directories((root_ / rel).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any lookup reads it.
    std::ofstream(root_ / rel) << body;
  }
  fs::path root_;
};

TEST_F(NpmPostinstallTest, FindsScriptBesideBinEntry) {
  // Package a has blanks around its name and script and an upper-case BIN; b has an empty name.
  // The other three each break one condition: c has a blank script, d has a manifest that is not
  // JSON, and e keeps its file in lib instead of bin.
  write("pkgs/a/package.json", R"({"name":"  @scope/a ","scripts":{"postinstall":" run me "}})");
  write("pkgs/a/BIN/a", "stub");
  write("pkgs/b/package.json", R"({"name":"","scripts":{"postinstall":"go"}})");
  write("pkgs/b/bin/b", "stub");
  write("pkgs/c/package.json", R"({"name":"c","scripts":{"postinstall":"   "}})");
  write("pkgs/c/bin/c", "stub");
  write("pkgs/d/package.json", "{not json");
  write("pkgs/d/bin/d", "stub");
  write("pkgs/e/package.json", R"({"name":"e","scripts":{"postinstall":"x"}})");
  write("pkgs/e/lib/e", "stub");
  struct Case {
    std::string rel;
    bool found;
    std::string name, dir, script;
  };
  // A case that expects no match leaves the last three members empty; they are not compared. For b
  // the expected name comes from its directory, since the manifest's name is empty.
  std::vector<Case> cases = {
      {"pkgs/a/BIN/a", true, "@scope/a", "pkgs/a", "run me"},
      {"pkgs/b/bin/b", true, "b", "pkgs/b", "go"},
      {"pkgs/c/bin/c", false},
      {"pkgs/d/bin/d", false},
      {"pkgs/e/lib/e", false},
      {"pkgs/missing/bin/x", false},
  };
  // A global command that npm linked to the bin entry. On Windows npm writes
  // command shims there instead of links, and no link is followed.
  if (platform::HostTargetOS() == platform::TargetOS::Posix) {
    fs::create_directories(root_ / "prefix/bin");
    if (!platform::testing::MakeLink(root_ / "pkgs/b/bin/b", root_ / "prefix/bin/b")) {
      GTEST_SKIP() << platform::testing::kNoLinksReason;
    }
    // The direct lookup fails here because prefix has no package.json. The link is then followed
    // to pkgs/b/bin/b, so the directory found is the package's and not the prefix.
    cases.push_back({"prefix/bin/b", true, "b", "pkgs/b", "go"});
  }
  for (const auto& c : cases) {
    auto got = npmPackagePostinstall((root_ / c.rel).string());
    ASSERT_EQ(got.has_value(), c.found) << c.rel;
    if (!got) continue;
    EXPECT_EQ(got->name, c.name) << c.rel;
    // Both sides are made canonical because the temporary directory may itself lie behind a link,
    // and a path reached through the link case is already resolved.
    EXPECT_EQ(fs::canonical(got->dir), fs::canonical(root_ / c.dir)) << c.rel;
    EXPECT_EQ(got->script, c.script) << c.rel;
  }
  EXPECT_FALSE(npmPackagePostinstall("").has_value());
}

TEST(ExecFormatTest, RepairJSONLeavesOutEmptyMembers) {
  // The assignment goes through to_json, and comparing the dumped text also fixes the order of the
  // members, which a comparison of parsed objects might not.
  nlohmann::ordered_json full = ExecFormatRepair{"agentx", "cd '/x' && y", "sh"};
  EXPECT_EQ(full.dump(), R"({"package":"agentx","command":"cd '/x' && y","shell":"sh"})");
  // Empty strings are left out and not sent as "", so a reader can tell a missing member by its
  // absence.
  nlohmann::ordered_json part = ExecFormatRepair{"", "c", ""};
  EXPECT_EQ(part.dump(), R"({"command":"c"})");
}

}  // namespace
}  // namespace exec_format_test
}  // namespace kelm::agent
