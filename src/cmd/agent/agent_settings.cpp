/*
 * Turns flag values into checked settings or members of a request body. The custom environment and
 * the MCP configuration pass through two steps: readFamily settles which form was used and returns
 * its raw text, then the parser of that setting checks it and the resolver marks the result as
 * given. Conversation starters, custom arguments and skill ids have a single form and skip the
 * first step. The JSON parsers call Finish before they accept a value, so text after it is
 * refused. The small helpers at the top look a flag up before reading it, which lets commands that
 * define only some of the flags share this code.
 */
#include "cmd/agent/agent_settings.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/agentconfig.h"
#include "platform/fs.h"

namespace kelm::cmd {

namespace {

// Null when the command does not define the flag; the helpers below test for that before they read
// a value.
const cli::Flag* lookup(cli::Command& cmd, std::string_view name) { return cmd.Flags().Lookup(name); }

// True once the flag was set, even to an empty or default value, so "--permission-mode=" counts as
// given.
bool changed(cli::Command& cmd, std::string_view name) {
  const cli::Flag* f = lookup(cmd, name);
  return f != nullptr && f->changed;
}

// An undefined flag and a failed read both come back as "", so a caller that must tell "not given"
// from "given empty" has to ask changed as well.
std::string stringFlag(cli::Command& cmd, std::string_view name) {
  return lookup(cmd, name) ? cmd.Flags().GetString(name).value_or("") : "";
}

// Reports the value and not whether the flag was set: "--custom-env-stdin=false" and no flag at
// all both give false.
bool boolFlag(cli::Command& cmd, std::string_view name) {
  return lookup(cmd, name) ? cmd.Flags().GetBool(name).value_or(false) : false;
}

// The value of one family of three forms, read but not yet parsed.
struct familyText {
  // Raw text of the chosen form, surrounding white space included.
  std::string text;
  std::string file;    // the path, when the file form was used
  bool given = false;  // one form was used
};

// Counts and reads the forms of family: the text and file forms count when
// set (even to ""), the stdin form when true. emptySuffix follows the
// "empty input" / "empty contents" messages of the stdin and file forms.
Result<familyText> readFamily(cli::Command& cmd, std::string_view family, std::string_view emptySuffix,
                              const cli::StdinReader& readStdin) {
  // The three names derive from the family: "custom-env" gives --custom-env, --custom-env-stdin
  // and --custom-env-file. A command must declare its flags under these names or the form is never
  // seen.
  const std::string textFlag(family);
  const std::string stdinFlag = textFlag + "-stdin";
  const std::string fileFlag = textFlag + "-file";
  const bool hasText = changed(cmd, textFlag);
  // Taken by value, unlike the other two, so --custom-env '{}' with --custom-env-stdin=false is
  // one form and not a conflict.
  const bool hasStdin = boolFlag(cmd, stdinFlag);
  const bool hasFile = changed(cmd, fileFlag);
  familyText out;
  // Forms are counted before anything is read, so a conflict neither consumes standard input nor
  // opens the file.
  const int forms = int(hasText) + int(hasStdin) + int(hasFile);
  if (forms == 0) return out;
  if (forms > 1) {
    return Fail(Errorf("--{}, --{}, and --{} are mutually exclusive; pick one", textFlag, stdinFlag, fileFlag));
  }
  out.given = true;
  // A blank text form passes through here as given; the parser that follows refuses it with its
  // own message.
  if (hasText) {
    out.text = stringFlag(cmd, textFlag);
    return out;
  }
  if (hasStdin) {
    auto data = readStdin();
    if (!data) return Fail(Wrapf(data.error(), "read --{}", stdinFlag));
    // Trimming serves only this test; the data is handed on untrimmed.
    if (TrimSpace(*data).empty()) return Fail(Errorf("--{}: empty input{}", stdinFlag, emptySuffix));
    out.text = std::move(*data);
    return out;
  }
  out.file = stringFlag(cmd, fileFlag);
  // An explicit empty path, as in "--custom-env-file=", counts as the file form and is caught
  // here, before it reaches the file system.
  if (out.file.empty()) return Fail(Errorf("--{}: path must not be empty", fileFlag));
  auto data = platform::ReadFile(out.file, kMaxSettingsInputBytes);
  if (!data) return Fail(Wrapf(data.error(), "read --{}", fileFlag));
  if (TrimSpace(*data).empty()) {
    return Fail(Errorf("--{} {}: empty contents{}", fileFlag, Quote(out.file), emptySuffix));
  }
  out.text = std::move(*data);
  return out;
}

// Reads a JSON string or null (which leaves out empty) at the reader's
// position.
Status readStringOrNull(JSONReader& r, std::string& out) {
  // A null is consumed without writing to out, so out keeps what it held: empty for a fresh
  // string, the earlier text when a member name repeats.
  if (r.TryNull()) return {};
  return r.String(out);
}

// Contains braces, so it is passed as an argument to a "{}" format and must not become the format
// string itself.
constexpr std::string_view kStartersShape =
    "--conversation-starters must be a JSON array of {\"label\",\"prompt\"} objects";

// Walks the array element by element and stops at the first error. The caller replaces that error
// with one fixed message, so its wording does not reach the user.
Result<std::vector<agentConversationStarter>> decodeStarters(std::string_view text) {
  std::vector<agentConversationStarter> out;
  JSONReader r(text);
  if (auto st = r.ArrayBegin(); !st) return Fail(st.error());
  for (;;) {
    auto more = r.NextElement();
    if (!more) return Fail(more.error());
    if (!*more) break;
    agentConversationStarter s;
    // A null element has no members to read; s stays blank and is still appended, so it counts
    // toward the limit of 3.
    if (!r.TryNull()) {
      if (auto st = r.ObjectBegin(); !st) return Fail(st.error());
      for (;;) {
        std::string_view key;
        auto member = r.NextMember(key);
        if (!member) return Fail(member.error());
        if (!*member) break;
        Status st;
        if (JSONNameEqualFold(key, "label")) {
          st = readStringOrNull(r, s.label);
        } else if (JSONNameEqualFold(key, "prompt")) {
          st = readStringOrNull(r, s.prompt);
        } else {
          // An unknown member's value must still be consumed, or the next NextMember would start
          // at that value instead of a name.
          auto skipped = r.Raw();
          if (!skipped) st = Fail(skipped.error());
        }
        if (!st) return Fail(st.error());
      }
    }
    out.push_back(std::move(s));
  }
  // Refuses text after the array, such as "[] []".
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return out;
}

}  // namespace

// Default reader of both resolvers; the cap matches the one readFamily puts on files.
cli::StdinReader settingsStdinReader() { return cli::ProcessStdinReader(kMaxSettingsInputBytes); }

// The names must stay in step with those readFamily builds from "custom-env".
void addCustomEnvFlags(cli::Command& cmd, std::string_view textUsage) {
  cli::FlagSet& f = cmd.Flags();
  f.String("custom-env", "", "",
           !textUsage.empty()
               ? std::string(textUsage)
               : "Custom environment variables as a JSON object (secret). Values on the command line are visible "
                 "in shell history and process listings; prefer --custom-env-stdin or --custom-env-file. Pass '{}' "
                 "to set an empty map.");
  f.Bool("custom-env-stdin", "", false,
         "Read the custom environment JSON object from standard input. Mutually exclusive with --custom-env and "
         "--custom-env-file.");
  f.String("custom-env-file", "", "",
           "Read the custom environment JSON object from a file (suggested mode: 0600). Mutually exclusive with "
           "--custom-env and --custom-env-stdin.");
}

void addMcpConfigFlags(cli::Command& cmd, bool clearHint) {
  cli::FlagSet& f = cmd.Flags();
  std::string usage =
      "The agent's own MCP servers as a JSON object {\"mcpServers\": {...}} (secret). Values on the command line "
      "are visible in shell history and process listings; prefer --mcp-config-stdin or --mcp-config-file.";
  // Only for commands whose resolver call allows null; elsewhere the hint would offer a value that
  // is refused.
  if (clearHint) usage += " Pass 'null' to clear.";
  f.String("mcp-config", "", "", usage);
  f.Bool("mcp-config-stdin", "", false,
         "Read the MCP configuration JSON object from standard input. Mutually exclusive with --mcp-config and "
         "--mcp-config-file.");
  f.String("mcp-config-file", "", "",
           "Read the MCP configuration JSON object from a file (suggested mode: 0600). Mutually exclusive with "
           "--mcp-config and --mcp-config-stdin.");
}

void applyAgentPermissionFlags(cli::Command& cmd, nlohmann::json& body) {
  // These three decide whether the body is touched at all; the targets below depend on the flags'
  // values. With --public-to-workspace=false alone, the body gets "public_to" and an empty target
  // list.
  const bool modeSet = changed(cmd, "permission-mode");
  const bool workspaceSet = changed(cmd, "public-to-workspace");
  const bool membersSet = changed(cmd, "public-to-member");
  if (!modeSet && !workspaceSet && !membersSet) return;
  body["permission_mode"] = modeSet ? stringFlag(cmd, "permission-mode") : std::string("public_to");
  nlohmann::json targets = nlohmann::json::array();
  if (boolFlag(cmd, "public-to-workspace")) targets.push_back({{"target_type", "workspace"}});
  if (lookup(cmd, "public-to-member")) {
    for (const std::string& id : cmd.Flags().GetStringSlice("public-to-member").value_or(std::vector<std::string>{})) {
      targets.push_back({{"target_type", "member"}, {"target_id", id}});
    }
  }
  body["invocation_targets"] = std::move(targets);
}

Result<std::vector<agentConversationStarter>> parseConversationStarters(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  // Null is caught before decoding, which would refuse it too but without telling the user how to
  // clear the list.
  if (trimmed.empty() || EqualFold(trimmed, "null")) {
    return Fail(Errorf("{}; pass '[]' to clear", kStartersShape));
  }
  auto starters = decodeStarters(text);
  if (!starters) return Fail(Errorf("{}", kStartersShape));
  // Checked after decoding, so malformed text is reported as such whatever its length.
  if (starters->size() > 3) return Fail(Errorf("--conversation-starters must contain at most 3 items"));
  return starters;
}

Status applyConversationStartersFlag(cli::Command& cmd, nlohmann::json& body) {
  if (!changed(cmd, "conversation-starters")) return {};
  auto starters = parseConversationStarters(stringFlag(cmd, "conversation-starters"));
  if (!starters) return Fail(starters.error());
  // Starts as an explicit array because a default json value is null, and an empty list has to be
  // sent as [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : *starters) list.push_back({{"label", s.label}, {"prompt", s.prompt}});
  body["conversation_starters"] = std::move(list);
  return {};
}

// Each failure returns the same prepared error and drops the reader's own, so the message stays
// the same for wrong shape, wrong element type and trailing text.
Result<nlohmann::json> parseCustomArgs(std::string_view text) {
  const Error invalid = Errorf("--custom-args must be a valid JSON array of strings");
  JSONReader r(text);
  // Null is kept apart from []: the first returns a JSON null, the second an empty array.
  if (r.TryNull()) {
    if (!r.Finish()) return Fail(invalid);
    return nlohmann::json(nullptr);
  }
  nlohmann::json args = nlohmann::json::array();
  if (!r.ArrayBegin()) return Fail(invalid);
  for (;;) {
    auto more = r.NextElement();
    if (!more) return Fail(invalid);
    if (!*more) break;
    std::string arg;
    if (!readStringOrNull(r, arg)) return Fail(invalid);
    args.push_back(std::move(arg));
  }
  if (!r.Finish()) return Fail(invalid);
  return args;
}

Result<std::map<std::string, std::string>> parseCustomEnv(std::string_view text) {
  // Only the text form gets here blank, since readFamily refuses blank stdin and file input, so
  // naming --custom-env is right. The message holds a literal '{}' and is passed as a std::string,
  // not as a format literal.
  if (TrimSpace(text).empty()) return Fail(Errorf(std::string("--custom-env: empty input; pass '{}' to clear")));
  // Deliberately free of any part of the input, as the values may be secrets; the reader's error
  // is not wrapped for the same reason.
  const Error invalid = Errorf("--custom-env must be a valid JSON object of string keys and string values");
  std::map<std::string, std::string> env;
  JSONReader r(text);
  if (r.TryNull()) {
    if (!r.Finish()) return Fail(invalid);
    return env;
  }
  if (!r.ObjectBegin()) return Fail(invalid);
  for (;;) {
    std::string_view key;
    auto member = r.NextMember(key);
    if (!member) return Fail(invalid);
    if (!*member) break;
    std::string name(key);  // key is valid only until the next read
    std::string value;
    // Reads a plain string and not readStringOrNull, so {"A":null} fails, whereas a null among the
    // custom arguments becomes "".
    if (!r.String(value)) return Fail(invalid);
    env[std::move(name)] = std::move(value);  // of repeated keys the last wins
  }
  if (!r.Finish()) return Fail(invalid);
  return env;
}

Result<customEnvInput> resolveCustomEnv(cli::Command& cmd, const cli::StdinReader& readStdin) {
  auto in = readFamily(cmd, "custom-env", "; pass '{}' to clear", readStdin);
  if (!in) return Fail(in.error());
  customEnvInput out;
  // given stays false here. An empty env with given true is a different answer: the user passed
  // '{}' or null.
  if (!in->given) return out;
  auto env = parseCustomEnv(in->text);
  if (!env) return Fail(env.error());
  out.env = std::move(*env);
  out.given = true;
  return out;
}

Result<std::string> parseMcpJSONObject(std::string_view label, std::string_view text, bool allowNull) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) {
    if (allowNull) return Fail(Errorf("{}: empty input; pass 'null' to clear or a JSON object to set", label));
    return Fail(Errorf("{}: empty input; pass a JSON object", label));
  }
  JSONReader r(trimmed);
  auto kind = r.Peek();
  // The order matters: Peek notes the kind without consuming, Raw consumes one whole value, Finish
  // rejects anything after it. "{} {}" passes the first two and fails the last.
  bool valid = kind.has_value() && r.Raw().has_value() && r.Finish().has_value();
  if (!valid) {
    if (allowNull) return Fail(Errorf("{} must be a valid JSON object, or 'null' to clear", label));
    return Fail(Errorf("{} must be a valid JSON object", label));
  }
  // Only lower-case null arrives here; "NULL" is not JSON and failed above.
  if (*kind == JSONReader::Kind::kNull) {
    if (allowNull) return std::string("null");
    return Fail(Errorf("{} must be a JSON object, not null", label));
  }
  if (*kind != JSONReader::Kind::kObject) {
    if (allowNull) return Fail(Errorf("{} must be a JSON object, or 'null' to clear", label));
    return Fail(Errorf("{} must be a JSON object", label));
  }
  return std::string(trimmed);
}

Result<mcpJSONInput> resolveMcpJSONObject(cli::Command& cmd, std::string_view family, bool allowNull,
                                          const cli::StdinReader& readStdin) {
  auto in = readFamily(cmd, family, allowNull ? "; pass 'null' to clear" : "", readStdin);
  if (!in) return Fail(in.error());
  mcpJSONInput out;
  if (!in->given) return out;
  // The label is the text form's name even when the input came from stdin or a file, so shape
  // errors name --server-config for --server-config-stdin too.
  auto text = parseMcpJSONObject("--" + std::string(family), in->text, allowNull);
  if (!text) return Fail(text.error());
  out.text = std::move(*text);
  out.given = true;
  return out;
}

std::vector<std::string> cleanSkillIDsFlag(cli::Command& cmd) {
  std::vector<std::string> out;
  if (!lookup(cmd, "skill-ids")) return out;
  for (const std::string& id : cmd.Flags().GetStringSlice("skill-ids").value_or(std::vector<std::string>{})) {
    // Trimmed before the blank test, so the " " in "c, ,d" is dropped.
    std::string_view trimmed = TrimSpace(id);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

Error validateAgentMaxConcurrentTasksFlag(int32_t value) {
  // An Error converts to true when it holds a failure. Its message is the tail of the new one: 51
  // gives "--max-concurrent-tasks must be between 1 and 50 (got 51)".
  if (Error err = cli::ValidateMaxConcurrentTasks(value)) {
    return WrapWithText(err, fmt::format("--max-concurrent-tasks {} (got {})", err.Message(), value));
  }
  return {};
}

}  // namespace kelm::cmd
