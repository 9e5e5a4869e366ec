/*
 * Checks the generated reasonix.toml and the rules that locate the user's configuration. The
 * fixture tests point REASONIX_HOME into a temporary directory, call writeReasonixProjectConfig,
 * and then look at the file, the manifest and the captured log records. LocationRules works on
 * reasonixEnv directly, with the process variables it depends on set or cleared first, and passes
 * the system in, so the rules of other platforms run on the host too.
 */
#include "daemon/execenv/agentconfig/reasonix_config.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "daemon/execenv/toml/toml_decode.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/path.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace reasonix_config_test {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;
using Vars = std::map<std::string, std::string>;

// Keeps records of every level, so an expectation of no warnings also fails on any other log
// output. The lock covers writing; the tests read records_ after the logging call has returned.
class WarnLog : public LogHandler {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Handle(const LogRecord& r) override {
    std::lock_guard l(mu_);
    records_.push_back(r);
  }
  std::vector<LogRecord> records_;
  std::mutex mu_;
};

// The constant in the source file sits in an unnamed namespace and cannot be reached from here, so
// the expected text is spelled out and has to follow any change made there.
const std::string kHeader =
    "# Managed by Tevalon. Written per task, removed when the task env is cleaned up.\n"
    "# Edits are not preserved.\n"
    "#\n"
    "# [permissions] restates the runtime owner's own table from the Reasonix user\n"
    "# config, with the ask tool added to deny: no human can answer a question in an\n"
    "# unattended task, and an unanswered question cancels the Reasonix turn. Denying\n"
    "# the tool instead lets the model take its own decision and keep going.\n"
    "\n";

// Each test gets a fresh temporary directory with an empty work directory, its own manifest and
// its own log. No user configuration exists until userConfig writes one.
class ReasonixConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    fs::create_directories(work());
  }
  fs::path work() const { return tmp_.path() / "work"; }
  fs::path home() const { return tmp_.path() / "home"; }
  // A task environment that points REASONIX_HOME at a directory of ours.
  Vars vars() const { return {{"REASONIX_HOME", (tmp_.path() / "rx").string()}}; }
  void userConfig(const std::string& text) { writeText(tmp_.path() / "rx" / "config.toml", text); }
  // Builds a new Logger on each call, while log_ and manifest_ stay the same, so their contents
  // add up until a test clears them.
  Status write() { return writeReasonixProjectConfig(work().string(), vars(), &manifest_, Logger(log_)); }
  // Gives one line per record, the message followed by " key=value" for each field, so tests can
  // search for text such as "error=" plus the cause.
  std::string warnings() {
    std::string out;
    for (const auto& r : log_->records_) {
      out += r.message;
      for (const auto& f : r.fields) out += " " + f.key + "=" + f.value.Text();
      out += "\n";
    }
    return out;
  }

  test::TempDir tmp_{"kelm-reasonix-"};
  sidecarManifest manifest_;
  std::shared_ptr<WarnLog> log_ = std::make_shared<WarnLog>();
};

TEST_F(ReasonixConfigTest, RestatesTheOwnersPermissionsWithAskDenied) {
  // The second case shows what is kept: deny gains ask after shell, allow and mode survive, and
  // the model key outside the table is dropped. 'Ask' does not count as ask, because names are
  // compared exactly, while a list that already holds 'ask' is left as it is.
  struct Case {
    std::string user;  // empty: no user configuration file
    std::vector<std::string> want_deny;
    std::string want_other;  // a key=value line expected too
  } cases[] = {
      {"", {"ask"}, ""},
      {"model = 'x'\n[permissions]\ndeny = ['shell']\nallow = ['read']\nmode = 3\n", {"shell", "ask"}, "mode = 3"},
      {"[permissions]\ndeny = ['Ask']\n", {"Ask", "ask"}, ""},
      {"[permissions]\ndeny = ['ask', 'web']\n", {"ask", "web"}, ""},
      {"[other]\nx = 1\n", {"ask"}, ""},
  };
  for (const Case& c : cases) {
    // Both leftovers must go before the next case. An old user file would defeat the case without
    // one, and an old reasonix.toml would make the create-only write refuse and leave the previous
    // text to be checked.
    fs::remove_all(tmp_.path() / "rx");
    fs::remove(work() / "reasonix.toml");
    if (!c.user.empty()) userConfig(c.user);
    // Emptied so that the check below can expect exactly one recorded file per case.
    manifest_ = {};
    ASSERT_TRUE(write()) << c.user;
    std::string text = readText(work() / "reasonix.toml");
    ASSERT_TRUE(text.starts_with(kHeader)) << text;
    std::string doc = text.substr(kHeader.size());
    // Parses back, with permissions its only table.
    ASSERT_TRUE(validateTOML(doc)) << doc;
    // The header already ends in a blank line, so the document must not add another.
    EXPECT_FALSE(doc.starts_with("\n")) << doc;
    EXPECT_EQ(doc.find("model"), std::string::npos);
    EXPECT_EQ(doc.find("[other]"), std::string::npos);
    std::string want = "deny = [ ";
    // Builds the expected array text, for example "deny = [ 'shell', 'ask' ]", which fixes the
    // order as well: ask comes after the owner's entries.
    for (size_t i = 0; i < c.want_deny.size(); ++i) want += (i ? ", '" : "'") + c.want_deny[i] + "'";
    want += " ]";
    EXPECT_NE(doc.find(want), std::string::npos) << doc;
    if (!c.want_other.empty()) {
      EXPECT_NE(doc.find(c.want_other), std::string::npos) << doc;
      // Only the case with want_other has an allow list, so that check shares its condition.
      EXPECT_NE(doc.find("allow = [ 'read' ]"), std::string::npos) << doc;
    }
    EXPECT_EQ(manifest_.Files, std::vector<std::string>{(work() / "reasonix.toml").string()});
  }
  EXPECT_EQ(warnings(), "");
}

TEST_F(ReasonixConfigTest, UnusableUserConfigOnlyWarns) {
  const std::string path = (tmp_.path() / "rx" / "config.toml").string();
  // Each text breaks a different step: a non-string element in deny, a permissions value that is
  // no table, a deny that is no array, and a table header that is never closed, which already
  // fails in the parser.
  struct Case {
    std::string user, want_error;
  } cases[] = {
      {"[permissions]\ndeny = ['shell', 7]\n", "reasonix user config: [permissions] deny entry is integer, want a string"},
      {"permissions = 'all'\n", "reasonix user config " + path + ": [permissions] is string, want a table"},
      {"[permissions]\ndeny = 'shell'\n", "reasonix user config: [permissions] deny is string, want an array of strings"},
      {"[permissions\n", "parse reasonix user config " + path + ": line 1"},
  };
  for (const Case& c : cases) {
    userConfig(c.user);
    // Cleared so that a warning from an earlier case cannot satisfy the searches below.
    log_->records_.clear();
    // The call reports success even though nothing is written, because an unusable user file must
    // not stop the task.
    ASSERT_TRUE(write());
    EXPECT_FALSE(fs::exists(work() / "reasonix.toml"));
    EXPECT_NE(warnings().find("execenv: cannot restate the reasonix user permissions"), std::string::npos);
    EXPECT_NE(warnings().find("user_config=" + path), std::string::npos) << warnings();
    EXPECT_NE(warnings().find("error=" + c.want_error), std::string::npos) << warnings();
  }
  EXPECT_TRUE(manifest_.Files.empty());
}

TEST_F(ReasonixConfigTest, ExistingProjectFileAndEmptyWorkDir) {
  writeText(work() / "reasonix.toml", "# mine\n");
  ASSERT_TRUE(write());
  EXPECT_EQ(readText(work() / "reasonix.toml"), "# mine\n");
  EXPECT_NE(warnings().find("execenv: project reasonix.toml already exists; leaving it untouched"),
            std::string::npos);
  // The user's own file must not be listed, or the cleanup of this run's files would take it away.
  EXPECT_TRUE(manifest_.Files.empty());
  EXPECT_TRUE(writeReasonixProjectConfig("", vars(), &manifest_, Logger(log_)));
}

TEST(ReasonixEnvTest, LocationRules) {
  test::TempDir tmp("kelm-reasonix-env-");
  const std::string h = (tmp.path() / "h").string();
  // lookup falls back to the process environment, so variables of the machine running the test
  // would otherwise change the results.
  test::ScopedEnv env{{"REASONIX_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt},
                      {"HOME", h},                     {"AppData", "/daemon/appdata"},
                      {"NAME", std::nullopt},          {"USERPROFILE", std::nullopt}};
  using OS = ReasonixOS;
  // The paths come out in the host's form: cleaned, "/x" made absolute
  // where the rules ask for an absolute path (on Windows "/x" is only
  // rooted, on the working directory's drive).
  const auto host = [](std::string_view p) { return platform::CleanPath(p); };
  const auto abs = [](std::string_view p) { return platform::AbsPath(p).value_or(""); };
  // Windows rules: the task's AppData in any case wins over the daemon's.
  reasonixEnv win(Vars{{"appdata", "/task/appdata"}}, OS::Windows);
  // The task's key is spelled "appdata", so the exact search misses it and the case-insensitive
  // scan has to find it before the daemon's AppData is asked.
  EXPECT_EQ(win.userConfigLoadPath(), host("/task/appdata/reasonix/config.toml"));
  EXPECT_TRUE(win.legacyXDGConfigPaths().empty());
  EXPECT_EQ(reasonixEnv(Vars{}, OS::Windows).userConfigLoadPath(), host("/daemon/appdata/reasonix/config.toml"));
  // The empty AppData of the task hides /daemon/appdata, which leaves USERPROFILE as the base.
  EXPECT_EQ(reasonixEnv(Vars{{"AppData", ""}, {"USERPROFILE", "/u"}}, OS::Windows).homeDir(),
            host("/u/AppData/Roaming/reasonix"));
  // Other systems are case-sensitive.
  EXPECT_EQ(reasonixEnv(Vars{{"home", "/x"}}, OS::Other).userHomeDir(), h);

  // ${NAME:-D} with NAME unset reads D/config.toml, made absolute and clean.
  reasonixEnv dflt(Vars{{"REASONIX_HOME", " ${NAME:-/d/./x}/ "}}, OS::Other);
  // Trimming gives "${NAME:-/d/./x}/", expansion "/d/./x/", and cleaning "/d/x".
  EXPECT_EQ(dflt.userConfigLoadPath(), abs("/d/x/config.toml"));
  EXPECT_EQ(reasonixEnv(Vars{{"REASONIX_HOME", "~/rx"}}, OS::Other).homeDir(), host(h + "/rx"));
  // N becomes v, and both forms of M add nothing. "$N" has no braces and "1x" starts with a digit,
  // so neither matches the pattern and both stay.
  EXPECT_EQ(reasonixEnv(Vars{{"N", "v"}}, OS::Other).expandVars("a${N}b${M:-}c${M}d$N${1x}"), "avbcd$N${1x}");

  struct Case {
    OS os;
    Vars vars;
    std::vector<std::string> candidates;  // userConfigPath, legacy, then XDG paths
  } cases[] = {
      {OS::Other, {}, {host(h + "/.reasonix/config.toml"), host(h + "/.config/reasonix/config.toml")}},
      {OS::Other,
       {{"XDG_CONFIG_HOME", "/xdg"}},
       {host(h + "/.reasonix/config.toml"), abs("/xdg/reasonix/config.toml"), host(h + "/.config/reasonix/config.toml")}},
      {OS::MacOS,
       {{"XDG_CONFIG_HOME", "/xdg"}},
       {host(h + "/.reasonix/config.toml"), host(h + "/Library/Application Support/reasonix/config.toml"),
        abs("/xdg/reasonix/config.toml"), host(h + "/.config/reasonix/config.toml")}},
      {OS::Other, {{"REASONIX_HOME", "/rh"}}, {abs("/rh/config.toml")}},
  };
  for (const Case& c : cases) {
    reasonixEnv e(c.vars, c.os);
    std::vector<std::string> got = {e.userConfigPath()};
    if (std::string l = e.legacyUserConfigPath(); !l.empty()) got.push_back(l);
    for (const auto& x : e.legacyXDGConfigPaths()) {
      // With no XDG_CONFIG_HOME under the Other rules, the legacy path and the home's XDG path are
      // the same file, so the first case expects two entries and not three.
      if (std::find(got.begin(), got.end(), x) == got.end()) got.push_back(x);
    }
    EXPECT_EQ(got, c.candidates);
    // Nothing exists yet: the first candidate.
    EXPECT_EQ(e.userConfigLoadPath(), c.candidates.front());
    // The first existing one wins.
    if (c.candidates.size() > 1) {
      const std::string last = c.candidates.back();
      // Keeps the test from creating files outside its temporary directory, such as below /xdg.
      if (last.starts_with(h)) {
        // An empty file is enough, since the search asks only whether a path exists. Using the
        // last candidate proves that all the missing ones before it are passed over.
        writeText(last, "");
        EXPECT_EQ(e.userConfigLoadPath(), last);
        // Later cases share this home and expect to start with no candidate present.
        fs::remove(last);
      }
    }
  }
}

}  // namespace
}  // namespace reasonix_config_test
}  // namespace kelm::daemon::execenv
