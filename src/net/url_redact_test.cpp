#include "net/url_redact.h"

#include <gtest/gtest.h>

namespace kelm::net {
namespace url_redact_test {
namespace {

TEST(URLRedactTest, MasksUserInformationOnly) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:secret@host/x.git", "https://***@host/x.git"},
      {"https://tok@en:pa@ss@host:1/x", "https://***@host:1/x"},
      {"fatal: unable to access 'http://u:s3cr3t@127.0.0.1:9/x.git/': Failed",
       "fatal: unable to access 'http://***@127.0.0.1:9/x.git/': Failed"},
      {"https://host/x.git then a@b", "https://host/x.git then a@b"},
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURLsInText(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace url_redact_test
}  // namespace kelm::net
