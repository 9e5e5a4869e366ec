/*
 * Compares the naming helpers with exact expected results, and crosses awkward names with ids of
 * several shapes to check the length limit and the permitted characters. No directory is created:
 * the expected root path is itself built with JoinPath, so it has the host's separator.
 */
#include "daemon/execenv/records/naming.h"

#include <gtest/gtest.h>

#include "platform/path.h"

namespace kelm::daemon::execenv {
namespace records_naming_test {
namespace {

// The last groups of the two ids, 70867728950e and 333344445555, are exactly 12 characters long,
// so they are the keys that the expected segments end with.
constexpr const char* kWorkspaceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kTaskID = "a1b2c3d4-0000-1111-2222-333344445555";

TEST(ReadablePathSegment, NamesRootsReadablyWithinTheBudget) {
  struct Case {
    const char* name;
    const char* fallback;
    const char* id;
    const char* want;
  };
  // A 12-character key leaves 23 - 12 = 11 characters for the name, so "abcdefghijklmnopqrst"
  // stops after "k".
  const Case cases[] = {
      {"My Team!", "workspace", kWorkspaceID, "my-team-70867728950e"},
      {"ZQT-1234", "task", kTaskID, "zqt-1234-333344445555"},
      {"", "task", kTaskID, "task-333344445555"},
      {"  \t ", "task", kTaskID, "task-333344445555"},
      {"abcdefghijklmnopqrst", "workspace", kWorkspaceID, "abcdefghijk-70867728950e"},
      // The cut ends in "-", which goes.
      {"abcdefghij-klmnop", "workspace", kWorkspaceID, "abcdefghij-70867728950e"},
      {"!!!---???", "workspace", kWorkspaceID, "workspace-70867728950e"},
      {"Ünïcode Näme", "workspace", kWorkspaceID, "n-code-n-me-70867728950e"},
      // A short key leaves more room for the name.
      {"abcdefghijklmnopqrstuvwxyz", "task", "ab-12", "abcdefghijklmnopqrs-ab12"},
      {"x", "task", "ABC-DEF", "x-abcdef"},
      // Ids come from the server: nothing in them may name another directory.
      {"t", "task", "../../etc/passwd", "t-etcpasswd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readablePathSegment(c.name, c.fallback, c.id), c.want) << c.name << " / " << c.id;
  }
}

TEST(ReadablePathSegment, EverySegmentFitsIn24Characters) {
  const char* names[] = {"", "a", "My Team!", "a-very-long-workspace-slug-that-goes-on", "-----x-----",
                         "ZQT-123456789012345"};
  // These lie on both sides of the 12-character key limit: "x" leaves 22 characters for the name,
  // the 20-character id is cut to its last 12, and the dashed one still has 14 letters once its
  // dashes are gone.
  const char* ids[] = {kTaskID, "x", "0123456789abcdef0123", "a-b-c-d-e-f-g-h-i-j-k-l-m-n"};
  for (const char* n : names) {
    for (const char* id : ids) {
      std::string seg = readablePathSegment(n, "workspace", id);
      EXPECT_LE(seg.size(), 24u) << seg;
      EXPECT_EQ(seg.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << seg;
    }
  }
}

TEST(NamingHelpers, KeysShortIdsAndBranchNames) {
  EXPECT_EQ(taskKey("AB-cd-12"), "ABcd12");  // case kept
  EXPECT_EQ(taskKey(kTaskID), "333344445555");
  EXPECT_EQ(shortID(kTaskID), "a1b2c3d4");
  EXPECT_EQ(shortID("ab-c"), "abc");
  // The space and the bracket before "beta" form one run and give one dash; the closing bracket's
  // dash is trimmed.
  EXPECT_EQ(sanitizeName("  Claude Code (beta) "), "claude-code-beta");
  EXPECT_EQ(sanitizeName("@@@"), "agent");
  // Cut to 30, then a trailing "-" goes.
  EXPECT_EQ(sanitizeName("abcdefghijklmnopqrstuvwxyzabc defg"), "abcdefghijklmnopqrstuvwxyzabc");
}

TEST(PredictRootDir, JoinsBothSegmentsOrGivesNothing) {
  EXPECT_EQ(PredictRootDir("/ws", kWorkspaceID, "My Team!", kTaskID, "ZQT-1234"),
            platform::JoinPath({"/ws", "my-team-70867728950e", "zqt-1234-333344445555"}));
  // Each of these calls empties one of the three required arguments.
  EXPECT_EQ(PredictRootDir("", kWorkspaceID, "s", kTaskID, "i"), "");
  EXPECT_EQ(PredictRootDir("/ws", "", "s", kTaskID, "i"), "");
  EXPECT_EQ(PredictRootDir("/ws", kWorkspaceID, "s", "", "i"), "");
}

}  // namespace
}  // namespace records_naming_test
}  // namespace kelm::daemon::execenv
