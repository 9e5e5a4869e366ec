/*
 * Checks which custom names are authorised for the Codex shell and what ends up in the config
 * file. The writing tests use a temporary Codex home and read back the file or the error, so they
 * run the real allowlist builder and writer.
 */
#include "daemon/task/env/codex_shell_env.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace kelm::daemon::task {
namespace codex_shell_env_test {
namespace {

using ::testing::HasSubstr;

TEST(CodexShellAuthorizedCustomEnvNames, AcceptedCustomNames) {
  EXPECT_TRUE(codexShellAuthorizedCustomEnvNames(nullptr).empty());
  const envTable custom = {{"OPENAI_API_KEY", "k"}, {"kelm_x", "1"}, {"PATH", "/x"}, {"A=B", "1"}, {"MY_TOKEN", "t"}};
  // "kelm_x", "PATH" and the name containing "=" are refused. The two left come out in name order,
  // not in the order written above.
  EXPECT_EQ(codexShellAuthorizedCustomEnvNames(&custom), (std::vector<std::string>{"MY_TOKEN", "OPENAI_API_KEY"}));
}

TEST(ConfigureCodexTaskShellEnvironment, OnlyForCodexAndNeedsAHome) {
  EXPECT_TRUE(configureCodexTaskShellEnvironment("claude", "", {}, {}, nullptr, nullptr).has_value());
  // A home of spaces counts as missing, while the other provider above passes even with an empty
  // one.
  auto missing = configureCodexTaskShellEnvironment("codex", "  ", {}, {}, nullptr, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "configure Codex shell environment: task CODEX_HOME is missing");
}

TEST(ConfigureCodexTaskShellEnvironment, WritesTheAllowlist) {
  test::TempDir home;
  const std::vector<std::string> processEnv = {"HOME=/home/u", "DAEMON_SECRET=s", "LANG=C"};
  // GITHUB_TOKEN is in the task table but not in the custom one, so it must be missing from the
  // list; OPENAI_API_KEY is in both and is kept.
  const envTable taskEnv = {{"KELM_TOKEN", "kat_x"}, {"OPENAI_API_KEY", "k"}, {"GITHUB_TOKEN", "g"}};
  const envTable custom = {{"OPENAI_API_KEY", "k"}};
  auto st = configureCodexTaskShellEnvironment("codex", home.str(), processEnv, taskEnv, &custom, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto text = platform::ReadFile(home / "config.toml");
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("[shell_environment_policy]"));
  // Secret-looking names only when the agent's configuration supplies them.
  // The tree's mark is always listed, though neither environment holds it.
#ifdef _WIN32
  EXPECT_THAT(*text, HasSubstr("\ninclude_only = ['HOME', 'KELM_TOKEN', 'LANG', 'OPENAI_API_KEY']\n"));
#else
  // The line breaks at both ends pin the whole line, so an extra name such as DAEMON_SECRET makes
  // the check fail.
  EXPECT_THAT(*text,
              HasSubstr("\ninclude_only = ['HOME', 'KELMTREE_COOKIES', 'KELM_TOKEN', 'LANG', 'OPENAI_API_KEY']\n"));
#endif
}

TEST(ConfigureCodexTaskShellEnvironment, WriteErrorsAreWrapped) {
  test::TempDir home;
  // A directory under the file's name makes the update fail without relying on file permissions.
  std::filesystem::create_directory(home / "config.toml");  // not a file
  auto st = configureCodexTaskShellEnvironment("codex", home.str(), {}, {}, nullptr, nullptr);
  ASSERT_FALSE(st.has_value());
  // Only the prefix is fixed here; the rest is the text of the underlying error.
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("configure Codex shell environment: "));
}

}  // namespace
}  // namespace codex_shell_env_test
}  // namespace kelm::daemon::task
