#include "platform/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/posix_path.h"
#include "platform/process.h"
#include "support/scoped_env.h"

namespace kelm::platform {
namespace path_test {
namespace {

#ifdef _WIN32
constexpr char kHostSeparator = '\\';
#else
constexpr char kHostSeparator = '/';
#endif

TEST(Path, CleanFollowsLexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/../x", "/x"},
      {"a/../../b", "../b"}, {"./..", ".."},   {"/a/b/..", "/a"},      {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PosixCleanPath(in), want) << in;
  EXPECT_EQ(PosixDirPath("/x/y/config.json"), "/x/y");
  EXPECT_FALSE(PosixIsLocalPath("a/../../b"));
}

// The host helpers follow the host's rules: a Windows working directory or
// home is taken apart at its backslashes and keeps its drive.
TEST(Path, JoinAndDirByTheHostsRules) {
#ifdef _WIN32
  EXPECT_EQ(CleanPath("C:/a//b/../c/"), "C:\\a\\c");
  EXPECT_EQ(JoinPath({"C:\\Users\\u", ".kelm/profiles", "", "config.json"}),
            "C:\\Users\\u\\.kelm\\profiles\\config.json");
  EXPECT_EQ(DirPath("C:\\x\\y\\config.json"), "C:\\x\\y");
  EXPECT_EQ(DirPath("C:\\"), "C:\\");
  EXPECT_TRUE(IsAbsPath("C:\\x"));
  EXPECT_TRUE(IsAbsPath("\\\\host\\share\\x"));
  EXPECT_FALSE(IsAbsPath("\\x"));  // rooted, but on no drive
  EXPECT_FALSE(IsLocalPath("C:x"));
  EXPECT_FALSE(IsLocalPath("NUL"));
  const char* profile = std::getenv("USERPROFILE");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(UserHomeDir().value(), profile);
  EXPECT_TRUE(IsAbsPath(TempDir())) << TempDir();
  EXPECT_FALSE(TempDir().ends_with("\\")) << TempDir();
  // A rooted path without a drive takes the working directory's drive; it is
  // not a folder below the working directory.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(AbsPath("\\kelm-x\\..\\y").value(), cwd.substr(0, 2) + "\\y");
  EXPECT_EQ(AbsPath("z").value(), JoinPath({cwd, "z"}));
#else
  EXPECT_EQ(CleanPath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(JoinPath({"/home/u", ".kelm", "profiles", "p1", "config.json"}),
            "/home/u/.kelm/profiles/p1/config.json");
  EXPECT_FALSE(IsAbsPath("C:\\x"));
  EXPECT_TRUE(IsLocalPath("C:x"));
#endif
  EXPECT_EQ(JoinPath({"", "a", "", "b"}), std::string("a") + kHostSeparator + "b");
  EXPECT_EQ(DirPath("config.json"), ".");
}

}  // namespace
}  // namespace path_test
// The temporary directory is the one the environment names even when it is
// missing: whoever makes files there then fails instead of writing to some
// other folder (or, with an empty answer, to the working directory).
TEST(Path, TempDirNamesAMissingDirectory) {
#ifdef _WIN32
  const char* var = "TMP";
  const std::string missing = "C:\\kelm-no-such-dir\\tmp";
#else
  const char* var = "TMPDIR";
  const std::string missing = "/kelm-no-such-dir/tmp";
#endif
  const char* old = std::getenv(var);
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ASSERT_TRUE(SetEnv(var, missing));
  const std::string got = TempDir();
  auto made = MkdirTemp(got, "x-");
  if (saved) {
    (void)SetEnv(var, *saved);
  } else {
    (void)UnsetEnv(var);
  }
  EXPECT_EQ(got, missing);
  ASSERT_FALSE(made.has_value()) << *made;
  EXPECT_TRUE(IsNotExist(made.error())) << made.error().Message();
}

// Commands that name every path they use run in the root of the temporary
// directory's volume: a directory that exists on every system, on the
// volume the user's own files are on.
TEST(Path, TempDirVolumeRootIsTheRootOfTheTempDirsVolume) {
  struct Case {
    std::string temp;
    std::string want;
  };
#ifdef _WIN32
  const char* var = "TMP";
  const Case cases[] = {
      {"D:\\kelm-tmp\\x", "D:\\"},
      {"z:\\kelm-tmp", "z:\\"},
      {"\\\\host\\share\\tmp", "\\\\host\\share\\"},
  };
#else
  const char* var = "TMPDIR";
  const Case cases[] = {{"/kelm-tmp/x", "/"}, {"/", "/"}};
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temp);
    kelm::test::ScopedEnv env({{var, c.temp}});
    EXPECT_EQ(TempDirVolumeRoot(), c.want);
  }
}

TEST(Path, AbsPathAndMkdirAll) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX paths and modes; Windows paths are covered by WinPathTest";
#else
  char tmpl[] = "/tmp/kelm-path-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsPath("a/../b/").value(), std::string(cwd) + "/b");
  EXPECT_EQ(AbsPath("/x//y/..").value(), "/x");

  const std::string deep = root + "/one/two/three";
  ASSERT_TRUE(MkdirAll(deep, 0750));
  struct stat st {};
  ASSERT_EQ(::stat((root + "/one/two").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MkdirAll(deep, 0750));  // existing is fine
  ::close(::creat((root + "/file").c_str(), 0600));
  auto st2 = MkdirAll(root + "/file/sub", 0750);
  ASSERT_FALSE(st2.has_value());
  EXPECT_NE(st2.error().Message().find("not a directory"), std::string::npos) << st2.error().Message();
  std::filesystem::remove_all(root);
#endif
}

}  // namespace kelm::platform
