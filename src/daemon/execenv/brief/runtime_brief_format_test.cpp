/*
 * Checks the brief's formatters, mostly with tables of an input and the exact text expected. The
 * tables cover both what is kept and what is refused, and a failing row prints its input or its
 * name. One test feeds a long damaged input instead and checks only properties of the result. The
 * last test covers the two rules about chat channels, who can read a reply and whether a
 * transcript is kept.
 */
#include "daemon/execenv/brief/runtime_brief_format.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

using namespace std::string_literals;

namespace kelm::daemon::execenv {
namespace runtime_brief_format_test {
namespace {

using ojson = nlohmann::ordered_json;

// Expected texts are C++ literals, so "\\*" stands for one backslash and a star. "bad\xff" and
// "byte" are separate literals because the "b" would otherwise be read as another hex digit of the
// escape.
TEST(SanitizeNameForBriefMarkdown, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Ada\n**Lovelace**  ", "Ada \\*\\*Lovelace\\*\\*"},
      {"a\r\n\t\v\fb", "a b"},                     // a run of breaks is one space
      {"\n\nlead", "lead"},                        // none at the start
      {"a  b", "a  b"},                            // ordinary spaces kept
      {"x\x01\x1f\x7fy", "xy"},                    // other controls dropped
      {"\x01\x02\x1b", ""},                        // control-only: nothing
      {"a_b[c]<d>`e`\\f", "a\\_b\\[c\\]\\<d>\\`e\\`\\\\f"},
      {"bad\xff" "byte", "bad\xEF\xBF\xBD" "byte"},  // invalid byte reads as U+FFFD
      {"\xE3\x80\x80name\xE3\x80\x80", "name"},    // Unicode white space trimmed
      {"Zoë", "Zoë"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeNameForBriefMarkdown(c.in), c.want) << c.in;
}

// Each round holds a lead byte without its continuation, a newline, a star, a stray continuation
// byte, an underscore and a NUL. The broken lead byte may use up only itself: the newline after it
// still has to be seen and turned into a space.
TEST(SanitizeNameForBriefMarkdown, LongHostileInputStaysValidText) {
  std::string in;
  // The s suffix keeps the NUL at the end; as a plain literal the text would stop before it.
  for (int i = 0; i < 20000; ++i) in += "\xC3\n*\x80_\x00"s;
  // One round comes out as U+FFFD, a space, "\*", U+FFFD and "\_", with the NUL dropped.
  std::string out = sanitizeNameForBriefMarkdown(in);
  EXPECT_TRUE(ValidUTF8(out));
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.find('\0'), std::string::npos);
}

TEST(SanitizeEmailForBrief, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {" ada@example.com\n", "ada@example.com"},
      {"ada.o'brien+x@example.com", "ada.o'brien+x@example.com"},
      {"", ""},
      {"no-at-sign", ""},
      {"ada @example.com", ""},
      {"Ada <ada@example.com>", ""},
      {"ada@example.com>", ""},
      {"a*b@example.com", ""},
      {"a`b@example.com", ""},
      {"a\\b@example.com", ""},
      {"a[b]@example.com", ""},
      {"a\tb@example.com", ""},
      {"a\x7f@example.com", ""},
      {"a\xff@example.com", ""},  // invalid UTF-8 refuses the address
      {"zoë@example.com", "zoë@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeEmailForBrief(c.in), c.want) << c.in;
}

// Nothing is repaired here: "two words" and "a/b" give the empty text, not a shortened token. Only
// white space at the ends is forgiven.
TEST(SanitizeBriefCodeToken, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {" in_review ", "in_review"}, {"v1.2-rc", "v1.2-rc"}, {"", ""},       {"  ", ""},
      {"two words", ""},            {"a`b", ""},            {"é", ""},       {"a/b", ""},
      {"$(rm)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeBriefCodeToken(c.in), c.want) << c.in;
}

// In "reference of another shape" the url is empty, which leaves two spaces before the dash. In
// "member of the wrong type" the numeric ref also costs the valid url. For other types the JSON
// keeps its member order and has "<" and ">" escaped.
TEST(FormatProjectResource, Table) {
  struct Case {
    // Printed on failure in place of the input, which is a whole struct here.
    const char* name;
    ProjectResourceForEnv in;
    std::string want;
  } cases[] = {
      {"full github_repo",
       {"r1", "github_repo",
        ojson{{"url", "https://github.com/o/r"}, {"default_branch_hint", "main"}, {"ref", "release/1"}}, "Core"},
       "**GitHub repo**: https://github.com/o/r (checkout ref: `release/1`, default branch hint: `main`) — Core"},
      {"hint only", {"r2", "github_repo", ojson{{"url", "u"}, {"default_branch_hint", "dev"}}, ""},
       "**GitHub repo**: u (default branch hint: `dev`)"},
      {"member names in any case", {"r3", "github_repo", ojson{{"URL", "u"}, {"Ref", "v1"}}, ""},
       "**GitHub repo**: u (checkout ref: `v1`)"},
      {"reference of another shape", {"r4", "github_repo", ojson("owner/repo"), "Docs"},
       "**GitHub repo**:  — Docs"},
      {"member of the wrong type", {"r5", "github_repo", ojson{{"url", "u"}, {"ref", 5}}, ""},
       "**GitHub repo**: "},
      {"no reference", {"r6", "github_repo", std::nullopt, ""}, "**GitHub repo**: "},
      {"other type", {"r7", "local_directory", ojson{{"path", "/src/<x>"}, {"daemon_id", "d1"}}, "Here"},
       "**local_directory**: `{\"path\":\"/src/\\u003cx\\u003e\",\"daemon_id\":\"d1\"}` — Here"},
      {"other type without reference", {"r8", "notion_page", std::nullopt, ""}, "**notion_page**: `{}`"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatProjectResource(c.in), c.want) << c.name;
}

TEST(ChannelDisplayName, KnownTypesAndFallback) {
  EXPECT_EQ(ChannelDisplayName("slack"), "Slack");
  EXPECT_EQ(ChannelDisplayName("wecom"), "WeCom");
  EXPECT_EQ(ChannelDisplayName("feishu"), "Feishu/Lark");
  EXPECT_EQ(ChannelDisplayName("dingtalk"), "DingTalk");
  EXPECT_EQ(ChannelDisplayName("telegram"), "Telegram");
  EXPECT_EQ(ChannelDisplayName("matrix"), "matrix");
  EXPECT_EQ(ChannelDisplayName("Slack"), "Slack");  // exact match only; unknown types pass through
}

TEST(ChatSurfaceRules, AudienceAndTranscript) {
  struct Case {
    const char* chatType;
    const char* channel;
    ChatAudience want;
  };
  // The pairs separate the two inputs: "channel" is Direct without a channel type but Unknown on
  // "slack", and an empty chat type is Direct in the web chat but Unknown on "feishu".
  const Case cases[] = {
      {"group", "", ChatAudience::Group},        {"group", "slack", ChatAudience::Group},
      {"p2p", "telegram", ChatAudience::Direct}, {"", "", ChatAudience::Direct},
      {"channel", "", ChatAudience::Direct},     {"channel", "slack", ChatAudience::Unknown},
      {"", "feishu", ChatAudience::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(AudienceOf(c.chatType, c.channel), c.want) << c.chatType << "/" << c.channel;

  for (const char* kept : {"", "wecom", "feishu", "dingtalk"}) EXPECT_TRUE(SurfacePersistsTranscript(kept)) << kept;
  // "Feishu" is here because the match is case-sensitive, and "matrix" stands for a platform the
  // code does not list.
  for (const char* notKept : {"slack", "telegram", "Feishu", "matrix"}) {
    EXPECT_FALSE(SurfacePersistsTranscript(notKept)) << notKept;
  }
}

}  // namespace
}  // namespace runtime_brief_format_test
}  // namespace kelm::daemon::execenv
