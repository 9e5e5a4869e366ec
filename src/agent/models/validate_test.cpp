/*
 * Drives both validators with catalogs built in memory, so no agent program runs. Each table row
 * gives the inputs, the loader's answer, the expected outcome and how often the loader may be
 * called. A counting loader supplies the catalog, and one shared helper turns the expected outcome
 * into checks on the result. Separate tests pin the error text and the model id rule that the
 * thinking check relies on.
 */
#include "agent/models/validate.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace validate_test {
namespace {

// Labels simply repeat the values, because the validators compare only Value.
ModelThinking levels(std::initializer_list<const char*> values, std::string def = "") {
  ModelThinking t{.DefaultLevel = std::move(def)};
  for (const char* v : values) t.SupportedLevels.push_back({.Value = v, .Label = v});
  return t;
}

// An absent cli skips the command-line check, while a present but empty list refuses every
// non-empty level, so the two must stay distinct.
Catalog catalogOf(std::vector<Model> models, bool fallback = false,
                  std::optional<std::vector<std::string>> cli = std::nullopt) {
  return Catalog{.Models = shareList(std::move(models)), .Fallback = fallback, .CLIThinkingLevels = std::move(cli)};
}

// A loader that counts its calls.
struct countingLoader {
  kelm::Result<Catalog> answer;
  int calls = 0;
  // The returned function points back at this object, so the loader must outlive it and must not
  // move. That link also lets the test read the count afterwards.
  CatalogLoader func() {
    return [this] {
      ++calls;
      return answer;
    };
  }
};

// The first two are answers carried as a bool; the last two are errors and differ in where the
// error came from.
enum class want { valid, invalid, notAuthoritative, loaderError };

// One static error serves both as the loader's answer and as the value compared in check.
const Error& loaderFailure() {
  static const Error err = Error::New("list models: probe failed");
  return err;
}

// A failed ASSERT leaves only this helper, so the calling loop goes on to its next row. Those
// asserts also guard the reads of the value or error that follow them.
void check(const kelm::Result<bool>& got, want w, const std::string& name) {
  switch (w) {
    case want::valid:
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
      EXPECT_TRUE(*got) << name;
      break;
    case want::invalid:
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
      EXPECT_FALSE(*got) << name;
      break;
    case want::notAuthoritative:
      ASSERT_FALSE(got.has_value()) << name;
      // The validator wraps this error with more text, so it is matched with Is and not by
      // equality.
      EXPECT_TRUE(Is(got.error(), errCatalogNotAuthoritative())) << name << ": " << got.error().Message();
      break;
    case want::loaderError:
      ASSERT_FALSE(got.has_value()) << name;
      // Equality is right here, since a loader's error must come back unchanged.
      EXPECT_EQ(got.error(), loaderFailure()) << name;
      break;
  }
}

TEST(ValidateThinkingLevelTest, Table) {
  // Opus alone lists "high" and Sonnet alone lists "medium", so looking up the wrong model changes
  // the answer.
  Model opus{.ID = "claude-opus-4-6", .Label = "Opus", .Thinking = levels({"low", "high"})};
  // As the default, this model stands in for an empty id: "medium" is then valid and "high" is
  // not.
  Model sonnet{.ID = "claude-sonnet-4-6", .Label = "Sonnet", .Default = true, .Thinking = levels({"low", "medium"})};
  Model plain{.ID = "claude-haiku", .Label = "Haiku"};
  // The suffix is stripped from catalog ids as well, so a request for "claude-opus-5" matches this
  // entry and finds "max".
  Model suffixed{.ID = "claude-opus-5[1m]", .Label = "Opus 1M", .Thinking = levels({"max"})};
  Catalog live = catalogOf({opus, sonnet, plain, suffixed});
  Model oc1{.ID = "openai/gpt-5", .Label = "GPT", .Thinking = levels({"minimal", "high"})};
  Model oc2{.ID = "anthropic/sonnet", .Label = "Sonnet"};
  // Neither model is a default. With an empty id, "opencode" accepts "minimal" because one model
  // lists it, while "kimi" is refused.
  Catalog opencode = catalogOf({oc1, oc2});

  struct Case {
    std::string name;
    std::string type, model, level;
    // Held as a Result so that a row can also make the loader fail.
    kelm::Result<Catalog> catalog;
    want w;
    // Zero marks the rows decided before the catalog is needed: an empty level, or a missing model
    // for "codex" and "omp".
    int loads;
  } cases[] = {
      {"empty level", "claude", "claude-opus-4-6", "", live, want::valid, 0},
      {"empty level, failing loader", "codex", "", "", Fail(loaderFailure()), want::valid, 0},
      {"codex without model", "codex", "", "high", live, want::invalid, 0},
      {"omp without model", "omp", "", "high", live, want::invalid, 0},
      {"listed level", "claude", "claude-opus-4-6", "high", live, want::valid, 1},
      {"unlisted level", "claude", "claude-opus-4-6", "medium", live, want::invalid, 1},
      {"size suffix removed", "claude", "claude-opus-4-6[1m]", "high", live, want::valid, 1},
      {"thousands suffix removed", "claude", "claude-opus-4-6[200k]", "high", live, want::valid, 1},
      {"catalog id suffix removed too", "claude", "claude-opus-5", "max", live, want::valid, 1},
      {"leading zero is no suffix", "claude", "claude-opus-4-6[01m]", "high", live, want::invalid, 1},
      {"suffix only at the end", "claude", "claude-opus-4-6[1m]x", "high", live, want::invalid, 1},
      {"suffix kept for other types", "codex", "claude-opus-4-6[1m]", "high", live, want::invalid, 1},
      {"no model: the default's levels", "claude", "", "medium", live, want::valid, 1},
      {"no model: not the default's level", "claude", "", "high", live, want::invalid, 1},
      {"suffixed default finds itself", "claude", "", "max",
       catalogOf({opus, Model{.ID = "claude-opus-5[1m]", .Default = true, .Thinking = levels({"max"})}}), want::valid,
       1},
      {"model without thinking", "claude", "claude-haiku", "low", live, want::invalid, 1},
      {"model not listed", "claude", "claude-next", "low", live, want::invalid, 1},
      {"opencode: any model takes it", "opencode", "", "minimal", opencode, want::valid, 1},
      {"opencode: no model takes it", "opencode", "", "max", opencode, want::invalid, 1},
      {"other types need a default", "kimi", "", "minimal", opencode, want::invalid, 1},
      {"fallback catalog", "claude", "claude-opus-4-6", "high", catalogOf({opus}, true), want::notAuthoritative, 1},
      {"empty catalog", "claude", "claude-opus-4-6", "high", catalogOf({}), want::notAuthoritative, 1},
      {"absent models", "claude", "claude-opus-4-6", "high", Catalog{}, want::notAuthoritative, 1},
      {"CLI list refuses on a fallback", "claude", "claude-opus-4-6", "max",
       catalogOf({opus}, true, std::vector<std::string>{"low", "high"}), want::invalid, 1},
      {"CLI list lets the fallback decide", "claude", "claude-opus-4-6", "high",
       catalogOf({opus}, true, std::vector<std::string>{"low", "high"}), want::notAuthoritative, 1},
      {"present empty CLI list refuses all", "claude", "claude-opus-4-6", "high",
       catalogOf({opus}, false, std::vector<std::string>{}), want::invalid, 1},
      {"CLI list then the model's levels", "claude", "claude-opus-4-6", "low",
       catalogOf({opus}, false, std::vector<std::string>{"low", "high"}), want::valid, 1},
      {"failing loader", "claude", "claude-opus-4-6", "high", Fail(loaderFailure()), want::loaderError, 1},
  };
  for (auto& c : cases) {
    // A fresh loader for each row starts the count at 0.
    countingLoader loader{c.catalog};
    auto got = ValidateThinkingLevelWith(loader.func(), c.type, c.model, c.level);
    check(got, c.w, c.name);
    EXPECT_EQ(loader.calls, c.loads) << c.name;
  }
}

TEST(ValidateThinkingLevelTest, NotAuthoritativeText) {
  countingLoader loader{catalogOf({}, true)};
  // The catalog is not verified, so the check stops before the model id is looked up.
  auto got = ValidateThinkingLevelWith(loader.func(), "claude", "m", "high");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "model discovery did not return the runtime's own catalog; cannot validate claude thinking level \"high\"");
}

TEST(ValidateServiceTierTest, Table) {
  // Offers named tiers but not the explicit standard one; the next model is the reverse. "default"
  // for "gpt-5.5" is therefore valid on the live catalog only through "gpt-5.4", and invalid where
  // this model stands alone.
  Model gpt{.ID = "gpt-5.5",
            .Label = "GPT-5.5",
            .ServiceTiers = {{.ID = "flex", .Name = "Flex"}, {.ID = "fast", .Name = "Fast"}}};
  Model standard{.ID = "gpt-5.4", .Label = "GPT-5.4", .SupportsExplicitStandardServiceTier = true};
  Catalog live = catalogOf({gpt, standard});

  struct Case {
    std::string name;
    std::string type, model, tier;
    kelm::Result<Catalog> catalog;
    want w;
    // An empty tier, a type other than "codex", and a named tier without a model all settle at
    // zero loads. "default" needs no model but does need the catalog, so it loads once.
    int loads;
  } cases[] = {
      {"empty tier", "codex", "gpt-5.5", "", live, want::valid, 0},
      {"empty tier, other type", "claude", "", "", Fail(loaderFailure()), want::valid, 0},
      {"not codex", "claude", "gpt-5.5", "flex", live, want::invalid, 0},
      {"not codex, default tier", "opencode", "gpt-5.5", "default", live, want::invalid, 0},
      {"no model", "codex", "", "flex", live, want::invalid, 0},
      {"listed tier", "codex", "gpt-5.5", "flex", live, want::valid, 1},
      {"unlisted tier", "codex", "gpt-5.5", "priority", live, want::invalid, 1},
      {"model not listed", "codex", "gpt-6", "flex", live, want::invalid, 1},
      {"no suffix removal", "codex", "gpt-5.5[1m]", "flex", live, want::invalid, 1},
      {"default on a live catalog", "codex", "", "default", live, want::valid, 1},
      {"default on a built-in catalog", "codex", "gpt-5.5", "default", catalogOf({gpt, standard}, true), want::valid,
       1},
      {"default nobody supports", "codex", "gpt-5.5", "default", catalogOf({gpt}, true), want::invalid, 1},
      {"default on an empty catalog", "codex", "", "default", catalogOf({}), want::invalid, 1},
      {"fallback catalog", "codex", "gpt-5.5", "flex", catalogOf({gpt}, true), want::notAuthoritative, 1},
      {"failing loader", "codex", "gpt-5.5", "flex", Fail(loaderFailure()), want::loaderError, 1},
      {"failing loader, default tier", "codex", "", "default", Fail(loaderFailure()), want::loaderError, 1},
  };
  for (auto& c : cases) {
    countingLoader loader{c.catalog};
    auto got = ValidateServiceTierWith(loader.func(), c.type, c.model, c.tier);
    check(got, c.w, c.name);
    EXPECT_EQ(loader.calls, c.loads) << c.name;
  }

  // The table compares only the error's identity, so the full text with the quoted tier is checked
  // here.
  countingLoader fallback{catalogOf({gpt}, true)};
  auto got = ValidateServiceTierWith(fallback.func(), "codex", "gpt-5.5", "flex");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "model discovery did not return the runtime's own catalog; cannot validate codex service tier \"flex\"");
}

TEST(ModelIDForCapabilityLookupTest, OnlyClaudeLosesOneSuffix) {
  EXPECT_EQ(modelIDForCapabilityLookup("claude", "opus[1m]"), "opus");
  // The pattern is anchored at the end and replaced once, so only the last suffix goes.
  EXPECT_EQ(modelIDForCapabilityLookup("claude", "opus[1m][1m]"), "opus[1m]");
  // Only "k" and "m" count as units, and the next case shows that a number is required.
  EXPECT_EQ(modelIDForCapabilityLookup("claude", "opus[1g]"), "opus[1g]");
  EXPECT_EQ(modelIDForCapabilityLookup("claude", "opus[m]"), "opus[m]");
  // Staying empty matters, because an empty result is what sends the thinking check to the default
  // model.
  EXPECT_EQ(modelIDForCapabilityLookup("claude", ""), "");
  EXPECT_EQ(modelIDForCapabilityLookup("codex", "opus[1m]"), "opus[1m]");
  EXPECT_TRUE(ThinkingRequiresExplicitModel("codex"));
  EXPECT_TRUE(ThinkingRequiresExplicitModel("omp"));
  // Without a model, "pi" passes the early refusal and depends on the catalog's default.
  EXPECT_FALSE(ThinkingRequiresExplicitModel("pi"));
}

}  // namespace
}  // namespace validate_test
}  // namespace kelm::agent
