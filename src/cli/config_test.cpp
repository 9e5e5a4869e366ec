#include "cli/config.h"


#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "platform/process.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/test_util.h"

namespace kelm::cli {
namespace config_test {
namespace {

namespace fs = std::filesystem;

// Points HOME and the task-local root at a private temporary tree and restores
// them afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MkdirTemp(fs::temp_directory_path().string(), "kelm-config-").value_or("");
    env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {test::kHomeVar, dir_}, {kTaskConfigRootEnv, std::nullopt}});
  }
  void TearDown() override {
    env_.reset();
    fs::remove_all(dir_);
  }
  // Permission bits, sticky bit included; Windows keeps none of them (the
  // checks of modes are POSIX-only there).
  static unsigned Mode(const std::string& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 07777; }
  // dir joined with rel in the host's form (backslashes on Windows), as the
  // configuration code reports its paths.
  static std::string H(const std::string& dir, const std::string& rel) { return platform::JoinPath({dir, rel}); }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::optional<test::ScopedEnv> env_;
};

TEST_F(ConfigEnv, PathsInHomeAndTaskLocalMode) {
  EXPECT_EQ(*ProfileDir(""), H(dir_, ".kelm"));
  EXPECT_EQ(*CLIConfigPathForProfile("work"), H(dir_, ".kelm/profiles/work/config.json"));
  // A profile name is one folder under "profiles" in both modes: anything
  // that would climb out, name another place or break a line is refused.
  for (const char* bad : {"../../../x", "..", ".", "a/b", "/tmp/x", "a\nb", "a/"}) {
    auto r = CLIConfigPathForProfile(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("resolve CLI config path: invalid Tevalon profile name \""))
        << r.error().Message();
    EXPECT_FALSE(SaveCLIConfigForProfile(bad, CLIConfig{.ServerURL = "https://s"}).has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/x"));
  EXPECT_FALSE(fs::exists("/tmp/x/config.json"));

  (void)platform::SetEnv(kTaskConfigRootEnv, " " + dir_ + "/task/./root/ ");
  EXPECT_EQ(*ProfileDir(""), H(dir_, "task/root"));
  EXPECT_EQ(*CLIConfigPathForProfile("p"), H(dir_, "task/root/profiles/p/config.json"));
  for (const char* bad : {"..", ".", "a/b", "a\\b", "/abs", "a/"}) {
    auto r = ProfileDir(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("resolve profile dir: invalid task-local Tevalon profile name \"") +
                                       (std::string(bad) == "a\\b" ? "a\\\\b" : bad) + "\"");
  }

  (void)platform::SetEnv(kTaskConfigRootEnv, "relative/root");
  EXPECT_EQ(ProfileDir("").error().Message(),
            "resolve profile dir: KELM_TASK_CONFIG_ROOT must be an absolute path");
  EXPECT_EQ(CLIConfigPathForProfile("").error().Message(),
            "resolve CLI config path: KELM_TASK_CONFIG_ROOT must be an absolute path");
}

TEST_F(ConfigEnv, LoadMissingEmptyAndMalformed) {
  auto none = LoadCLIConfigForProfile("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, CLIConfig{});

  fs::create_directories(dir_ + "/.kelm");
  std::ofstream(dir_ + "/.kelm/config.json") << "  \n";
  auto blank = LoadCLIConfigForProfile("");
  ASSERT_FALSE(blank.has_value());
  const std::string file = H(dir_, ".kelm/config.json");
  EXPECT_EQ(blank.error().Message(), "parse CLI config: " + file + ": unexpected end of JSON input");

  std::ofstream(dir_ + "/.kelm/config.json") << R"({"server_url": 5})";
  auto typed = LoadCLIConfigForProfile("");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().Message(),
            "parse CLI config: " + file +
                ": json: cannot unmarshal number into Go struct field CLIConfig.server_url of type string");

  // Nesting beyond the limit is refused before any recursive work on it.
  std::ofstream(file) << std::string(200000, '[') << std::string(200000, ']');
  auto deep = LoadCLIConfigForProfile("");
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().Message().find("nesting exceeds"), std::string::npos) << deep.error().Message();

  // A configuration kept elsewhere and linked into place is read through the
  // link (where this system can make one: wine cannot).
  std::ofstream(dir_ + "/kept.json") << R"({"server_url": "https://linked"})";
  fs::remove(file);
  if (platform::testing::MakeLink(dir_ + "/kept.json", file)) {
    auto linked = LoadCLIConfigForProfile("");
    ASSERT_TRUE(linked.has_value()) << linked.error().Message();
    EXPECT_EQ(linked->ServerURL, "https://linked");
  }

#ifndef _WIN32
  // A FIFO in the file's place must not hang the reader waiting for a writer.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = LoadCLIConfigForProfile("");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Message(), "read CLI config: read " + file + ": not a regular file");
#endif
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_FALSE(LoadCLIConfigForProfile("").has_value());
}

TEST_F(ConfigEnv, HomeMustBeAnExistingAbsoluteFolder) {
  const std::string cwd = fs::current_path().string();
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relhome"),
        std::optional<std::string>(dir_ + "/missing"), std::optional<std::string>(dir_ + "/file")}) {
    std::ofstream(dir_ + "/file") << "x";
    if (home) {
      (void)platform::SetEnv(test::kHomeVar, *home);
    } else {
      (void)platform::UnsetEnv(test::kHomeVar);
    }
    auto st = SaveCLIConfigForProfile("", CLIConfig{.ServerURL = "https://s"});
    EXPECT_FALSE(st.has_value()) << home.value_or("(unset)");
    EXPECT_FALSE(CLIConfigPathForProfile("").has_value()) << home.value_or("(unset)");
  }
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  EXPECT_FALSE(fs::exists(cwd + "/relhome"));
}

TEST_F(ConfigEnv, LenientReadAndOrderedWrite) {
  auto cfg = DecodeCLIConfig(R"({"TOKEN":"t","Server_URL":"https://a","unknown":{"x":1},
      "agent_timeout":"","profile_command_overrides":{"z":"/z","a":"/a"},
      "backends":{"OpenClaw":{"binary_path":"/oc"}},"max_concurrent_tasks":3,"disable_auto_update":true})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Token, "t");
  EXPECT_EQ(cfg->ServerURL, "https://a");
  ASSERT_TRUE(cfg->AgentTimeout.has_value());
  EXPECT_EQ(*cfg->AgentTimeout, "");

  EXPECT_EQ(EncodeCLIConfig(*cfg), R"({
  "server_url": "https://a",
  "token": "t",
  "max_concurrent_tasks": 3,
  "agent_timeout": "",
  "disable_auto_update": true,
  "backends": {
    "openclaw": {
      "binary_path": "/oc"
    }
  },
  "profile_command_overrides": {
    "a": "/a",
    "z": "/z"
  }
}
)");

  CLIConfig two;
  two.Token = "tok";
  two.ServerURL = "https://s";
  EXPECT_EQ(EncodeCLIConfig(two), "{\n  \"server_url\": \"https://s\",\n  \"token\": \"tok\"\n}\n");
  EXPECT_EQ(EncodeCLIConfig(CLIConfig{}), "{}\n");
}

TEST_F(ConfigEnv, SaveRoundTripModesAndNoTempLeft) {
  CLIConfig cfg;
  cfg.ServerURL = "https://s";
  cfg.Token = "secret";
  cfg.ProfileCommandOverrides["p"] = "/bin/p";
  ASSERT_TRUE(SaveCLIConfigForProfile("work", cfg).has_value());
  const std::string path = dir_ + "/.kelm/profiles/work/config.json";
#ifndef _WIN32
  EXPECT_EQ(Mode(path), 0600u);
#endif
  EXPECT_EQ(*LoadCLIConfigForProfile("work"), cfg);

  // Task-local mode restricts the directories it creates, the root included
  // when it makes it.
  const std::string root = dir_ + "/troot";
  (void)platform::SetEnv(kTaskConfigRootEnv, root);
  ASSERT_TRUE(SaveCLIConfigForProfile("", cfg).has_value());
#ifndef _WIN32
  EXPECT_EQ(Mode(root), 0700u);
  EXPECT_EQ(Mode(root + "/config.json"), 0600u);
#endif
  ASSERT_TRUE(SaveCLIConfigForProfile("named", cfg).has_value());
#ifndef _WIN32
  EXPECT_EQ(Mode(root + "/profiles"), 0700u);
  EXPECT_EQ(Mode(root + "/profiles/named"), 0700u);
#endif

  // A root that already exists, such as a shared sticky folder, keeps its
  // mode; so does an existing folder between it and the profile.
  const std::string shared = dir_ + "/shared";
  fs::create_directories(shared + "/profiles");
  fs::permissions(shared, fs::perms(01777));
  fs::permissions(shared + "/profiles", fs::perms(0755));
  (void)platform::SetEnv(kTaskConfigRootEnv, shared);
  ASSERT_TRUE(SaveCLIConfigForProfile("", cfg).has_value());
  ASSERT_TRUE(SaveCLIConfigForProfile("p", cfg).has_value());
#ifndef _WIN32
  EXPECT_EQ(Mode(shared), 01777u);
  EXPECT_EQ(Mode(shared + "/profiles"), 0755u);
  EXPECT_EQ(Mode(shared + "/profiles/p"), 0700u);
  EXPECT_EQ(Mode(shared + "/config.json"), 0600u);
#endif

  // A rename onto a directory fails; the old state stays and no temporary file is left.
  (void)platform::UnsetEnv(kTaskConfigRootEnv);
  fs::remove(path);
  fs::create_directories(path + "/blocker");
  auto st = SaveCLIConfigForProfile("work", cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("rename config file: ")) << st.error().Message();
  for (const auto& e : fs::directory_iterator(dir_ + "/.kelm/profiles/work")) {
    EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace config_test
}  // namespace kelm::cli
