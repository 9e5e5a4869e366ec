// A person's name in the profile folder and free text beyond ASCII, end to
// end through the real program: the home folder comes from the environment,
// the title from the command line, and both must arrive whole (Windows hands
// a program's narrow argv and getenv over in the ANSI code page, which has
// no Chinese on a Western system and is not UTF-8 anywhere). Output to a pipe
// stays UTF-8 bytes.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/path.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace non_ascii_text_test {
namespace {

using nlohmann::json;

// "Überprüfen 张伟 ✓ naïve"
const std::string kTitle =
    "\xC3\x9C" "berpr\xC3\xBC" "fen \xE5\xBC\xA0\xE4\xBC\x9F \xE2\x9C\x93 na\xC3\xAF" "ve";

struct ProfileName {
  const char* label;  // the test's name
  std::string folder;
};

class NonAsciiProfileTest : public ::testing::TestWithParam<ProfileName> {
 protected:
  NonAsciiProfileTest() : h_(test::HomeNamed{GetParam().folder}) {}

  std::string configPath() const { return platform::JoinPath({h_.ProfileDir(), "config.json"}); }
  json config() const {
    auto text = platform::ReadFile(configPath());
    EXPECT_TRUE(text) << text.error().Message();
    return text ? json::parse(*text) : json();
  }

  test::FakeServer server_;
  test::CliHarness h_;
};

// config set writes the profile's config.json below the home the
// environment names, and config show reads it back from there.
TEST_P(NonAsciiProfileTest, ConfigSetAndShow) {
  test::CliResult r = h_.Run({"config", "set", "app_url", "https://app.example.test"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Set app_url = https://app.example.test\n");
  EXPECT_EQ(config().value("app_url", ""), "https://app.example.test");

  r = h_.Run({"config", "show"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Config file: " + configPath() + "\n")) << r.out;
  EXPECT_NE(r.out.find("https://app.example.test"), std::string::npos) << r.out;
}

// Signing in saves the token in that home; the commands after it are signed
// in, send a title exactly as typed and print the server's text unchanged.
TEST_P(NonAsciiProfileTest, LoginListAndCreate) {
  server_.Route("GET", "/api/me",
                test::FakeResponse::Json(200, json{{"name", GetParam().folder}, {"email", "p@example.test"}}.dump()));
  server_.Route("GET", "/api/workspaces", test::FakeResponse::Json(200, R"([{"id":"ws-1","name":"One"}])"));
  h_.SetEnv("KELM_SERVER_URL", server_.URL());
  test::CliResult r = h_.Run({"login", "--token", "kup_secret"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("Authenticated as " + GetParam().folder + " (p@example.test)\n")) << r.err;
  EXPECT_EQ(config().value("token", ""), "kup_secret");
  EXPECT_EQ(config().value("workspace_id", ""), "ws-1");

  server_.Route("GET", "/api/issues",
                test::FakeResponse::Json(
                    200, json{{"issues", {{{"id", "i1"}, {"identifier", "ZQT-1"}, {"title", kTitle}, {"status", "todo"}}}},
                              {"total", 1}}
                             .dump()));
  server_.Route("GET", "/api/workspaces/ws-1/members", test::FakeResponse::Json(200, "[]"));
  server_.Route("GET", "/api/agents", test::FakeResponse::Json(200, "[]"));
  server_.Route("GET", "/api/squads", test::FakeResponse::Json(200, "[]"));
  r = h_.Run({"issue", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("ZQT-1  " + kTitle + "  todo"), std::string::npos) << r.out;
  for (const auto& req : server_.RequestsTo("/api/issues")) EXPECT_EQ(req.Header("Authorization"), "Bearer kup_secret");

  server_.RouteFunc("POST", "/api/issues", [](const test::RecordedRequest& req) {
    json issue = json::parse(req.body);
    issue["id"] = "new-id";
    issue["identifier"] = "ZQT-2";
    return test::FakeResponse::Json(201, issue.dump());
  });
  r = h_.Run({"issue", "create", "--title", kTitle});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> titles;
  for (const auto& req : server_.RequestsTo("/api/issues")) {
    if (req.method == "POST") titles.push_back(json::parse(req.body).value("title", ""));
  }
  EXPECT_EQ(titles, std::vector<std::string>{kTitle});
  EXPECT_NE(r.out.find(kTitle), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Names, NonAsciiProfileTest,
                         ::testing::Values(ProfileName{"LatinAccents", "J\xC3\xBCrgen \xC3\x9Cnal"},
                                           ProfileName{"Chinese", "\xE5\xBC\xA0\xE4\xBC\x9F"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace non_ascii_text_test
}  // namespace kelm::cmd
