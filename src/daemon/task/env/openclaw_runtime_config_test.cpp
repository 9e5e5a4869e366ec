/*
 * Runs raw inputs through the decoder in one table and compares every field of the result and the
 * captured log records. A row without a warning must log nothing at all. A row with one goes on to
 * check that warning's level, text and fields.
 */
#include "daemon/task/env/openclaw_runtime_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::daemon::task {
namespace openclaw_runtime_config_test {
namespace {

TEST(DecodeOpenclawRuntimeConfig, Table) {
  const char* kParse = "openclaw runtime_config: parse failed; falling back to local mode";
  const char* kMode = "openclaw runtime_config: unrecognized mode; falling back to local mode";
  struct Case {
    std::string raw;
    openclawRuntimeConfig want;
    std::string warning;  // expected warning message, "" for none
  };
  // Config fields left out of a row take their defaults, so {"local"} also demands an empty host
  // and token, port 0 and tls false.
  const Case cases[] = {
      {"", {}, ""},
      {"null", {}, ""},
      {"{}", {}, ""},
      {R"({"mode":"local","gateway":{"host":"h","port":1,"token":"secret-tok","tls":true}})", {"local"}, ""},
      {R"({"mode":"gateway","gateway":{"host":"gw.local","port":18789,"token":"secret-tok","tls":true}})",
       {"gateway", "gw.local", 18789, "secret-tok", true}, ""},
      {R"({"MODE":"gateway","Gateway":{"Host":"h","extra":1}})", {"gateway", "h"}, ""},
      {R"({"mode":"gateway"})", {"gateway"}, ""},
      {R"({"mode":"remote","gateway":{"host":"h"}})", {"remote"}, kMode},
      {"{not json secret-tok", {}, kParse},
      {R"(["gateway"])", {}, kParse},
      {R"({"mode":1})", {}, kParse},
      {R"({"mode":"gateway","gateway":{"port":"80"}})", {}, kParse},
      {R"({"mode":"gateway","gateway":{"port":1.5}})", {}, kParse},
      {R"({"mode":"gateway","gateway":{"tls":"yes","token":"secret-tok"}})", {}, kParse},
  };
  for (const Case& c : cases) {
    auto capture = std::make_shared<CaptureHandler>();
    Logger logger(capture);
    openclawRuntimeConfig got = decodeOpenclawRuntimeConfig(c.raw, &logger);
    EXPECT_EQ(got.mode, c.want.mode) << c.raw;
    EXPECT_EQ(got.gatewayHost, c.want.gatewayHost) << c.raw;
    EXPECT_EQ(got.gatewayPort, c.want.gatewayPort) << c.raw;
    EXPECT_EQ(got.gatewayToken, c.want.gatewayToken) << c.raw;
    EXPECT_EQ(got.gatewayTLS, c.want.gatewayTLS) << c.raw;
    const auto records = capture->Records();
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty()) << c.raw;
      continue;
    }
    // The assertion stops the test on a wrong count, because the lines below index records[0].
    ASSERT_EQ(records.size(), 1u) << c.raw;
    EXPECT_EQ(records[0].level, LogLevel::kWarn);
    EXPECT_EQ(records[0].message, c.warning);
    // Two of the malformed rows carry this token in their input, so the check catches a warning
    // that quotes the raw text.
    for (const auto& f : records[0].fields) {
      EXPECT_THAT(f.value.Text(), ::testing::Not(::testing::HasSubstr("secret-tok"))) << c.raw;
    }
    // The two warnings carry different fields: the unrecognized mode is logged under "mode", a
    // parse failure under "error".
    if (c.warning == kMode) {
      ASSERT_NE(records[0].Find("mode"), nullptr);
      EXPECT_EQ(records[0].Find("mode")->Text(), c.want.mode);
    } else {
      EXPECT_NE(records[0].Find("error"), nullptr);
    }
  }
}

}  // namespace
}  // namespace openclaw_runtime_config_test
}  // namespace kelm::daemon::task
