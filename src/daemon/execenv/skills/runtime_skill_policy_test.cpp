/*
 * Tests key cleaning with a table, then the Claude and Codex writers through one fixture each.
 * Both fixtures work in a temporary directory of their own and compare the written files byte for
 * byte, apart from one test that parses the TOML back. The Codex fixture also points the home
 * variable into its directory, so "universal" skills resolve there and not in the real user's
 * home. Tests that need a link skip themselves where none can be made.
 */
#include "daemon/execenv/skills/runtime_skill_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// These must be set before the include below. With exceptions off, toml::parse returns a result
// that is tested like a bool, as the last test does, where it would otherwise throw.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace runtime_skill_policy_test {
namespace {

namespace fs = std::filesystem;
using testing::permOf;
using ::testing::StartsWith;

// Binary mode stops Windows from translating line ends, which would upset the exact comparisons.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// symlink_status does not follow links, so a link whose target is gone still counts as present.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Only the first field gets a value, as the name is what these tests match on.
std::vector<SkillContextForEnv> workspace(std::initializer_list<const char*> names) {
  std::vector<SkillContextForEnv> out;
  for (const char* n : names) out.push_back({n, "", "", {}});
  return out;
}

TEST(CleanRuntimeSkillKey, Table) {
  struct Case {
    const char* key;
    const char* want;  // nullptr: unusable
  } cases[] = {
      {"lint", "lint"},
      {" group\\name ", "group/name"},
      {"a/./b//c/", "a/b/c"},
      {"a/../b", "b"},
      {"tools/fmt", "tools/fmt"},
      {"", nullptr},
      {"   ", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
      {"..", nullptr},
      {"../evil", nullptr},
      {"..\\evil", nullptr},
      {"a/../../x", nullptr},
#ifdef _WIN32
      // Only rooted there, not absolute: joined to the skills directory it
      // stays below it.
      {"/etc/passwd", "/etc/passwd"},
      {"\\x", "/x"},
#else
      {"/etc/passwd", nullptr},
      {"\\x", nullptr},
#endif
      {"C:\\x", nullptr},
      {"C:x", nullptr},
      {"//srv/share/x", nullptr},
      {"\\\\?\\C:\\x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = cleanRuntimeSkillKey(c.key);
    if (c.want == nullptr) {
      // The message is streamed only when the check fails, which is when got holds a value, so
      // reading *got here is fine.
      EXPECT_FALSE(got) << c.key << " gave " << *got;
    } else {
      // ASSERT, not EXPECT: the next line reads the value and must not run without one.
      ASSERT_TRUE(got) << c.key;
      EXPECT_EQ(*got, c.want) << c.key;
    }
  }
}

class ClaudeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  fs::path file() const { return dir_.path() / "claude-runtime-skill-settings.json"; }
  Result<std::string> prepare(const std::vector<RuntimeSkillRefForEnv>& disabled,
                              const std::vector<SkillContextForEnv>& ws = {}) {
    return prepareClaudeSkillSettings(dir_.str(), disabled, ws);
  }
  kelm::test::TempDir dir_{"kelm-claude-skills-"};
};

// The cases share one directory, so each one after the first also shows that the earlier file is
// replaced and not added to.
TEST_F(ClaudeSettingsTest, ByteExactSettings) {
  struct Case {
    const char* name;
    std::vector<RuntimeSkillRefForEnv> disabled;
    const char* want;
  } cases[] = {
      {"provider skill", {{"provider", "lint", "lint", ""}},
       R"j({"permissions":{"deny":["Skill(lint)","Skill(lint *)"]},"skillOverrides":{"lint":"off"}})j"},
      {"plugin skill without name", {{"plugin", "tools/fmt", "", "tools"}},
       R"j({"permissions":{"deny":["Skill(tools/fmt)","Skill(tools/fmt *)"]},"skillOverrides":{}})j"},
      {"bad keys skipped, names from keys, overrides sorted, no repeats",
       {{"provider", "../evil", "evil", ""},
        {"universal", "group\\zeta", "", ""},
        {"provider", "alpha", " alpha ", ""},
        {"provider", "other/alpha", "", ""},
        {"plugin", "", "empty", ""}},
       R"j({"permissions":{"deny":["Skill(zeta)","Skill(zeta *)","Skill(alpha)","Skill(alpha *)"]},)j"
       R"j("skillOverrides":{"alpha":"off","zeta":"off"}})j"},
      {"names are JSON-escaped as Go does", {{"provider", "a", "x<y>&\"", ""}},
       R"j({"permissions":{"deny":["Skill(x\u003cy\u003e\u0026\")","Skill(x\u003cy\u003e\u0026\" *)"]},)j"
       R"j("skillOverrides":{"x\u003cy\u003e\u0026\"":"off"}})j"},
  };
  // In the third case "group\zeta" yields the name "zeta", and "other/alpha" yields "alpha", which
  // the trimmed " alpha " has already given. The deny rules keep input order, zeta first, while
  // the overrides come out sorted, alpha first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = prepare(c.disabled);
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, file().string());
    EXPECT_EQ(readText(file()), c.want);
    EXPECT_PERM(file(), 0600u);
  }
}

TEST_F(ClaudeSettingsTest, NothingQualifyingRemovesAnEarlierFile) {
  // An earlier run's file, loosened and reached through nothing but its name.
  writeText(file(), "{\"old\":true}");
  // Starting from 0644 gives the later 0600 check its meaning: rewriting the old file in place
  // would have kept the looser mode.
  ASSERT_TRUE(platform::Chmod(file().string(), 0644));
  auto path = prepare({{"provider", "lint", "lint", ""}});
  ASSERT_TRUE(path);
  EXPECT_PERM(file(), 0600u);

  // A disabled skill that a workspace skill replaces gives nothing.
  path = prepare({{"provider", "lint", "Lint", ""}, {"plugin", "../x", "", ""}}, workspace({"lint!"}));
  // The two skills drop out for different reasons: "Lint" is claimed by the workspace's "lint!",
  // and "../x" has an unusable key.
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, "");
  EXPECT_FALSE(present(file()));

  // Nothing disabled, and no file to remove: still fine.
  path = prepare({});
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "");

  // A removal that fails is returned.
  fs::create_directories(file() / "x");
  // A directory with something in it now holds the settings name, so the removal fails with an
  // error other than "does not exist" and is passed on.
  EXPECT_FALSE(prepare({}));
}

TEST_F(ClaudeSettingsTest, LinkAtTheSettingsPathIsReplacedNotFollowed) {
  fs::path target = dir_.path() / "elsewhere.json";
  writeText(target, "user");
  if (!platform::testing::MakeLink(target, file())) GTEST_SKIP() << platform::testing::kNoLinksReason;
  ASSERT_TRUE(prepare({{"provider", "lint", "", ""}}));
  // Both checks are needed: the name must no longer be a link, and the file it pointed to must
  // keep its text.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_EQ(readText(target), "user");
}

// A path as the config file names it: with "/" on every system (Codex
// reads either separator, and "/" needs no escaping in TOML).
std::string written(const fs::path& path) {
  std::string text = path.string();
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '\\', '/');
#endif
  return text;
}

// Member order matters here: members are initialised as declared, and codexHome_, config_, home_
// and env_ each use one declared above them.
class CodexDisabledSkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // std::ofstream creates no directories, so writing config_ from a test needs this one in
    // place.
    fs::create_directories(codexHome_);
  }
  Status ensure(const std::vector<RuntimeSkillRefForEnv>& disabled, const std::vector<SkillContextForEnv>& ws = {}) {
    return ensureCodexDisabledSkillsConfig(config_.string(), codexHome_.string(), disabled, ws);
  }

  kelm::test::TempDir dir_{"kelm-codex-skills-"};
  fs::path codexHome_ = dir_.path() / "codex-home";
  fs::path config_ = codexHome_ / "config.toml";
  fs::path home_ = dir_.path() / "user-home";
  kelm::test::ScopedEnv env_{{kelm::test::kHomeVar, home_.string()}};
};

TEST_F(CodexDisabledSkillsTest, AppendsOneEntryPerFile) {
  // This earlier text must still stand at the front afterwards, which shows that entries are added
  // behind it.
  writeText(config_, "model = \"x\"\n");
  auto done = ensure({
      {"provider", "fmt", "", ""},
      {"provider", "./fmt/", "", ""},       // the same file again
      {"plugin", "tools/fmt", "", "tools"},  // not Codex's to switch off
      {"custom", "lint", "", ""},
      {"provider", "../escape", "", ""},
      {"provider", "review/strict", "", ""},  // the workspace's review takes that directory
      {"universal", "shared\\helper", "", ""},
  }, workspace({"Review"}));
  ASSERT_TRUE(done) << done.error().Message();
  // Two of the seven skills leave an entry: "fmt", given twice, and "shared\helper", whose
  // separator becomes "/" and whose path starts at the home directory, not the Codex one.
  std::string want = "model = \"x\"\n"
                     "\n[[skills.config]]\npath = \"" + written(codexHome_ / "skills/fmt/SKILL.md") +
                     "\"\nenabled = false\n"
                     "\n[[skills.config]]\npath = \"" + written(home_ / ".agents/skills/shared/helper/SKILL.md") +
                     "\"\nenabled = false\n";
  EXPECT_EQ(readText(config_), want);
}

TEST_F(CodexDisabledSkillsTest, NothingToAppendNeverTouchesTheFile) {
  ASSERT_TRUE(ensure({}));
  // The plugin skill falls out by its root and the other by its empty key, so a list that is not
  // empty can still leave nothing to write.
  ASSERT_TRUE(ensure({{"plugin", "tools/fmt", "", ""}, {"provider", "", "", ""}}));
  EXPECT_FALSE(present(config_));
}

TEST_F(CodexDisabledSkillsTest, CreatesPrivateFileAndRefusesLinks) {
  ASSERT_TRUE(ensure({{"provider", "lint", "", ""}}));
  EXPECT_PERM(config_, 0600u);

  // The file just created has to go first, to free its name for the link.
  fs::remove(config_);
  fs::path target = dir_.path() / "user-config.toml";
  writeText(target, "user");
  if (!platform::testing::MakeLink(target, config_)) GTEST_SKIP() << platform::testing::kNoLinksReason;
  auto err = ensure({{"provider", "lint", "", ""}});
  ASSERT_FALSE(err);
  // The "open" prefix shows that the refusal came while opening, before any text was written.
  EXPECT_THAT(err.error().Message(), StartsWith("open " + config_.string() + ": "));
  EXPECT_EQ(readText(target), "user");
}

TEST_F(CodexDisabledSkillsTest, UniversalSkillsNeedAHome) {
  env_.Set(kelm::test::kHomeVar, std::nullopt);
  // The provider skill comes first on purpose: its entry is already gathered when the home lookup
  // fails, and the missing file below shows it was not written.
  auto err = ensure({{"provider", "lint", "", ""}, {"universal", "shared", "", ""}});
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), StartsWith("resolve user home for disabled Codex skills: "));
  EXPECT_FALSE(present(config_));
  // Without a universal skill the home is never asked for.
  EXPECT_TRUE(ensure({{"provider", "lint", "", ""}}));
}

TEST_F(CodexDisabledSkillsTest, OddPathsParseBackAsTheSamePath) {
  // A quote, a backslash and two control characters all need escaping in a TOML basic string. The
  // directory is never created, since it only serves as text in the entry; config_ stays in the
  // ordinary one.
  std::string oddHome = (dir_.path() / "co\"dex\\ho\x01me\x7f").string();
  // The tab sits inside the key, so trimming, which works on the ends only, leaves it in.
  std::string key = "tab\tname";
  auto done = ensureCodexDisabledSkillsConfig(config_.string(), oddHome, {{"provider", key, "", ""}}, {});
  ASSERT_TRUE(done) << done.error().Message();
  std::string text = readText(config_);
  toml::parse_result parsed = toml::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().description() << "\n" << text;
  const toml::array* entries = parsed.table()["skills"]["config"].as_array();
  ASSERT_NE(entries, nullptr);
  // Exactly one entry means that no character of the path ended the string early or opened another
  // table.
  ASSERT_EQ(entries->size(), 1u);
  const toml::table* entry = (*entries)[0].as_table();
  ASSERT_NE(entry, nullptr);
  // value() gives an optional, so a missing key or a value of another type fails the comparison
  // and does not crash.
  EXPECT_EQ((*entry)["path"].value<std::string>(), written(oddHome + "/skills/" + key + "/SKILL.md"));
  EXPECT_EQ((*entry)["enabled"].value<bool>(), false);
}

}  // namespace
}  // namespace runtime_skill_policy_test
}  // namespace kelm::daemon::execenv
