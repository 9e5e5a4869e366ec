/*
 * Checks the settings readers through real flag parsing where they take a command, and directly
 * where they take text. Most tests are tables: each row builds a fresh settingsCommand from its
 * arguments, runs one reader and compares the JSON or the error message as a whole string, so a
 * change of wording fails here too. fakeStdin stands in for standard input and counts reads, which
 * lets the tests show that a refused combination of flags leaves the input alone.
 */
#include "cmd/agent/agent_settings.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "cli/command.h"
#include "support/temp_dir.h"

namespace kelm::cmd {
namespace agent_settings_test {
namespace {

using nlohmann::json;

// A command with every flag the readers look at, parsed from args.
struct settingsCommand {
  cli::Command cmd{"x", ""};
  // The custom-env and mcp-config families come from the production functions, so their flag names
  // are tested together with the readers. The server-config family is declared by hand to try the
  // same reader under another name.
  settingsCommand() {
    cli::FlagSet& f = cmd.Flags();
    f.String("permission-mode", "", "", "");
    f.Bool("public-to-workspace", "", false, "");
    f.StringSlice("public-to-member", "", {}, "");
    f.String("visibility", "", "private", "");
    f.String("conversation-starters", "", "", "");
    f.StringSlice("skill-ids", "", {}, "");
    addCustomEnvFlags(cmd);
    addMcpConfigFlags(cmd, true);
    f.String("server-config", "", "", "");
    f.Bool("server-config-stdin", "", false, "");
    f.String("server-config-file", "", "", "");
  }
  // Delegates first, so that the flags exist before Parse runs. A row with bad arguments is
  // reported here and not only as a strange result later.
  explicit settingsCommand(const std::vector<std::string>& args) : settingsCommand() {
    Error err = cmd.Flags().Parse(args);
    EXPECT_FALSE(err) << err.Message();
  }
};

// Standard input as a test gives it, counting reads.
struct fakeStdin {
  std::optional<std::string> data;  // nullopt: the read fails
  int reads = 0;
  // The returned function keeps a pointer to this object, which must outlive each call to it.
  cli::StdinReader reader() {
    return [this]() -> Result<std::string> {
      // Counted before the outcome is known, so a failing read counts as one too.
      ++reads;
      if (!data) return Fail(Errorf("boom"));
      return *data;
    };
  }
};

// --visibility is defined on the command but must not cause a body to be written; its row expects
// {}.
TEST(AgentPermissionFlagsTest, OnlyTheThreePermissionFlagsCount) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  // Keys in the expected text are in alphabetical order because nlohmann::json sorts object
  // members. "b, a" splits into "b" and " a", and the space is expected to survive.
  const Case cases[] = {
      {{}, "{}"},
      {{"--visibility", "workspace"}, "{}"},
      {{"--public-to-member", "u1", "--public-to-member", "u2"},
       R"({"invocation_targets":[{"target_id":"u1","target_type":"member"},{"target_id":"u2","target_type":"member"}],"permission_mode":"public_to"})"},
      {{"--permission-mode", "private"}, R"({"invocation_targets":[],"permission_mode":"private"})"},
      {{"--permission-mode="}, R"({"invocation_targets":[],"permission_mode":""})"},
      {{"--public-to-workspace=false"}, R"({"invocation_targets":[],"permission_mode":"public_to"})"},
      // Workspace first, then members in order: commas split, blanks and
      // repeats kept.
      {{"--public-to-member", "b, a", "--public-to-workspace", "--public-to-member", "b"},
       R"({"invocation_targets":[{"target_type":"workspace"},{"target_id":"b","target_type":"member"},{"target_id":" a","target_type":"member"},{"target_id":"b","target_type":"member"}],"permission_mode":"public_to"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    settingsCommand s(c.args);
    // An explicit object, since a default json is null and an untouched body would then print as
    // null instead of {}.
    json body = json::object();
    applyAgentPermissionFlags(s.cmd, body);
    EXPECT_EQ(ToJSON(body), c.body);
  }
}

// Runs the parser through applyConversationStartersFlag, so the rows cover the flag test, the
// parsing and the shape of the sent member at once.
TEST(AgentConversationStartersTest, Parse) {
  const std::string shape = R"(--conversation-starters must be a JSON array of {"label","prompt"} objects)";
  const std::string clear = shape + "; pass '[]' to clear";
  struct Case {
    // Passed as the flag's value; the empty string still counts as given and so must fail.
    std::string text;
    std::string sent;  // conversation_starters as sent, or
    std::string err;
  };
  const Case cases[] = {
      {"[]", "[]", ""},
      {" [ ] ", "[]", ""},
      {R"([{"label":"Hi","prompt":"Say hi","icon":"x"}])", R"([{"label":"Hi","prompt":"Say hi"}])", ""},
      {R"([{"LABEL":"A","Prompt":"p"},{"prompt":"only"},null])",
       R"([{"label":"A","prompt":"p"},{"label":"","prompt":"only"},{"label":"","prompt":""}])", ""},
      {R"([{"label":null,"prompt":"<b>"}])", R"([{"label":"","prompt":"\u003cb\u003e"}])", ""},
      {"NULL", "", clear},
      {" null ", "", clear},
      {"", "", clear},
      {" \t\n", "", clear},
      {"[{},{},{},{}]", "", "--conversation-starters must contain at most 3 items"},
      {"{}", "", shape},
      {"[1]", "", shape},
      {R"([{"label":1}])", "", shape},
      {"[] []", "", shape},
      {"[", "", shape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    settingsCommand s({"--conversation-starters", c.text});
    json body = json::object();
    auto st = applyConversationStartersFlag(s.cmd, body);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(ToJSON(body), R"({"conversation_starters":)" + c.sent + "}");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
      // A failed parse must leave the body as it was, without a half-built list.
      EXPECT_EQ(ToJSON(body), "{}");
    }
  }
  // Without the flag the call succeeds and adds nothing, which differs from '[]', where an empty
  // list is sent.
  settingsCommand none;
  json body = json::object();
  EXPECT_TRUE(applyConversationStartersFlag(none.cmd, body));
  EXPECT_EQ(ToJSON(body), "{}");
}

// Null and [] have to stay distinct in the result, and a null element has to turn into "".
TEST(AgentCustomArgsTest, Parse) {
  const std::string bad = "--custom-args must be a valid JSON array of strings";
  // Text and expected outcome. The outcome is either the JSON or the error message; the two cannot
  // be confused, as the message is not JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "null"},
      {" null ", "null"},
      {"[]", "[]"},
      {R"(["--x","a b",null])", R"(["--x","a b",""])"},
      {"", bad},
      {"  ", bad},
      {"[1]", bad},
      {R"({"a":"b"})", bad},
      {R"("--x")", bad},
      {R"(["a"] x)", bad},
      {"nul", bad},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parseCustomArgs(text);
    // One string stands for both outcomes, so an unexpected error shows its message in the failure
    // output.
    EXPECT_EQ(got ? ToJSON(*got) : got.error().Message(), want);
  }
}

// Covers what makes this parser stricter than the one for arguments: a null value is an error,
// though a null in place of the whole object gives the empty map.
TEST(AgentCustomEnvTest, Parse) {
  const std::string bad = "--custom-env must be a valid JSON object of string keys and string values";
  const std::string empty = "--custom-env: empty input; pass '{}' to clear";
  // The row with "B" twice expects "3", the later value, and the keys sorted by the map.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {"null", "{}"},
      {R"({"B":"2","A":"****","B":"3"})", R"({"A":"****","B":"3"})"},
      {"", empty},
      {" \n", empty},
      {R"({"A":1})", bad},
      {R"({"A":null})", bad},
      {R"({"A":{"x":"y"}})", bad},
      {R"(["A"])", bad},
      {R"("A=1")", bad},
      {R"({"A":"1"} {})", bad},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parseCustomEnv(text);
    // An empty std::map converts to {} and not to null, so the rows for {} and null can expect the
    // same text.
    EXPECT_EQ(got ? ToJSON(json(*got)) : got.error().Message(), want);
  }
}

// Covers the choice between the three forms and the errors of each, with files for the empty,
// blank, good and oversized cases.
TEST(AgentCustomEnvTest, ExactlyOneForm) {
  test::TempDir dir;
  const std::string emptyFile = dir.str() + "/empty.json";
  const std::string blankFile = dir.str() + "/blank.json";
  const std::string goodFile = dir.str() + "/env.json";
  const std::string bigFile = dir.str() + "/big.json";
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the first row reads them.
  std::ofstream(emptyFile).flush();
  std::ofstream(blankFile) << " \n\t";
  std::ofstream(goodFile) << R"({"TOKEN":"s3cret"})";
  // Well-formed JSON whose size is the only fault: 6 bytes before the value, 1048576 in it and 2
  // after make 1048584, 8 over the cap.
  std::ofstream(bigFile) << R"({"A":")" << std::string(kMaxSettingsInputBytes, 'x') << R"("})";
  const std::string exclusive = "--custom-env, --custom-env-stdin, and --custom-env-file are mutually exclusive; pick one";

  struct Case {
    std::vector<std::string> args;
    // No value makes the read fail with "boom"; an empty string is a successful read of nothing,
    // which gives a different message.
    std::optional<std::string> stdinData;
    std::string want;  // the map as JSON, "-" for no input, or the error
    int reads = 0;
  };
  // Rows with two forms keep reads at 0 even with valid stdin data, which proves the conflict is
  // found before reading. The last row has a secret beside a bad value and expects a message with
  // neither in it.
  const Case cases[] = {
      {{}, "", "-"},
      {{"--custom-env-stdin=false"}, "", "-"},
      {{"--custom-env", "{}"}, "", "{}"},
      {{"--custom-env", R"({"A":"1"})", "--custom-env-stdin=false"}, "", R"({"A":"1"})"},
      {{"--custom-env-stdin"}, R"({"A":"from stdin"})", R"({"A":"from stdin"})", 1},
      {{"--custom-env-file", goodFile}, "", R"({"TOKEN":"s3cret"})"},
      // Two forms are refused even when each would be valid, before any read.
      {{"--custom-env", "{}", "--custom-env-stdin"}, "{}", exclusive},
      {{"--custom-env-file", goodFile, "--custom-env="}, "", exclusive},
      {{"--custom-env-file", "", "--custom-env-stdin"}, "{}", exclusive},
      {{"--custom-env="}, "", "--custom-env: empty input; pass '{}' to clear"},
      {{"--custom-env-stdin"}, "", "--custom-env-stdin: empty input; pass '{}' to clear", 1},
      {{"--custom-env-stdin"}, " \n", "--custom-env-stdin: empty input; pass '{}' to clear", 1},
      {{"--custom-env-stdin"}, std::nullopt, "read --custom-env-stdin: boom", 1},
      {{"--custom-env-file="}, "", "--custom-env-file: path must not be empty"},
      {{"--custom-env-file", emptyFile}, "", "--custom-env-file " + Quote(emptyFile) + ": empty contents; pass '{}' to clear"},
      {{"--custom-env-file", blankFile}, "", "--custom-env-file " + Quote(blankFile) + ": empty contents; pass '{}' to clear"},
      {{"--custom-env-file", bigFile}, "",
       "read --custom-env-file: read " + bigFile + ": file is larger than 1048576 bytes"},
      {{"--custom-env-stdin"}, R"({"TOKEN":"s3cret","N":1})",
       "--custom-env must be a valid JSON object of string keys and string values", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    settingsCommand s(c.args);
    fakeStdin in{c.stdinData};
    auto got = resolveCustomEnv(s.cmd, in.reader());
    // Three outcomes in one string: the error, the map as JSON, or "-" when no form was given. "-"
    // keeps that last one apart from a given but empty map, which prints {}.
    std::string text = !got ? got.error().Message() : got->given ? ToJSON(json(got->env)) : "-";
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(in.reads, c.reads);
  }
  // Kept out of the table because the text after the prefix comes from the failed file read and is
  // not fixed here; only the prefix is compared.
  settingsCommand missing({"--custom-env-file", dir.str() + "/nope.json"});
  // The temporary fakeStdin lives until the end of this full expression, long enough for the
  // reader that points to it.
  auto got = resolveCustomEnv(missing.cmd, fakeStdin{}.reader());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("read --custom-env-file: ")) << got.error().Message();
}

// Runs each text with null allowed and without, since that switch changes both what is accepted
// and how errors are worded.
TEST(AgentMcpConfigTest, ParseByMode) {
  struct Case {
    std::string text;
    std::string withNull;     // result or error with null allowed
    std::string withoutNull;  // and without
  };
  const Case cases[] = {
      {"  {\"mcpServers\": {}}\n ", R"({"mcpServers": {}})", R"({"mcpServers": {}})"},
      {R"({"b":1.0,"a":"\u0041"})", R"({"b":1.0,"a":"\u0041"})", R"({"b":1.0,"a":"\u0041"})"},
      {" null ", "null", "--x must be a JSON object, not null"},
      {"", "--x: empty input; pass 'null' to clear or a JSON object to set", "--x: empty input; pass a JSON object"},
      {" \t", "--x: empty input; pass 'null' to clear or a JSON object to set", "--x: empty input; pass a JSON object"},
      {"{", "--x must be a valid JSON object, or 'null' to clear", "--x must be a valid JSON object"},
      {"{} {}", "--x must be a valid JSON object, or 'null' to clear", "--x must be a valid JSON object"},
      {"NULL", "--x must be a valid JSON object, or 'null' to clear", "--x must be a valid JSON object"},
      {"[]", "--x must be a JSON object, or 'null' to clear", "--x must be a JSON object"},
      {"\"{}\"", "--x must be a JSON object, or 'null' to clear", "--x must be a JSON object"},
      {"7", "--x must be a JSON object, or 'null' to clear", "--x must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseMcpJSONObject("--x", c.text, true);
    EXPECT_EQ(a ? *a : a.error().Message(), c.withNull);
    auto b = parseMcpJSONObject("--x", c.text, false);
    EXPECT_EQ(b ? *b : b.error().Message(), c.withoutNull);
  }
}

// Checks that messages carry the right flag name: faults in reading name the form used, such as
// --server-config-stdin, while faults in the JSON name the family's text flag.
TEST(AgentMcpConfigTest, FormsNameTheirFamily) {
  test::TempDir dir;
  const std::string emptyFile = dir.str() + "/empty.json";
  std::ofstream(emptyFile).flush();
  struct Case {
    std::string family;
    bool allowNull;
    std::vector<std::string> args;
    std::string stdinData;
    std::string want;  // text sent, "-" for no input, or the error
  };
  // The same empty stdin is tried for both families: with null allowed the message ends in the
  // clearing hint, without it the message stops at "empty input".
  const Case cases[] = {
      {"mcp-config", true, {}, "", "-"},
      {"mcp-config", true, {"--mcp-config-stdin"}, " {\"mcpServers\":{}}\n", R"({"mcpServers":{}})"},
      {"mcp-config", true, {"--mcp-config-stdin"}, "null\n", "null"},
      {"mcp-config", true, {"--mcp-config-stdin"}, "\n", "--mcp-config-stdin: empty input; pass 'null' to clear"},
      {"mcp-config", true, {"--mcp-config-file", emptyFile}, "",
       "--mcp-config-file " + Quote(emptyFile) + ": empty contents; pass 'null' to clear"},
      {"mcp-config", true, {"--mcp-config", "{}", "--mcp-config-file", emptyFile}, "",
       "--mcp-config, --mcp-config-stdin, and --mcp-config-file are mutually exclusive; pick one"},
      {"server-config", false, {"--server-config-stdin"}, "null", "--server-config must be a JSON object, not null"},
      {"server-config", false, {"--server-config-stdin"}, "", "--server-config-stdin: empty input"},
      {"server-config", false, {"--server-config-file", emptyFile}, "",
       "--server-config-file " + Quote(emptyFile) + ": empty contents"},
      {"server-config", false, {"--server-config-file="}, "", "--server-config-file: path must not be empty"},
      {"server-config", false, {"--server-config", "[]"}, "", "--server-config must be a JSON object"},
      {"server-config", false, {"--server-config", "{}", "--server-config-stdin"}, "{}",
       "--server-config, --server-config-stdin, and --server-config-file are mutually exclusive; pick one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    settingsCommand s(c.args);
    fakeStdin in{c.stdinData};
    auto got = resolveMcpJSONObject(s.cmd, c.family, c.allowNull, in.reader());
    EXPECT_EQ(!got ? got.error().Message() : got->given ? got->text : "-", c.want);
  }
}

// Commas split within one value and repeated flags add up, so the five flags give " a", "", "b",
// "a" and then "c", " ", "d", of which five ids remain.
TEST(AgentSkillIDsTest, TrimmedBlanksDroppedRepeatsKept) {
  settingsCommand s({"--skill-ids", " a", "--skill-ids", "", "--skill-ids", "b", "--skill-ids", "a", "--skill-ids",
                     "c, ,d"});
  EXPECT_EQ(cleanSkillIDsFlag(s.cmd), (std::vector<std::string>{"a", "b", "a", "c", "d"}));
  settingsCommand empty({"--skill-ids", ""});
  // An empty result has to be sent as [] and not as null.
  EXPECT_EQ(ToJSON(json(cleanSkillIDsFlag(empty.cmd))), "[]");
  // This command never declared --skill-ids; the reader must return an empty list instead of
  // failing on the missing flag.
  cli::Command bare("x", "");
  EXPECT_TRUE(cleanSkillIDsFlag(bare).empty());
}

TEST(AgentMaxConcurrentTasksTest, FlagMessageNamesTheValue) {
  // Both ends of the range are allowed.
  for (int32_t ok : {1, 50}) EXPECT_FALSE(validateAgentMaxConcurrentTasksFlag(ok));
  // 0 and 51 are the nearest values outside the range; -1 also checks that the sign shows in the
  // message.
  for (int32_t bad : {0, -1, 51}) {
    Error err = validateAgentMaxConcurrentTasksFlag(bad);
    EXPECT_EQ(err.Message(), "--max-concurrent-tasks must be between 1 and 50 (got " + std::to_string(bad) + ")");
  }
}

}  // namespace
}  // namespace agent_settings_test
}  // namespace kelm::cmd
