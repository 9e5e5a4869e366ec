// `runtime profile`: custom runtime profiles of a workspace on the service
// (list, create, update, delete), and the per-machine executable pins in the
// profile configuration file that the local daemon reads at its start
// (set-path, unset-path).

#include <algorithm>

#include <fmt/format.h>

#include "agent/registry.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cli/task_context.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/cmd_runtime.h"
#include "cmd/root.h"
#include "platform/target_os.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// Both pin commands end with this line after a save. It is left out when unset-path finds no pin,
// since the file has not changed then.
constexpr const char* kRestartLine = "Restart the daemon for the change to take effect.\n";

// An unset flag and one set to the empty string both read as "", so a caller that must tell them
// apart asks Changed first, as runProfileUpdate does.
std::string strFlag(cli::Command& cmd, std::string_view name) { return cmd.Flags().GetString(name).value_or(""); }

// The client, its deadline and the workspace every service command needs.
Result<std::unique_ptr<issueRequest>> startProfileRequest(cli::Command& cmd) {
  // The caller owns the returned request. The run functions bind a reference to it, so the result
  // must stay in scope until their last use of that reference.
  auto req = startRequest(cmd);
  if (!req) return Fail(req.error());
  // The workspace is looked up only when the client does not carry one yet. A failed lookup ends
  // the command here, before any profile path is built from an empty id.
  if ((*req)->client.WorkspaceID.empty()) {
    auto ws = cli::requireWorkspaceID(cmd);
    if (!ws) return Fail(ws.error());
    (*req)->client.WorkspaceID = *ws;
  }
  return req;
}

// The id is escaped as one path segment: "a/b" becomes "a%2Fb", so a slash in an argument cannot
// reach another path of the service. The workspace id must be set by now, which
// startProfileRequest sees to.
std::string profilePath(const issueRequest& r, std::string_view profileID) {
  return runtimeProfilesPath(r.client.WorkspaceID) + "/" + PathEscape(profileID);
}

// One row per profile, sorted by display name in byte order.
void printRuntimeProfileTable(cli::Command& cmd, const json& profiles) {
  // The rows are built as text first and sorted afterwards, so the given JSON array keeps its
  // order. A member the profile lacks gives a blank cell, while an "enabled" of false prints as
  // "false".
  std::vector<std::vector<std::string>> rows;
  for (const json& p : profiles) {
    rows.push_back({cli::strVal(p, "id"), cli::strVal(p, "display_name"), cli::strVal(p, "protocol_family"),
                    cli::strVal(p, "command_name"), cli::strVal(p, "enabled")});
  }
  // Index 1 is the display name, so the comparison must follow if the columns move. std::sort
  // promises no order among rows with equal names.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "DISPLAY_NAME", "PROTOCOL_FAMILY", "COMMAND_NAME", "ENABLED"}, rows);
}

// Create and update share this. JSON prints the profile object itself; the table form wraps it in
// an array of one, because the table printer takes a list.
Error outputRuntimeProfile(cli::Command& cmd, const json& profile) {
  if (wantsJSON(cmd)) return printJSONTo(cmd, profile);
  printRuntimeProfileTable(cmd, json::array({profile}));
  return {};
}

Error runProfileList(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = startProfileRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, runtimeProfilesPath(r.client.WorkspaceID), &answer,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "list runtime profiles");
  }
  // find() on a value that is not an object returns end(), so without this check such an answer
  // would print as an empty list instead of an error.
  if (!answer.is_object()) return Wrap(shapeError("answer", answer, "object"), "list runtime profiles");
  // A missing or null list is an empty one.
  json profiles = json::array();
  if (auto it = answer.find("runtime_profiles"); it != answer.end() && !it->is_null()) profiles = *it;
  if (!profiles.is_array()) {
    return Wrap(shapeError("member \"runtime_profiles\"", profiles, "array"), "list runtime profiles");
  }
  // The whole list is checked before printing starts, so a bad element at the end gives an error
  // and no half-written output.
  for (const json& p : profiles) {
    if (!p.is_object()) return Wrap(shapeError("a runtime profile", p, "object"), "list runtime profiles");
  }
  // JSON output keeps the service's order; the sort by display name belongs to the table.
  if (wantsJSON(cmd)) return printJSONTo(cmd, profiles);
  printRuntimeProfileTable(cmd, profiles);
  return {};
}

// The checks of create, in order, before anything else; the family to send
// is decided here too.
struct profileCreateInput {
  std::string runtimeType;     // trimmed; empty: send protocol_family
  std::string protocolFamily;  // as typed
};

// Reads the flags and settles the family without touching the network. Validation runs on the
// family derived from the runtime type when one is given, yet the returned protocolFamily stays as
// typed. Example: runtime type "omp" gives family "pi", and runProfileCreate then sends
// runtime_type "omp".
Result<profileCreateInput> checkProfileCreate(cli::Command& cmd) {
  profileCreateInput in;
  in.protocolFamily = strFlag(cmd, "protocol-family");
  const std::string commandName = strFlag(cmd, "command-name");
  const std::string displayName = strFlag(cmd, "display-name");
  in.runtimeType = std::string(TrimSpace(strFlag(cmd, "runtime-type")));
  // Blank text counts as absent here, so "--protocol-family '  '" with a runtime type of " " ends
  // with this error.
  if (in.runtimeType.empty() && TrimSpace(in.protocolFamily).empty()) {
    return Fail(Errorf("--runtime-type or --protocol-family is required"));
  }
  std::string family = in.protocolFamily;
  if (!in.runtimeType.empty()) {
    auto [typeFamily, known] = agent::RuntimeProtocolFamily(in.runtimeType);
    if (!known) return Fail(Errorf("unsupported --runtime-type {}", Quote(in.runtimeType)));
    // The typed family is compared untrimmed. With runtime type "omp", "pi" matches but " pi" does
    // not, and a family of two spaces is a mismatch too, since it is not empty.
    if (!in.protocolFamily.empty() && in.protocolFamily != typeFamily) {
      return Fail(Errorf("--protocol-family does not match --runtime-type"));
    }
    family = typeFamily;
  }
  // Trimming serves this test alone. A command name of " omp" passes and is sent with its space.
  if (TrimSpace(commandName).empty()) return Fail(Errorf("--command-name is required"));
  if (TrimSpace(displayName).empty()) return Fail(Errorf("--display-name is required"));
  // The family comes last, so a create with an unknown family and no command name reports the
  // command name first.
  if (Error err = validateProtocolFamily(family)) return Fail(err);
  return in;
}

Error runProfileCreate(cli::Command& cmd, const std::vector<std::string>&) {
  // The flag checks run before the request is set up, so a wrong flag is reported even when no
  // workspace is configured.
  auto in = checkProfileCreate(cmd);
  if (!in) return in.error();
  auto req = startProfileRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json body = {{"display_name", strFlag(cmd, "display-name")}, {"command_name", strFlag(cmd, "command-name")}};
  // One of the two members is sent, not both. When a runtime type is given, the typed family has
  // been checked against it and is then dropped.
  if (!in->runtimeType.empty()) {
    body["runtime_type"] = in->runtimeType;
  } else {
    body["protocol_family"] = in->protocolFamily;
  }
  // An empty description is left out of the body; one made of spaces is sent as typed.
  if (std::string d = strFlag(cmd, "description"); !d.empty()) body["description"] = d;
  json profile;
  if (auto st = r.client.PostJSON(r.ctx, runtimeProfilesPath(r.client.WorkspaceID), body, &profile,
                                  cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "create runtime profile");
  }
  if (!profile.is_object()) return Wrap(shapeError("answer", profile, "object"), "create runtime profile");
  return outputRuntimeProfile(cmd, profile);
}

// The body holds just the fields whose flags were given, so the others are not mentioned to the
// service. It is built and tested for emptiness before a request is set up.
Error runProfileUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  json body = json::object();
  for (auto [flag, key] : {std::pair{"display-name", "display_name"}, std::pair{"command-name", "command_name"},
                           std::pair{"description", "description"}}) {
    // Changed decides here, not the value: --description "" sends "description":"", which a test
    // for a non-empty value would drop.
    if (cmd.Flags().Changed(flag)) body[key] = strFlag(cmd, flag);
  }
  // The flag defaults to true, so reading it without Changed would add "enabled":true to an update
  // that meant to change the name alone.
  if (cmd.Flags().Changed("enabled")) body["enabled"] = cmd.Flags().GetBool("enabled").value_or(true);
  // --output is not a field, so giving it alone still ends here.
  if (body.empty()) {
    return Errorf("no fields to update: pass at least one of --display-name, --command-name, --description, --enabled");
  }
  auto req = startProfileRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json profile;
  // Reading args[0] relies on exactArgs(1), set where the command is attached; the function does
  // not check the count itself.
  if (auto st = r.client.PatchJSON(r.ctx, profilePath(r, args[0]), body, &profile, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "update runtime profile");
  }
  if (!profile.is_object()) return Wrap(shapeError("answer", profile, "object"), "update runtime profile");
  return outputRuntimeProfile(cmd, profile);
}

Error runProfileDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startProfileRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  const std::string& id = args[0];
  if (auto st = r.client.DeleteJSON(r.ctx, profilePath(r, id), cli::AnswerShape::none); !st) {
    // The order matters: the service's own words win, then a 409 with an empty body or blank
    // "error" gets the fixed text below, and other failures are wrapped. The message is passed as
    // an argument of "{}", so braces in it are printed and not read as a format.
    if (auto msg = serverConflictMessage(st.error())) return Errorf("{}", msg->message);
    if (const auto* he = As<cli::HTTPError>(st.error()); he != nullptr && he->StatusCode == 409) {
      return Errorf("cannot delete runtime profile {}: profile still has active agents bound to it", id);
    }
    return Wrap(st.error(), "delete runtime profile");
  }
  cli::Printf(cmd.OutOrStdout(), "Deleted runtime profile {}\n", id);
  return {};
}

// Works on the local configuration file and sends nothing to the service, so the id is not checked
// against existing profiles. The test for a daemon-managed task comes first, before the flags are
// read.
Error runProfileSetPath(cli::Command& cmd, const std::vector<std::string>& args) {
  if (auto st = cli::requireHumanLocalCommand("runtime profile set-path"); !st) return st.error();
  const std::string path(TrimSpace(strFlag(cmd, "path")));
  if (path.empty()) return Errorf("--path is required");
  // The host's rules apply because the pin is for this machine: "/opt/x" passes on POSIX and is
  // refused on Windows.
  if (!isAbsoluteExecutablePath(path, platform::HostTargetOS())) {
    return Errorf("--path must be an absolute path, got {}", Quote(path));
  }
  const std::string profile = cli::resolveProfile(cmd);
  // The whole configuration is loaded, changed in one entry and saved. A failed load returns
  // before the save, so a file that does not parse is not overwritten.
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  if (!cfg) return Wrap(cfg.error(), "load CLI config");
  // The key is the argument as typed: the daemon looks pins up by a
  // profile's full id, so a shortened id is kept but matches nothing.
  cfg->ProfileCommandOverrides[args[0]] = path;
  if (auto st = cli::SaveCLIConfigForProfile(profile, *cfg); !st) return Wrap(st.error(), "save CLI config");
  cli::Printf(cmd.OutOrStdout(), "Pinned runtime profile {} to {} on this machine.\n{}", args[0], path, kRestartLine);
  return {};
}

Error runProfileUnsetPath(cli::Command& cmd, const std::vector<std::string>& args) {
  if (auto st = cli::requireHumanLocalCommand("runtime profile unset-path"); !st) return st.error();
  const std::string profile = cli::resolveProfile(cmd);
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  if (!cfg) return Wrap(cfg.error(), "load CLI config");
  // erase returns how many entries went: 0 means there was no such pin. That is a success, and the
  // file is not rewritten.
  if (cfg->ProfileCommandOverrides.erase(args[0]) == 0) {
    cli::Printf(cmd.OutOrStdout(), "No per-machine path override set for runtime profile {}.\n", args[0]);
    return {};
  }
  // An empty map is left out of the file when written.
  if (auto st = cli::SaveCLIConfigForProfile(profile, *cfg); !st) return Wrap(st.error(), "save CLI config");
  cli::Printf(cmd.OutOrStdout(), "Removed per-machine path override for runtime profile {}.\n{}", args[0],
              kRestartLine);
  return {};
}

}  // namespace

// The match is exact: "Claude" is refused, and so is "omp", which is a runtime type and not a
// family.
Error validateProtocolFamily(std::string_view family) {
  if (agent::IsSupportedType(family)) return {};
  return Errorf("invalid --protocol-family {}: must be one of {}", Quote(family), agent::supportedAgentTypesText());
}

bool isAbsoluteExecutablePath(std::string_view path, platform::TargetOS os) {
  // The rules of os, not the host's: on Windows the host's rules would call
  // "/opt/x" relative when asked for the POSIX answer.
  return platform::PathRulesFor(os).IsAbs(path);
}

std::string runtimeProfilesPath(std::string_view workspaceID) {
  return "/api/workspaces/" + PathEscape(workspaceID) + "/runtime-profiles";
}

// exactArgs(1) on four of the commands is what lets their run functions read args[0] unchecked, so
// keep it when changing them. List and create set no argument rule; list ignores extra words.
void attachRuntimeProfile(cli::Command& runtime) {
  cli::Command& profile = runtime.Add("profile", "Manage custom runtime profiles");

  cli::Command& list = profile.Add("list", "List custom runtime profiles in the workspace");
  list.run = runProfileList;
  // List prints a table by default, while create and update default to JSON.
  list.define_flags = [](cli::Command& c) { c.Flags().String("output", "", "table", kOutputUsage); };

  cli::Command& create = profile.Add("create", "Create a custom runtime profile");
  create.run = runProfileCreate;
  create.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    // No flag is declared required here; checkProfileCreate enforces the required ones, with its
    // own order and messages.
    f.String("runtime-type", "", "", "Base runtime compatibility target (e.g. pi or omp)");
    f.String("protocol-family", "", "", "Legacy base protocol family (use --runtime-type for Oh-My-Pi)");
    f.String("command-name", "", "", "Executable the daemon resolves on PATH (required)");
    f.String("display-name", "", "", "Human-readable profile name (required)");
    f.String("description", "", "", "Optional description");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& update =
      profile.Add("update <profile-id>", "Update a custom runtime profile (protocol family is immutable)");
  update.args = exactArgs(1);
  update.run = runProfileUpdate;
  update.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("display-name", "", "", "New display name");
    f.String("command-name", "", "", "New command name");
    f.String("description", "", "", "New description");
    // A bare --enabled means true and --enabled=false disables. The default alone is not sent.
    f.Bool("enabled", "", true, "Enable or disable the profile");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& del = profile.Add("delete <profile-id>", "Delete a custom runtime profile");
  del.args = exactArgs(1);
  del.run = runProfileDelete;

  cli::Command& setPath =
      profile.Add("set-path <profile-id>", "Pin a per-machine executable path for a runtime profile (local only)");
  setPath.args = exactArgs(1);
  setPath.run = runProfileSetPath;
  // A missing --path reads as empty and is refused by runProfileSetPath.
  setPath.define_flags = [](cli::Command& c) {
    c.Flags().String("path", "", "", "Absolute path to the executable on this machine (required)");
  };

  cli::Command& unsetPath =
      profile.Add("unset-path <profile-id>", "Remove a per-machine executable path override for a runtime profile");
  unsetPath.args = exactArgs(1);
  unsetPath.run = runProfileUnsetPath;
}

}  // namespace kelm::cmd
