#include "agent/redact.h"

#include <gtest/gtest.h>

namespace kelm::redact {
namespace redact_test {
namespace {

std::string rep(char c, int n) { return std::string(n, c); }

TEST(RedactTextTest, Rules) {
  const std::string google = "AIza" + rep('B', 35);
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"aws key id", "id AKIA" + rep('Q', 16) + " end", "id [REDACTED AWS KEY] end"},
      {"aws key id too long", "AKIA" + rep('Q', 17), "AKIA" + rep('Q', 17)},
      {"aws secret", "Secret_Access_Key = " + rep('a', 39) + "/", "[REDACTED AWS SECRET]"},
      {"aws secret, short", "aws_secret_access_key=abc", "aws_secret_access_key=abc"},
      {"pem block", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nxyz\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[REDACTED PRIVATE KEY]\nb"},
      {"github classic", "t=ghp_" + rep('x', 36), "t=[REDACTED GITHUB TOKEN]"},
      {"github, too short", "ghs_" + rep('x', 35), "ghs_" + rep('x', 35)},
      {"github fine-grained", "github_pat_" + rep('1', 22), "[REDACTED GITHUB TOKEN]"},
      {"api key", "key sk-" + rep('k', 24) + ".", "key [REDACTED API KEY]."},
      {"slack", "xoxb-1234567890-abc", "[REDACTED SLACK TOKEN]"},
      {"slack app", "xapp-1-ABCDEFGHIJ", "[REDACTED SLACK TOKEN]"},
      {"gitlab", "glpat-" + rep('z', 20), "[REDACTED GITLAB TOKEN]"},
      {"google key before quote", "\"" + google + "\"", "\"[REDACTED GOOGLE API KEY]\""},
      {"google key at end", "k " + google, "k [REDACTED GOOGLE API KEY]"},
      {"stripe", "sk_live_" + rep('9', 16), "[REDACTED STRIPE KEY]"},
      {"jwt", "eyJhbGciOiJI." + rep('a', 10) + "." + rep('b', 12), "[REDACTED JWT]"},
      {"bearer header", "authorization: Bearer abc.def-ghi==", "authorization: Bearer [REDACTED]"},
      {"connection url", "postgresql://user:pa55@db.local:5432/app", "[REDACTED CONNECTION STRING]@db.local:5432/app"},
      {"connection url without password", "mysql://user@db.local/app", "mysql://user@db.local/app"},
      {"credential assignment", "db_password = hunter2 next", "[REDACTED CREDENTIAL] next"},
      {"credential at end of longer name", "MY_TOKEN=abc", "MY_[REDACTED CREDENTIAL]"},
      // An earlier marker after "=" is taken for the value's first word.
      {"marker followed by assignment", "TOKEN=ghp_" + rep('x', 36), "[REDACTED CREDENTIAL] GITHUB TOKEN]"},
      {"nothing", "plain text", "plain text"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.name;
}

TEST(RedactInputMapTest, NestedValuesAreRedactedAndInputKept) {
  InputMapT in = {
      {"command", "cat <<EOF\n-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\nEOF"},
      {"count", 3},
      {"env", {{"TOKEN", "TOKEN=s3cr3t"}, {"list", {"sk-" + rep('a', 20), true}}}},
  };
  InputMapT copy = in;
  InputMapT out = InputMap(in);
  EXPECT_EQ(in, copy);
  EXPECT_EQ(out.at("command"), "cat <<EOF\n[REDACTED PRIVATE KEY]\nEOF");
  EXPECT_EQ(out.at("count"), 3);
  EXPECT_EQ(out.at("env").at("TOKEN"), "[REDACTED CREDENTIAL]");
  EXPECT_EQ(out.at("env").at("list"), nlohmann::json::array({"[REDACTED API KEY]", true}));
}

TEST(RedactInputMapTest, DeepNestingEndsInMarkerAtLevel32) {
  nlohmann::json v = "leaf";
  for (int i = 0; i < 40; ++i) v = nlohmann::json::array({v});
  InputMapT out = InputMap({{"deep", v}});
  const nlohmann::json* cur = &out.at("deep");
  int level = 1;
  while (cur->is_array()) {
    cur = &(*cur)[0];
    ++level;
  }
  EXPECT_EQ(level, 32);
  EXPECT_EQ(*cur, kDepthLimitMarker);
  EXPECT_EQ(redactMap({{"a", 1}}, 32), (InputMapT{{"_", kDepthLimitMarker}}));
}

}  // namespace
}  // namespace redact_test
}  // namespace kelm::redact
