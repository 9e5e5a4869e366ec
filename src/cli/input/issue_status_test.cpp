/*
 * Pins down the status tables through the public functions: which words map to which category,
 * that matching is exact, and that category names and status names stay separate vocabularies.
 */
#include "cli/input/issue_status.h"

#include <gtest/gtest.h>

namespace kelm::cli::issuestatus {
namespace issue_status_test {
namespace {

TEST(IssueStatus, ParseCategory) {
  const std::pair<const char*, const char*> cases[] = {
      {"canceled", "closed"}, {"cancelled", "closed"}, {"completed", "done"}, {"done", "done"},
      {"blocked", "started"}, {"todo", "unstarted"},   {"closed", "closed"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseCategory(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_FALSE(ParseCategory("Done"));
  EXPECT_FALSE(ParseCategory(""));
}

TEST(IssueStatus, CategoriesAndBehaviors) {
  EXPECT_FALSE(IsCategory("completed"));
  // "done" is the one word that is both a status and a category.
  for (auto b : Behaviors()) EXPECT_EQ(IsCategory(b), b == "done") << b;

  auto cats = Categories();
  // Writing to the returned vector must not show up in the next call's result.
  cats[0] = "changed";
  EXPECT_EQ(Categories().front(), "unstarted");

  EXPECT_EQ(BehaviorsForCategory("started"),
            (std::vector<std::string>{"in_progress", "in_review", "blocked"}));
  EXPECT_EQ(BehaviorsForCategory("closed"), (std::vector<std::string>{"cancelled"}));
  EXPECT_TRUE(BehaviorsForCategory("canceled").empty());
  // A category name is not a status; only ParseCategory accepts both.
  EXPECT_FALSE(CategoryForBehavior("unstarted"));
}

}  // namespace
}  // namespace issue_status_test
}  // namespace kelm::cli::issuestatus
