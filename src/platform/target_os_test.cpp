/*
 * Checks that path rules follow the TargetOS value passed in, not the build host, so both rule
 * sets run everywhere and only the HostTargetOS expectation varies by build.
 */
#include "platform/target_os.h"

#include <gtest/gtest.h>

namespace kelm::platform {
namespace target_os_test {
namespace {

TEST(TargetOS, SelectsThePathRulesOfThatSystem) {
  EXPECT_TRUE(PathRulesFor(TargetOS::Windows).IsAbs("C:\\work"));
  EXPECT_FALSE(PathRulesFor(TargetOS::Posix).IsAbs("C:\\work"));
  EXPECT_EQ(PathRulesFor(TargetOS::Windows).Join("a", "b"), "a\\b");
  EXPECT_EQ(PathRulesFor(TargetOS::Posix).Join("a", "b"), "a/b");
#ifdef _WIN32
  EXPECT_EQ(HostTargetOS(), TargetOS::Windows);
#else
  EXPECT_EQ(HostTargetOS(), TargetOS::Posix);
#endif
  // Compares addresses: both calls must return the same object, so an equal copy would fail.
  EXPECT_EQ(&PathRulesFor(HostTargetOS()), &HostPathRules());
}

TEST(TargetOS, BaseNameFollowsEachSystemsSeparators) {
  struct Case {
    std::string_view path, posix, windows;
  };
  // Under POSIX a backslash or drive prefix is ordinary text, so "C:r.md" stays whole; Windows
  // drops "C:", and a bare "C:" leaves just a separator.
  const Case cases[] = {
      {"dir/a\\b.txt", "a\\b.txt", "b.txt"},
      {"C:\\tmp\\r.md", "C:\\tmp\\r.md", "r.md"},
      {"C:r.md", "C:r.md", "r.md"},
      {"./x/", "x", "x"},
      {"", ".", "."},
      {"//", "/", "\\"},
      {"C:", "C:", "\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseName(PathRulesFor(TargetOS::Posix), c.path), c.posix) << c.path;
    EXPECT_EQ(BaseName(PathRulesFor(TargetOS::Windows), c.path), c.windows) << c.path;
  }
}

}  // namespace
}  // namespace target_os_test
}  // namespace kelm::platform
