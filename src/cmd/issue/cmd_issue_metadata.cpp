/*
 * Turns text typed on the command line into JSON metadata values, exchanges them with an issue's
 * metadata endpoint and prints what comes back. Typing has two steps: parseMetadataValue settles
 * the JSON text, and encodeMetadataValue parses it into the value a request carries, so a bad
 * value is refused before anything goes out. The command handlers check required flags, let
 * startIssueRequest resolve the issue, call the server, pass the answer through checkAnswer and
 * print it as --output asks. AttachIssueMetadata declares the flags that those handlers read by
 * name, so the two must change together.
 */
#include "cmd/issue/cmd_issue_metadata.h"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "cli/errors.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// One whole JSON document, nothing before or after it but blanks.
std::optional<json> parseWholeJSON(std::string_view text) {
  // accept reads to the end of the text, so "007" and "1 2" stop here, before DecodeJSON sees
  // them.
  if (!json::accept(text)) return std::nullopt;
  auto j = DecodeJSON(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::string jsonString(std::string_view text) { return ToJSON(json(std::string(text))); }

}  // namespace

Result<std::string> parseMetadataValue(std::string_view value, std::string_view forcedType) {
  if (forcedType.empty()) {
    // The typed text is returned, not a fresh serialization, so 3.10 is still 3.10 after this
    // step. Null, objects and lists parse too, but fail the type test and drop through to
    // jsonString.
    if (auto j = parseWholeJSON(value); j && (j->is_boolean() || j->is_number() || j->is_string())) {
      return std::string(value);
    }
    return jsonString(value);
  }
  if (forcedType == "bool") {
    if (value == "true" || value == "false") return std::string(value);
    return Fail(Errorf("value {} is not a valid bool (expected true or false)", Quote(value)));
  }
  if (forcedType == "number") {
    // The parsed float serves as a check and is then dropped. The text itself goes on, so this
    // step loses no digits.
    if (!ParseFloat64(value)) return Fail(Errorf("value {} is not a valid number", Quote(value)));
    return std::string(value);
  }
  if (forcedType == "string") return jsonString(value);
  return Fail(Errorf("unknown --type {} (expected string, number, or bool)", Quote(forcedType)));
}

namespace {

// The typed value as it goes into a request body. A text the float reader
// took but JSON does not ("+1", ".5", "Inf", "007") fails here, before
// anything is sent.
Result<json> encodeMetadataValue(std::string_view raw) {
  if (auto j = parseWholeJSON(raw)) return std::move(*j);
  return Fail(Errorf("json: invalid value {} in request body", Quote(raw)));
}

}  // namespace

Result<std::string> buildMetadataFilterQueryParam(const std::vector<std::string>& entries) {
  // Without this early return an empty list would come out as "{}", a filter text, instead of no
  // text at all.
  if (entries.empty()) return std::string();
  json filter = json::object();
  for (const std::string& entry : entries) {
    // The first '=' splits the entry, so a=b=c gives key a and value b=c. Position 0 means an
    // empty key and is refused, while "k=" passes with an empty value. Blanks are not trimmed: " n
    // =2" has the key " n ".
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Fail(Errorf("--metadata {} must be in key=value form", Quote(entry)));
    }
    std::string key = entry.substr(0, eq);
    // This has to come before the assignment below, because filter[key] would silently replace the
    // earlier value.
    if (filter.contains(key)) {
      return Fail(Errorf("--metadata key {} given more than once; combine into a single filter", Quote(key)));
    }
    auto typed = parseMetadataValue(std::string_view(entry).substr(eq + 1), "");
    if (!typed) return Fail(Wrapf(typed.error(), "--metadata {}", key));
    // The JSON text is parsed back into a value before it is stored. Stored as text, true would be
    // sent as the string "true".
    auto value = encodeMetadataValue(*typed);
    if (!value) return Fail(Wrapf(value.error(), "--metadata {}: encode value", key));
    filter[key] = std::move(*value);
  }
  return ToJSON(filter);
}

// nlohmann's parser stores 3 as unsigned, -3 as signed and 3.0 as a float, so whole numbers can
// reach any of the three numeric cases. Each case has to print them as plain digits.
std::string formatMetadataValue(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // Up to INT64_MAX the digits are exact. Above it they go through a double and may change:
      // 18446744073709551615 prints as 18446744073709552000.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return std::to_string(u);
      // Beyond int64 the value is read as the float the server's JSON means.
      return FormatFloatPlain(static_cast<double>(u));
    }
    case json::value_t::number_float: {
      double d = v.get<double>();
      // The limits are -2^63 and 2^63. The upper one is excluded because 2^63 does not fit int64,
      // and casting it would be undefined. So 3.0 prints as 3, while 9.3e18 goes on to
      // FormatFloatPlain.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return FormatFloatPlain(d);
    }
    default:
      return ToJSON(v);
  }
}

std::string metadataTypeName(const json& v) {
  if (v.is_boolean()) return "bool";
  // is_number covers signed, unsigned and float storage alike, so no case per storage type is
  // needed here.
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  return "unknown";
}

void printMetadataTable(std::ostream& w, const json& metadata) {
  std::vector<std::vector<std::string>> rows;
  if (metadata.is_object()) {
    // nlohmann's object map orders keys by std::string's <, which is byte order.
    for (const auto& [key, value] : metadata.items()) {
      rows.push_back({key, formatMetadataValue(value), metadataTypeName(value)});
    }
  }
  cli::PrintTable(w, {"KEY", "VALUE", "TYPE"}, rows);
}

// ---- the commands ----

namespace {

constexpr const char* kMetadataSetLong =
    "Set a single metadata key value. The value is JSON-parsed by default:\n"
    "  --value true / --value false  \u2192 bool\n"
    "  --value 3 / --value 3.14      \u2192 number\n"
    "  --value waiting               \u2192 string\n"
    "Use --type to force a specific type. Quote like '\"42\"' (JSON-escaped) to force\n"
    "a string when the bare value would otherwise sniff as a number or bool.";

// Needs the issueID that startIssueRequest filled in. Set and delete append a slash and the
// escaped key to this path.
std::string metadataPath(const issueRequest& r) { return "/api/issues/" + PathEscape(r.issueID) + "/metadata"; }

// The `metadata` member of an answer; null when it has none.
json metadataOf(const json& answer) {
  // A null answer passes checkAnswer and ends up here, giving null metadata: "null" in JSON
  // output, the bare header in a table.
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("metadata");
  return it == answer.end() ? json(nullptr) : *it;
}

// A metadata answer is an object (or null); a list or a scalar is a
// decoding failure.
Status checkAnswer(const json& answer) {
  // Looks at the outer answer alone. A metadata member that is itself a list passes and is left to
  // the printing code.
  if (answer.is_object() || answer.is_null()) return {};
  return Fail(shapeError("answer", answer, "object"));
}

Error printMetadata(cli::Command& cmd, const json& metadata) {
  if (outputFlag(cmd) == "json") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), metadata); !st) return st.error();
    return {};
  }
  printMetadataTable(cmd.OutOrStdout(), metadata);
  return {};
}

// An omitted --key and an empty one give the same error. Callers run this before
// startIssueRequest, so a missing key costs no request.
Result<std::string> requiredKey(cli::Command& cmd) {
  std::string key = cmd.Flags().GetString("key").value_or("");
  if (key.empty()) return Fail(Errorf("--key is required"));
  return key;
}

// A failure that yields no HTTPError counts as something other than a 404, so list reports it
// instead of showing empty metadata.
bool isNotFound(const Error& e) {
  const auto* he = As<cli::HTTPError>(e);
  return he && he->StatusCode == 404;
}

Error runIssueMetadataList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, metadataPath(r), &answer, cli::AnswerShape::object); !st) {
    if (!isNotFound(st.error())) return Wrap(st.error(), "list metadata");
    // A 404 means "no metadata" only for an issue that exists. One named by
    // its key was fetched while resolving; a UUID was taken as typed and
    // may name no issue at all.
    if (cli::isFullUUID(args[0])) {
      if (auto issue = r.client.GetJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID)); !issue) {
        return Wrap(issue.error(), "list metadata");
      }
    }
    // Takes the shape of a server answer, so the check and the printing below need no special
    // case: {} in JSON, the header alone in a table.
    answer = {{"metadata", json::object()}};
  }
  if (auto st = checkAnswer(answer); !st) return Wrap(st.error(), "list metadata");
  return printMetadata(cmd, metadataOf(answer));
}

Error runIssueMetadataGet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto key = requiredKey(cmd);
  if (!key) return key.error();
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, metadataPath(r), &answer,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "get metadata");
  if (auto st = checkAnswer(answer); !st) return Wrap(st.error(), "get metadata");
  json metadata = metadataOf(answer);
  // metadata is not const, so [] on a missing key would insert it as null. This test keeps an
  // absent key an error, while a stored null is found and printed.
  if (!metadata.is_object() || !metadata.contains(*key)) return Errorf("key {} not found on issue", Quote(*key));
  const json& value = metadata[*key];
  if (outputFlag(cmd) == "json") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), value); !st) return st.error();
    return {};
  }
  cli::PrintTable(cmd.OutOrStdout(), {"KEY", "VALUE", "TYPE"},
                  {{*key, formatMetadataValue(value), metadataTypeName(value)}});
  return {};
}

Error runIssueMetadataSet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto key = requiredKey(cmd);
  if (!key) return key.error();
  cli::FlagSet& fl = cmd.Flags();
  // Changed tells --value "" from no --value at all. The first is valid and sends an empty string.
  if (!fl.Changed("value")) return Errorf("--value is required");
  auto typed = parseMetadataValue(fl.GetString("value").value_or(""), fl.GetString("type").value_or(""));
  if (!typed) return typed.error();
  // Typing and encoding come before startIssueRequest, so a refused value sends nothing, not even
  // the issue lookup. For example, 007 with --type number passes the float check above and fails
  // here.
  auto value = encodeMetadataValue(*typed);
  if (!value) return Wrap(value.error(), "set metadata");
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.PutJSON(r.ctx, metadataPath(r) + "/" + PathEscape(*key), json{{"value", *value}}, &answer,
                                 cli::AnswerShape::object);
      !st) {
    return Wrap(st.error(), "set metadata");
  }
  if (auto st = checkAnswer(answer); !st) return Wrap(st.error(), "set metadata");
  return printMetadata(cmd, metadataOf(answer));
}

Error runIssueMetadataDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto key = requiredKey(cmd);
  if (!key) return key.error();
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  // No body is asked of the DELETE, so the remaining keys have to come from the GET that follows.
  if (auto st = r.client.DeleteJSONResponse(r.ctx, metadataPath(r) + "/" + PathEscape(*key), nullptr,
                                            cli::AnswerShape::none); !st) {
    return Wrap(st.error(), "delete metadata");
  }
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, metadataPath(r), &answer, cli::AnswerShape::object); !st) {
    // The key is gone; only the listing of what is left failed.
    if (outputFlag(cmd) == "json") {
      if (auto p = cli::PrintJSON(cmd.OutOrStdout(), json{{"deleted", true}}); !p) return p.error();
      return {};
    }
    cmd.OutOrStdout() << "Key deleted.\n";
    return {};
  }
  if (auto st = checkAnswer(answer); !st) return Wrap(st.error(), "delete metadata");
  return printMetadata(cmd, metadataOf(answer));
}

}  // namespace

void AttachIssueMetadata(cli::Command& root) {
  const char* output = "Output format: table or json";
  const char* key = "Metadata key (required)";
  attachIssueCommand(root, "metadata list", runIssueMetadataList).Flags().String("output", "", "table", output);

  cli::Command& get = attachIssueCommand(root, "metadata get", runIssueMetadataGet);
  // get starts out with json where the other commands start with table, so a plain call prints 42
  // and not a row.
  get.Flags().String("output", "", "json", output);
  get.Flags().String("key", "", "", key);

  cli::Command& set = attachIssueCommand(root, "metadata set", runIssueMetadataSet);
  set.long_desc = kMetadataSetLong;
  set.Flags().String("output", "", "table", output);
  set.Flags().String("key", "", "", key);
  set.Flags().String("value", "", "", "Metadata value (required)");
  // The empty default is what parseMetadataValue takes as automatic typing. Other words are
  // accepted by the flag and refused there.
  set.Flags().String("type", "", "",
                     "Force value type: string, number, or bool (default: auto-infer via JSON parsing)");

  cli::Command& del = attachIssueCommand(root, "metadata delete", runIssueMetadataDelete);
  del.Flags().String("output", "", "table", output);
  del.Flags().String("key", "", "", key);
}

}  // namespace kelm::cmd
