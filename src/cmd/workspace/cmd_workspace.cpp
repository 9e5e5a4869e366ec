// The `workspace` command family: list, create, get, update and switch, and
// the reference resolution every workspace command shares. A workspace is
// named by its full UUID, its slug or a short prefix of its id as `list`
// prints it; the member and MCP-library subtrees live in
// cmd_workspace_mcp.cpp.

#include "cmd/workspace/cmd_workspace.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/transport/client.h"
#include "cli/input/command_input.h"
#include "cli/config.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cli/task_context.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/families.h"
#include "cmd/root.h"

namespace kelm::cmd {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Used by both resolveWorkspaceRef and resolveWorkspaceByIDOrSlug, so a blank reference gives the
// same message whether it is caught before the list is fetched or after.
constexpr const char* kRefRequired = "workspace id, slug, or id prefix is required";

// Descriptions and contexts read from standard input: far more than any
// workspace text, small enough that a runaway pipe cannot exhaust memory.
constexpr size_t kMaxWorkspaceTextBytes = size_t(4) << 20;

// A string member of a fixed record: absent and null read as empty, any
// other kind fails the decode as a typed field would.
Result<std::string> stringMember(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    // The index in `where` counts from zero: a numeric id in the third entry reads "decode
    // response: element 2 member id is number, expected string".
    return Fail(Errorf("decode response: {} member {} is {}, expected string", where, key, it->type_name()));
  }
  return it->get<std::string>();
}

}  // namespace

// ---- references

Result<std::vector<workspaceSummary>> decodeWorkspaceSummaries(const json& answer) {
  std::vector<workspaceSummary> out;
  // A null answer counts as an empty list, not as a decode failure.
  if (answer.is_null()) return out;
  // The loop below indexes the answer by position, which nlohmann::json allows only on an array,
  // so the shape check has to come first.
  if (Error err = checkObjectList(answer)) return Fail(err);
  out.reserve(answer.size());
  for (size_t i = 0; i < answer.size(); ++i) {
    const std::string where = fmt::format("element {}", i);
    workspaceSummary w;
    // The table holds pointers into this iteration's w, so it is rebuilt for each element, and w
    // may be moved into out only once its three fields are filled.
    const std::pair<const char*, std::string*> fields[] = {{"id", &w.ID}, {"name", &w.Name}, {"slug", &w.Slug}};
    for (auto [key, dst] : fields) {
      auto v = stringMember(answer[i], key, where);
      // One bad member fails the whole list; callers never see a partial one.
      if (!v) return Fail(v.error());
      *dst = std::move(*v);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Asks the server for the list and decodes it. The caller owns the context and cancels it. Request
// and decode failures both carry the "list workspaces" prefix here, so callers pass the error on
// unchanged.
Result<std::vector<workspaceSummary>> fetchWorkspaces(const Context& ctx, cli::Command& cmd) {
  const std::string server = cli::resolveServerURL(cmd);
  std::string token = cli::resolveToken(cmd);
  // Tested before the client is built, so a missing login is reported without sending a request,
  // and before the token is moved away.
  if (token.empty()) {
    return Fail(Errorf("not authenticated: run 'kelm login' first{}", cli::daemonPortOnlyContextHint()));
  }
  // The list is the user's own: no workspace header, no task identity.
  cli::APIClient client = cli::NewAPIClient(server, "", std::move(token));
  json answer;
  if (auto st = client.GetJSON(ctx, "/api/workspaces", &answer,
                               cli::AnswerShape::list); !st) return Fail(Wrap(st.error(), "list workspaces"));
  auto list = decodeWorkspaceSummaries(answer);
  if (!list) return Fail(Wrap(list.error(), "list workspaces"));
  return list;
}

// Lists the candidates one per line with their full ids, since a shortened id could be just as
// ambiguous as what was typed. A workspace without a slug is labelled by its name alone, otherwise
// as "Name (slug)".
Error ambiguousWorkspacePrefixError(std::string_view ref, const std::vector<workspaceSummary>& matches) {
  std::string lines;
  for (const workspaceSummary& w : matches) {
    if (!lines.empty()) lines += '\n';
    const std::string label = w.Slug.empty() ? w.Name : fmt::format("{} ({})", w.Name, w.Slug);
    lines += fmt::format("  {}  {}", w.ID, label);
  }
  return Errorf("ambiguous workspace id prefix {}; matches:\n{}\nUse more characters, the slug, or the full UUID",
                Quote(ref), lines);
}

// Tries three readings of the reference in a fixed order: exact id, exact slug, id prefix. Ids and
// slugs are compared in lower case, so "ACME" finds the slug "acme". The pointers in usable refer
// to the caller's list, while the result is a copy that can outlive it.
Result<workspaceSummary> resolveWorkspaceByIDOrSlug(const std::vector<workspaceSummary>& list, std::string_view ref) {
  const std::string_view trimmed = TrimSpace(ref);
  if (trimmed.empty()) return Fail(Errorf("{}", kRefRequired));
  const std::string lower = ToLower(trimmed);
  // An entry without an id cannot be the target of anything (switch would
  // store an empty default): it never matches.
  std::vector<const workspaceSummary*> usable;
  for (const workspaceSummary& w : list) {
    if (!w.ID.empty()) usable.push_back(&w);
  }
  // An exact id or slug always wins over a prefix reading, so a slug made of
  // hex digits names its own workspace even when it prefixes another's id.
  for (const workspaceSummary* w : usable) {
    if (ToLower(w->ID) == lower) return *w;
  }
  // A separate pass, so that every id has been compared before any slug and the order of the list
  // cannot let a slug beat an id.
  for (const workspaceSummary* w : usable) {
    if (!w->Slug.empty() && ToLower(w->Slug) == lower) return *w;
  }
  // Text that cannot be an id prefix skips this block and ends in the not-found error. With ids
  // starting 3f2a91 and 3f2a07, "3f2a" matches both and is refused as ambiguous, while "3f2a9"
  // leaves one match and selects the first.
  if (auto prefix = cli::normalizeUUIDPrefix(trimmed)) {
    std::vector<workspaceSummary> matches;
    for (const workspaceSummary* w : usable) {
      if (cli::compactUUID(w->ID).starts_with(*prefix)) matches.push_back(*w);
    }
    if (matches.size() == 1) return matches.front();
    // Several matches are never settled by picking one. Zero matches fall through to the same
    // error as an unknown slug.
    if (matches.size() > 1) return Fail(ambiguousWorkspacePrefixError(trimmed, matches));
  }
  return Fail(Errorf("workspace {} not found or you do not have access; run 'kelm workspace list' to see options",
                     Quote(trimmed)));
}

Result<workspaceSummary> resolveWorkspaceRef(const Context& ctx, cli::Command& cmd, std::string_view ref) {
  // The later resolver makes the same check, but doing it here spares a request for a reference
  // that cannot match.
  if (TrimSpace(ref).empty()) return Fail(Errorf("{}", kRefRequired));
  auto list = fetchWorkspaces(ctx, cmd);
  if (!list) return Fail(list.error());
  return resolveWorkspaceByIDOrSlug(*list, ref);
}

Result<std::string> resolveWorkspaceArg(cli::Command& cmd, const std::vector<std::string>& rest) {
  // With no argument the configured default is returned without a request. It may be empty, so a
  // caller that needs an id must check for that, as targetWorkspace does.
  if (rest.empty()) return cli::resolveWorkspaceID(cmd);
  // An argument that is present but blank does not fall back to the default: it goes on to
  // resolveWorkspaceRef and fails there, so an unset shell variable in quotes cannot silently
  // select the default workspace.
  const std::string_view ref = TrimSpace(rest.front());
  // A full UUID is taken on trust: the server checks access on the request
  // itself, and a lookup would only cost a round trip.
  if (cli::isFullUUID(ref)) return std::string(ref);
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  auto found = resolveWorkspaceRef(ctx, cmd, ref);
  // Called before the result is inspected, so the success and failure paths both release the
  // context. The commands below keep the same order.
  cancel();
  if (!found) return Fail(found.error());
  return found->ID;
}

Error workspaceIDRequiredError() {
  return Errorf("workspace ID is required: pass an id/slug/prefix as argument or set KELM_WORKSPACE_ID");
}

// The id can come straight from a flag, the environment or the profile, so it is escaped to stay a
// single path segment; a slash inside it must not lead to another route.
std::string workspacePath(std::string_view id) { return "/api/workspaces/" + PathEscape(id); }

namespace {

// ---- list

Error runWorkspaceList(cli::Command& cmd, const std::vector<std::string>&) {
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  auto list = fetchWorkspaces(ctx, cmd);
  cancel();
  if (!list) return list.error();
  // The JSON branch returns before any of the hints, and an empty list prints as an empty array.
  // Any other output value gets the table.
  if (outputFlag(cmd) == "json") {
    // Rebuilt from the decoded summaries, so only these three members appear; ordered_json keeps
    // them in this order.
    ordered_json out = ordered_json::array();
    for (const workspaceSummary& w : *list) out.push_back({{"id", w.ID}, {"name", w.Name}, {"slug", w.Slug}});
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), out); !st) return st.error();
    return {};
  }
  // Hints and the empty-list notice go to the error stream, so piping standard output yields only
  // the table.
  std::ostream& err = cmd.ErrOrStderr();
  if (list->empty()) {
    err << "No workspaces found.\n";
    err.flush();
    return {};
  }
  const std::string current = cli::resolveWorkspaceID(cmd);
  const bool fullID = cmd.Flags().GetBool("full-id").value_or(false);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(list->size());
  for (const workspaceSummary& w : *list) {
    // An exact comparison is enough for a default set by `switch`, which stores the id just as the
    // server listed it.
    const std::string marker = !current.empty() && w.ID == current ? "*" : " ";
    // An id such as 3f2a91c4-... is cut to 3f2a91c4, which the other commands accept as a prefix
    // as long as no other listed id shares it.
    rows.push_back({marker, fullID ? w.ID : std::string(CutUTF8(w.ID, 8)), w.Name, w.Slug});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"", "ID", "NAME", "SLUG"}, rows);
  // Flushed before the hints are written, so that the table comes first when both streams share a
  // terminal.
  cmd.OutOrStdout().flush();
  if (!current.empty()) {
    err << "\n* = current default workspace (use 'kelm workspace switch <id|slug|prefix>' to change)\n";
  } else {
    err << "\nNo default workspace set. Use 'kelm workspace switch <id|slug|prefix>' to pick one.\n";
  }
  err << "Tip: pass the ID column, SLUG, or full UUID (--full-id) to 'workspace get/update/switch'.\n";
  err.flush();
  return {};
}

// ---- printing one workspace

Error printWorkspace(cli::Command& cmd, const json& ws) {
  // Every value but "table" hands the whole server object to printJSONTo, so members outside the
  // five columns are kept. The `list` command tests for "json" instead.
  if (outputFlag(cmd) != "table") return printJSONTo(cmd, ws);
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "NAME", "SLUG", "DESCRIPTION", "CONTEXT"},
                  {{cli::strVal(ws, "id"), cli::strVal(ws, "name"), cli::strVal(ws, "slug"),
                    cli::previewText(cli::strVal(ws, "description"), 60),
                    cli::previewText(cli::strVal(ws, "context"), 60)}});
  return {};
}

// ---- create and update bodies

cli::StdinReader workspaceStdinReader() { return cli::ProcessStdinReader(kMaxWorkspaceTextBytes); }

// Puts key from the text family base ("description", "context") when the
// inline flag was set (an empty value clears the field) or its stdin form is
// on. An explicit --X-stdin=false alone sends nothing: it must not wipe the
// stored text.
Status putTextFamily(cli::Command& cmd, ordered_json& body, const char* base) {
  cli::FlagSet& f = cmd.Flags();
  const std::string stdinFlag = std::string(base) + "-stdin";
  // Returning without touching the body is what marks a field as not supplied. By contrast,
  // `--description ""` counts as changed and puts an empty string under the key.
  if (!f.Changed(base) && !f.GetBool(stdinFlag).value_or(false)) return {};
  // The inline text and the stdin switch are passed on together and resolveTextFlag chooses
  // between them. Nothing here decodes the escapes named in the flag help; the text enters the
  // body as that call returns it.
  cli::TextFlagValues values;
  values.text = f.GetString(base).value_or("");
  values.fromStdin = f.GetBool(stdinFlag).value_or(false);
  auto text = cli::resolveTextFlag(base, values, workspaceStdinReader());
  if (!text) return Fail(text.error());
  body[base] = std::move(text->text);
  return {};
}

// Adds the prefix only when its flag was given, and refuses a blank one. The caller supplies the
// message because the advice differs: create can omit the flag and get a generated prefix, while
// update has no way to clear one.
Status putIssuePrefix(cli::Command& cmd, ordered_json& body, std::string_view blankMessage) {
  cli::FlagSet& f = cmd.Flags();
  if (!f.Changed("issue-prefix")) return {};
  std::string prefix = f.GetString("issue-prefix").value_or("");
  if (TrimSpace(prefix).empty()) return Fail(Errorf("{}", blankMessage));
  // Sent as typed: the server upper-cases it.
  body["issue_prefix"] = std::move(prefix);
  return {};
}

// Turns the flags into the request body, or fails before anything is sent. The name and slug are
// trimmed only for the blank test and go out as typed.
Result<ordered_json> buildWorkspaceCreateBody(cli::Command& cmd) {
  cli::FlagSet& f = cmd.Flags();
  std::string name = f.GetString("name").value_or("");
  std::string slug = f.GetString("slug").value_or("");
  if (TrimSpace(name).empty()) return Fail(Errorf("--name is required"));
  if (TrimSpace(slug).empty()) return Fail(Errorf("--slug is required"));
  // Tests the values, not whether the flags were given, so `--context-stdin=false` beside
  // `--description-stdin` is no conflict. It must run before the text fields are built, because
  // the first of them would already consume the input.
  if (f.GetBool("description-stdin").value_or(false) && f.GetBool("context-stdin").value_or(false)) {
    return Fail(Errorf(
        "--description-stdin and --context-stdin cannot be combined; a single stdin cannot feed both fields — pass "
        "one of them inline"));
  }
  ordered_json body = ordered_json::object();
  body["name"] = std::move(name);
  body["slug"] = std::move(slug);
  if (auto st = putTextFamily(cmd, body, "description"); !st) return Fail(st.error());
  if (auto st = putTextFamily(cmd, body, "context"); !st) return Fail(st.error());
  if (auto st = putIssuePrefix(cmd, body, "--issue-prefix cannot be empty; omit it to use the server-generated prefix");
      !st) {
    return Fail(st.error());
  }
  return body;
}

// Builds a partial body in which only supplied fields have a key. For example, `--context ""`
// alone yields one member, context, holding an empty string, which is a valid update that clears
// the field.
Result<ordered_json> buildWorkspaceUpdateBody(cli::Command& cmd) {
  cli::FlagSet& f = cmd.Flags();
  ordered_json body = ordered_json::object();
  // Unlike create, an empty name is not refused here; it is sent and the server decides.
  if (f.Changed("name")) body["name"] = f.GetString("name").value_or("");
  // Both stdin forms at once are not refused up front: the description takes
  // the input, and the context then finds it empty and says so.
  if (auto st = putTextFamily(cmd, body, "description"); !st) return Fail(st.error());
  if (auto st = putTextFamily(cmd, body, "context"); !st) return Fail(st.error());
  if (auto st = putIssuePrefix(cmd, body, "--issue-prefix cannot be empty; clearing the prefix is not supported"); !st) {
    return Fail(st.error());
  }
  // Reached with an empty body when no field flag was given, and also when the only one was a
  // stdin flag set to false.
  if (body.empty()) return Fail(Errorf("no fields to update; use --name, --description, --context, or --issue-prefix"));
  return body;
}

// ---- create, get, update

Error runWorkspaceCreate(cli::Command& cmd, const std::vector<std::string>&) {
  // The body comes first, so mistakes in the flags are reported before a client is set up.
  auto body = buildWorkspaceCreateBody(cmd);
  if (!body) return body.error();
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  // A new workspace belongs to no workspace: no workspace header.
  client->WorkspaceID.clear();
  // Opened only after the body is complete, so waiting for piped text does not use up any time
  // limit the context carries.
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json ws;
  auto st = client->PostJSON(ctx, "/api/workspaces", *body, &ws, cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "create workspace");
  // printWorkspace reads members by name, so the answer must be known to be an object before it
  // gets there.
  if (Error err = checkObjectAnswer(ws)) return Wrap(err, "create workspace");
  return printWorkspace(cmd, ws);
}

// Wraps resolveWorkspaceArg for get and update and turns an empty id into an error. Without that
// check workspacePath would produce "/api/workspaces/", which names no single workspace.
Result<std::string> targetWorkspace(cli::Command& cmd, const std::vector<std::string>& rest) {
  auto id = resolveWorkspaceArg(cmd, rest);
  if (!id) return Fail(id.error());
  if (id->empty()) return Fail(workspaceIDRequiredError());
  return id;
}

Error runWorkspaceGet(cli::Command& cmd, const std::vector<std::string>& args) {
  // A slug or prefix costs one list request here, under its own context, before the request for
  // the workspace itself; a full UUID or the default goes straight to the second.
  auto id = targetWorkspace(cmd, args);
  if (!id) return id.error();
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json ws;
  auto st = client->GetJSON(ctx, workspacePath(*id), &ws, cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "get workspace");
  if (Error err = checkObjectAnswer(ws)) return Wrap(err, "get workspace");
  return printWorkspace(cmd, ws);
}

Error runWorkspaceUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  // The target is resolved before the body is built, so a wrong reference fails without reading
  // standard input.
  auto id = targetWorkspace(cmd, args);
  if (!id) return id.error();
  auto body = buildWorkspaceUpdateBody(cmd);
  if (!body) return body.error();
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json ws;
  // The server receives only the keys that buildWorkspaceUpdateBody added; fields without a flag
  // are not mentioned in the request.
  auto st = client->PatchJSON(ctx, workspacePath(*id), *body, &ws, cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "update workspace");
  if (Error err = checkObjectAnswer(ws)) return Wrap(err, "update workspace");
  return printWorkspace(cmd, ws);
}

// ---- switch

Error runWorkspaceSwitch(cli::Command& cmd, const std::vector<std::string>& args) {
  // Checked first, so a refused call neither contacts the server nor touches the stored
  // configuration.
  if (auto st = cli::requireHumanLocalCommand("workspace switch"); !st) return st.error();
  // Always through the list, a full UUID too: only a workspace the user can
  // see may become the default.
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  // args[0] relies on the exactArgs(1) rule set in AttachWorkspace.
  auto found = resolveWorkspaceRef(ctx, cmd, args[0]);
  cancel();
  if (!found) return found.error();
  const std::string profile = cli::resolveProfile(cmd);
  // The profile's configuration is loaded, changed in one field and saved whole, so its other
  // settings are carried over. A failed lookup or load returns before the save and leaves the old
  // default in place.
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  if (!cfg) return cfg.error();
  // Stores the resolved id, not the text typed, so a slug or short prefix never ends up as the
  // default.
  cfg->WorkspaceID = found->ID;
  if (auto st = cli::SaveCLIConfigForProfile(profile, *cfg); !st) return st.error();
  cli::Printf(cmd.OutOrStdout(), "Switched to workspace: {} ({})\n", found->Name, found->ID);
  return {};
}

// ---- flags

void addTextFamilyFlags(cli::FlagSet& f, const char* base, const std::string& inlineUsage) {
  // putTextFamily looks up exactly these two names, base and base plus "-stdin", and uses base as
  // the body key too. A rename has to be made in both places.
  f.String(base, "", "", inlineUsage);
  f.Bool(std::string(base) + "-stdin", "", false,
         fmt::format("Read {} from stdin (preserves multi-line content verbatim)", base));
}

// Name and slug default to empty and are not marked as required here; buildWorkspaceCreateBody
// enforces that.
void addWorkspaceCreateFlags(cli::Command& c) {
  cli::FlagSet& f = c.Flags();
  f.String("name", "", "", "Workspace name");
  f.String("slug", "", "", "Workspace slug");
  addTextFamilyFlags(f, "description",
                     "Workspace description (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to preserve "
                     "literal backslashes)");
  addTextFamilyFlags(f, "context",
                     "Workspace context (decodes \\n, \\r, \\t, \\\\; pipe via --context-stdin to preserve literal "
                     "backslashes)");
  f.String("issue-prefix", "", "", "Issue prefix (uppercased server-side)");
  f.String("output", "", "json", kOutputUsage);
}

// There is no --slug flag because a slug is permanent once the workspace exists. The empty
// defaults are never sent by themselves, since the body builder looks at which flags were changed.
void addWorkspaceUpdateFlags(cli::Command& c) {
  cli::FlagSet& f = c.Flags();
  f.String("name", "", "", "New workspace name");
  addTextFamilyFlags(f, "description",
                     "New description (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to preserve literal "
                     "backslashes)");
  addTextFamilyFlags(f, "context",
                     "New workspace context (decodes \\n, \\r, \\t, \\\\; pipe via --context-stdin to preserve "
                     "literal backslashes)");
  f.String("issue-prefix", "", "", "New issue prefix (uppercased server-side)");
  f.String("output", "", "json", kOutputUsage);
}

}  // namespace

void AttachWorkspace(cli::Command& root) {
  cli::Command* ws = root.Child("workspace");
  // The "workspace" command must already exist under the root; without it nothing is attached and
  // no error is raised.
  if (ws == nullptr) return;

  cli::Command& list = ws->Add("list", "List all workspaces you belong to");
  list.run = runWorkspaceList;
  list.define_flags = [](cli::Command& c) {
    // `list` defaults to a table, whereas create, get and update default to JSON.
    c.Flags().String("output", "", "table", kOutputUsage);
    c.Flags().Bool("full-id", "", false, "Show full UUIDs in table output");
  };

  cli::Command& create = ws->Add("create", "Create a workspace");
  create.long_desc =
      "Create a workspace.\n\n"
      "Both --name and --slug are required; the slug is permanent (lowercase letters, digits, and hyphens) and "
      "cannot be changed after creation.\n\n"
      "Creating a workspace does not change this profile's default workspace; run 'kelm workspace switch <slug>' "
      "afterwards to make it the default.";
  create.args = cli::NoArgs();
  create.run = runWorkspaceCreate;
  create.define_flags = addWorkspaceCreateFlags;

  cli::Command& get = ws->Add("get [workspace-id|slug|prefix]", "Get workspace details");
  get.long_desc =
      "Get workspace details.\n\n"
      "The argument accepts a full UUID, a slug, or a short UUID prefix (at least 4 hex characters) as shown by "
      "'kelm workspace list'. Without it, the current default workspace is used.";
  // At most one argument, since resolveWorkspaceArg reads only the first; none selects the default
  // workspace.
  get.args = cli::MaximumNArgs(1);
  get.run = runWorkspaceGet;
  get.define_flags = [](cli::Command& c) { c.Flags().String("output", "", "json", kOutputUsage); };

  cli::Command& update = ws->Add("update [workspace-id|slug|prefix]", "Update workspace metadata (admin/owner only)");
  update.args = cli::MaximumNArgs(1);
  update.run = runWorkspaceUpdate;
  update.define_flags = addWorkspaceUpdateFlags;

  cli::Command& sw = ws->Add("switch <workspace-id|slug|prefix>", "Set the default workspace for this profile");
  sw.long_desc =
      "Set the default workspace for this profile.\n\n"
      "The default is set only after verifying that you can access the workspace. Resolution priority for "
      "commands: --workspace-id flag, KELM_WORKSPACE_ID env, profile default (set by this command).\n\n"
      "'kelm config set workspace_id <id>' writes the same setting without verification.";
  // runWorkspaceSwitch reads args[0] without a check of its own, so this rule must not be relaxed
  // alone.
  sw.args = exactArgs(1);
  sw.run = runWorkspaceSwitch;

  AttachWorkspaceMcpAndMembers(*ws);
}

}  // namespace kelm::cmd
