/*
 * Exercises model selection against a fake catalog listing put into the process-wide operations
 * table. The fixture's fake counts its calls and records its arguments, and a test sets answer_
 * before resolving. Since Resolve goes through the public entry point, each call builds its own
 * getter and can add at most one listing to the count. Expected warnings are read back from the
 * capture handler.
 */
#include "daemon/task/env/model_selection.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/operations.h"

namespace kelm::daemon::task {
namespace model_selection_test {
namespace {

agent::Model model(std::string id, std::string provider, std::vector<std::string> levels = {}, bool def = false) {
  agent::Model m{.ID = std::move(id), .Provider = std::move(provider), .Default = def};
  // Without levels, Thinking is left unset rather than set to an empty list.
  if (!levels.empty()) {
    agent::ModelThinking t;
    for (auto& l : levels) t.SupportedLevels.push_back({.Value = l});
    m.Thinking = std::move(t);
  }
  return m;
}

agent::Catalog catalogOf(std::vector<agent::Model> models) {
  agent::Catalog c;
  c.Models = agent::shareList(std::move(models));
  return c;
}

// Replaces the ListModels slot with a counting fake for one test.
class ModelSelectionTest : public ::testing::Test {
 protected:
  ModelSelectionTest() : saved_(ops().listModels), log_(capture_) {
    // The fake refers to this fixture object, so it must not remain in the table after the test;
    // the destructor puts the saved function back.
    ops().listModels = [this](const Context&, std::string_view type, const std::string& path,
                              const std::vector<std::string>& prefix, const Logger*) -> Result<agent::Catalog> {
      ++calls_;
      seenType_ = std::string(type);
      seenPath_ = path;
      seenPrefix_ = prefix;
      // Read at call time, so a test can change answer_ between two Resolve calls.
      return answer_;
    };
  }
  ~ModelSelectionTest() override { ops().listModels = saved_; }

  taskModelSelection Resolve(const std::string& provider, const std::string& m, const std::string& level,
                             const std::string& tier) {
    return resolveTaskModelSelection(Background(), provider, log_, agent::NewCommand("/bin/agent", {"--x"}), m,
                                     level, tier);
  }
  size_t Warnings() const {
    size_t n = 0;
    // The comparison adds 1 for a warning and 0 for anything else.
    for (const auto& r : capture_->Records()) n += r.level == LogLevel::kWarn;
    return n;
  }

  decltype(Operations::listModels) saved_;
  // Declared before log_, which is built from it: members are initialised in declaration order,
  // whatever the constructor's list says.
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger log_;
  Result<agent::Catalog> answer_ = catalogOf({});
  int calls_ = 0;
  std::string seenType_, seenPath_;
  std::vector<std::string> seenPrefix_;
};

TEST_F(ModelSelectionTest, QualifiesOnlyWhereTheProviderNeedsIt) {
  // claude with only a model: the catalog is never asked.
  answer_ = catalogOf({model("anthropic/sonnet", "anthropic")});
  EXPECT_EQ(Resolve("claude", "sonnet", "", ""), (taskModelSelection{"sonnet", "", ""}));
  EXPECT_EQ(calls_, 0);

  // opencode: a single provider offering the bare name qualifies it, with
  // the launch command handed to the listing.
  answer_ = catalogOf({model("p/m", "p")});
  // "m" matches only "p/m", so the rewrite is unambiguous.
  EXPECT_EQ(Resolve("opencode", "m", "", "").Model, "p/m");
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(seenType_, "opencode");
  EXPECT_EQ(seenPath_, "/bin/agent");
  EXPECT_EQ(seenPrefix_, std::vector<std::string>{"--x"});
  auto info = capture_->Find("model: qualified against the runtime catalog");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Find("configured_model")->Text(), "m");
  EXPECT_EQ(info->Find("model")->Text(), "p/m");

  // Two providers offer it: ambiguous, kept as configured.
  answer_ = catalogOf({model("p/m", "p"), model("q/m", "q")});
  EXPECT_EQ(Resolve("opencode", "m", "", "").Model, "m");
  // One more than before: the second Resolve lists again instead of using the first call's
  // catalog. Ambiguity is not a failure, hence no warning below.
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(Warnings(), 0u);
}

TEST_F(ModelSelectionTest, TierOutsideCodexIsDroppedWithAWarning) {
  answer_ = catalogOf({model("sonnet", "anthropic")});
  // Only the tier is lost; the model comes back as configured.
  EXPECT_EQ(Resolve("claude", "sonnet", "", "flex"), (taskModelSelection{"sonnet", "", ""}));
  auto w = capture_->Find("service_tier: not valid for this (provider, model); skipping injection");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->level, LogLevel::kWarn);
  EXPECT_EQ(w->Find("provider")->Text(), "claude");
  EXPECT_EQ(w->Find("model")->Text(), "sonnet");
  EXPECT_EQ(w->Find("service_tier")->Text(), "flex");
  // An upper bound, because the tier may be ruled out with or without reading the catalog.
  EXPECT_LE(calls_, 1);
}

TEST_F(ModelSelectionTest, FailingCatalogIsAskedOnceAndChangesNothing) {
  answer_ = Fail(Errorf("discovery broke"));
  // With both a level and a tier set, all three steps need the catalog. One listing serves them,
  // yet each step logs its own warning, which makes three.
  EXPECT_EQ(Resolve("codex", "gpt-5", "high", "flex"), (taskModelSelection{"gpt-5", "high", "flex"}));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(capture_->Count("model: catalog lookup failed; using the configured model as-is"), 1u);
  EXPECT_EQ(capture_->Count("service_tier: catalog cannot validate; passing through"), 1u);
  EXPECT_EQ(capture_->Count("thinking_level: catalog cannot validate; passing through"), 1u);
  EXPECT_EQ(Warnings(), 3u);
  EXPECT_EQ(capture_->Find("thinking_level: catalog cannot validate; passing through")->Find("error")->Text(),
            "discovery broke");
}

TEST_F(ModelSelectionTest, EmptyModelChecksTheLevelAgainstTheDefaultModel) {
  // The default is the second entry, so taking simply the first model of the list would give the
  // wrong answers below.
  answer_ = catalogOf({model("other", "anthropic", {"low"}), model("main", "anthropic", {"high"}, true)});
  EXPECT_EQ(Resolve("claude", "", "high", ""), (taskModelSelection{"", "high", ""}));
  // "low" is offered by "other" but not by the default "main", so it is cleared, while "high" was
  // kept above.
  EXPECT_EQ(Resolve("claude", "", "low", ""), (taskModelSelection{"", "", ""}));
  auto w = capture_->Find("thinking_level: not valid for this (provider, model); skipping injection");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Find("model")->Text(), "");
  EXPECT_EQ(w->Find("thinking_level")->Text(), "low");
  EXPECT_EQ(calls_, 2);  // once per call, never for the model itself
}

TEST(TaskCatalogGetter, RemembersItsFirstAnswerAcrossCopies) {
  // This test does not use the fixture, so it saves and restores the slot itself.
  auto saved = ops().listModels;
  int calls = 0;
  ops().listModels = [&](const Context&, std::string_view, const std::string&, const std::vector<std::string>&,
                         const Logger*) -> Result<agent::Catalog> {
    // Only the first listing fails. If the getter or its copy listed again, it would receive a
    // catalog and the checks on the remembered error would fail.
    if (++calls == 1) return Fail(Errorf("first"));
    return catalogOf({model("m", "p")});
  };
  agent::CatalogLoader get = taskCatalogGetter(Background(), "opencode", agent::NewCommand("", {}));
  agent::CatalogLoader copy = get;
  EXPECT_EQ(calls, 0);  // lazy
  ASSERT_FALSE(get());
  // The copy was made before the first call, so it can know the error only through state shared
  // with the original.
  auto again = copy();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "first");
  EXPECT_EQ(calls, 1);
  ops().listModels = saved;
}

}  // namespace
}  // namespace model_selection_test
}  // namespace kelm::daemon::task
