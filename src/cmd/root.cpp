#include "cmd/root.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/transport/client.h"
#include "cli/help.h"
#include "cli/output.h"
#include "cli/update/version.h"
#include "cmd/families.h"

namespace kelm::cmd {

namespace {

bool* g_debug = nullptr;

struct TopLevel {
  const char* name;
  const char* short_desc;
  const char* group;
};

// Attached in this order; help lists each group sorted by name.
constexpr TopLevel kTopLevel[] = {
    {"issue", "Work with issues", "core"},
    {"project", "Work with projects", "core"},
    {"label", "Work with labels", "core"},
    {"property", "Manage workspace custom issue properties", "core"},
    {"agent", "Work with agents", "core"},
    {"autopilot", "Manage autopilots (scheduled/triggered agent automations)", "core"},
    {"workspace", "Work with workspaces", "core"},
    {"repo", "Work with repositories", "core"},
    {"skill", "Work with skills", "core"},
    {"squad", "Work with squads", "core"},
    {"chat", "Work with the current chat conversation", "core"},
    {"daemon", "Control the local agent runtime daemon", "runtime"},
    {"runtime", "Work with agent runtimes", "runtime"},
    {"auth", "Authenticate kelm with Tevalon", "additional"},
    {"user", "Work with your user account", "additional"},
    {"login", "Authenticate and set up workspaces", "additional"},
    {"setup", "Configure the CLI, authenticate, and start the daemon", "additional"},
    {"attachment", "Work with attachments", "additional"},
    {"config", "Manage configuration for kelm", "additional"},
    {"update", "Update kelm to the latest version", "additional"},
    {"version", "Print version information", "additional"},
};

// Each family attaches its subcommands here, in the order of the families'
// source files (cmd_agent, cmd_agent_copy, cmd_agent_mcp, cmd_attachment, …,
// cmd_version, cmd_workspace). A top-level command that no family fills stays
// out of the help, because it has nothing to run.
void attachFamilies(cli::Command& root) {
  AttachAgent(root);
  AttachAttachment(root);
  AttachAuth(root);
  AttachAutopilot(root);
  AttachChat(root);
  AttachConfig(root);
  AttachDaemon(root);
  AttachIssue(root);
  AttachLabel(root);
  AttachLogin(root);
  AttachProject(root);
  AttachProperty(root);
  AttachRepo(root);
  AttachRuntime(root);
  AttachSetup(root);
  AttachSkill(root);
  AttachSquad(root);
  AttachUpdate(root);
  AttachUser(root);
  AttachVersion(root);
  AttachWorkspace(root);
}

void markUnbuilt(cli::Command& c) {
  c.hidden = true;
  c.disable_flag_parsing = true;
  c.run = [](cli::Command& cmd, const std::vector<std::string>&) -> Error {
    return Errorf("{} is not available in this build yet", Quote(cmd.CommandPath()));
  };
}

// A top-level command that no family fills has nothing to run yet. It stays
// out of the help, and running it fails clearly instead of printing an
// empty help text with exit 0.
void markUnbuiltFamilies(cli::Command& root) {
  for (const TopLevel& t : kTopLevel) {
    cli::Command* c = root.Child(t.name);
    if (c == nullptr || c->Runnable() || c->HasSubCommands()) continue;
    markUnbuilt(*c);
  }
}

}  // namespace

const Error& errSilent() {
  static const Error e = Error::New("");
  return e;
}

cli::PositionalArgs exactArgs(int n) {
  return [n](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) == n) return {};
    if (n == 1) {
      cli::Printf(cmd.ErrOrStderr(), "Error: accepts 1 arg, received {}\n\n", args.size());
    } else {
      cli::Printf(cmd.ErrOrStderr(), "Error: accepts {} args, received {}\n\n", n, args.size());
    }
    cmd.ErrOrStderr().flush();
    cmd.Help();
    return errSilent();
  };
}

bool DebugFlag() { return g_debug && *g_debug; }

const re2::RE2& uuidPattern() {
  static const re2::RE2 re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return re;
}

const re2::RE2& statusKeyPattern() {
  static const re2::RE2 re("^[a-z0-9][a-z0-9_]{0,31}$");
  return re;
}

const std::vector<std::string>& issueSortKeys() {
  static const std::vector<std::string> keys = {"position", "title", "created_at", "start_date", "due_date",
                                                "priority"};
  return keys;
}

const std::vector<std::string>& issueListSortKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& k : issueSortKeys()) {
      if (k != "position") out.push_back(k);
    }
    return out;
  }();
  return keys;
}

namespace {

std::unique_ptr<cli::Command> buildRoot(bool withFamilies) {
  auto root = std::make_unique<cli::Command>("kelm", "Tevalon CLI — local agent runtime and management tool");
  root->long_desc = "Work seamlessly with Tevalon from the command line.";
  // Errors are printed once, by the entry.
  root->silence_errors = true;
  root->silence_usage = true;

  for (const TopLevel& t : kTopLevel) {
    cli::Command& c = root->Add(t.name, t.short_desc);
    c.group_id = t.group;
  }
  if (withFamilies) {
    attachFamilies(*root);
    markUnbuiltFamilies(*root);
  }

  root->version = cli::VersionText();
  cli::SetClientVersion(std::string(cli::BuildVersion()));
  root->SetVersionLayout([](cli::Command& c) { return c.Root().Name() + " " + c.Root().version + "\n"; });

  cli::FlagSet& global = root->PersistentFlags();
  global.String("server-url", "", "", "Tevalon server URL (env: KELM_SERVER_URL)");
  global.String("workspace-id", "", "", "Workspace ID (env: KELM_WORKSPACE_ID)");
  global.String("profile", "", "",
                "Configuration profile name (e.g. dev) — isolates config, daemon state, and workspaces");
  g_debug = global.Bool("debug", "", false, "Print full error details on failure (env: KELM_DEBUG)");

  cli::initHelp(*root);
  return root;
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand() { return buildRoot(true); }

std::unique_ptr<cli::Command> NewRootCommandFor(const std::vector<std::string>& args) {
  // The version alone (scripts and version probes ask for it often) is
  // answered by the root: building every family's commands would be most
  // of the start-up cost, for a tree nothing reads.
  bool version_only = args.size() == 1 && (args[0] == "--version" || args[0] == "-v");
  return buildRoot(!version_only);
}
std::unique_ptr<cli::Command> newBareRootCommand() { return buildRoot(false); }

}  // namespace kelm::cmd
