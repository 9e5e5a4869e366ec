/*
 * Exercises the daemon id functions against real files under the home directory that the base
 * fixture provides. The helpers plant raw text in a shared or per-profile daemon.id and read it
 * back, so a test can compare the returned id with what is on disk. Together the cases follow the
 * lookup order: stored id, promoted profile id, new id. Failures are provoked by putting a
 * directory where a file belongs.
 */
#include "daemon/api/identity.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "daemon/test_env.h"

namespace kelm::daemon {
namespace identity_test {
namespace {

namespace fs = std::filesystem;

// Tests that expect a new id or an empty listing need a home without a daemon.id or profiles left
// over from another test.
class IdentityTest : public testing::DaemonEnvTest {
 protected:
  std::string Shared() const { return Home() + "/.kelm/daemon.id"; }
  std::string ProfileFile(const std::string& profile) const {
    return Home() + "/.kelm/profiles/" + profile + "/daemon.id";
  }
  static void Write(const std::string& path, const std::string& text) {
    // An ofstream creates no missing directories, so the parent has to exist first.
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the code under test opens it.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Nothing but daemon.id (and profile folders) in the default profile dir.
  void ExpectNoTempFiles() const {
    // Looks at one level only, and throws if .kelm does not exist, so call it after something has
    // been stored there.
    for (const auto& e : fs::directory_iterator(Home() + "/.kelm")) {
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
};

TEST_F(IdentityTest, NewIdIsV7WithLineFeedAndPrivate) {
  auto id = EnsureDaemonID("");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto parsed = UUID::Parse(*id);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Version(), 7);
  EXPECT_EQ(parsed->String(), *id);  // lower case with hyphens
  EXPECT_EQ(Read(Shared()), *id + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(Shared().c_str(), &st), 0);
#ifndef _WIN32  // no mode bits there
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  ExpectNoTempFiles();
  // Stable across calls and profiles.
  EXPECT_EQ(EnsureDaemonID("").value(), *id);
  // "work" has no file of its own; the valid shared id is found before any promotion is tried.
  EXPECT_EQ(EnsureDaemonID("work").value(), *id);
}

TEST_F(IdentityTest, StoredFormsAreKeptAsStored) {
  for (const std::string stored : {"{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}", "0190A1B2C3D47E5F8A9B0C1D2E3F4A5B",
                                   "urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}) {
    // The padding shows that trimming affects the returned id only, not the file.
    Write(Shared(), "  " + stored + "\n\n");
    EXPECT_EQ(EnsureDaemonID("").value(), stored);
    EXPECT_EQ(Read(Shared()), "  " + stored + "\n\n");  // not rewritten
  }
}

TEST_F(IdentityTest, GarbageReplaced) {
  const std::string profileID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  Write(ProfileFile("ci"), profileID + "\n");
  Write(Shared(), "not-a-uuid");
  // A named profile's own valid id is promoted over garbage.
  EXPECT_EQ(EnsureDaemonID("ci").value(), profileID);
  EXPECT_EQ(Read(Shared()), profileID + "\n");

  // Without one, garbage (even a huge file) gives a fresh id.
  Write(Shared(), std::string(100000, 'x'));
  // An empty profile rules out promotion, even though ci's valid file is still on disk.
  auto fresh = EnsureDaemonID("");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_EQ(UUID::Parse(*fresh)->Version(), 7);
  EXPECT_EQ(Read(Shared()), *fresh + "\n");
  ExpectNoTempFiles();
}

TEST_F(IdentityTest, UnreadableFileIsAnError) {
  // Reading a directory fails with an error other than "missing", so no new id may be written.
  fs::create_directories(Shared());  // a directory where the file should be
  auto id = EnsureDaemonID("");
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().Message().starts_with("read daemon id file: ")) << id.error().Message();
}

TEST_F(IdentityTest, WriteFailureLeavesNoTempFile) {
  const std::string dir = Home() + "/locked";
  // The steps before the rename succeed, so a temporary file exists when the failure comes.
  fs::create_directories(dir + "/daemon.id");  // rename over a directory fails
  auto st = writeDaemonIDFile(dir + "/daemon.id", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("rename daemon id file: rename ")) << st.error().Message();
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "daemon.id");
}

TEST(LegacyIDsTest, HostNameForms) {
  using V = std::vector<std::string>;
  EXPECT_EQ(LegacyDaemonIDs("devbox.local", "ci"), (V{"devbox", "devbox.local", "devbox-ci", "devbox.local-ci"}));
  EXPECT_EQ(LegacyDaemonIDs(" devbox ", ""), (V{"devbox", "devbox.local"}));
  // A blank host gives nothing at all, not even "-ci".
  EXPECT_EQ(LegacyDaemonIDs("  ", "ci"), V{});
  // ".local" alone leaves an empty base, which is dropped.
  EXPECT_EQ(LegacyDaemonIDs(".local", ""), (V{".local"}));
}

TEST_F(IdentityTest, LegacyUUIDsFromProfiles) {
  EXPECT_EQ(LegacyDaemonUUIDs().value(), std::vector<std::string>{});
  const std::string a = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string b = "{123e4567-e89b-12d3-a456-426614174000}";
  Write(ProfileFile("zeta"), a);
  Write(ProfileFile("alpha"), " " + b + "\n");
  Write(ProfileFile("broken"), "nope");
  fs::create_directories(Home() + "/.kelm/profiles/empty");
  Write(Home() + "/.kelm/profiles/plainfile", a);
  // alpha sorts before zeta although it was written second, and b keeps its braces but loses its
  // padding.
  EXPECT_EQ(LegacyDaemonUUIDs().value(), (std::vector<std::string>{b, a}));
}

}  // namespace
}  // namespace identity_test
}  // namespace kelm::daemon
