/*
 * Checks NormalizeServerBaseURL against two tables, one of addresses with the base URL expected
 * for each and one of refused inputs with the exact error text. Both tests loop over their table
 * and print the input when a case fails.
 */
#include "cli/transport/server_url.h"

#include <gtest/gtest.h>

namespace kelm::cli {
namespace server_url_test {
namespace {

TEST(NormalizeServerBaseURL, Accepts) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://localhost:8080/ws", "http://localhost:8080"},
      {"wss://api.example.test/ws", "https://api.example.test"},
      {"  https://api.example.test/  ", "https://api.example.test"},
      {"HTTP://h:1/base/?q=1#frag", "http://h:1/base"},
      {"ws://h/ws/", "http://h/ws"},  // "/ws/" is not exactly "/ws"; the slash goes last
      {"http://user:pw@h:9/api//", "http://user:pw@h:9/api"},
      {"https://h/wss", "https://h/wss"},
  };
  for (const auto& [in, want] : cases) {
    auto got = NormalizeServerBaseURL(in);
    // ASSERT leaves the test here, because the next check dereferences the result and needs it to
    // hold a value.
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(NormalizeServerBaseURL, Refuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://h", "KELM_SERVER_URL must use ws, wss, http, or https"},
      {"localhost", "KELM_SERVER_URL must use ws, wss, http, or https"},
      {"", "KELM_SERVER_URL must use ws, wss, http, or https"},
      {"http://[::1", "invalid KELM_SERVER_URL: parse \"http://[::1\": missing ']' in host"},
      {"://x", "invalid KELM_SERVER_URL: parse \"://x\": missing protocol scheme"},
  };
  for (const auto& [in, want] : cases) {
    auto got = NormalizeServerBaseURL(in);
    ASSERT_FALSE(got.has_value()) << in;
    // The whole message is compared, so a change to the quoting or the prefix of an error shows up
    // here.
    EXPECT_EQ(got.error().Message(), want) << in;
  }
}

}  // namespace
}  // namespace server_url_test
}  // namespace kelm::cli
