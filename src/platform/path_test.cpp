#include "platform/path.h"

#include <gtest/gtest.h>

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
}  // namespace kelm::platform
