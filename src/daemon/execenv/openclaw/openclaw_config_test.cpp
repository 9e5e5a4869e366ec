/*
 * Exercises how the active openclaw config file is found and how openclaw's failures are read. A
 * fake openclaw gives scripted answers: `config validate --json` is asked first, then `config
 * file`, and if that sub-command is unsupported, a search through environment variables and home
 * directories. The fixture's cases script the answers and environment, then compare the path,
 * error text and calls made. The later cases have no fixture and feed plain messages and JSON
 * envelopes to the readers that tell a missing key or an unknown command from other failures.
 */
#include "daemon/execenv/openclaw/openclaw_config.h"

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "daemon/execenv/openclaw/openclaw_test_support.h"
#include "platform/path.h"
#include "platform/process.h"
#include "support/local_checks.h"

namespace kelm::daemon::execenv {
namespace openclaw_config_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The fake openclaw supplies the home directory and environment, so paths with "~" resolve inside
// it and not in the real home. Log output goes to capture_.
class OpenclawConfigTest : public ::testing::Test {
 protected:
  // Paths in the host's form, as the product cleans them.
  std::string cwdPath(const std::string& rel) { return platform::CleanPath((fs::current_path() / rel).string()); }
  std::string homePath(const std::string& rel) { return platform::CleanPath((oc_.home() / rel).string()); }

  testing::FakeOpenclaw oc_;
  // Must be declared before logger_, which is built from it.
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger logger_{capture_};
};

TEST_F(OpenclawConfigTest, CLITimeoutFromTheEnvironment) {
  constexpr const char* kClamp = "execenv: clamping openclaw CLI timeout override";
  constexpr const char* kDefault = "execenv: ignoring unusable openclaw CLI timeout override; using default";
  // The accepted range is 1 s to 60 s, and a bare number means seconds, so "1.5" is 1500 ms. A
  // positive value outside the range is clamped with a warning: "500ms" becomes 1 s, "5m" becomes
  // 60 s. Zero, negative and unreadable values fall back to 30 s with a different warning. Unset
  // and blank values give 30 s without any.
  struct Case {
    std::optional<std::string> value;
    Duration want;
    const char* warning;  // null: nothing logged
  } cases[] = {
      {std::nullopt, 30s, nullptr}, {"  ", 30s, nullptr},   {"45", 45s, nullptr},   {"1.5", 1500ms, nullptr},
      {"10s", 10s, nullptr},        {"500ms", 1s, kClamp},   {"5m", 60s, kClamp},    {"0", 30s, kDefault},
      {"-3s", 30s, kDefault},       {"soon", 30s, kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // A case with no value unsets the variable, which is not the same as setting it to an empty
    // one.
    oc_.env().Set("KELM_OPENCLAW_CLI_TIMEOUT", c.value);
    // Drops the records of the case before, so the count below belongs to this one.
    capture_->Clear();
    EXPECT_EQ(resolveOpenclawCLITimeout(Duration::zero(), &logger_), c.want);
    auto records = capture_->Records();
    if (c.warning == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.warning);
    EXPECT_EQ(records[0].Find("env")->Text(), "KELM_OPENCLAW_CLI_TIMEOUT");
    // The record shows the value as it was set. The dereference holds because every case that
    // expects a warning has a value.
    EXPECT_EQ(records[0].Find("value")->Text(), *c.value);
    // Comparing pointers is enough here, since the table copies kClamp itself. The key tells a
    // limit that was adjusted from one that was dropped.
    const char* key = c.warning == kClamp ? "applied" : "default";
    EXPECT_EQ(records[0].Find(key)->Text(), FormatDuration(c.want));
  }
  // An explicit limit wins, and without a logger nothing is written.
  oc_.env().Set("KELM_OPENCLAW_CLI_TIMEOUT", "5m");
  // A limit given by the caller is not clamped: 2 h passes although the variable's value would be
  // cut to 60 s.
  EXPECT_EQ(resolveOpenclawCLITimeout(2h, &logger_), 2h);
  EXPECT_EQ(resolveOpenclawCLITimeout(Duration::zero(), nullptr), 60s);
}

TEST_F(OpenclawConfigTest, ValidatedPathIsTakenWhateverTheExitStatus) {
  testing::writeText(oc_.home() / "x.json", "{}");
  // The exit status is 1 because validation can fail on a config whose path is still known. The
  // path alone matters, and its "~" is expanded.
  oc_.Answer("config validate --json", {.out = "{\"path\":\"~/x.json\"}\n", .exit = 1});
  auto got = openclawActiveConfigPath("openclaw", 30s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (OpenclawConfigLocation{homePath("x.json"), true}));
  // A usable first answer means `config file` is never run, which saves starting a second process.
  EXPECT_EQ(oc_.Calls(), std::vector<std::string>{"config validate --json"});
}

// Answers of `config validate` that are not taken fall through to `config
// file`, whose last non-empty line is the path.
TEST_F(OpenclawConfigTest, ConfigFileAnswers) {
  const std::string cfg = homePath("cfg/openclaw.json");
  testing::writeText(cfg, "{}");
  // The answers not taken are a relative path, text that is not JSON, a "~user" path, a blank path
  // and no output. A relative path is refused from `config validate` but accepted from `config
  // file`, where it is resolved against the working directory.
  struct Case {
    std::string validate;    // standard output of config validate
    std::string configFile;  // standard output of config file
    std::string want;        // path, or the error text
    bool wantErr;
  } cases[] = {
      {R"({"path":"x.json"})", "OpenClaw 2026.5 banner\n\n" + cfg + "\n\n", cfg, false},
      {"not json", cfg + "\n", cfg, false},
      {R"({"path":"~user/x.json"})", cfg + "\n", cfg, false},
      {R"({"path":"  "})", "\n", "`openclaw config file` returned empty output", true},
      {"", "relative.json\n", cwdPath("relative.json"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validate);
    // Calls add up in the fake, so without the reset the second case would see four of them.
    oc_.ResetCalls();
    oc_.Answer("config validate --json", {.out = c.validate + "\n"});
    oc_.Answer("config file", {.out = c.configFile});
    auto got = openclawActiveConfigPath("openclaw", 30s);
    if (c.wantErr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Path, c.want);
    }
    // Both commands must have run, in this order; a case that skipped the first would otherwise
    // pass by the path alone.
    EXPECT_EQ(oc_.Calls(), (std::vector<std::string>{"config validate --json", "config file"}));
  }
}

TEST_F(OpenclawConfigTest, UnsupportedConfigFileFallsBack) {
  const std::string cfg = homePath("elsewhere.json");
  testing::writeText(cfg, "{}");
  // The padding must be trimmed, since the expected path has none.
  oc_.env().Set("OPENCLAW_CONFIG_PATH", " " + cfg + " ");
  // The default answer serves every command without one of its own, so `config validate` fails the
  // same way and yields no path either.
  oc_.Default({.err = "error: too many arguments for 'config'. Expected 0 arguments but got 1.\n", .exit = 1});
  auto got = openclawActiveConfigPath("openclaw", 30s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (OpenclawConfigLocation{cfg, true}));

  // A fallback that fails names both failures.
  oc_.env().Set("OPENCLAW_CONFIG_PATH", "$OPENCLAW_HOME/x.json");
  got = openclawActiveConfigPath("openclaw", 30s);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              HasSubstr("fallback after unsupported `openclaw config file` (openclaw config file: exit status 1 "
                        "(stderr: error: too many arguments for 'config'. Expected 0 arguments but got 1.)): expand "
                        "OPENCLAW_HOME in openclaw config path \"$OPENCLAW_HOME/x.json\": environment variable is empty"));
}

TEST_F(OpenclawConfigTest, UnsupportedTextTable) {
  // Matching ignores letter case and looks for known phrases anywhere in the text. Other failures,
  // such as a denied permission, must not start the fallback, which could pick a different config.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"openclaw config file: exit status 1 (stderr: Too many arguments for 'config')", true},
      {"error: expected 0 arguments but got 1", true},
      {"openclaw config file: exit status 1 (stderr: Unknown command)", true},
      {"openclaw config file: exit status 1 (stderr: permission denied)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isOpenclawConfigFileUnsupported(Errorf(c.text)), c.want) << c.text;
  // No error at all is not an unsupported command.
  EXPECT_FALSE(isOpenclawConfigFileUnsupported(Error()));
}

// The deadline is on the fake clock: the call that never answers ends when
// the clock passes it, as a timeout that is not mistaken for an unsupported
// sub-command even though its standard error says "unknown".
TEST_F(OpenclawConfigTest, CallThatNeverAnswersTimesOut) {
  FakeClock clock;
  // Puts the openclaw calls on the fake clock for this scope, so the 5 s limit costs no real
  // waiting.
  testing::ScopedOpenclawClock useClock(clock);
  // An empty answer to `config validate` carries no path, so the call moves on to `config file`,
  // the one that hangs.
  oc_.Default({});
  oc_.Answer("config file", {.err = "unknown state, still waiting\n", .hang = true});
  // Needs its own thread, because this one has to move the clock. With a deferred launch the
  // future would never become ready and the loop below would not end.
  auto run = std::async(std::launch::async, [] { return openclawActiveConfigPath("openclaw", 5s); });
  // Real time passes only until the child has written its standard error.
  const fs::path waiting = oc_.HungFile();
  // Moving the clock earlier could end the child before it wrote anything, and the message would
  // lack the stderr text checked below.
  ASSERT_TRUE(kelm::test::Eventually([&] { return fs::exists(waiting); }));
  // Reaches the limit exactly. The loop then keeps the clock moving, so that any wait begun on it
  // after this jump runs out as well.
  clock.Advance(5s);
  while (run.wait_for(20ms) != std::future_status::ready) clock.Advance(100ms);
  auto got = run.get();
  ASSERT_FALSE(got);
  // The error matches both the openclaw timeout and the general deadline error, so callers can
  // test for either.
  EXPECT_TRUE(Is(got.error(), ErrOpenclawCLITimeout()));
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded()));
  EXPECT_THAT(got.error().Message(), HasSubstr("openclaw config file: context deadline exceeded (process: "));
  EXPECT_THAT(got.error().Message(), HasSubstr("; stderr: unknown state, still waiting)"));
  // Two calls, one per command: the timeout ended the search and nothing was tried again.
  EXPECT_EQ(oc_.Calls().size(), 2u);
}

// A JSON answer followed by silence ends the call once the output has been
// quiet for the collector's idle threshold, long before the program would.
TEST_F(OpenclawConfigTest, JSONAnswerThatLingersEndsEarly) {
  const std::string cfg = homePath("x.json");
  const std::string answer = "{\"path\": " + nlohmann::json(cfg).dump() + "}\n";
  // The newline completes the answer, and then the program stays alive without writing more.
  oc_.Default({.out = answer, .hang = true});
  auto start = std::chrono::steady_clock::now();
  OpenclawCLIOutput out = execOpenclawCLI(Background(), "openclaw", {"config", "validate", "--json"});
  // Measured in real time, as no fake clock is installed here. The bound is loose, so that a slow
  // machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Ending the lingering program is not a failure: the answer was complete, so the caller gets the
  // output and no error.
  EXPECT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Stdout, answer);
}

TEST_F(OpenclawConfigTest, RunnerErrorForms) {
  // Standard error is trimmed for the message, while standard output is handed back as it came,
  // even though the call failed.
  oc_.Default({.out = "partial\n", .err = "  boom  \n", .exit = 3});
  OpenclawCLIOutput out = execOpenclawCLI(Background(), "openclaw", {"config", "file"});
  EXPECT_EQ(out.Stdout, "partial\n");
  EXPECT_EQ(out.Err.Message(), "openclaw config file: exit status 3 (stderr: boom)");
  // The exit error stays reachable inside the wrapped one, so callers need not parse the text.
  EXPECT_NE(As<platform::ExitError>(out.Err), nullptr);

  oc_.Default({.exit = 4});
  // The message says "openclaw" even when the program is run by its full path, and without
  // standard error the bracketed part is left out.
  out = execOpenclawCLI(Background(), oc_.bin().string(), {"agents", "list", "--json"});
  EXPECT_EQ(out.Err.Message(), "openclaw agents list --json: exit status 4");

  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call starts, so the result does not depend on timing. A cancel must stay
  // distinct from a timeout, which the checks below compare.
  cancel();
  out = execOpenclawCLI(ctx, "openclaw", {"config", "file"});
  EXPECT_TRUE(Is(out.Err, ErrCanceled()));
  EXPECT_FALSE(Is(out.Err, ErrOpenclawCLITimeout()));
  EXPECT_THAT(out.Err.Message(), HasSubstr("openclaw config file: context canceled (process: "));
}

TEST_F(OpenclawConfigTest, FallbackSearchOrder) {
  // Only this file exists, so the search has to pass over the six candidates before it, which are
  // missing.
  const std::string found = homePath(".clawdbot/moltbot.json");
  testing::writeText(found, "{}");
  auto candidates = openclawFallbackConfigCandidates();
  ASSERT_TRUE(candidates) << candidates.error().Message();
  ASSERT_EQ(candidates->Candidates.size(), 16u);
  EXPECT_EQ(candidates->Candidates[0], homePath(".openclaw/openclaw.json"));
  EXPECT_EQ(candidates->Candidates[6], found);
  EXPECT_EQ(candidates->Default, homePath(".openclaw/openclaw.json"));
  auto got = openclawFallbackActiveConfigPath();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (OpenclawConfigLocation{found, true}));

  // The environment's entries come first, verbatim.
  oc_.env().Set("CLAWDBOT_CONFIG_PATH", " ~/c.json ");
  oc_.env().Set("CLAWDBOT_STATE_DIR", "/state");
  oc_.env().Set("OPENCLAW_HOME", "~/oh");
  candidates = openclawFallbackConfigCandidates();
  ASSERT_TRUE(candidates);
  // One entry from CLAWDBOT_CONFIG_PATH, four file names under CLAWDBOT_STATE_DIR and the 16 from
  // the home directory make 21. So index 5 is the first home entry.
  ASSERT_EQ(candidates->Candidates.size(), 21u);
  // The surrounding spaces go, but "~" stays; the list holds the value before expansion.
  EXPECT_EQ(candidates->Candidates[0], "~/c.json");
  EXPECT_EQ(candidates->Candidates[1], platform::CleanPath("/state/openclaw.json"));
  EXPECT_EQ(candidates->Candidates[4], platform::CleanPath("/state/moldbot.json"));
  EXPECT_EQ(candidates->Candidates[5], homePath("oh/.openclaw/openclaw.json"));
  EXPECT_EQ(candidates->Default, homePath("oh/.openclaw/openclaw.json"));
  got = openclawFallbackActiveConfigPath();
  ASSERT_TRUE(got);
  // OPENCLAW_HOME moved the home part of the search, so the file found earlier is no longer a
  // candidate. With nothing found, the default comes back marked as not existing, which is not an
  // error.
  EXPECT_EQ(*got, (OpenclawConfigLocation{homePath("oh/.openclaw/openclaw.json"), false}));

  // OPENCLAW_CONFIG_PATH alone decides, also when nothing is there.
  oc_.env().Set("OPENCLAW_CONFIG_PATH", "~/missing.json");
  got = openclawFallbackActiveConfigPath();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (OpenclawConfigLocation{homePath("missing.json"), false}));

  oc_.env().Set("OPENCLAW_CONFIG_PATH", std::nullopt);
  // A value that refers to itself is not expanded again, which could go on without end. It is read
  // as a relative directory name under the working directory.
  oc_.env().Set("OPENCLAW_HOME", "$OPENCLAW_HOME");
  candidates = openclawFallbackConfigCandidates();
  ASSERT_TRUE(candidates);
  EXPECT_EQ(candidates->Default, cwdPath("$OPENCLAW_HOME/.openclaw/openclaw.json"));
}

TEST_F(OpenclawConfigTest, PathExpansion) {
  // The result is absolute ("/oh" is only rooted on Windows, and there
  // takes the working directory's drive).
  const auto abs = [](const std::string& p) { return platform::AbsPath(p).value_or(""); };
  oc_.env().Set("OPENCLAW_HOME", " /oh ");
  // Only a leading "~" or OPENCLAW_HOME reference expands, and only when the text ends there or a
  // slash or backslash follows. So "~user" and "$OPENCLAW_HOMEx" are ordinary relative names, and
  // a reference in the middle of a path stays as it is.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"~", homePath("")},
      {"~/a/b.json", homePath("a/b.json")},
      {"~\\a.json", homePath("a.json")},
      {"~user/a.json", cwdPath("~user/a.json")},
      {"$OPENCLAW_HOME", abs("/oh")},
      {"${OPENCLAW_HOME}/a.json", abs("/oh/a.json")},
      {"$OPENCLAW_HOME\\a.json", abs("/oh/a.json")},
      {"$OPENCLAW_HOMEx/a.json", cwdPath("$OPENCLAW_HOMEx/a.json")},
      {"/abs/~/x.json", abs("/abs/~/x.json")},
      {"rel/$OPENCLAW_HOME/x", cwdPath("rel/$OPENCLAW_HOME/x")},
  };
  for (const Case& c : cases) {
    auto got = expandOpenclawPath(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, platform::CleanPath(c.want)) << c.in;
  }
  // The variable's own "~" is expanded too: "~/oc" plus "/x" becomes oc/x under the home
  // directory.
  oc_.env().Set("OPENCLAW_HOME", "~/oc");
  EXPECT_EQ(expandOpenclawPath("$OPENCLAW_HOME/x").value_or(""), homePath("oc/x"));

  oc_.env().Set("OPENCLAW_HOME", std::nullopt);
  auto failed = expandOpenclawPath("$OPENCLAW_HOME/x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "expand OPENCLAW_HOME in openclaw config path \"$OPENCLAW_HOME/x\": environment variable is empty");
  // With no home directory "~" has no meaning, and the call fails rather than return a path with
  // "~" in it.
  oc_.env().Set(kelm::test::kHomeVar, std::nullopt);
  failed = expandOpenclawPath("~/x");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("expand `~` in openclaw config path \"~/x\": "));
}

TEST_F(OpenclawConfigTest, StatConfigPath) {
  // The three outcomes: a relative path and a directory are errors, while a missing file is a
  // result with Exists false, so callers can still use the path.
  fs::create_directories(oc_.home() / "dir");
  auto rel = openclawStatConfigPath("x.json");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "openclaw reported non-absolute config path \"x.json\"");
  auto dir = openclawStatConfigPath(homePath("dir"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "openclaw config path " + homePath("dir") + " is a directory, not a file");
  auto missing = openclawStatConfigPath(homePath("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Exists);
}

TEST(OpenclawMessageTest, KeyPathReaders) {
  // Each message goes through both readers; here an unknown path also counts as a missing key, but
  // not the reverse. The key must stand alone: "xagents.list", "agents.listing" and
  // "agents.list.x" do not match, while a final full stop or a closing bracket may follow. A key
  // in quotes or backticks does not match either.
  struct Case {
    const char* message;
    bool keyMissing;
    bool unknownPath;
  } cases[] = {
      {"Missing key: agents.list", true, false},
      {"error: AGENTS.LIST is not set.", true, false},
      {"xagents.list is not set", false, false},
      {"Config  path agents.list NOT found", true, false},
      {"unknown config path: agents.list.", true, true},
      {"Unknown config path: agents.list (see docs)", true, true},
      {"unknown config path: agents.listing", false, false},
      {"unknown config path: agents.list.x", false, false},
      {"no value at \"agents.list\"", false, false},
      {"no value at agents.list", true, false},
      {"(agents.list not set)", true, false},
      {"`agents.list` not set", false, false},
      {"openclaw config get agents.list --json: path not found", true, false},
      {"config get agents.list failed: path not found here", false, false},
      {"config get agents.list: path not found", true, false},
      {"config get agents.list: path not found (exit 1)", true, false},
      {"config path is valid but unset: agents.list}", true, false},
      {"agents.entries is not set", false, false},
  };
  for (const Case& c : cases) {
    // Padded and in mixed case on purpose: the reader trims the path and ignores letter case.
    EXPECT_EQ(openclawKeyMissingMessageForPath(c.message, " Agents.List "), c.keyMissing) << c.message;
    EXPECT_EQ(openclawUnknownConfigPathMessage(c.message, "agents.list"), c.unknownPath) << c.message;
  }
  // A blank path must not match, or every "missing key: " message would do.
  EXPECT_FALSE(openclawKeyMissingMessageForPath("missing key: ", " "));
  // The first x.y follows "a: " and does not count; the second follows "b: " and ends at the
  // bracket.
  EXPECT_TRUE(openclawMessageNamesPathAfter("a: x.y, b: x.y)", "b: ", "x.y"));
  EXPECT_FALSE(openclawMessageNamesPathAfter("b: x.yz b: x.y_", "b: ", "x.y"));
  // The search goes on after a near miss: "b: x.yz" is rejected because the name continues, and
  // "b: x.y]" is then accepted. The case above has only near misses, as an underscore also
  // continues a name.
  EXPECT_TRUE(openclawMessageNamesPathAfter("b: x.yz b: x.y]", "b: ", "x.y"));
  // The same holds for text before the name: in "ax.y" a letter precedes it, so the later one in
  // brackets decides.
  EXPECT_TRUE(openclawMessageNamesPathBefore("ax.y is set; (x.y is set)", "x.y", " is set"));
}

TEST(OpenclawMessageTest, Envelopes) {
  // The whole output must be one JSON object; a log prefix before it yields nothing. The error is
  // either a string or an object with a message, and runs of white space become one space, so "  a
  // b\n\t c  " reads "a b c". A blank message counts as none.
  struct Case {
    const char* output;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"error":"boom"})", "boom"},
      {"  {\"error\": {\"message\": \"  a   b\\n\\t c  \"}}  ", "a b c"},
      {R"({"error": null})", std::nullopt},
      {R"({"error": 5})", std::nullopt},
      {R"({"error": {"code": 1}})", std::nullopt},
      {R"({"error": "   "})", std::nullopt},
      {R"({"ok": true})", std::nullopt},
      {"[gateway] {\"error\":\"x\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(openclawJSONErrorMessage(c.output), c.want) << c.output;

  Error base = Errorf("openclaw config get agents.list --json: exit status 1");
  Error annotated = annotateOpenclawJSONError(base, R"({"error":"bad"})");
  EXPECT_EQ(annotated.Message(), base.Message() + " (json error: bad)");
  // The note wraps the error instead of replacing it, so later checks on the kind of error still
  // work.
  EXPECT_TRUE(Is(annotated, base));
  // Without an envelope the same error comes back, and no error stays no error whatever the output
  // says.
  EXPECT_EQ(annotateOpenclawJSONError(base, "plain"), base);
  EXPECT_FALSE(annotateOpenclawJSONError(Error(), R"({"error":"bad"})"));

  // Long messages are cut on a character boundary.
  std::string longMsg(1023, 'a');
  longMsg += "\xc3\xa9\xc3\xa9";
  Error cut = openclawStdoutEnvelopeError("agents list --json", longMsg);
  EXPECT_EQ(cut.Message(), "`openclaw agents list --json` reported: " + std::string(1023, 'a') + "\xc3\xa9\u2026");
  EXPECT_EQ(openclawStdoutEnvelopeError("x", "short").Message(), "`openclaw x` reported: short");
}

TEST(OpenclawMessageTest, ResultReaders) {
  Error missing = Errorf("openclaw config get agents.list --json: exit status 1 (stderr: missing key: agents.list)");
  EXPECT_TRUE(isOpenclawKeyMissingResult("", missing, "agents.list"));
  // Without an error there is no missing key; the call succeeded.
  EXPECT_FALSE(isOpenclawKeyMissingResult("", Error(), "agents.list"));
  // A timeout never reads as a missing key, whatever its text.
  Error timedOut = newOpenclawCLITimeoutError(missing.Message(), ErrDeadlineExceeded());
  EXPECT_FALSE(isOpenclawKeyMissingResult("", timedOut, "agents.list"));
  EXPECT_FALSE(isOpenclawKeyMissingResult("", WrapWithText(ErrCanceled(), missing.Message()), "agents.list"));

  Error plain = Errorf("exit status 1");
  // Here the error says only that the process failed, and the reason is in the JSON on standard
  // output, so the readers need both.
  const char* envelope = R"({"error":{"message":"Unknown config path: agents.list."}})";
  EXPECT_TRUE(isOpenclawKeyMissingResult(envelope, plain, "agents.list"));
  EXPECT_TRUE(openclawUnknownConfigPath(envelope, plain, "agents.list"));
  // The envelope alone decides when there is one.
  EXPECT_FALSE(openclawUnknownConfigPath(R"({"error":"other"})", Errorf("unknown config path: agents.list"),
                                         "agents.list"));
  // With no output to read, the error text is used instead.
  EXPECT_TRUE(openclawUnknownConfigPath("", Errorf("unknown config path: agents.list"), "agents.list"));
  // The envelope names the path, but the call did not fail, so it is not read as a failure.
  EXPECT_FALSE(openclawUnknownConfigPath(envelope, Error(), "agents.list"));

  // This reader takes no path and goes by the phrase alone, so it accepts messages about any key.
  EXPECT_TRUE(isOpenclawKeyMissing(Errorf("No value at agents")));
  EXPECT_FALSE(isOpenclawKeyMissing(Error()));
  EXPECT_TRUE(isOpenclawUnknownSubcommand(Errorf("error: Unknown command 'agents'")));
  EXPECT_TRUE(isOpenclawUnknownSubcommandMessage("openclaw does not recognize that"));
  EXPECT_FALSE(isOpenclawUnknownSubcommandMessage("permission denied"));
}

}  // namespace
}  // namespace openclaw_config_test
}  // namespace kelm::daemon::execenv
