#include "agent/backends/hermes/hermes_args.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::agent {
namespace hermes_args_test {
namespace {

using Args = std::vector<std::string>;
constexpr std::string_view kCaptureWarning =
    "hermes: dropping custom arg with no value; it would consume the acp subcommand";

std::string joined(const Args& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
  return s;
}

TEST(HermesArgsTest, CommandLineLayout) {
  struct Case {
    Args prefix;
    Args custom;
    std::string want;
    std::string droppedFlag;  // the flag of the capture warning, if one is expected
  };
  const Case cases[] = {
      {{}, {}, "acp", ""},
      {{}, {"--yes", "-m", "opus"}, "-m opus acp --yes", ""},
      {{}, {"-c", "--yes"}, "acp --yes", "-c"},
      {{}, {"-c", "last"}, "-c last acp", ""},
      {{}, {"acp", "-t", "web"}, "-t web acp", ""},
      {{}, {"-t"}, "acp", "-t"},
      {{}, {"--acc", "--skills=x"}, "--skills=x acp --acc", ""},
      {{}, {"--", "x", "--yes"}, "-- x --yes acp", ""},
      {{}, {"--model=x", "--model"}, "--model=x acp", "--model"},
      // A value stays with its option even when it looks like a subcommand flag.
      {{}, {"--model", "--help"}, "--model --help acp", ""},
      // Abbreviations: "--mod" takes a value; "--setup=x" is a subcommand flag.
      {{}, {"--mod", "x", "--setup=x"}, "--mod x acp --setup=x", ""},
      {{}, {"-yv", "-s", "a"}, "-s a acp -yv", ""},
      // Quotes come off in the filter; "acp" quoted is still blocked.
      {{}, {"'acp'", "--model='gpt 5'"}, "--model=gpt 5 acp", ""},
      // The launch prefix is not laid out, but an option the custom
      // arguments leave open is still dropped.
      {{"--provider", "x"}, {"--yes", "-r"}, "acp --yes", "-r"},
      // The custom arguments may complete an option of the prefix.
      {{"-m"}, {"opus"}, "opus acp", ""},
      // "-c" followed by a flag takes no value, so nothing waits.
      {{}, {"-c", "-t", "web"}, "-c -t web acp", ""},
      {{}, {"--continue"}, "acp", "--continue"},
      {{}, {"-p"}, "acp", "-p"},
      {{}, {"-x", "--version"}, "-x acp --version", ""},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<CaptureHandler>();
    Logger log(capture);
    SCOPED_TRACE(joined(c.prefix) + " | " + joined(c.custom));
    EXPECT_EQ(joined(hermesCLIArgs(c.prefix, c.custom, &log)), c.want);
    auto warned = capture->Find(kCaptureWarning);
    if (c.droppedFlag.empty()) {
      EXPECT_FALSE(warned.has_value());
    } else {
      ASSERT_TRUE(warned.has_value());
      ASSERT_EQ(warned->fields.size(), 1u);
      EXPECT_EQ(warned->fields[0].key, "flag");
      EXPECT_EQ(warned->fields[0].value.Text(), c.droppedFlag);
      EXPECT_EQ(capture->Count(kCaptureWarning), 1u) << "at most one token is dropped";
    }
    Args argv = c.prefix;
    for (const auto& a : hermesCLIArgs(c.prefix, c.custom, &log)) argv.push_back(a);
    EXPECT_EQ(HermesLaunchArgv(c.prefix, c.custom, &log), argv);
  }
}

TEST(HermesArgsTest, ACPIndexFindsTheSubcommandWord) {
  struct Case {
    Args args;
    int64_t want;
  };
  const Case cases[] = {
      {{"acp"}, 0},
      {{"-m", "x", "acp"}, 2},
      {{"-m", "x", "acp", "--yes", "-h", "--acc"}, 2},
      {{"--yes"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hermesACPIndex(c.args), c.want) << joined(c.args);
    if (c.args.size() > 1 || c.args == Args{"acp"}) {
      // On every laid-out list the index is the position of "acp".
      auto laid = hermesCLIArgsLayout(c.args).args;
      EXPECT_EQ(laid[static_cast<size_t>(hermesACPIndex(laid))], "acp");
    }
  }
}

TEST(HermesArgsTest, TokenClassification) {
  struct Case {
    std::string token;
    bool subcommandFlag;
  };
  const Case cases[] = {
      {"--yes", true},   {"--acc", true},  {"--setup=x", true}, {"-y", true},      {"-yv", true},
      {"-h", true},      {"'--help'", true}, {"--", false},     {"-", false},      {"--s", true},
      {"--ye", true},    {"-v", false},    {"yes", false},      {"--yesno", false}, {"--model", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHermesACPSubcommandFlag(c.token), c.subcommandFlag) << c.token;

  EXPECT_TRUE(hermesLongOptionPrefix("--s", hermesValueOptions()));
  EXPECT_FALSE(hermesLongOptionPrefix("--", hermesValueOptions()));
  EXPECT_FALSE(hermesLongOptionPrefix("-m", hermesValueOptions()));
  EXPECT_FALSE(hermesLongOptionPrefix("--modelx", hermesValueOptions()));
  EXPECT_TRUE(hermesLongOptionPrefix("--mod=x", hermesValueOptions()));

  struct ValueCase {
    Args args;
    size_t i;
    int64_t count;
    bool waiting;
  };
  const ValueCase values[] = {
      {{"--", "a", "b"}, 0, 2, false},
      {{"-m"}, 0, 0, true},
      {{"-m", "-x"}, 0, 1, false},
      {{"--mod", "x"}, 0, 1, false},
      {{"--model=x", "y"}, 0, 0, false},  // an inline value takes nothing more
      {{"--profile", "a"}, 0, 1, false},
      {{"-c"}, 0, 0, true},
      {{"-c", ""}, 0, 1, false},
      {{"-c", "-m"}, 0, 0, false},
      {{"--cont", "x"}, 0, 1, false},
      {{"x", "y"}, 0, 0, false},
  };
  for (const auto& v : values) {
    auto [n, waiting] = hermesValueTokens(v.args, v.i);
    EXPECT_EQ(n, v.count) << joined(v.args);
    EXPECT_EQ(waiting, v.waiting) << joined(v.args);
  }
  EXPECT_TRUE(hermesArgvAwaitsValue({"-m", "x", "-t"}));
  EXPECT_FALSE(hermesArgvAwaitsValue({"-m", "-t"}));
  EXPECT_FALSE(hermesArgvAwaitsValue({"--", "-t"}));
  EXPECT_FALSE(hermesArgvAwaitsValue({}));
}

TEST(HermesArgsTest, ParseProfileSelector) {
  struct Case {
    Args args;
    HermesProfileSelection want;
  };
  const HermesProfileSelection none{};
  const Case cases[] = {
      {{"-p", "work"}, {"work", true, false, 0, 2}},
      {{"-m", "x", "--profile", "'dev_1'"}, {"dev_1", true, false, 2, 2}},
      {{"--profile=Work"}, {"Work", true, true, 0, 1}},
      {{"--profile="}, {"", true, true, 0, 1}},
      {{"-p", "Work", "--profile=b"}, none},  // a bad name stops the scan
      {{"-p"}, none},
      {{"mcp", "add", "srv", "--args", "-p", "x"}, none},
      {{"--args", "-p", "x"}, {"x", true, false, 1, 2}},  // not inside "mcp add"
      {{"-m", "-p"}, none},                               // "-p" is the model's value
      {{"-c", "-p", "a"}, {"a", true, false, 1, 2}},      // "-c" takes no value before a flag
      {{"-c", "x", "-p", "a"}, {"a", true, false, 2, 2}},
      {{"--", "-p", "a"}, none},
      {{"--mod", "-p", "a"}, {"a", true, false, 1, 2}},  // no abbreviations here
      {{"-p", std::string(65, 'a')}, none},
      {{"-p", std::string(64, 'a')}, {std::string(64, 'a'), true, false, 0, 2}},
      {{"-p", "_a"}, none},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHermesProfileArgs(c.args), c.want) << joined(c.args);
}

TEST(HermesArgsTest, StripProfileSelectors) {
  struct Case {
    Args prefix;
    Args custom;
    Args wantPrefix;
    Args wantCustom;
  };
  const Case cases[] = {
      {{"-p", "a"}, {"--profile=b"}, {}, {}},
      {{"-m", "x"}, {"--yes", "--profile", "dev", "-t", "web"}, {"-m", "x"}, {"--yes", "-t", "web"}},
      {{}, {"acp", "-t", "web"}, {}, {"-t", "web"}},  // filtered even without a selector
      {{}, {"-p", "Bad", "-p", "ok"}, {}, {"-p", "Bad", "-p", "ok"}},
      {{"-p", "a", "-p", "b"}, {"-p", "c"}, {}, {}},
      // A profile of the prefix whose name the custom arguments give.
      {{"--profile"}, {"work", "--yes"}, {}, {"--yes"}},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<CaptureHandler>();
    Logger log(capture);
    auto [p, cargs] = StripHermesProfileSelectors(c.prefix, c.custom, &log);
    EXPECT_EQ(p, c.wantPrefix) << joined(c.prefix) << " | " << joined(c.custom);
    EXPECT_EQ(cargs, c.wantCustom) << joined(c.prefix) << " | " << joined(c.custom);
    EXPECT_FALSE(ParseHermesProfileArgs(HermesLaunchArgv(p, cargs, &log)).Found);
  }
}

}  // namespace
}  // namespace hermes_args_test
}  // namespace kelm::agent
