#include "agent/process/stderr_tail.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace stderr_tail_test {
namespace {

class failingWriter : public platform::Writer {
 public:
  kelm::Result<size_t> Write(std::string_view) override { return Fail(Error::New("inner broke")); }
};

TEST(StderrTailTest, KeepsLastBytesAndCountsAll) {
  auto inner = std::make_shared<platform::BufferWriter>();
  stderrTail t(inner, 2048);
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(*t.Write(data.substr(0, 1000)), 1000u);
  ASSERT_EQ(*t.Write(data.substr(1000)), 2000u);
  EXPECT_EQ(t.TotalBytes(), 3000);
  EXPECT_EQ(t.Tail(), data.substr(3000 - 2048));
  EXPECT_EQ(inner->String(), data);
}

TEST(StderrTailTest, InnerFailureRecordsNothing) {
  stderrTail t(std::make_shared<failingWriter>(), 16);
  auto n = t.Write("boom");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "inner broke");
  EXPECT_EQ(t.TotalBytes(), 0);
  EXPECT_EQ(t.Tail(), "");
}

TEST(StderrTailTest, TailDropsSplitCharacterAndTrims) {
  // Eight bytes kept: the second half of the first "é", the second "é",
  // " ok \n".
  stderrTail t(nullptr, 8);
  ASSERT_TRUE(t.Write("x\xC3\xA9\xC3\xA9 ok \n"));
  EXPECT_EQ(t.Tail(), "\xC3\xA9 ok");
}

TEST(SanitizeDiagnosticTest, Cleaning) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"auth header", "GET /\nAuthorization: Bearer abc.def==\nnext", "GET /\nAuthorization: [REDACTED]\nnext"},
      {"json member", R"({"user":"u","password" : "p\"w,d","n":1})", R"({"user":"u","password" : "[REDACTED]","n":1})"},
      {"key value", "auth=abc123; rest", "auth=[REDACTED]; rest"},
      {"key value, separator kept", "ApiKey : v1,v2", "ApiKey : [REDACTED],v2"},
      // Names the credential rules also know are masked once more by them.
      {"key value then credential rule", "api_key=abc123; rest", "[REDACTED CREDENTIAL] rest"},
      {"control characters", "a\r\nb\x1b[31mred\x1b[0m\tc", "a\nb[31mred[0m\tc"},
      {"invalid utf-8", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"redaction rules last", "see AKIA" + std::string(16, 'Z'), "see [REDACTED AWS KEY]"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeAgentDiagnostic(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace stderr_tail_test
}  // namespace kelm::agent
