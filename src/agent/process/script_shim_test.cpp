/*
 * Drives the shim rewrite on a made-up Windows machine, so the rules can be checked on another
 * host. A fakeWindows supplies files, search path and environment through the shimSystem
 * callbacks, while the fixture replaces the process-wide PowerShell lookup with one that counts
 * its calls and captures log records. The host's own file check and the default lookup are tested
 * separately, without the fixture.
 */
#include "agent/process/script_shim.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace kelm::agent {
namespace script_shim_test {
namespace {

using Args = std::vector<std::string>;

// A Windows machine made of a set of files and a search path.
struct fakeWindows {
  std::set<std::string> files;
  std::map<std::string, std::string> onPath;
  std::map<std::string, std::string> env;
  std::vector<std::string> looked;

  // The callbacks hold a pointer to this object, so it must outlive the returned shimSystem.
  // Changes made to files, onPath or env afterwards are seen by a shimSystem built earlier.
  shimSystem sys() {
    shimSystem s;
    s.os = platform::TargetOS::Windows;
    // Matches the exact spelling, letter case and separators included, unlike a real Windows file
    // system.
    s.isFile = [this](const std::string& p) { return files.count(p) > 0; };
    s.lookPath = [this](const std::string& name) -> std::optional<std::string> {
      // Recorded before the search, so failed lookups show up in the order too.
      looked.push_back(name);
      auto it = onPath.find(name);
      if (it == onPath.end()) return std::nullopt;
      return it->second;
    };
    s.getenv = [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    return s;
  }
};

class ScriptShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup is shared by the whole process, so the previous one is kept and put back in
    // TearDown; otherwise later tests would call into a destroyed fixture.
    previous_ = setPowerShellLookup([this]() -> std::optional<std::string> {
      ++lookups_;
      return powerShell_;
    });
  }
  void TearDown() override { setPowerShellLookup(previous_); }

  powerShellLookupFunc previous_;
  std::optional<std::string> powerShell_ = R"(C:\PS\pwsh.exe)";
  int lookups_ = 0;
  // Must be declared before log_, which is initialized from it.
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger log_{capture_};
};

TEST_F(ScriptShimTest, RewriteTable) {
  fakeWindows win;
  // The rewrite asks only about the .ps1 file; the shims are listed for the reader. The .bat
  // folder has no script, so its row must stay unchanged.
  win.files = {R"(C:\npm\cursor-agent.ps1)", R"(C:\npm\cursor-agent.CMD)", R"(C:\bat\cursor-agent.bat)"};
  const shimSystem sys = win.sys();
  // Quotes, blanks and an ampersand are what a command interpreter would treat specially, so they
  // show whether tokens arrive whole.
  const Args args = {"--prefix-flag", "-p", "say \"hi\" & exit"};
  struct row {
    const char* name;
    std::string resolved;
    bool rewritten;
  };
  const row rows[] = {
      {"upper-case .CMD with script", R"(C:\npm\cursor-agent.CMD)", true},
      {"forward slashes", "C:/npm/cursor-agent.cmd", true},
      {".exe", R"(C:\npm\cursor-agent.exe)", false},
      {"dotted directory, bare file", R"(C:\npm.cmd\cursor-agent)", false},
      {".bat without script", R"(C:\bat\cursor-agent.bat)", false},
      {".cmd in another directory", R"(C:\other\cursor-agent.cmd)", false},
      {"extension only in the middle", R"(C:\npm\cursor-agent.cmd.exe)", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto inv = rewriteCmdToPS1("cursor-agent", r.resolved, args, &log_, sys);
    ASSERT_EQ(inv.has_value(), r.rewritten);
    if (!inv) continue;
    EXPECT_EQ(inv->path, R"(C:\PS\pwsh.exe)");
    // The row with forward slashes expects this same backslash path, so taking the directory and
    // joining must normalize the separators.
    EXPECT_EQ(inv->args, (Args{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", R"(C:\npm\cursor-agent.ps1)",
                               "--prefix-flag", "-p", "say \"hi\" & exit"}));
  }
}

TEST_F(ScriptShimTest, ScriptThatIsADirectoryOrNoPowerShellMeansNoRewrite) {
  fakeWindows win;  // no files at all: the .ps1 "exists" only as a directory
  EXPECT_FALSE(rewriteCmdToPS1("qwen", R"(C:\bin\qwen.bat)", {}, &log_, win.sys()));
  EXPECT_EQ(lookups_, 0) << "PowerShell is only looked for once the script is there";

  win.files = {R"(C:\bin\qwen.ps1)"};
  // The script now exists, which leaves the missing PowerShell as the sole reason for no rewrite.
  powerShell_.reset();
  EXPECT_FALSE(rewriteCmdToPS1("qwen", R"(C:\bin\qwen.bat)", {}, &log_, win.sys()));
  EXPECT_EQ(lookups_, 1);
  auto [path, args] = chooseShimInvocation("qwen", "qwen", R"(C:\bin\qwen.bat)", {"-x"}, &log_, win.sys());
  EXPECT_EQ(path, "qwen") << "the configured name, not the resolved shim";
  EXPECT_EQ(args, Args{"-x"});
  // A record is written only for a rewrite that happens, so the failed attempts above leave none.
  EXPECT_TRUE(capture_->Records().empty());
}

TEST_F(ScriptShimTest, LogRecordOnlyWithLogger) {
  fakeWindows win;
  win.files = {R"(C:\bin\qwen.ps1)"};
  // A null logger silences the record but must not stop the rewrite.
  ASSERT_TRUE(rewriteCmdToPS1("qwen", R"(C:\bin\qwen.cmd)", {}, nullptr, win.sys()));
  EXPECT_TRUE(capture_->Records().empty());
  ASSERT_TRUE(rewriteCmdToPS1("qwen", R"(C:\bin\qwen.cmd)", {}, &log_, win.sys()));
  auto rec = capture_->Find("qwen: routing through powershell -File to preserve argv tokens");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, LogLevel::kInfo);
  EXPECT_EQ(rec->Find("powershell")->Text(), R"(C:\PS\pwsh.exe)");
  EXPECT_EQ(rec->Find("ps1")->Text(), R"(C:\bin\qwen.ps1)");
  EXPECT_EQ(rec->Find("original")->Text(), R"(C:\bin\qwen.cmd)");
}

TEST_F(ScriptShimTest, PosixRulesNeverRewrite) {
  fakeWindows win;
  win.files = {"/usr/bin/qwen.ps1"};
  shimSystem sys = win.sys();
  // The script and the lookup are both available, so the platform check alone has to prevent the
  // rewrite.
  sys.os = platform::TargetOS::Posix;
  EXPECT_FALSE(rewriteCmdToPS1("qwen", "/usr/bin/qwen.cmd", {}, &log_, sys));
  // The host of these tests is POSIX: the cursor chooser keeps the
  // configured program.
  auto [path, args] = chooseCursorInvocation("cursor-agent", "/usr/bin/cursor-agent.cmd", {"a"}, &log_);
  EXPECT_EQ(path, "cursor-agent");
  EXPECT_EQ(args, Args{"a"});
}

TEST(ShimSystemHost, IsFileRejectsDirectoriesAndMissingPaths) {
  const std::string dir = ::testing::TempDir() + "kelm-shim-host";
  // A directory bearing a script's name exists but cannot be run, so mere existence must not be
  // enough.
  std::filesystem::create_directories(dir + "/qwen.ps1");
  std::ofstream(dir + "/cursor-agent.ps1") << "x";
  const shimSystem& host = shimSystem::Host();
  EXPECT_FALSE(host.isFile(dir + "/qwen.ps1"));
  EXPECT_TRUE(host.isFile(dir + "/cursor-agent.ps1"));
  EXPECT_FALSE(host.isFile(dir + "/missing.ps1"));
  std::filesystem::remove_all(dir);
}

// Calls the default lookup directly on a fake machine, so the replaceable slot plays no part here.
TEST(DefaultPowerShellLookup, OrderAndFallback) {
  const std::string winPS = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
  {
    fakeWindows win;
    // Both names can be found, so the result shows which is preferred.
    win.onPath = {{"pwsh.exe", R"(C:\pwsh\pwsh.exe)"}, {"powershell.exe", R"(C:\ps\powershell.exe)"}};
    EXPECT_EQ(defaultPowerShellLookup(win.sys()), R"(C:\pwsh\pwsh.exe)");
  }
  {
    fakeWindows win;
    win.onPath = {{"powershell.exe", R"(C:\ps\powershell.exe)"}};
    // The fixed location exists too, yet the search path result must win.
    win.files = {winPS};
    EXPECT_EQ(defaultPowerShellLookup(win.sys()), R"(C:\ps\powershell.exe)");
    // Shows that the newer name is asked for first and the older one only after it fails.
    EXPECT_EQ(win.looked, (Args{"pwsh.exe", "powershell.exe"}));
  }
  {
    fakeWindows win;  // SystemRoot unset
    // The fake returns an empty string for the unset variable, which selects the "C:\Windows"
    // default.
    win.files = {winPS};
    EXPECT_EQ(defaultPowerShellLookup(win.sys()), winPS);
  }
  {
    fakeWindows win;
    win.env = {{"SystemRoot", R"(D:\WINNT)"}};
    // Files exist under both roots, so only a lookup that honors SystemRoot returns the one on
    // drive D.
    win.files = {winPS, R"(D:\WINNT\System32\WindowsPowerShell\v1.0\powershell.exe)"};
    EXPECT_EQ(defaultPowerShellLookup(win.sys()), R"(D:\WINNT\System32\WindowsPowerShell\v1.0\powershell.exe)");
  }
  {
    fakeWindows win;  // nothing anywhere
    EXPECT_EQ(defaultPowerShellLookup(win.sys()), std::nullopt);
  }
}

}  // namespace
}  // namespace script_shim_test
}  // namespace kelm::agent
