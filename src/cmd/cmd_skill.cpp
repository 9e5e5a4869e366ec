// `skill`: the workspace's skills, their extra files and their labels, and
// the import of a skill from a URL or a local archive. Skill bodies can be
// large: reads that may carry them go through the stall-aware client, and
// content read from standard input or a file is capped.

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/transport/client.h"
#include "cli/input/command_input.h"
#include "cli/errors.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cli/stall.h"
#include "cli/text_helpers.h"
#include "cmd/answer.h"
#include "cmd/planning/cmd_label.h"
#include "cmd/cmd_skill.h"
#include "cmd/families.h"
#include "cmd/root.h"
#include "platform/fs.h"

namespace kelm::cmd {

using nlohmann::json;

namespace {

// The run functions turn a command's flags and arguments into requests under /api/skills and print
// the answer as JSON, a table or a one-line message. Their usual path is: build the client, check
// the input, open a context with a deadline, send, cancel the context, wrap a failure with the
// operation's name, print. Content for create, update and files upsert is settled by
// resolveSkillContentFlag, and a failed import is first offered to handleSkillImportError.
// AttachSkill binds the functions to the command tree and defines the flags they read, so a flag
// renamed in one place must be renamed in the other.
bool isJSON(cli::Command& cmd) { return wantsJSON(cmd); }

// The long deadline of calls the service may take a while over (refresh,
// search, import), and a client whose own per-request limit is raised to it
// so the limit does not end the request first.
Duration longDeadline() { return cli::AtLeastAPITimeout(std::chrono::seconds(60)); }

// Works on a copy of the client's options and swaps in a new HTTP client built from them. A limit
// that is already long enough stays: with 60 s asked for, a client at 90 s is untouched and one at
// 30 s is rebuilt. Call it before the request is sent.
void raiseClientLimit(cli::APIClient& client, Duration limit) {
  net::ClientOptions opts = client.HTTPClient->net().options();
  if (opts.timeout >= limit) return;
  opts.timeout = limit;
  client.HTTPClient = std::make_unique<cli::HTTPClient>(std::move(opts));
}

// Accepts any JSON value, not just an object: "[1,2]" and "null" both pass. An empty string is not
// JSON and fails, so callers must first test whether the flag was given at all.
Result<json> parseConfigFlag(cli::Command& cmd) {
  std::string text = cmd.Flags().GetString("config").value_or("");
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Fail(Errorf("--config must be valid JSON: {}", e.what()));
  }
}

// Keeps an id to one path segment: "s/1" becomes "s%2F1", so a slash in an argument cannot select
// another route. Every id placed in a path goes through here.
std::string pathSegment(std::string_view id) { return PathEscape(id); }

// ---- skill list / get / create / update / delete / refresh / search ----

void printSkillRows(cli::Command& cmd, const std::vector<const json*>& skills) {
  // The rows are read through pointers, so one skill and a whole list share this table without
  // copying. The pointed-to values must outlive the call.
  std::vector<std::vector<std::string>> rows;
  for (const json* s : skills) {
    rows.push_back({cli::strVal(*s, "id"), cli::strVal(*s, "name"), cli::strVal(*s, "description"),
                    cli::strVal(*s, "created_at")});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "NAME", "DESCRIPTION", "CREATED_AT"}, rows);
}

// The answer is held in one JSON value, and the table rows point into it, so it must stay alive
// and unchanged until they are printed.
Error runSkillList(cli::Command& cmd, const std::vector<std::string>&) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json skills;
  auto st = client->GetJSON(ctx, "/api/skills", &skills, cli::AnswerShape::list);
  // Cancelled before the status is looked at, so the context is released on the failure path as
  // well. The other commands keep the same order.
  cancel();
  if (!st) return Wrap(st.error(), "list skills");
  if (isJSON(cmd)) return printJSONTo(cmd, skills);
  std::vector<const json*> rows;
  // An answer that is not an array leaves the rows empty, and the table is then just its header.
  if (skills.is_array()) {
    for (const json& s : skills) rows.push_back(&s);
  }
  printSkillRows(cmd, rows);
  return {};
}

// The query asks for bodies or metadata, but the table shows the same four columns either way;
// fetched content is visible only in the JSON output.
Error runSkillGet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = newSkillAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::StallAwareContext(cmd.Ctx());
  json skill;
  auto st = client->GetJSON(ctx, "/api/skills/" + pathSegment(args[0]) + skillIncludeQuery(cmd), &skill,
                            cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "get skill");
  if (isJSON(cmd)) return printJSONTo(cmd, skill);
  printSkillRows(cmd, {&skill});
  return {};
}

// Sends only what was filled in, and takes the name as typed: " lint " keeps its spaces. Update
// follows other rules for empty values, so the two bodies are built separately.
Error runSkillCreate(cli::Command& cmd, const std::vector<std::string>&) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  cli::FlagSet& f = cmd.Flags();
  // The ordered type keeps members in the order they are added, so the request body reads name,
  // description, content, config.
  nlohmann::ordered_json body;
  std::string name = f.GetString("name").value_or("");
  // Checked before the content is resolved, so a missing name is reported without waiting on
  // standard input.
  if (name.empty()) return Errorf("--name is required");
  body["name"] = name;
  // An empty description counts as not given here, whereas update sends it.
  if (std::string d = f.GetString("description").value_or(""); !d.empty()) body["description"] = d;
  auto content = resolveSkillContentFlag(cmd);
  if (!content) return content.error();
  // Only an inline --content "" can be given and empty at this point, because empty input from
  // standard input or a file has already failed. Create drops it; update sends it.
  if (content->given && !content->text.empty()) body["content"] = content->text;
  // Tests whether the flag was given, not its value, so --config "" reaches the parser and is
  // refused instead of being silently ignored.
  if (f.Changed("config")) {
    auto cfg = parseConfigFlag(cmd);
    if (!cfg) return cfg.error();
    body["config"] = *cfg;
  }
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json skill;
  auto st = client->PostJSON(ctx, "/api/skills", body, &skill, cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "create skill");
  if (isJSON(cmd)) return printJSONTo(cmd, skill);
  cli::Printf(cmd.OutOrStdout(), "Skill created: {} ({})\n", cli::strVal(skill, "name"), cli::strVal(skill, "id"));
  return {};
}

// A partial update: a field is sent when its flag was given, even with an empty value. `update s-1
// --name "" --content ""` sends both members as empty strings, while flags left out add no member,
// so the request does not mention those fields.
Error runSkillUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  cli::FlagSet& f = cmd.Flags();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (f.Changed("name")) body["name"] = f.GetString("name").value_or("");
  if (f.Changed("description")) body["description"] = f.GetString("description").value_or("");
  auto content = resolveSkillContentFlag(cmd);
  if (!content) return content.error();
  if (content->given) body["content"] = content->text;
  if (f.Changed("config")) {
    auto cfg = parseConfigFlag(cmd);
    if (!cfg) return cfg.error();
    body["config"] = *cfg;
  }
  // Counts members, not values: --config null adds a member holding null and so is an update. This
  // is reached only after content input has been read and checked.
  if (body.empty()) return Errorf("no fields to update; use --name, --description, --content, or --config");
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json skill;
  auto st = client->PutJSON(ctx, "/api/skills/" + pathSegment(args[0]), body, &skill, cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "update skill");
  if (isJSON(cmd)) return printJSONTo(cmd, skill);
  cli::Printf(cmd.OutOrStdout(), "Skill updated: {} ({})\n", cli::strVal(skill, "name"), cli::strVal(skill, "id"));
  return {};
}

// The question comes before the client is built, so declining works even when no server is
// configured.
Error runSkillDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  std::ostream& out = cmd.OutOrStdout();
  if (!cmd.Flags().GetBool("yes").value_or(false)) {
    cli::Printf(out, "Are you sure you want to delete skill {}? This cannot be undone. [y/N] ", args[0]);
    // The prompt ends without a newline; unflushed, it could stay in the buffer while the program
    // waits for the answer.
    out.flush();
    // At most 64 KiB is read. A failed read becomes an empty answer, which declines, so the
    // deletion needs an explicit yes or --yes.
    auto line = cli::ReadStdinLine(64 * 1024);
    // Case and surrounding space do not matter: "YES  " becomes "yes" and is accepted. Anything
    // but "y" or "yes" aborts.
    std::string answer = line ? std::string(TrimSpace(AsciiToLower(*line))) : std::string();
    if (answer != "y" && answer != "yes") {
      out << "Aborted.\n";
      // Declining is not an error, so the exit code is 0.
      return {};
    }
  }
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  auto st = client->DeleteJSON(ctx, "/api/skills/" + pathSegment(args[0]), cli::AnswerShape::none);
  cancel();
  if (!st) return Wrap(st.error(), "delete skill");
  cli::Printf(out, "Skill deleted: {}\n", args[0]);
  return {};
}

// The id in the path is all this request carries, and the body is an empty object. One limit value
// serves both the client and the context, since the shorter of the two would end the call.
Error runSkillRefresh(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  const Duration limit = longDeadline();
  raiseClientLimit(*client, limit);
  auto [ctx, cancel] = WithTimeout(cmd.Ctx(), limit);
  json skill;
  auto st = client->PostJSON(ctx, "/api/skills/" + pathSegment(args[0]) + "/refresh", json::object(), &skill,
                             cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "refresh skill");
  if (isJSON(cmd)) return printJSONTo(cmd, skill);
  cli::Printf(cmd.OutOrStdout(), "Skill updated from source: {} ({})\n", cli::strVal(skill, "name"),
                                 cli::strVal(skill, "id"));
  return {};
}

Error runSkillSearch(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  // Trimmed before the check, so a query of blanks only is refused. Inner spaces stay and are
  // escaped: "  a b " is sent as q=a+b.
  std::string_view q = TrimSpace(args[0]);
  if (q.empty()) return Errorf("query is required");
  const Duration limit = longDeadline();
  raiseClientLimit(*client, limit);
  auto [ctx, cancel] = WithTimeout(cmd.Ctx(), limit);
  json hits;
  auto st = client->GetJSON(ctx, "/api/skills/search?q=" + QueryEscape(q), &hits, cli::AnswerShape::list);
  cancel();
  if (!st) return Wrap(st.error(), "search skills");
  if (isJSON(cmd)) return printJSONTo(cmd, hits);
  std::vector<std::vector<std::string>> rows;
  // As in the list command, an answer that is not an array prints the header alone.
  if (hits.is_array()) {
    for (const json& h : hits) {
      rows.push_back({cli::strVal(h, "name"), cli::strVal(h, "url"), cli::strVal(h, "source"),
                      cli::strVal(h, "install_count"), cli::strVal(h, "description")});
    }
  }
  cli::PrintTable(cmd.OutOrStdout(), {"NAME", "URL", "SOURCE", "INSTALLS", "DESCRIPTION"}, rows);
  return {};
}

// ---- import ----

const json& objectMember(const json& o, const char* key) {
  // One shared empty object stands in for a missing member, so callers can read fields of the
  // result without testing for it. Both outcomes are references, the found one into o, so o must
  // outlive the result.
  static const json empty = json::object();
  if (!o.is_object()) return empty;
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? *it : empty;
}

// Checks run from the source to the strategy: with both --url and --file and a bad strategy, the
// exclusivity error is the one reported. Nothing is read or sent until all of them pass.
Error runSkillImport(cli::Command& cmd, const std::vector<std::string>&) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  cli::FlagSet& f = cmd.Flags();
  const std::string url = f.GetString("url").value_or("");
  const std::string file = f.GetString("file").value_or("");
  if (url.empty() && file.empty()) return Errorf("either --url or --file is required");
  if (!url.empty() && !file.empty()) return Errorf("--url and --file are mutually exclusive");
  const std::string strategy = f.GetString("on-conflict").value_or("");
  // The match is exact and case-sensitive, so "Overwrite" is refused. Leaving the flag out yields
  // its default, "fail", which passes.
  if (strategy != "fail" && strategy != "skip" && strategy != "overwrite" && strategy != "rename") {
    return Errorf("--on-conflict must be one of: fail, overwrite, rename, skip");
  }
  const Duration limit = longDeadline();
  // Opened before the archive is read, so the time spent reading the file counts towards the same
  // deadline.
  auto [ctx, cancel] = WithTimeout(cmd.Ctx(), limit);
  json result = json::object();
  Status st;
  if (!file.empty()) {
    // The whole archive is held in memory, which the size limit bounds.
    auto data = platform::ReadFile(file, kSkillArchiveLimit);
    if (!data) {
      cancel();
      return Wrap(data.error(), "read skill archive");
    }
    st = client->ImportSkillFile(ctx, *data, skillArchiveName(file), strategy, &result, cli::AnswerShape::object);
  } else {
    raiseClientLimit(*client, limit);
    // The member is spelled with an underscore, unlike the flag. The strategy is sent even when it
    // is the default.
    nlohmann::ordered_json body = {{"url", url}, {"on_conflict", strategy}};
    st = client->PostJSON(ctx, "/api/skills/import", body, &result, cli::AnswerShape::object);
  }
  cancel();
  if (!st) {
    // A non-empty return means the result has already been printed and the error carries its
    // reason, so it is passed on unwrapped. An empty one means nothing was printed and the
    // ordinary error handling below applies.
    if (Error handled = handleSkillImportError(cmd, st.error())) return handled;
    // Building the multipart body fails with the client's own words.
    if (!As<cli::HTTPError>(st.error()) && !As<cli::NetworkError>(st.error())) {
      // Only an error that is neither an HTTP nor a network error, and that starts with one of
      // these prefixes, is returned as it is. All others get "import skill" in front. The prefixes
      // must match the client's wording exactly, or the message changes.
      const std::string msg = st.error().Message();
      for (const char* p : {"create form file: ", "write file data: ", "write on_conflict field: ",
                            "close multipart writer: "}) {
        if (msg.starts_with(p)) return st.error();
      }
    }
    return Wrap(st.error(), "import skill");
  }
  return printSkillImportResult(cmd, result);
}

// ---- files ----

Error runSkillFilesList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = newSkillAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::StallAwareContext(cmd.Ctx());
  json files;
  auto st = client->GetJSON(ctx, "/api/skills/" + pathSegment(args[0]) + "/files" + skillIncludeQuery(cmd), &files,
                            cli::AnswerShape::list);
  cancel();
  if (!st) return Wrap(st.error(), "list skill files");
  if (isJSON(cmd)) return printJSONTo(cmd, files);
  // Decides both the cells of each row and the header below: four columns with content, five with
  // SIZE otherwise. The two places must agree or the cells shift under the wrong headings.
  const bool withContent = cmd.Flags().GetBool("with-content").value_or(false);
  std::vector<std::vector<std::string>> rows;
  if (files.is_array()) {
    for (const json& fl : files) {
      if (withContent) {
        rows.push_back({cli::strVal(fl, "id"), cli::strVal(fl, "path"), cli::strVal(fl, "created_at"),
                        cli::strVal(fl, "updated_at")});
      } else {
        rows.push_back({cli::strVal(fl, "id"), cli::strVal(fl, "path"), skillFileSizeCell(fl),
                        cli::strVal(fl, "created_at"), cli::strVal(fl, "updated_at")});
      }
    }
  }
  if (withContent) {
    cli::PrintTable(cmd.OutOrStdout(), {"ID", "PATH", "CREATED_AT", "UPDATED_AT"}, rows);
  } else {
    cli::PrintTable(cmd.OutOrStdout(), {"ID", "PATH", "SIZE", "CREATED_AT", "UPDATED_AT"}, rows);
  }
  return {};
}

// The path is checked before the content is resolved, so a missing --path is reported without
// consuming standard input.
Error runSkillFilesUpsert(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  const std::string path = cmd.Flags().GetString("path").value_or("");
  if (path.empty()) return Errorf("--path is required");
  auto content = resolveSkillContentFlag(cmd);
  if (!content) return content.error();
  // Covers two cases: no content flag at all, and --content "". Empty standard input or an empty
  // file has already failed with its own message.
  if (!content->given || content->text.empty()) return Errorf("--content is required");
  // The file's path travels in the body, so it needs no escaping and may contain slashes.
  nlohmann::ordered_json body = {{"path", path}, {"content", content->text}};
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json file;
  auto st = client->PutJSON(ctx, "/api/skills/" + pathSegment(args[0]) + "/files", body, &file,
                            cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "upsert skill file");
  if (isJSON(cmd)) return printJSONTo(cmd, file);
  cli::Printf(cmd.OutOrStdout(), "Skill file upserted: {} ({})\n", cli::strVal(file, "path"),
                                 cli::strVal(file, "id"));
  return {};
}

// Removes the file without asking, unlike the deletion of a skill. The two ids are escaped
// separately, so a slash in either cannot move the boundary between them.
Error runSkillFilesDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  auto st = client->DeleteJSON(ctx, "/api/skills/" + pathSegment(args[0]) + "/files/" + pathSegment(args[1]),
                               cli::AnswerShape::none);
  cancel();
  if (!st) return Wrap(st.error(), "delete skill file");
  cli::Printf(cmd.OutOrStdout(), "Skill file deleted: {}\n", args[1]);
  return {};
}

// ---- labels ----

json skillLabels(const json& answer) {
  // Anything but an array becomes null, so an answer of {} prints "null" as JSON and a bare header
  // as a table.
  json labels = labelsOf(answer);
  return labels.is_array() ? labels : json(nullptr);
}

// The shared ending of the label commands. It reads --output and --full-id, so a command that
// calls it should define both.
Error printSkillLabels(cli::Command& cmd, const json& labels) {
  if (isJSON(cmd)) return printJSONTo(cmd, labels);
  printLabelTable(cmd.OutOrStdout(), labels, cmd.Flags().GetBool("full-id").value_or(false));
  return {};
}

Error runSkillLabelList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json answer;
  auto st = client->GetJSON(ctx, "/api/skills/" + pathSegment(args[0]) + "/labels", &answer, cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "list skill labels");
  return printSkillLabels(cmd, skillLabels(answer));
}

// Takes the skill from args[0] and the label from args[1], resolves the label to an id, then
// attaches or detaches it and prints the labels that result. Attaching gets that list from the
// POST answer; detaching needs a second request, because the DELETE answer is not read.
Error runSkillLabelChange(cli::Command& cmd, const std::vector<std::string>& args, bool add) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  // One deadline for the lookup and every request after it.
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  // The last argument narrows the lookup to skill labels. A full UUID is used without a lookup,
  // while a prefix such as "0a1b2c3d" costs a request for the label list.
  auto label = cli::resolveLabelID(ctx, *client, args[1], "skill");
  if (!label) {
    cancel();
    // The resolver's own failures already begin "resolve label: ".
    const std::string msg = label.error().Message();
    return msg.starts_with("resolve label: ") ? label.error() : Wrap(label.error(), "resolve label");
  }
  const std::string base = "/api/skills/" + pathSegment(args[0]) + "/labels";
  json answer;
  if (add) {
    nlohmann::ordered_json body = {{"label_id", label->ID}};
    auto st = client->PostJSON(ctx, base, body, &answer, cli::AnswerShape::object);
    cancel();
    if (!st) return Wrap(st.error(), "attach label");
    return printSkillLabels(cmd, skillLabels(answer));
  }
  // The context is cancelled only on failure here, because the re-read after a successful detach
  // still needs it.
  auto st = client->DeleteJSON(ctx, base + "/" + pathSegment(label->ID), cli::AnswerShape::none);
  if (!st) {
    cancel();
    return Wrap(st.error(), "detach label");
  }
  // The detach is done; a failing re-read only loses the listing.
  st = client->GetJSON(ctx, base, &answer, cli::AnswerShape::object);
  cancel();
  if (!st) {
    // Still a success, but the JSON is then an object instead of the usual list, so a script
    // reading this command's output has to expect both.
    if (isJSON(cmd)) return printJSONTo(cmd, json{{"detached", true}});
    cmd.OutOrStdout() << "Label detached.\n";
    return {};
  }
  return printSkillLabels(cmd, skillLabels(answer));
}

// A run function receives only the command and its arguments, so the direction of the change is
// fixed by this wrapper and the next.
Error runSkillLabelAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  return runSkillLabelChange(cmd, args, true);
}
Error runSkillLabelRemove(cli::Command& cmd, const std::vector<std::string>& args) {
  return runSkillLabelChange(cmd, args, false);
}

// Defines the three flags that resolveSkillContentFlag reads. The exclusivity is only described
// here; that function enforces it.
void addContentFlags(cli::FlagSet& f, const char* what) {
  f.String("content", "", "", fmt::format("{} (mutually exclusive with --content-stdin and --content-file)", what));
  f.Bool("content-stdin", "", false,
         "Read the content from standard input (mutually exclusive with --content and --content-file)");
  f.String("content-file", "", "",
           "Read the content from a UTF-8 file (mutually exclusive with --content and --content-stdin)");
}

}  // namespace

// ---- shared helpers ----

Result<cli::APIClient> newSkillAPIClient(cli::Command& cmd) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client;
  // Only the HTTP client is replaced; the rest of what newAPIClient set up is kept. Callers pair
  // it with StallAwareContext, since an ordinary deadline on the context would still cut off a
  // long but steady download.
  client->HTTPClient = cli::NewStallAwareHTTPClient();
  return client;
}

// The result starts with "?", so it must come last in the path, with no other query before it. A
// command that lacks the flag gets the metadata form.
std::string skillIncludeQuery(cli::Command& cmd) {
  return cmd.Flags().GetBool("with-content").value_or(false) ? "?include=content" : "?include=metadata";
}

std::string skillFileSizeCell(const json& file) {
  // A value that is not an object gets the end iterator, and the next line tests the type again
  // before using it, so such a value falls through to the text form.
  auto it = file.is_object() ? file.find("size") : file.end();
  if (file.is_object() && it != file.end() && it->is_number()) {
    // Reading as a double accepts integers and fractions alike: 1536 gives "1.5 KiB" and -3.7 is
    // cut to "-3 B".
    double v = it->get<double>();
    // Truncated towards zero; values outside int64 (or NaN) are clamped
    // rather than converted with undefined behaviour.
    int64_t n = 0;
    // NaN must be tested first: it fails both comparisons below and would otherwise reach the
    // cast. The bounds lie just inside the int64 range of about ±9.22e18, so whatever gets to the
    // cast fits.
    if (std::isnan(v)) n = 0;
    else if (v >= 9.2e18) n = INT64_MAX;
    else if (v <= -9.2e18) n = INT64_MIN;
    else n = static_cast<int64_t>(std::trunc(v));
    return cli::formatBytes(n);
  }
  // A size sent as the string "12" is shown as it is, without a unit, and a missing one leaves the
  // cell blank.
  return cli::strVal(file, "size");
}

// Emptiness has its own test because an empty string is valid UTF-8 and would pass the second one.
// Nothing is trimmed, so a byte order mark and trailing newlines survive.
Result<SkillContent> skillContentBytesToString(std::string_view bytes, std::string_view subject) {
  if (bytes.empty()) return Fail(Errorf("{} is empty", subject));
  if (!ValidUTF8(bytes)) return Fail(Errorf("{} must be valid UTF-8", subject));
  return SkillContent{std::string(bytes), true};
}

Result<SkillContent> resolveSkillContentFlag(cli::Command& cmd) {
  cli::FlagSet& f = cmd.Flags();
  const bool fromStdin = f.GetBool("content-stdin").value_or(false);
  // Looks at whether the flag was given, so --content "" counts as a source. The file flag is
  // judged by its value, so --content-file "" counts as absent.
  const bool inline_ = f.Lookup("content") != nullptr && f.Changed("content");
  const std::string file = f.GetString("content-file").value_or("");
  // Adds up the sources in use: --content with --content-stdin makes 2 and is refused. None at all
  // is allowed here and left to the caller.
  if (int(fromStdin) + int(inline_) + int(!file.empty()) > 1) {
    return Fail(Errorf("--content, --content-stdin, and --content-file are mutually exclusive"));
  }
  if (fromStdin) {
    auto data = cli::ProcessStdinReader(kSkillContentLimit)();
    if (!data) return Fail(Wrap(data.error(), "read stdin for --content-stdin"));
    return skillContentBytesToString(*data, "stdin content for --content-stdin");
  }
  if (!file.empty()) {
    auto data = platform::ReadFile(file, kSkillContentLimit);
    if (!data) return Fail(Wrap(data.error(), "read file for --content-file"));
    return skillContentBytesToString(*data, "file content for --content-file");
  }
  // Inline text skips the checks for emptiness and encoding. What an empty value means is up to
  // the caller: create drops it, update sends it, files upsert refuses it.
  if (inline_) return SkillContent{f.GetString("content").value_or(""), true};
  // No source was named: this is a success with `given` false, not an error.
  return SkillContent{};
}

std::string skillArchiveName(std::string_view path) {
  // Splits on both separators whatever the platform, so `dir\sub\a.skill` gives "a.skill" on POSIX
  // too. Without a separator the whole path is the name, and a trailing one gives an empty name.
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Rebuilds an older conflict answer in the status, reason and existing_skill form, so one printer
// and one error path serve both.
json normalizeLegacySkillImportConflict(const json& legacy) {
  std::string reason = cli::strVal(legacy, "error");
  if (reason.empty()) reason = "a skill with this name already exists";
  // The hint is added to the service's own words as well as to the default sentence.
  reason += "; use --on-conflict overwrite to replace it or --on-conflict rename to import a copy";
  json out = json::object();
  out["status"] = "conflict";
  out["reason"] = reason;
  // Membership is tested first because indexing a const JSON object with a missing key is
  // undefined. A missing skill becomes null, which the printer treats as an empty object.
  out["existing_skill"] = legacy.is_object() && legacy.contains("existing_skill") ? legacy["existing_skill"] : json();
  return out;
}

// Prints the outcome but does not judge it: a conflict or failure returns no error from here. The
// non-zero exit code comes from handleSkillImportError, which calls this and then builds the
// error.
Error printSkillImportResult(cli::Command& cmd, const json& result) {
  if (isJSON(cmd)) return printJSONTo(cmd, result);
  const std::string s = cli::strVal(result, "status");
  const std::string r = cli::strVal(result, "reason");
  const json& skill = objectMember(result, "skill");
  const json& existing = objectMember(result, "existing_skill");
  auto nameID = [](const json& o) { return fmt::format("{} ({})", cli::strVal(o, "name"), cli::strVal(o, "id")); };
  std::ostream& out = cmd.OutOrStdout();
  // Without a status the answer is taken to be the skill itself: {"id":"s-9","name":"old"} prints
  // "Skill imported: old (s-9)".
  if (s.empty()) {
    cli::Printf(out, "Skill imported: {}\n", nameID(result));
    return {};
  }
  // Created and updated name the skill from `skill`, skipped and conflict from `existing_skill`. A
  // status not listed here is printed as it came.
  if (s == "created") cli::Printf(out, "Skill imported: {}\n", nameID(skill));
  else if (s == "updated") cli::Printf(out, "Skill updated: {}\n", nameID(skill));
  else if (s == "skipped") cli::Printf(out, "Skill skipped: {}\n", nameID(existing));
  else if (s == "conflict") cli::Printf(out, "Skill import conflict: {}\n", nameID(existing));
  else if (s == "failed") cli::Printf(out, "Skill import failed: {}\n", r);
  else cli::Printf(out, "Skill import {}\n", s);
  // The line for "failed" already holds the reason, so it is not repeated.
  if (!r.empty() && s != "failed") cli::Printf(out, "Reason: {}\n", r);
  return {};
}

Error handleSkillImportError(cli::Command& cmd, const Error& err) {
  const cli::HTTPError* he = As<cli::HTTPError>(err);
  if (he == nullptr || TrimSpace(he->Body).empty()) return {};
  // Parses without exceptions. Plain text or a body cut off midway comes back discarded, and the
  // caller then reports the ordinary HTTP error.
  json body = json::parse(he->Body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return {};
  json result;
  // The status is tested first, so a current answer that also carries existing_skill is used
  // unchanged and gets no extra hint.
  if (body.contains("status")) {
    result = body;
  } else if (body.contains("existing_skill")) {
    result = normalizeLegacySkillImportConflict(body);
  } else {
    // Other JSON, such as {"error":"nope"} with a 404, is not an import result. Returning empty
    // keeps the original error and the exit code that goes with it.
    return {};
  }
  // A failure to print takes precedence over the import's own error.
  if (Error e = printSkillImportResult(cmd, result)) return e;
  // Falls back from the reason to the error member to a fixed text, so the returned error always
  // has a message.
  std::string text = cli::strVal(result, "reason");
  if (text.empty()) text = cli::strVal(result, "error");
  if (text.empty()) text = "skill import conflict";
  // A plain error: the refusal has been explained, its exit code is 1.
  return Errorf("{}", text);
}

void AttachSkill(cli::Command& root) {
  // An existing `skill` command is extended, not added a second time.
  cli::Command* skill = root.Child("skill");
  if (!skill) skill = &root.Add("skill", "Work with skills");
  // Flags are defined only for the command that runs (see define_flags).
  auto output = [](const char* def) {
    // The closure keeps the pointer, not a copy of the text, and runs later, so the default must
    // be a string literal or live as long.
    return [def](cli::Command& c) { c.Flags().String("output", "", def, kOutputUsage); };
  };

  cli::Command& list = skill->Add("list", "List skills in the workspace");
  list.run = runSkillList;
  // The list commands and the label commands default to a table, the others that take --output to
  // JSON. Changing a default changes what scripts receive.
  list.define_flags = output("table");

  cli::Command& get = skill->Add("get <id>", "Get skill details and its file list (use --with-content for the bodies)");
  // The run function indexes args[0] without a test, so this count is what makes that valid. The
  // same holds for the other commands that take ids or a query.
  get.args = exactArgs(1);
  get.run = runSkillGet;
  get.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "json", kOutputUsage);
    c.Flags().Bool("with-content", "", false,
                   "Include the SKILL.md body and every file body (off by default: the answer grows with the skill)");
  };

  cli::Command& create = skill->Add("create", "Create a new skill");
  create.run = runSkillCreate;
  create.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("name", "", "", "Skill name (required)");
    f.String("description", "", "", "Skill description");
    addContentFlags(f, "Skill content (SKILL.md body)");
    f.String("config", "", "", "Skill config as JSON string");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& update = skill->Add("update <id>", "Update a skill");
  update.args = exactArgs(1);
  update.run = runSkillUpdate;
  update.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("name", "", "", "New name");
    f.String("description", "", "", "New description");
    addContentFlags(f, "New content");
    f.String("config", "", "", "New config as JSON string");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& del = skill->Add("delete <id>", "Delete a skill");
  del.args = exactArgs(1);
  del.run = runSkillDelete;
  del.define_flags = [](cli::Command& c) { c.Flags().Bool("yes", "", false, "Skip confirmation prompt"); };

  cli::Command& import = skill->Add(
      "import", "Import a skill from a URL (skill marketplace, skills directory or code hosting) or a local "
                ".skill/.zip archive");
  import.run = runSkillImport;
  import.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("url", "", "",
             "URL to import from (a skill marketplace, skills directory or code hosting repository URL). "
             "Mutually exclusive with --file.");
    f.String("file", "", "", "Path to a local skill archive (.skill or .zip) to import. Mutually exclusive with --url.");
    // The default must be one of the strategies runSkillImport accepts, or an import without the
    // flag would be refused.
    f.String("on-conflict", "", "fail",
             "Conflict strategy when a skill with the same name exists: fail, overwrite, rename, or skip");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& refresh =
      skill->Add("refresh <id>", "Re-download a skill from its imported source, preserving its id and agent assignments");
  refresh.args = exactArgs(1);
  refresh.run = runSkillRefresh;
  refresh.define_flags = output("json");

  cli::Command& search = skill->Add("search <query>", "Search for installable skills");
  search.args = exactArgs(1);
  search.run = runSkillSearch;
  search.define_flags = output("json");

  cli::Command& files = skill->Add("files", "Work with skill files");
  cli::Command& flist = files.Add("list <skill-id>", "List files for a skill");
  flist.args = exactArgs(1);
  flist.run = runSkillFilesList;
  flist.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "table", kOutputUsage);
    c.Flags().Bool("with-content", "", false,
                   "Include each file's body. Off by default: use it to read a file, not to list them.");
  };
  cli::Command& upsert = files.Add("upsert <skill-id>", "Create or update a skill file");
  upsert.args = exactArgs(1);
  upsert.run = runSkillFilesUpsert;
  upsert.define_flags = [](cli::Command& c) {
    c.Flags().String("path", "", "", "File path within the skill (required)");
    addContentFlags(c.Flags(), "File content (required)");
    c.Flags().String("output", "", "json", kOutputUsage);
  };
  cli::Command& fdel = files.Add("delete <skill-id> <file-id>", "Delete a skill file");
  fdel.args = exactArgs(2);
  fdel.run = runSkillFilesDelete;

  cli::Command& label = skill->Add("label", "Manage labels on a skill");
  struct LabelCmd {
    const char* use;
    const char* short_desc;
    int nargs;
    cli::RunFunc run;
  };
  // The three commands differ only in these values and share their flags. The count of 2 for add
  // and remove is what lets runSkillLabelChange read args[1].
  for (const LabelCmd& l : {LabelCmd{"list <skill-id>", "List labels on a skill", 1, runSkillLabelList},
                            LabelCmd{"add <skill-id> <label-id>", "Attach a label to a skill", 2, runSkillLabelAdd},
                            LabelCmd{"remove <skill-id> <label-id>", "Remove a label from a skill", 2,
                                     runSkillLabelRemove}}) {
    cli::Command& c = label.Add(l.use, l.short_desc);
    c.args = exactArgs(l.nargs);
    c.run = l.run;
    c.define_flags = [](cli::Command& cc) {
      cc.Flags().String("output", "", "table", kOutputUsage);
      cc.Flags().Bool("full-id", "", false, "Show full UUIDs in table output");
    };
  }
}

}  // namespace kelm::cmd
