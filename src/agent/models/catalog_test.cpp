/*
 * Checks the catalog records and the functions that work on them. The JSON tests compare complete
 * strings, so member order, escaping and omitted members are all part of what is fixed. The
 * remaining tests cover when a catalog counts as verified, how a discovery result is wrapped, when
 * a bare model name is rewritten, and the two built-in lists. No process is started and no state
 * is shared between tests.
 */
#include "agent/models/catalog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kelm::agent {
namespace catalog_test {
namespace {

// Goes through ordered_json because the plain json type sorts its keys, which would hide the order
// in which members are written.
template <class T>
std::string wire(const T& v) {
  nlohmann::ordered_json j = v;
  return ToJSON(j);
}

TEST(ModelJSONTest, EveryMemberInWireOrder) {
  Model m{
      .ID = "gpt-5.5",
      .Label = "GPT-5.5",
      .Provider = "openai",
      .Default = true,
      .ServiceTiers = {{.ID = "flex", .Name = "Flex", .Description = "Cheaper <slower>"}, {.ID = "fast", .Name = "Fast"}},
      .SupportsExplicitStandardServiceTier = true,
      .Thinking = ModelThinking{.SupportedLevels = {{.Value = "low", .Label = "Low", .Description = "Fast & light"},
                                                    {.Value = "high", .Label = "High"}},
                                .DefaultLevel = "low"},
  };
  EXPECT_EQ(wire(m),
            R"({"id":"gpt-5.5","label":"GPT-5.5","provider":"openai","default":true,)"
            R"("thinking":{"supported_levels":[{"value":"low","label":"Low","description":"Fast \u0026 light"},)"
            R"({"value":"high","label":"High"}],"default_level":"low"},)"
            R"("service_tiers":[{"id":"flex","name":"Flex","description":"Cheaper \u003cslower\u003e"},)"
            R"({"id":"fast","name":"Fast"}],"supports_explicit_standard_service_tier":true})");
}

TEST(ModelJSONTest, OptionalMembersLeftOut) {
  struct Case {
    Model m;
    std::string want;
  } cases[] = {
      {{.ID = "auto", .Label = "Auto"}, R"({"id":"auto","label":"Auto"})"},
      // id and label are written even when empty.
      {{}, R"({"id":"","label":""})"},
      // Thinking present without levels or default still carries its list.
      {{.ID = "m", .Label = "M", .Thinking = ModelThinking{}}, R"({"id":"m","label":"M","thinking":{"supported_levels":[]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.m), c.want) << c.m.ID;
}

TEST(ModelJSONTest, UnavailableModel) {
  EXPECT_EQ(wire(UnavailableModel{.ID = "claude-opus-5", .Label = "Opus", .Reason = "plan"}),
            R"({"id":"claude-opus-5","label":"Opus","reason":"plan"})");
  // An empty reason is omitted, while id and label stay.
  EXPECT_EQ(wire(UnavailableModel{.ID = "x", .Label = "X"}), R"({"id":"x","label":"X"})");
}

TEST(CatalogTest, VerifiedNeedsLiveModels) {
  Model one{.ID = "a", .Label = "A"};
  EXPECT_FALSE(Catalog{}.Verified());
  // A list that is present but empty does not verify a catalog, just like a missing one.
  EXPECT_FALSE(Catalog{.Models = shareList(std::vector<Model>{})}.Verified());
  // Fallback alone is enough to withhold verification, even with a model in the list.
  EXPECT_FALSE((Catalog{.Models = shareList(std::vector<Model>{one}), .Fallback = true}.Verified()));
  EXPECT_TRUE(Catalog{.Models = shareList(std::vector<Model>{one})}.Verified());
  // Absent lists read as empty.
  EXPECT_TRUE(Catalog{}.models().empty());
  EXPECT_TRUE(Catalog{}.unavailable().empty());
}

// The result must have a non-null Models even for an empty list, which tells "asked and got
// nothing" apart from "no list". The other members stay unset.
TEST(DiscoveredTest, WrapsListOrPassesError) {
  auto ok = discovered(std::vector<Model>{});
  ASSERT_TRUE(ok.has_value());
  ASSERT_NE(ok->Models, nullptr);  // present though empty
  EXPECT_FALSE(ok->Fallback);
  EXPECT_EQ(ok->Unavailable, nullptr);
  EXPECT_FALSE(ok->CLIThinkingLevels.has_value());

  Error boom = Error::New("boom");
  auto bad = discovered(Fail(boom));
  ASSERT_FALSE(bad.has_value());
  // Identity is checked, not just text, so callers can still test for a particular cause after the
  // wrapping.
  EXPECT_TRUE(Is(bad.error(), boom));
}

// Passing fallback as true gives a catalog that is not Verified, which blocks any rewriting.
Catalog catalogOf(std::vector<Model> models, bool fallback = false) {
  return Catalog{.Models = shareList(std::move(models)), .Fallback = fallback};
}

TEST(QualifyModelIDTest, Table) {
  // The models differ in one respect each: otherSonnet offers the same name from another provider,
  // bare carries the unqualified id, and noProvider has a qualified id but no Provider member.
  Model sonnet{.ID = "anthropic/sonnet", .Label = "Sonnet", .Provider = "anthropic"};
  Model otherSonnet{.ID = "openrouter/sonnet", .Label = "Sonnet", .Provider = "openrouter"};
  Model bare{.ID = "sonnet", .Label = "Sonnet"};
  Model noProvider{.ID = "anthropic/sonnet", .Label = "Sonnet"};
  Model gpt{.ID = "openai/gpt-5", .Label = "GPT-5", .Provider = "openai"};
  struct Case {
    std::string name;
    std::string id;
    Catalog catalog;
    std::string want;
    bool rewritten;
  } cases[] = {
      {"unique match, spaces trimmed", "  sonnet\t", catalogOf({gpt, sonnet}), "anthropic/sonnet", true},
      {"same id twice counts once", "sonnet", catalogOf({sonnet, sonnet}), "anthropic/sonnet", true},
      {"two providers", " sonnet ", catalogOf({sonnet, gpt, otherSonnet}), "sonnet", false},
      {"exact bare id wins", "sonnet", catalogOf({sonnet, bare}), "sonnet", false},
      {"already qualified", "anthropic/sonnet", catalogOf({sonnet}), "anthropic/sonnet", false},
      {"no provider never matches", "sonnet", catalogOf({noProvider}), "sonnet", false},
      {"no match", "opus", catalogOf({sonnet}), "opus", false},
      {"fallback catalog", "sonnet", catalogOf({sonnet}, true), "sonnet", false},
      {"empty catalog", "sonnet", Catalog{}, "sonnet", false},
      {"blank id", "   ", catalogOf({sonnet}), "", false},
      // Provider and name around another separator do not make a match.
      {"no slash", "sonnet", catalogOf({Model{.ID = "anthropic:sonnet", .Provider = "anthropic"}}), "sonnet", false},
  };
  for (const auto& c : cases) {
    auto [got, rewritten] = QualifyModelID(c.id, c.catalog);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(rewritten, c.rewritten) << c.name;
  }
}

TEST(StaticModelsTest, FreshCopies) {
  auto claude = claudeStaticModels();
  ASSERT_EQ(claude.size(), 11u);
  int defaults = 0;
  for (const auto& m : claude) {
    EXPECT_EQ(m.Provider, "anthropic") << m.ID;
    EXPECT_FALSE(m.Thinking.has_value()) << m.ID;
    // Adds 1 for a default model, so the total can be compared with exactly one.
    defaults += m.Default;
  }
  EXPECT_EQ(defaults, 1);
  // The position is checked too, so reordering the built-in list needs a change here.
  EXPECT_TRUE(claude[2].Default);
  EXPECT_EQ(claude[2].ID, "claude-sonnet-4-6");

  // A caller annotating its copy leaves the table alone.
  claude[0].Thinking = ModelThinking{.SupportedLevels = {{.Value = "high", .Label = "High"}}};
  // A new call must return an unannotated model, which would fail if the function handed out
  // shared storage.
  EXPECT_FALSE(claudeStaticModels()[0].Thinking.has_value());

  auto copilot = copilotStaticModels();
  ASSERT_EQ(copilot.size(), 12u);
  for (const auto& m : copilot) EXPECT_FALSE(m.Default) << m.ID;
  EXPECT_EQ(copilot[0].ID, "gpt-5.5");
  // Indexes 7 and 8 mark the border between the openai and the anthropic models in the list.
  EXPECT_EQ(copilot[7].Provider, "openai");
  EXPECT_EQ(copilot[8].Provider, "anthropic");
  EXPECT_EQ(copilot[11].ID, "claude-haiku-4.5");
}

}  // namespace
}  // namespace catalog_test
}  // namespace kelm::agent
