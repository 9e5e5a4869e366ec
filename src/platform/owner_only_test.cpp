#include "platform/owner_only.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/test_util.h"

namespace kelm::platform {
namespace owner_only_test {
namespace {

namespace fs = std::filesystem;

// A folder opened to others, then restricted: the folder, a file restricted
// in it, and (on Windows, through the inherited entry) a file made in it
// afterwards are the user's alone.
TEST(RestrictToOwner, AFolderAndTheFilesInItAreTheUsersAlone) {
  testing::ScratchDir dir("kelm-owner-");
  ASSERT_TRUE(dir.ok());
  const fs::path folder = dir.path() / "kelm-config";
  fs::create_directory(folder);
  ASSERT_TRUE(Chmod(folder.string(), 0755));
  const std::string token = (folder / "config.json").string();
  std::ofstream(token) << "{}";
  ASSERT_TRUE(Chmod(token, 0644));
  ASSERT_FALSE(testing::OwnerOnlyAccess(folder.string())) << "the folder starts open to others";

  auto st = RestrictToOwner(folder.string(), 0700);
  ASSERT_TRUE(st) << st.error().Message();
  if (testing::UnderWine() && !testing::OwnerOnlyAccess(folder.string())) {
    GTEST_SKIP() << testing::kWineAccessListReason;
  }
  EXPECT_TRUE(testing::OwnerOnlyAccess(folder.string()));
  st = RestrictToOwner(token, 0600);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(testing::OwnerOnlyAccess(token));
  if constexpr (!testing::kModeBits) {
    const std::string later = (folder / "later.json").string();
    std::ofstream(later) << "{}";
    EXPECT_TRUE(testing::OwnerOnlyAccess(later));
  }
  // The user keeps every right: the folder and its files can be replaced.
  std::ofstream(token, std::ios::trunc) << "{\"token\":\"x\"}";
  EXPECT_EQ(ReadFile(token).value_or(""), "{\"token\":\"x\"}");

  auto missing = RestrictToOwner((folder / "absent").string(), 0700);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
}

}  // namespace
}  // namespace owner_only_test
}  // namespace kelm::platform
