/*
 * Checks the profile functions against real directories below Home() and against literal health
 * answers. The fixture builds the tree that knownProfiles and requireKnownProfile then look up
 * through the home directory, so those tests depend on both resolving to the same place. The
 * identity and text tests need no files and run as plain tables. Messages and JSON are compared in
 * full, so a change of wording in the checks has to be made here too.
 */
#include "daemon/control/profile_checks.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/test_env.h"
#include "platform/test_util.h"

namespace kelm::daemon {
namespace profile_checks_test {
namespace {

namespace fs = std::filesystem;

class ProfileChecksTest : public testing::DaemonEnvTest {
 protected:
  // Creates missing parents as well, so "team/dev" also makes a "team" directory without a
  // config.json. withConfig = false gives a directory that exists but is not listed.
  void MakeProfile(const std::string& rel, bool withConfig = true) {
    fs::path dir = fs::path(Home()) / ".kelm" / "profiles" / rel;
    fs::create_directories(dir);
    if (withConfig) std::ofstream(dir / "config.json") << "{}";
  }
};

TEST_F(ProfileChecksTest, KnownProfilesAreNestedSortedAndSkipLinksAndStrays) {
  // Has to run before the first MakeProfile: the walk cannot read the missing root, and that
  // yields an empty list, not an error.
  EXPECT_EQ(knownProfiles().value(), std::vector<std::string>{});  // no profiles directory at all
  MakeProfile("work");
  MakeProfile("dev");
  MakeProfile("team/dev");
  MakeProfile("Zed");
  MakeProfile("empty", false);
  const fs::path root = fs::path(Home()) / ".kelm" / "profiles";
  // The walk enters this directory as it would any other and finds nothing in it, so "odd" must
  // stay out of the list.
  fs::create_directories(root / "odd" / "config.json");  // a directory named config.json
  std::ofstream(root / "config.json") << "{}";            // at the root itself
  // Made last because the skip ends the test here. The link leads to a directory with a
  // config.json, so a walk that followed it would add "linked" to the result.
  if (!platform::testing::MakeLink(root / "work", root / "linked")) {  // never followed
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // Byte order puts "Zed" first, as 'Z' (0x5A) is below 'd' (0x64). "team" is absent because only
  // its child has a config.json.
  EXPECT_EQ(knownProfiles().value(), (std::vector<std::string>{"Zed", "dev", "team/dev", "work"}));
}

TEST_F(ProfileChecksTest, RequireKnownProfile) {
  EXPECT_TRUE(requireKnownProfile(""));  // the default profile always passes
  // No profile exists yet, which selects the message with the login hint; the space in the name
  // makes the two quoting styles differ.
  auto none = requireKnownProfile("my team");
  ASSERT_FALSE(none);
  const auto* u = As<unknownProfileError>(none.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(none.error().Message(),
            "unknown profile \"my team\": no named profiles exist yet.\nCreate one with: kelm login --profile 'my team'");
  EXPECT_EQ(u->jsonPayload(),
            nlohmann::json::parse(R"({"status":"unknown_profile","profile":"my team","known_profiles":[]})"));

  MakeProfile("dev");
  MakeProfile("work");
  MakeProfile("bare", false);  // a directory without config.json still exists
  EXPECT_TRUE(requireKnownProfile("dev"));
  EXPECT_TRUE(requireKnownProfile("bare"));
  auto wrok = requireKnownProfile("wrok");
  ASSERT_FALSE(wrok);
  // "bare" passed just above but is not offered here, since the list takes only directories with a
  // config.json.
  EXPECT_EQ(wrok.error().Message(), "unknown profile \"wrok\"\nKnown profiles: dev, work");
  EXPECT_EQ(As<unknownProfileError>(wrok.error())->jsonPayload()["known_profiles"],
            nlohmann::json::parse(R"(["dev","work"])"));

  // A path that exists but is a file is no profile.
  std::ofstream(fs::path(Home()) / ".kelm" / "profiles" / "file") << "x";
  EXPECT_NE(As<unknownProfileError>(requireKnownProfile("file").error()), nullptr);
  // A name the profile layer refuses is a resolve error, not "unknown".
  auto bad = requireKnownProfile("..");
  // The profiles directory exists by now, so if ".." were simply joined to it, the result would be
  // an existing directory and the name would pass.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("resolve profile \"..\": ")) << bad.error().Message();
  EXPECT_EQ(As<unknownProfileError>(bad.error()), nullptr);
}

// Feeds parsed health answers to daemonIdentityMismatch with a fixed port. The rows cover a
// differing name, a member that is not text, an equal name and a missing member; a stopped daemon
// is ignored even when it names another profile, and "" equals "" for the default one.
TEST(DaemonIdentityMismatchTest, Table) {
  using nlohmann::json;
  // Shared by the null, number and object rows: the message is the same whatever the unreadable
  // value was, even an object that contains the wanted name.
  const std::string unreadableDev =
      "port 19600 is serving a daemon that reported an unreadable profile identity\n"
      "Refusing to act on it as \"dev\": an identity that cannot be read cannot be confirmed to be yours.";
  struct Case {
    const char* health;
    const char* profile;
    std::string wantMessage;  // empty: no mismatch
  } cases[] = {
      {R"({"status":"running","profile":"qa"})", "dev",
       "port 19600 is serving profile \"qa\", not \"dev\"\n"
       "Both profile names hash to the same health port, so this command would have acted on the wrong daemon.\n"
       "Run it against \"qa\" directly, or rename one of the profiles."},
      {R"({"status":"starting","profile":"qa"})", "",
       "port 19600 is serving profile \"qa\", not the default profile\n"
       "Both profile names hash to the same health port, so this command would have acted on the wrong daemon.\n"
       "Run it against \"qa\" directly, or rename one of the profiles."},
      {R"({"status":"running","profile":null})", "dev", unreadableDev},
      {R"({"status":"starting","profile":7})", "dev", unreadableDev},
      {R"({"status":"running","profile":{"name":"dev"}})", "dev", unreadableDev},
      {R"({"status":"running","profile":"dev"})", "dev", ""},
      {R"({"status":"running"})", "dev", ""},
      {R"({"status":"stopped","profile":"qa"})", "dev", ""},
      {R"({"status":"running","profile":""})", "", ""},
  };
  for (const auto& c : cases) {
    auto m = daemonIdentityMismatch(json::parse(c.health), c.profile, 19600);
    if (c.wantMessage.empty()) {
      EXPECT_FALSE(m.has_value()) << c.health;
      continue;
    }
    // Has to be fatal, because the next line dereferences m.
    ASSERT_TRUE(m.has_value()) << c.health;
    EXPECT_EQ(m->Message(), c.wantMessage) << c.health;
  }

  // The same two kinds of mismatch, now through the forms that the status output uses; a readable
  // name and an unreadable one fill different members of port_conflict.
  auto got = daemonIdentityMismatch(json::parse(R"({"status":"running","profile":"qa"})"), "dev", 19600);
  EXPECT_EQ(got->statusNote(), "Note: port 19600 is serving \"qa\", which hashes to the same port.");
  EXPECT_EQ(got->statusJSON(),
            json::parse(R"({"status":"stopped","port_conflict":{"port":19600,"profile":"qa"}})"));
  auto unreadable = daemonIdentityMismatch(json::parse(R"({"status":"running","profile":null})"), "dev", 19600);
  EXPECT_EQ(unreadable->statusNote(),
            "Note: port 19600 is serving a daemon whose profile identity could not be read.");
  EXPECT_EQ(unreadable->statusJSON(),
            json::parse(R"({"status":"stopped","port_conflict":{"port":19600,"unreadable_identity":true}})"));
}

TEST(ProfileTextTest, DescribeAndShellQuote) {
  EXPECT_EQ(describeProfile(""), "the default profile");
  // Quote, backslash and newline all come out escaped, so an odd name cannot split the message
  // into extra lines.
  EXPECT_EQ(describeProfile("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  // The second row holds each punctuation mark that needs no quoting. The command substitution
  // stays literal inside single quotes, and the two bytes of the accented letter force quoting but
  // are copied unchanged.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "''"},
      {"team/dev_1.2-x", "team/dev_1.2-x"},
      {"my team", "'my team'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuoteArg(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace profile_checks_test
}  // namespace kelm::daemon
