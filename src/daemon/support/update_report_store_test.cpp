#include "daemon/support/update_report_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "support/temp_dir.h"

namespace kelm::daemon::support {
namespace {

using nlohmann::json;

TEST(UpdateReportStoreTest, KeepsOneStatePerRequestUntilRemoved) {
  test::TempDir tmp;
  updateReportStore store(platform::JoinPath({tmp.str(), "v1", "ns"}));
  // Nothing kept yet: not even the directory exists.
  auto none = store.list();
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->entries.empty());

  const json completed{{"status", "completed"}, {"output", "Updated to v1.2.3"}};
  const json failed{{"status", "failed"}, {"error", "download update failed: <&>"}};
  ASSERT_TRUE(store.keep("rt-1", "u1", failed).has_value());
  ASSERT_TRUE(store.keep("rt-1", "u1", completed).has_value());  // the same request: replaced
  ASSERT_TRUE(store.keep("rt-2", "u1", failed).has_value());
  auto listed = store.list();
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->err);
  ASSERT_EQ(listed->entries.size(), 2u);
  for (const auto& e : listed->entries) {
    EXPECT_EQ(e.fileName, updateReportFileName(e.runtimeID, e.updateID));
    EXPECT_EQ(e.updateID, "u1");
    EXPECT_EQ(e.result, e.runtimeID == "rt-1" ? completed : failed) << e.runtimeID;
  }
  // Files only their owner reads.
  auto info = platform::Stat(platform::JoinPath({store.dir(), listed->entries[0].fileName}));
  ASSERT_TRUE(info.has_value());
#ifndef _WIN32
  EXPECT_EQ(info->mode & 0777, 0600u);
#endif

  ASSERT_TRUE(store.remove(listed->entries[0]).has_value());
  ASSERT_TRUE(store.remove(listed->entries[0]).has_value());  // already gone
  auto left = store.list();
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->entries.size(), 1u);
  EXPECT_EQ(left->entries[0].runtimeID, listed->entries[1].runtimeID);
}

// A file that can never be delivered is named in the listing's error and
// removed, so it is reported once; a write under way is not looked at.
TEST(UpdateReportStoreTest, UnusableFilesAreReportedOnceAndRemoved) {
  test::TempDir tmp;
  updateReportStore store(tmp.str());
  ASSERT_TRUE(store.keep("rt-1", "u1", json{{"status", "completed"}}).has_value());
  const std::string good = updateReportFileName("rt-1", "u1");
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> bad = {
      {"a.json", "not json"},
      {"b.json", R"({"version":2,"runtime_id":"r","update_id":"u","result":{"status":"completed"}})"},
      {"c.json", R"({"version":1,"runtime_id":"","update_id":"u","result":{"status":"completed"}})"},
      {"d.json", R"({"version":1,"runtime_id":"r","update_id":"u","result":{"output":"x"}})"},
      // Valid, but not under its request's name.
      {"e.json", R"({"version":1,"runtime_id":"r","update_id":"u","result":{"status":"completed"}})"},
  };
  for (const auto& b : bad) {
    ASSERT_TRUE(platform::WriteFile(platform::JoinPath({tmp.str(), b.name}), b.content, 0600).has_value());
  }
  const std::string temp = "." + good + "-123.tmp";
  ASSERT_TRUE(platform::WriteFile(platform::JoinPath({tmp.str(), temp}), "half", 0600).has_value());

  auto listed = store.list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].fileName, good);
  ASSERT_TRUE(listed->err);
  for (const auto& b : bad) {
    EXPECT_NE(listed->err.Message().find("kept update report " + b.name + ": "), std::string::npos) << b.name;
    EXPECT_FALSE(platform::Stat(platform::JoinPath({tmp.str(), b.name})).has_value()) << b.name;
  }
  EXPECT_TRUE(platform::Stat(platform::JoinPath({tmp.str(), temp})).has_value());
  auto again = store.list();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->err);
  EXPECT_EQ(again->entries.size(), 1u);
}

}  // namespace
}  // namespace kelm::daemon::support
