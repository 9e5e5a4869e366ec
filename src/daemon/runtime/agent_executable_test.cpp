// Executable resolution over real files: a hooks directory of wrappers in
// front of the real programs on PATH.
#include "daemon/runtime/agent_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/operations.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/test_util.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace agent_executable_test {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), mode);
}

// Changes the working directory for one test and puts it back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// The program's file name: Windows finds a program by its extension
// (PATHEXT), POSIX by its execute bit.
#ifdef _WIN32
constexpr const char* kClaude = "claude.exe";
constexpr char kListSep = ';';
#else
constexpr const char* kClaude = "claude";
constexpr char kListSep = ':';
#endif

// A search path list of the host.
std::string pathList(std::initializer_list<std::string> dirs) {
  std::string out;
  for (const auto& d : dirs) {
    if (&d != dirs.begin()) out += kListSep;
    out += d;
  }
  return out;
}

class AgentExecutable : public ::testing::Test {
 protected:
  AgentExecutable() : env_({{kelm::test::kHomeVar, root_.str()}, {"PATHEXT", std::nullopt}}) {
    hooks_ = root_ / ".kelm/hooks";
    bin_ = root_ / "bin";
    writeFile(hooks_ + "/" + kClaude, 0755);
    writeFile(bin_ + "/" + kClaude, 0755);
  }
  void SetPath(const std::string& value) { env_.Set("PATH", value); }
  // The program in dir as the lookup names it.
  static std::string claudeIn(const std::string& dir) { return platform::JoinPath({dir, kClaude}); }

  kelm::test::TempDir root_{"kelm-resolve-"};
  kelm::test::ScopedEnv env_;
  std::string hooks_, bin_;
};

TEST_F(AgentExecutable, ABareNameLooksPastTheHooksDirectory) {
  SetPath(pathList({hooks_, bin_}));
  auto got = resolveAgentExecutablePath("claude");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, claudeIn(bin_));
}

TEST_F(AgentExecutable, ANameWithADirectoryIsTakenAsGiven) {
  SetPath(pathList({hooks_, bin_}));
  const std::string given = claudeIn(hooks_);
  auto got = resolveAgentExecutablePath(given);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, given);
}

TEST_F(AgentExecutable, OnlyTheWrapperOnPathKeepsTheWrapper) {
  SetPath(hooks_);
  auto got = resolveAgentExecutablePath("claude");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, claudeIn(hooks_));
  auto past = lookPathExcludingKelmHooks("claude");
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(Is(past.error(), platform::ErrNotFound()));
}

TEST_F(AgentExecutable, TheHooksDirectoryThroughALinkOrARelativeEntryIsRecognised) {
  std::string link = root_ / "hooks-link";
  if (!platform::testing::MakeLink(hooks_, link)) GTEST_SKIP() << platform::testing::kNoLinksReason;
  SetPath(link + ":" + bin_);
  auto got = resolveAgentExecutablePath("claude");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bin_ + "/claude");

  ScopedCwd cwd(root_.str());
  SetPath(".kelm/hooks:bin");
  got = resolveAgentExecutablePath("claude");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bin_ + "/claude") << "the relative entry is skipped and the result made absolute";
}

TEST_F(AgentExecutable, OtherLetterCaseIsAnotherDirectory) {
  std::string upper = root_ / ".kelm/HOOKS";
  writeFile(upper + "/claude", 0755);
#ifdef _WIN32
  // Windows file names ignore letter case: there it is the hooks directory.
  EXPECT_TRUE(isKelmHooksDir(upper));
  return;
#endif
  EXPECT_FALSE(isKelmHooksDir(upper));
  EXPECT_TRUE(isKelmHooksDir(hooks_ + "/"));
  SetPath(upper + ":" + bin_);
  auto got = resolveAgentExecutablePath("claude");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, upper + "/claude");
}

TEST_F(AgentExecutable, AnEmptyEntryIsTheWorkingDirectory) {
  ScopedCwd cwd(bin_);
  SetPath(pathList({hooks_, "", "/nonexistent"}));
  auto got = lookPathExcludingKelmHooks("claude");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, claudeIn(bin_));
}

TEST_F(AgentExecutable, ExecutableFileTests) {
  writeFile(bin_ + "/plain", 0644);
  writeFile(bin_ + "/group-only", 0610);
  fs::create_directories(bin_ + "/dir");
  ::chmod((bin_ + "/dir").c_str(), 0755);
  if (!platform::testing::MakeLink(bin_ + "/claude", bin_ + "/link")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  if (!platform::testing::MakeLink(bin_ + "/gone", bin_ + "/dangling")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  EXPECT_TRUE(isExecutableFile(bin_ + "/claude"));
  EXPECT_TRUE(isExecutableFile(bin_ + "/group-only"));
  EXPECT_TRUE(isExecutableFile(bin_ + "/link"));
  EXPECT_FALSE(isExecutableFile(bin_ + "/plain"));
  EXPECT_FALSE(isExecutableFile(bin_ + "/dir"));
  EXPECT_FALSE(isExecutableFile(bin_ + "/dangling"));
  EXPECT_FALSE(isExecutableFile(bin_ + "/missing"));

  EXPECT_FALSE(agentExecutablePresent(""));
  EXPECT_TRUE(agentExecutablePresent(bin_ + "/claude"));
  EXPECT_FALSE(agentExecutablePresent(bin_ + "/plain"));
}

// Under the Windows rules no file has execute bits; the extension decides.
// Without that, the walk past the hooks directory finds nothing and the
// wrapper it exists to skip would be launched.
TEST_F(AgentExecutable, WindowsRulesFindTheCmdFilePastTheHooksDirectory) {
  // The fixture's programs by their POSIX names: no listed extension.
  for (const auto& dir : {hooks_, bin_}) {
    fs::remove(claudeIn(dir));
    writeFile(dir + "/claude", 0755);
  }
  writeFile(hooks_ + "/claude.cmd", 0644);
  writeFile(bin_ + "/claude.cmd", 0644);
  execSearchSystem sys;
  sys.windows = true;
  sys.pathList = hooks_ + ";" + bin_;
  sys.pathExt = ".COM;.EXE;.BAT;.CMD";
  sys.home = root_.str();
  auto got = lookPathExcludingKelmHooks("claude", sys);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, platform::JoinPath({bin_, "claude.cmd"})) << "bin/claude has no listed extension and is passed over";

  writeFile(bin_ + "/tool.Exe", 0644);
  EXPECT_TRUE(isExecutableFile(bin_ + "/tool.Exe", sys));
  EXPECT_FALSE(isExecutableFile(bin_ + "/claude", sys));
  sys.pathExt = ".exe";
  EXPECT_FALSE(isExecutableFile(bin_ + "/claude.cmd", sys));

#ifndef _WIN32  // there the host's rules are the Windows ones checked above
  // The POSIX rules over the same tree: claude.cmd has no execute bit.
  EXPECT_FALSE(isExecutableFile(bin_ + "/claude.cmd"));
#endif
}

TEST_F(AgentExecutable, ReresolutionAsksTheLoginShellOnlyForABareName) {
  struct restoreOps {
    Operations saved = ops();
    ~restoreOps() { ops() = saved; }
  } restore;
  std::vector<std::vector<std::string>> asked;
  ops().loginShellResolve = [&](const std::vector<std::string>& names) {
    asked.push_back(names);
    return std::map<std::string, std::string>{{"shellonly", "/opt/shell/shellonly"}};
  };
  SetPath(pathList({hooks_, bin_}));

  EXPECT_EQ(reresolveAgentCommand(""), std::nullopt);
  EXPECT_EQ(reresolveAgentCommand("claude"), claudeIn(bin_));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(reresolveAgentCommand("shellonly"), "/opt/shell/shellonly");
  EXPECT_EQ(reresolveAgentCommand("nowhere"), std::nullopt);
  EXPECT_EQ(reresolveAgentCommand(bin_ + "/missing"), std::nullopt);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::vector<std::string>{"shellonly"});
  EXPECT_EQ(asked[1], std::vector<std::string>{"nowhere"});
}

TEST(LoginShellResolveScript, ExactText) {
  std::string want = "for n in claude codex; do\n"
                     R"(  unalias "$n" 2>/dev/null
  unset -f "$n" 2>/dev/null
  p=$(command -v "$n" 2>/dev/null) || continue
  [ -n "$p" ] || continue
  case "$p" in /*) ;; *) continue ;; esac
  d=$(dirname "$p") && f=$(basename "$p") && c=$(cd "$d" 2>/dev/null && pwd -P) || continue
  hc=""
  if [ -n "${HOME:-}" ]; then hd="$HOME/.kelm/hooks"; hc=$(cd "$hd" 2>/dev/null && pwd -P) || hc=""; fi
  if [ -n "$hc" ] && [ "$c" = "$hc" ]; then
    oldIFS=$IFS; IFS=:
    for d2 in $PATH; do
      [ -n "$d2" ] || d2=.
      c2=$(cd "$d2" 2>/dev/null && pwd -P) || continue
      [ "$c2" = "$hc" ] && continue
      if [ -f "$c2/$n" ] && [ -x "$c2/$n" ]; then c="$c2"; f="$n"; break; fi
    done
    IFS=$oldIFS
  fi
  printf '%s\t%s\n' "$n" "$c/$f"
done
)";
  EXPECT_EQ(buildLoginShellResolveScript({"claude", "codex"}), want);
}

}  // namespace
}  // namespace agent_executable_test
}  // namespace kelm::daemon
