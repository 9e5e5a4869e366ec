/*
 * Pins down the cleaning of launch prefixes with tables of inputs and expected results: first
 * unquoting and flag names alone, then the whole filter, its log record and the set of agent types
 * that have a table. Nothing is started; the functions are called directly.
 */
#include "agent/process/launch_args.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace launch_args_test {
namespace {

using Args = std::vector<std::string>;

// The unchanged rows matter as much as the others: a lone or unmatched quote is ordinary text, and
// "=\"v\"" does not start with "-", so its value is not looked at separately.
TEST(LaunchArgsTest, UnshellQuoteArg) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"--model='gpt 5'", "--model=gpt 5"},
      {"--model=\"x\"", "--model=x"},
      {"--model=x'", "--model=x'"},
      {"--model='", "--model='"},
      {"\"quoted words\"", "quoted words"},
      {"'a'", "a"},
      {"'mismatch\"", "'mismatch\""},
      {"'", "'"},
      {"-'x'", "-'x'"},  // a flag without "=" is not unquoted as a whole
      {"=\"v\"", "=\"v\""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(unshellQuoteArg(c.in), c.want) << c.in;
}

TEST(LaunchArgsTest, FlagName) {
  struct Case {
    std::string in, name;
    bool flag;
  } cases[] = {
      {"--model=x", "--model", true}, {"'--yolo'", "--yolo", true}, {"-", "", false},
      {"--", "", false},              {"acp", "", false},           {"-w", "-w", true},
  };
  for (const auto& c : cases) EXPECT_EQ(launchPrefixFlagName(c.in), std::make_pair(c.name, c.flag)) << c.in;
}

// The grok rows cover the optional value: "-w" takes "tree1" and "" but leaves "--foo", and
// "--worktree=a" leaves "b". The daz, mcode and unknown rows have no table, which is why their
// quotes survive.
TEST(LaunchArgsTest, FilterLaunchPrefixByMode) {
  struct Case {
    std::string type;
    Args in, want;
  } cases[] = {
      {"grok", {"-w", "--foo"}, {"--foo"}},
      {"grok", {"-w", "tree1"}, {}},
      {"grok", {"--x", "-w"}, {"--x"}},
      {"grok", {"-w", ""}, {}},
      {"grok", {"--worktree=a", "b"}, {"b"}},
      {"grok", {"--model", "m", "keep"}, {"keep"}},
      {"grok", {"--model=m", "keep"}, {"keep"}},
      {"kimi", {"acp", "--verbose"}, {"acp", "--verbose"}},
      {"qoder", {"--yolo", "x"}, {"x"}},
      {"claude", {"-p", "keep"}, {"keep"}},
      {"claude", {"'--permission-mode'", "plan", "x"}, {"x"}},
      {"daz", {"'--q'", "-p"}, {"'--q'", "-p"}},
      {"mcode", {"'--q'", "acp"}, {"'--q'", "acp"}},
      {"unknown", {"\"x\""}, {"\"x\""}},
      {"claude", {}, {}},
  };
  for (const auto& c : cases) {
    // Rows with blocked flags would otherwise write warnings into the test output.
    Logger quiet = DiscardLogger();
    EXPECT_EQ(filterLaunchPrefix(c.in, c.type, &quiet), c.want) << c.type << " " << ::testing::PrintToString(c.in);
  }
}

TEST(LaunchArgsTest, BlockedFlagIsLoggedByName) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  // The value is inline, so "--ok" is not consumed, and as it is not blocked either, exactly one
  // record is expected.
  filterLaunchPrefix({"--model='a b'", "--ok"}, "openclaw", &logger);
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "custom runtime fixed_args: blocked protocol-critical flag, skipping");
  EXPECT_EQ(recs[0].level, LogLevel::kWarn);
  ASSERT_NE(recs[0].Find("flag"), nullptr);
  EXPECT_EQ(recs[0].Find("flag")->Text(), "--model");
}

TEST(LaunchArgsTest, RegistryCoversTypesButDazAndMcode) {
  int with = 0;
  for (const char* t : {"antigravity", "claude", "codebuddy", "codearts", "codex", "copilot", "cursor", "deveco",
                        "grok", "hermes", "kimi", "kiro", "opencode", "openclaw", "pi", "qoder", "qoderclicn", "qwen",
                        "qwenpaw", "reasonix", "traecli", "dim", "zeroclaw"}) {
    EXPECT_NE(blockedArgsFor(t), nullptr) << t;
    ++with;
  }
  // The total counts the names listed above, so adding a type means extending the list and raising
  // this number.
  EXPECT_EQ(with, 23);
  EXPECT_EQ(blockedArgsFor("daz"), nullptr);
  EXPECT_EQ(blockedArgsFor("mcode"), nullptr);
  EXPECT_EQ(mcodeBlockedArgs().at("--region"), blockedArgTakesValue);
}

}  // namespace
}  // namespace launch_args_test
}  // namespace kelm::agent
