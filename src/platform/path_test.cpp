#include "platform/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace kelm::platform {
namespace {

TEST(Path, CleanFollowsLexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/../x", "/x"},
      {"a/../../b", "../b"}, {"./..", ".."},   {"/a/b/..", "/a"},      {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Path, JoinAndDir) {
  EXPECT_EQ(JoinPath({"/home/u", ".kelm", "profiles", "p1", "config.json"}),
            "/home/u/.kelm/profiles/p1/config.json");
  EXPECT_EQ(JoinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(DirPath("/x/y/config.json"), "/x/y");
  EXPECT_EQ(DirPath("config.json"), ".");
}

}  // namespace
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
