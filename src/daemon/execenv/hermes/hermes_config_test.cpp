/*
 * Runs the derivation of a task's config.yaml, .env and skills directory on real files below a
 * temporary directory and compares the results as exact text or parsed values. The fixture lays
 * out a source home at home/.hermes and an overlay at root/hermes-home, points the user's home at
 * the temporary one and captures the log records. Configuration tests mostly go through derive(),
 * which writes the source text, derives and returns the overlay's bytes; the others call the
 * parsing, quoting and writing functions directly. Expected paths are built from the temporary
 * directory, and a TEST_F starts with a fresh fixture.
 */
#include "daemon/execenv/hermes/hermes_config.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/path.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace hermes_config_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using testing::permOf;
using testing::readText;
using testing::writeText;

// Prefixed to "/x", an absolute path of the host ("/x" alone is only rooted
// on Windows, and taken as relative to the source home there).
#ifdef _WIN32
const std::string kRoot = "C:";
#else
const std::string kRoot;
#endif

// The member order carries meaning: tmp_ comes before env_, source_ and overlay_, whose
// initialisers read its path, and logs_ before logger_, which is built from it. Members are
// initialised in declaration order, so moving tmp_ down would let the others read an object not
// yet constructed.
class HermesConfigTest : public ::testing::Test {
 protected:
  // KELM_TEST_BOTH also appears in the map of the expansion test, with another value, to show
  // which of the two wins. KELM_TEST_UNDEF is given no value, so a name found in neither place can
  // be tried.
  HermesConfigTest()
      : env_({{kelm::test::kHomeVar, (tmp_.path() / "home").string()},
              {"KELM_TEST_DAEMON_DIR", kRoot + "/daemon"},
              {"KELM_TEST_BOTH", kRoot + "/from-daemon"},
              {"KELM_TEST_UNDEF", std::nullopt}}) {
    // Only the two homes are made, not source_/skills: that directory is expected in the derived
    // list although it does not exist.
    fs::create_directories(source_);
    fs::create_directories(overlay_);
  }

  // Derives config.yaml from the given source text and returns the result.
  std::string derive(const std::optional<std::string>& sourceText, const HermesEnvMap& env = std::nullopt) {
    // Without a text nothing is written, but nothing is removed either: a config.yaml from an
    // earlier call in the same test would still be read.
    if (sourceText) writeText(source_ / "config.yaml", *sourceText);
    auto st = writeDerivedHermesConfig(source_.string(), overlay_.string(), env, logger_);
    EXPECT_TRUE(st) << st.error().Message();
    // Checked for every caller, so the verbatim copies and the mapping made for a missing config
    // must end up with mode 0600 too.
    EXPECT_PERM(overlay_ / "config.yaml", 0600u);
    return readText(overlay_ / "config.yaml");
  }

  std::string home() const { return (tmp_.path() / "home").string(); }
  std::string src() const { return source_.string(); }
  // rel below the user's home or the source home, joined by the host's rules.
  std::string homePath(const char* rel) const { return (tmp_.path() / "home" / rel).string(); }
  std::string srcPath(const char* rel) const { return (source_ / rel).string(); }
  // s as a YAML double-quoted scalar (a Windows path's "\" doubled).
  static std::string yamlQuoted(std::string_view s) {
    // Gives the form the text edit writes list entries in, so expected texts can be compared byte
    // for byte.
    std::string out = "\"";
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  kelm::test::TempDir tmp_{"kelm-hermes-config-"};
  kelm::test::ScopedEnv env_;
  fs::path source_ = tmp_.path() / "home" / ".hermes";
  fs::path overlay_ = tmp_.path() / "root" / "hermes-home";
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger logger_{logs_};
};

TEST_F(HermesConfigTest, ExternalDirsExpansion) {
  // EMPTY is defined but has no text, unlike an unknown name: "$EMPTY" expands to nothing and the
  // entry is dropped, where an unknown name would be kept in braces.
  const HermesEnvMap env = std::map<std::string, std::string>{{"KELM_TEST_BOTH", kRoot + "/from-map"}, {"EMPTY", ""}};
  // A directory comes out cleaned in the host's form.
  const auto h = [](const std::string& p) { return platform::CleanPath(p); };
  const std::string r = kRoot;
  // Some traces: "$KELM_TEST_UNDEF/a" and "${KELM_TEST_UNDEF}/a" both end as the braced text, so
  // one entry is left; "$1x" takes only the digit as the name and gives "${1}x". "${}" vanishes,
  // turning "/a${}b" into "/ab", while "${unclosed" loses just its "${". The source's own
  // "skills/" is cleaned to the path that would be added last, so it keeps its first place and
  // nothing is appended.
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> want;
  } cases[] = {
      {"tilde", {"~/x", "~"}, {h(home() + "/x"), home(), h(src() + "/skills")}},
      {"the map beats the daemon", {"$KELM_TEST_BOTH/a", "${KELM_TEST_DAEMON_DIR}/b"},
       {h(r + "/from-map/a"), h(r + "/daemon/b"), h(src() + "/skills")}},
      {"undefined stays braced text", {"$KELM_TEST_UNDEF/a", "${KELM_TEST_UNDEF}/a", "$1x"},
       {"${KELM_TEST_UNDEF}/a", "${1}x", h(src() + "/skills")}},
      {"relative, duplicates, blanks", {"rel/dir", " rel/dir ", "", "  ", "./rel//dir", "$EMPTY"},
       {h(src() + "/rel/dir"), h(src() + "/skills")}},
      {"the source skills are not repeated", {src() + "/skills/", r + "/abs/../other"},
       {h(src() + "/skills"), h(r + "/other")}},
      {"bad syntax is dropped, a lone dollar stays", {r + "/a${}b", r + "/c/${unclosed", r + "/d/$", r + "/e/$.f"},
       {h(r + "/ab"), h(r + "/c/unclosed"), h(r + "/d/$"), h(r + "/e/$.f"), h(src() + "/skills")}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(computeHermesExternalDirs(src(), c.entries, env), ElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(HermesConfigTest, ExistingEntriesAreReadFromScalarOrSequence) {
  // The item "[nested]" is a sequence inside the sequence: it is skipped and its neighbours are
  // kept. A mapping as the value, or a "skills" that is itself a list, gives an empty result and
  // no error.
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"skills:\n  external_dirs: ~/x\n", {"~/x"}},
      {"skills:\n  external_dirs:\n    - a\n    - [nested]\n    - b\n", {"a", "b"}},
      {"skills:\n  external_dirs: {a: 1}\n", {}},
      {"skills: [external_dirs]\n", {}},
      {"other: 1\n", {}},
  };
  for (const auto& c : cases) {
    auto doc = hermesConfigDocument::Parse(c.yaml);
    ASSERT_TRUE(doc) << c.yaml;
    EXPECT_THAT(existingHermesExternalDirs(*doc), ElementsAreArray(c.want)) << c.yaml;
  }
}

TEST_F(HermesConfigTest, EditsKeepCommentsOrderAndEveryOtherByte) {
  const std::string in =
      "# Hermes settings\n"
      "model: gpt-x   # the default model\n"
      "skills:   # where skills come from\n"
      "  external_dirs: ~/x  # mine\n"
      "  auto_load: true\n"
      "memory:\n"
      "  provider: honcho  # remote memory\n"
      "  limit: 5\n"
      "display:\n"
      "  theme: 'dark # not a comment'\n"
      "# the end\n";
  // The scalar "~/x" becomes a block list under its key, so the comment "# mine" stays on the
  // key's line. The items stand four spaces deeper than the key: 2 + 4 = 6. The '#' inside the
  // quoted theme is part of a value and must not be taken for a comment.
  const std::string want =
      "# Hermes settings\n"
      "model: gpt-x   # the default model\n"
      "skills:   # where skills come from\n"
      "  external_dirs:  # mine\n"
      "      - " + yamlQuoted(homePath("x")) + "\n"
      "      - " + yamlQuoted(srcPath("skills")) + "\n"
      "  auto_load: true\n"
      "memory:\n"
      "  provider: \"\"  # remote memory\n"
      "  limit: 5\n"
      "display:\n"
      "  theme: 'dark # not a comment'\n"
      "# the end\n";
  EXPECT_EQ(derive(in), want);
}

TEST_F(HermesConfigTest, MissingOrOddSectionsAreMadeWithFourSpaceIndentation) {
  const std::string skillsEntry = yamlQuoted(srcPath("skills"));
  // Absolute directories of the user's own ("/a" is drive-relative on Windows).
#ifdef _WIN32
  const std::string absA = "C:/a", absB = "C:/b";
#else
  const std::string absA = "/a", absB = "/b";
#endif
  // New sections go after the last entry of the root mapping, so a trailing comment ends up below
  // them, and a text without a final line feed still has none afterwards. A new external_dirs
  // takes the indentation of its siblings: after "  auto: 1" the key stands at 2 and its items at
  // 6, while in a new section they stand at 4 and 8. In the last case the old items share the
  // key's column, and they must go with the old value or they would be left behind as extra
  // entries.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"both sections missing", "model: x\n# trailing note\n",
       "model: x\nskills:\n    external_dirs:\n        - " + skillsEntry + "\nmemory:\n    provider: \"\"\n"
       "# trailing note\n"},
      {"no final line feed", "model: x",
       "model: x\nskills:\n    external_dirs:\n        - " + skillsEntry + "\nmemory:\n    provider: \"\""},
      {"sections that are not mappings", "skills: [a, b]\nmemory:\nlast: 1\n",
       "skills:\n    external_dirs:\n        - " + skillsEntry + "\nmemory:\n    provider: \"\"\nlast: 1\n"},
      {"external_dirs appended to its section", "skills:\n  auto: 1\n\nmemory:\n  provider: x\n  limit: 2\n",
       "skills:\n  auto: 1\n  external_dirs:\n      - " + skillsEntry + "\n\nmemory:\n  provider: \"\"\n  limit: 2\n"},
      {"a sequence level with its key is replaced whole",
       "skills:\n  external_dirs:\n  - " + absA + "\n  - " + absB + "\nx: 1\n",
       "skills:\n  external_dirs:\n      - " + yamlQuoted(platform::CleanPath(absA)) + "\n      - " +
           yamlQuoted(platform::CleanPath(absB)) + "\n      - " + skillsEntry +
           "\nx: 1\nmemory:\n    provider: \"\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive(c.in), c.want) << c.name;
}

// A flow-style section cannot be edited as text; the tree is written
// instead, with every value and the key order intact.
TEST_F(HermesConfigTest, FlowSectionsAreWrittenFromTheTree) {
  // Only "memory" is in flow style, yet the whole document is then written from the tree, so the
  // other values are checked as well: the quoted text holding a colon, the number with a leading
  // zero and the quoted list item.
  std::string out = derive("a: 'quoted: yes'\nmemory: {provider: x, limit: 2}\nn: 010\nz: [1, \"two\"]\n");
  YAML::Node doc = YAML::Load(out);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it->first.Scalar());
  // "skills" comes last because it was missing and is appended; "memory" keeps its second place
  // although its provider changed.
  EXPECT_THAT(keys, ElementsAre("a", "memory", "n", "z", "skills"));
  EXPECT_EQ(doc["a"].Scalar(), "quoted: yes");
  EXPECT_EQ(doc["n"].Scalar(), "010");
  EXPECT_EQ(doc["n"].Tag(), "?");  // still a plain scalar: it reads as the same number
  EXPECT_EQ(doc["z"][1].Scalar(), "two");
  // Scalar() gives an empty text for a null node as well, so the comparison below could not tell
  // the two apart without this check.
  ASSERT_TRUE(doc["memory"]["provider"].IsScalar());  // "" and not null
  EXPECT_EQ(doc["memory"]["provider"].Scalar(), "");
  EXPECT_EQ(doc["memory"]["limit"].Scalar(), "2");
  EXPECT_EQ(doc["skills"]["external_dirs"][0].Scalar(), srcPath("skills"));
}

TEST_F(HermesConfigTest, UnusableConfigurationsAreCopiedVerbatim) {
  // The first four texts parse but have no mapping at the root (nothing, nothing, a list, a
  // scalar), so it is the edit that fails; the last one already fails in the parser. The two
  // warnings keep these cases apart, and the bytes come through unchanged in both.
  struct Case {
    const char* in;
    const char* warning;
  } cases[] = {
      {"", "execenv: hermes-home set external_dirs failed; copying verbatim"},
      {"# only a comment\n", "execenv: hermes-home set external_dirs failed; copying verbatim"},
      {"- a\n- b\n", "execenv: hermes-home set external_dirs failed; copying verbatim"},
      {"just text\n", "execenv: hermes-home set external_dirs failed; copying verbatim"},
      {"a: [unclosed\n", "execenv: hermes-home config parse failed; copying verbatim"},
  };
  for (const auto& c : cases) {
    // Without this a record of the previous case, which often has the same message, would satisfy
    // the search.
    logs_->Clear();
    EXPECT_EQ(derive(std::string(c.in)), c.in);
    auto rec = logs_->Find(c.warning);
    ASSERT_TRUE(rec) << c.in;
    EXPECT_NE(rec->Find("error"), nullptr);
  }
  auto doc = hermesConfigDocument::Parse("- a\n");
  ASSERT_TRUE(doc);
  auto st = setHermesExternalDirs(*doc, {"/x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "hermes config: unexpected root node");
}

TEST_F(HermesConfigTest, MissingConfigGetsOnlyTheSkillDirectories) {
  // There is no memory section here: with no user configuration there is no provider to switch
  // off.
  const std::string want = "skills:\n    external_dirs:\n        - " + yamlQuoted(srcPath("skills")) + "\n";
  EXPECT_EQ(derive(std::nullopt), want);
  EXPECT_TRUE(logs_->Find("execenv: hermes source home has no config.yaml; this task runs without a configured "
                          "provider unless the environment supplies one"));

  // Now the directory itself is gone, not only its config.yaml. The file written is the same as
  // before and only the warning differs.
  fs::remove_all(source_);
  logs_->Clear();
  EXPECT_EQ(derive(std::nullopt), want);
  auto rec = logs_->Find(
      "execenv: hermes source home does not exist; this task runs without file-backed provider config or "
      "credentials, though the environment may still supply them");
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->Find("source_home"), nullptr);
  EXPECT_NE(rec->Find("overlay_home"), nullptr);
}

TEST_F(HermesConfigTest, UnreadableConfigFails) {
  // A directory in the file's place makes the read fail for a reason other than absence, which
  // must be an error and not the fallback for a missing config.
  fs::create_directories(source_ / "config.yaml");
  auto st = writeDerivedHermesConfig(src(), overlay_.string(), std::nullopt, logger_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("read shared config: ")) << st.error().Message();
}

TEST_F(HermesConfigTest, DerivedEnv) {
  const std::string line = "HERMES_HOME='" + overlay_.string() + "'\n";
  // With "HERMES_HOME=/only" and its line feed, dropping the line leaves an empty rest, so no
  // blank line comes before the new assignment. "B=2" has no line feed and gets one, or the
  // assignment would be glued to it. Keys are compared whole and by case, so HERMES_HOME_X and
  // hermes_home stay.
  struct Case {
    const char* name;
    std::optional<std::string> in;
    std::string want;
  } cases[] = {
      {"assignments go, a comment stays, a line feed is added",
       "export HERMES_HOME=/old\nA=1\n  HERMES_HOME = /x \n# HERMES_HOME=/commented\nB=2",
       "A=1\n# HERMES_HOME=/commented\nB=2\n" + line},
      {"only the assignment", "HERMES_HOME=/only\n", line},
      {"no .env", std::nullopt, line},
      {"other keys with the same start stay", "HERMES_HOME_X=1\nhermes_home=2\n", "HERMES_HOME_X=1\nhermes_home=2\n" + line},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, so that the case without a text really meets a missing
    // .env.
    fs::remove(source_ / ".env");
    if (c.in) writeText(source_ / ".env", *c.in);
    ASSERT_TRUE(writeDerivedHermesEnv(src(), overlay_.string())) << c.name;
    EXPECT_EQ(readText(overlay_ / ".env"), c.want) << c.name;
    EXPECT_PERM(overlay_ / ".env", 0600u);
  }
}

TEST_F(HermesConfigTest, EnvLineQuoting) {
  auto plain = hermesHomeEnvLine("/r/hermes-home");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "HERMES_HOME='/r/hermes-home'\n");

  // A folder name with an apostrophe, written into a real .env: double
  // quotes, with double quotes and backslashes escaped (Windows allows no
  // double quote in a name, and there a backslash separates).
#ifdef _WIN32
  fs::path odd = tmp_.path() / "it's q" / "hermes-home";
#else
  fs::path odd = tmp_.path() / "it's \"q\" \\x" / "hermes-home";
#endif
  fs::create_directories(odd);
  ASSERT_TRUE(writeDerivedHermesEnv(src(), odd.string()));
  // Inside double quotes the apostrophe needs no escape; a folder named it's "q" \x is expected as
  // it's \"q\" \\x.
  std::string quoted;
  for (char c : odd.string()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  EXPECT_EQ(readText(odd / ".env"), "HERMES_HOME=\"" + quoted + "\"\n");

  // A carriage return alone counts as a line break too, not just a line feed.
  for (const char* bad : {"/r/a\nb", "/r/a\rb"}) {
    auto line = hermesHomeEnvLine(bad);
    ASSERT_FALSE(line);
    EXPECT_THAT(line.error().Message(), ::testing::HasSubstr("holds a line break"));
  }
}

TEST(HermesDotenv, LineKeys) {
  // The blank after "export" may be a tab, but it has to be there: "exportK" is a key of its own.
  // "export K" has no "=" and so assigns nothing.
  struct Case {
    const char* line;
    const char* key;
  } cases[] = {
      {"K=v", "K"},         {"  K = v ", "K"}, {"export K=v", "K"}, {"export\tK=v", "K"},
      {"exportK=v", "exportK"}, {"=v", ""},     {"K", ""},          {" # K=v", ""},
      {"", ""},            {"export K", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dotenvLineKey(c.line), c.key) << c.line;
  // The text splits into "K=1", "A=2", "K=3" and an empty last piece; both K lines go, and joining
  // "A=2" with the empty piece keeps the final line feed.
  EXPECT_EQ(stripDotenvAssignment("K=1\nA=2\nK=3\n", "K"), "A=2\n");
  EXPECT_EQ(stripDotenvAssignment("k=1\n", "K"), "k=1\n");
}

TEST_F(HermesConfigTest, BoundSkillsReplaceTheDirectoryWithoutFollowingLinks) {
  // Stands for a directory of the user's that a link in the old skills leads to; its file must
  // outlive the replacement.
  fs::path outside = tmp_.path() / "outside";
  writeText(outside / "keep.md", "user's");
  fs::create_directories(overlay_ / "skills" / "old");
  if (!platform::testing::MakeLink(outside, overlay_ / "skills" / "old" / "link")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }

  SkillContextForEnv s{"Review", "", "---\nname: review\n---\nReview.\n", {}};
  ASSERT_TRUE(writeHermesBoundSkills(overlay_.string(), {s}, logger_));
  EXPECT_TRUE(fs::exists(overlay_ / "skills" / "review" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(overlay_ / "skills" / "old"));
  EXPECT_EQ(readText(outside / "keep.md"), "user's");

  // With no skills the directory is still made, and the "review" of the call before must be gone
  // from it.
  ASSERT_TRUE(writeHermesBoundSkills(overlay_.string(), {}, logger_));
  EXPECT_TRUE(fs::is_empty(overlay_ / "skills"));
  EXPECT_PERM(overlay_ / "skills", 0700u);
}

}  // namespace
}  // namespace hermes_config_test
}  // namespace kelm::daemon::execenv
