/*
 * Checks the environment merge and the argument filter, mostly through tables of cases that pair
 * an input with the exact output wanted. The merge tests pass the name rule explicitly, so both
 * the case-sensitive and the case-insensitive behaviour run on every platform. The buildEnv test
 * changes the real process environment and restores nothing but the absence of its probe
 * variables. The filter test also captures the log, since each blocked argument must leave one
 * warning.
 */
#include "agent/process/child_env.h"
#include "platform/process.h"

#include <cstdlib>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::agent {
namespace child_env_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;

// Each entry is merged alone with no extra variables, so the result is either that entry unchanged
// or an empty list. The near misses matter as much as the hits: they pin down that the listed
// names match exactly and in their own case, while the product prefix matches in any case.
TEST(ChildEnvTest, MergeEnvDropsMisleadingAndProductVariables) {
  struct Case {
    std::string entry;
    bool kept;
  } cases[] = {
      {"CLAUDECODE=1", false},
      {"CLAUDECODE_X=1", false},
      {"CLAUDE_CODE_ENTRYPOINT=cli", false},
      {"CLAUDE_CODE_EXECPATH=/x", false},
      {"CLAUDE_CODE_SSE_PORT=1", false},
      {"CLAUDE_CODE_SESSION_ID=s", false},
      {"KELM_TOKEN=secret", false},
      {"kelm_debug=1", false},
      {"Kelm_Server_URL=http://x", false},
      {"KELM_=", false},
      {"CLAUDE_CODE_OTHER=1", true},   // not in the list
      {"CLAUDECODEX=1", true},         // no underscore
      {"CLAUDECODE_=1", false},
      {"claudecode=1", true},          // these names respect case
      {"KELMX=1", true},
      {"XKELM_A=1", true},
      {"HOME=/home/u", true},
      {"EMPTY=", true},
  };
  for (const auto& c : cases) {
    auto out = mergeEnv({c.entry}, {}, EnvNameRule::CaseSensitive);
    if (c.kept) {
      EXPECT_THAT(out, ElementsAre(c.entry)) << c.entry;
    } else {
      EXPECT_TRUE(out.empty()) << c.entry;
    }
  }
}

// Of the eight base entries three survive, in their original order. KELM_TASK_ID carries the same
// prefix as the dropped KELM_TOKEN but stays, because extra variables are not filtered.
TEST(ChildEnvTest, MergeEnvAppendsExtraAfterKeptBase) {
  Args base = {"CLAUDECODE=1", "PATH=/usr/bin", "CLAUDECODE_X=1", "CLAUDE_CODE_ENTRYPOINT=cli",
               "KELM_TOKEN=daemon", "kelm_debug=1", "CLAUDE_CODE_OTHER=1", "CLAUDECODEX=2"};
  auto out = mergeEnv(base, {{"KELM_TASK_ID", "t1"}}, EnvNameRule::CaseSensitive);
  EXPECT_THAT(out, ElementsAre("PATH=/usr/bin", "CLAUDE_CODE_OTHER=1", "CLAUDECODEX=2", "KELM_TASK_ID=t1"));
}

// The wanted lists fix position as well as value: a name that occurs twice moves to where its last
// entry stood, so TMPDIR ends up after HOME. When case is ignored, the surviving entry also keeps
// its own spelling, PATH rather than Path. The drive entries would collapse into one if names
// ended at the first "=", since both names would then be empty.
TEST(ChildEnvTest, MergeEnvLastEntryOfANameWins) {
  struct Case {
    std::string name;
    EnvNameRule rule;
    Args base;
    std::map<std::string, std::string> extra;
    Args want;
  } cases[] = {
      {"extra overrides base",
       EnvNameRule::CaseSensitive,
       {"TMPDIR=/tmp", "HOME=/h"},
       {{"TMPDIR", "/task/tmp"}},
       {"HOME=/h", "TMPDIR=/task/tmp"}},
      {"posix names differing in case are distinct",
       EnvNameRule::CaseSensitive,
       {"Path=a"},
       {{"PATH", "b"}},
       {"Path=a", "PATH=b"}},
      {"windows names ignore case",
       EnvNameRule::CaseInsensitive,
       {"Path=a", "HOME=/h"},
       {{"PATH", "b"}},
       {"HOME=/h", "PATH=b"}},
      {"duplicates within the base keep the last",
       EnvNameRule::CaseSensitive,
       {"A=1", "B=2", "A=3"},
       {},
       {"B=2", "A=3"}},
      {"windows drive entries keep their leading equals sign",
       EnvNameRule::CaseInsensitive,
       {"=C:=C:\\work", "=D:=D:\\", "A=1"},
       {},
       {"=C:=C:\\work", "=D:=D:\\", "A=1"}},
      {"a windows product variable in any case is dropped before the extra one",
       EnvNameRule::CaseInsensitive,
       {"kelm_task_id=old"},
       {{"KELM_TASK_ID", "new"}},
       {"KELM_TASK_ID=new"}},
  };
  // ElementsAreArray compares order and length too, so a leftover duplicate fails the case.
  for (const auto& c : cases) {
    EXPECT_THAT(mergeEnv(c.base, c.extra, c.rule), ElementsAreArray(c.want)) << c.name;
  }
}

// Uses the host's default name rule, so its names are chosen to give the same result whether or
// not case counts.
TEST(ChildEnvTest, BuildEnvReadsThisProcessEnvironment) {
  (void)platform::SetEnv("KELM_I11_PROBE", "x");
  (void)platform::SetEnv("kelm_i11_lower", "x");
  (void)platform::SetEnv("CLAUDECODE", "1");
  (void)platform::SetEnv("I11_KEPT", "yes");
  // The result is an owned list, so the probe variables can be removed before any check runs. A
  // failing assertion then cannot leave them behind for later tests.
  auto out = buildEnv({{"KELM_TASK_ID", "t1"}, {"I11_KEPT", "override"}});
  (void)platform::UnsetEnv("KELM_I11_PROBE");
  (void)platform::UnsetEnv("kelm_i11_lower");
  (void)platform::UnsetEnv("CLAUDECODE");
  (void)platform::UnsetEnv("I11_KEPT");

  // The names are compared with their "=" so that a longer name sharing the same start is not
  // caught. For I11_KEPT only the old value is forbidden, because the name itself must remain with
  // the new one.
  for (const auto& e : out) {
    EXPECT_FALSE(e.starts_with("KELM_I11_PROBE=")) << e;
    EXPECT_FALSE(e.starts_with("kelm_i11_lower=")) << e;
    EXPECT_FALSE(e.starts_with("CLAUDECODE=")) << e;
    EXPECT_NE(e, "I11_KEPT=yes");
  }
  EXPECT_THAT(out, ::testing::Contains("I11_KEPT=override"));
  // Must stop the test here: with fewer than two entries the unsigned subtraction below would wrap
  // around and index far outside the vector.
  ASSERT_GE(out.size(), 2u);
  // The sorted extra map is appended last.
  EXPECT_EQ(out[out.size() - 2], "I11_KEPT=override");
  // "I11_KEPT" sorts before "KELM_TASK_ID", which makes the latter the very last entry.
  EXPECT_EQ(out.back(), "KELM_TASK_ID=t1");
}

// Each case checks what is kept and what is warned about, because a value dropped along with its
// flag gets no warning of its own: "--output-format", "text" loses two arguments but logs one
// name. The three tables supply flags with a required value, flags with an optional one, and bare
// words.
TEST(ChildEnvTest, FilterCustomArgs) {
  // The lookups are dereferenced unchecked, so these names must be ones that blockedArgsFor knows.
  const blockedArgTable& claude = *blockedArgsFor("claude");
  const blockedArgTable& grok = *blockedArgsFor("grok");
  const blockedArgTable& kimi = *blockedArgsFor("kimi");
  struct Case {
    std::string name;
    const blockedArgTable* table;
    Args in;
    Args want;
    // Names in the order they are logged, without any inline value: "--worktree=t" is reported as
    // "--worktree".
    Args warned;
  } cases[] = {
      {"value flags take their value, standalone flags only themselves",
       &claude,
       {"--model", "opus", "--output-format", "text", "-p", "--verbose"},
       {"--model", "opus", "--verbose"},
       {"--output-format", "-p"}},
      {"an inline value leaves the next argument alone",
       &claude,
       {"--output-format=json", "--verbose"},
       {"--verbose"},
       {"--output-format"}},
      {"a quoted inline value still matches", &claude, {"--mcp-config='x y'", "z"}, {"z"}, {"--mcp-config"}},
      {"a value flag at the end goes alone", &claude, {"--verbose", "--effort"}, {"--verbose"}, {"--effort"}},
      {"optional value followed by a flag", &grok, {"-w", "--foo"}, {"--foo"}, {"-w"}},
      {"optional value followed by a word", &grok, {"-w", "tree1"}, {}, {"-w"}},
      {"optional value followed by an empty argument", &grok, {"-w", "", "x"}, {"x"}, {"-w"}},
      {"optional value followed by a quoted word", &grok, {"-w", "'t'", "x"}, {"x"}, {"-w"}},
      {"optional value at the end", &grok, {"--keep", "-w"}, {"--keep"}, {"-w"}},
      {"optional value given inline", &grok, {"--worktree=t", "tree2"}, {"tree2"}, {"--worktree"}},
      {"bare words are matched", &kimi, {"acp", "--x"}, {"--x"}, {"acp"}},
      {"a quoted bare word is matched", &kimi, {"\"acp\""}, {}, {"acp"}},
      {"kept arguments lose one level of quoting",
       &claude,
       {"--model='gpt 5'", "\"two words\"", "--name=x'"},
       {"--model=gpt 5", "two words", "--name=x'"},
       {}},
      {"a leading equals sign is no inline value", &kimi, {"=acp", "acp=1"}, {"=acp"}, {"acp"}},
      {"empty list", &claude, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // A new handler for each case keeps warnings from an earlier case out of this one's list.
    auto capture = std::make_shared<CaptureHandler>();
    Logger logger(capture);
    EXPECT_THAT(filterCustomArgs(c.in, *c.table, &logger), ElementsAreArray(c.want)) << c.name;
    Args warned;
    for (const auto& r : capture->Records()) {
      EXPECT_EQ(r.level, LogLevel::kWarn) << c.name;
      EXPECT_EQ(r.message, "custom_args: blocked protocol-critical flag, skipping") << c.name;
      const LogValue* flag = r.Find("flag");
      // The placeholder turns a missing field into a readable mismatch instead of a null
      // dereference.
      warned.push_back(flag ? flag->Text() : "<no flag field>");
    }
    // Also covers the cases that block nothing, where any warning at all is a failure.
    EXPECT_THAT(warned, ElementsAreArray(c.warned)) << c.name;
  }
}

}  // namespace
}  // namespace child_env_test
}  // namespace kelm::agent
