// The environment reader against the setter, on both systems.
#include "platform/env.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace kelm::platform {
namespace env_test {
namespace {

// Each row drives one round trip through the real process environment: a variable is set or
// removed under one name, read back under a second, then removed. The two names differ only in the
// rows about name matching. The environment is shared by the whole process, so every row uses its
// own variable and the tests clean up after themselves.
struct EnvCase {
  const char* what;
  const char* name;                   // set under this name
  std::optional<std::string> value;  // nullopt: removed
  const char* lookup;                 // read under this name
  std::optional<std::string> want;
};

TEST(EnvTest, LookupAndGetenvReadWhatSetEnvWrote) {
  const std::string nonAscii = "C:\\Users\\J\xC3\xBCrgen \xC3\x9Cnal \xE5\xBC\xA0\xE4\xBC\x9F \xE2\x9C\x93";
  const EnvCase cases[] = {
      {"plain", "KELM_ENV_TEST_A", "value", "KELM_ENV_TEST_A", "value"},
      {"non-ASCII comes back byte for byte", "KELM_ENV_TEST_B", nonAscii, "KELM_ENV_TEST_B", nonAscii},
      {"empty is set, not missing", "KELM_ENV_TEST_C", "", "KELM_ENV_TEST_C", ""},
      {"removed is missing", "KELM_ENV_TEST_D", std::nullopt, "KELM_ENV_TEST_D", std::nullopt},
      {"a name holding '=' finds nothing", "KELM_ENV_TEST_E", "x", "KELM_ENV_TEST_E=x", std::nullopt},
      {"an empty name finds nothing", "KELM_ENV_TEST_F", "x", "", std::nullopt},
#ifdef _WIN32
      {"names compare without case", "KELM_ENV_TEST_G", "g", "kelm_env_test_g", "g"},
#else
      {"names compare with case", "KELM_ENV_TEST_G", "g", "kelm_env_test_g", std::nullopt},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.value ? SetEnv(c.name, *c.value) : UnsetEnv(c.name));
    EXPECT_EQ(LookupEnv(c.lookup), c.want);
    // Getenv folds a missing variable into "", so only the LookupEnv check above tells the empty
    // row from the removed one.
    EXPECT_EQ(Getenv(c.lookup), c.want.value_or(""));
    ASSERT_TRUE(UnsetEnv(c.name));
  }
}

// Values longer than a first guess at the buffer are read whole.
TEST(EnvTest, LongValuesAreReadWhole) {
  std::string big;
  // The literal is split because a hex escape takes in every hex digit that follows, and "a" is
  // one. Each round adds 4 bytes, 8000 in all, but only 2 characters, so byte and character
  // lengths differ.
  for (int i = 0; i < 2000; ++i) big += "\xE5\xBC\xA0" "a";
  ASSERT_TRUE(SetEnv("KELM_ENV_TEST_LONG", big));
  EXPECT_EQ(Getenv("KELM_ENV_TEST_LONG"), big);
  ASSERT_TRUE(UnsetEnv("KELM_ENV_TEST_LONG"));
}

}  // namespace
}  // namespace env_test
}  // namespace kelm::platform
