#include "platform/target_os.h"

#include <gtest/gtest.h>

namespace kelm::platform {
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
  EXPECT_EQ(&PathRulesFor(HostTargetOS()), &HostPathRules());
}

}  // namespace
}  // namespace kelm::platform
