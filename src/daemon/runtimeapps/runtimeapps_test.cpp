/*
 * Pins down slug-to-name conversion and the JSON text of a connected app by comparing exact
 * results, both for ordinary input and for separators, blanks and non-ASCII bytes.
 */
#include "daemon/runtimeapps/runtimeapps.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelm::daemon::runtimeapps {
namespace runtimeapps_test {
namespace {

TEST(ToolkitDisplayName, SlugsBecomeWrittenNames) {
  struct Case {
    std::string slug, want;
  } cases[] = {
      {"google_calendar", "Google Calendar"},
      {"slack-bot", "Slack Bot"},
      {"google__drive", "Google Drive"},
      {"_-google-_drive_", "Google Drive"},
      {"GITHUB", "Github"},  // the fixed names match exactly
      {"github", "GitHub"},
      {"linkedin", "LinkedIn"},
      {" gmail ", "Gmail"},
      {"--", "--"},
      {" _ ", "_"},
      {"", ""},
      {"   ", ""},
      {"2fa_codes", "2fa Codes"},
      {"\xC3\xA9t\xC3\xA9_MAIL", "\xC3\xA9t\xC3\xA9 Mail"},  // non-ASCII first letter stays
  };
  // The cases share this one line, so the slug in the message is what tells which of them failed.
  for (const auto& c : cases) EXPECT_EQ(DisplayNameForToolkitSlug(c.slug), c.want) << "slug " << c.slug;
}

TEST(ToolkitDisplayName, TitleASCIILowersTheRest) {
  EXPECT_EQ(titleASCII("hELLO"), "Hello");
  EXPECT_EQ(titleASCII("9LIVES"), "9lives");
  EXPECT_EQ(titleASCII(""), "");
}

// Compares serialized text, not JSON objects, because the text shows key order. The same app is
// then given a name, which must add a fourth key at the end.
TEST(ConnectedAppJSON, KeysInOrderAndNameOmittedWhenEmpty) {
  ConnectedApp app{"composio", "composio-mcp", "gmail", ""};
  EXPECT_EQ(kelm::ToJSON(connectedAppJSON(app)), R"({"provider":"composio","server_name":"composio-mcp","toolkit_slug":"gmail"})");
  app.ToolkitName = "Gmail";
  EXPECT_EQ(kelm::ToJSON(connectedAppJSON(app)),
            R"({"provider":"composio","server_name":"composio-mcp","toolkit_slug":"gmail","toolkit_name":"Gmail"})");
}

}  // namespace
}  // namespace runtimeapps_test
}  // namespace kelm::daemon::runtimeapps
