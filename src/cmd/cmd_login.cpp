// `login`: sign in, then make sure the profile has a default workspace,
// sending the person to the web application to create a first one when the
// account has none. A failure of the workspace step never fails the login
// itself: the token is already stored and useful.

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/config.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cli/transport/server_url.h"
#include "cli/task_context.h"
#include "cmd/answer.h"
#include "cmd/cmd_account.h"
#include "cmd/families.h"

namespace kelm::cmd {

namespace {

Status listWorkspaces(const Context& ctx, cli::APIClient& client, nlohmann::json* out) {
  auto st = client.GetJSON(ctx, "/api/workspaces", out, cli::AnswerShape::list);
  if (!st) return st;
  if (Error e = checkObjectList(*out)) return std::unexpected(e);
  return {};
}

}  // namespace

Result<nlohmann::json> waitForWorkspaceCreation(cli::Command& cmd, cli::APIClient& client, Clock& clock) {
  std::ostream& err = cmd.ErrOrStderr();
  const std::string appURL = tryResolveAppURL(cmd);
  if (appURL.empty()) {
    err << "\nNo workspaces found.\nCreate a workspace in the web dashboard, then run 'kelm login' again.\n";
    return nlohmann::json::array();
  }
  const std::string page = appURL + "/workspaces/new";
  err << "\nNo workspaces found. Opening workspace creation in your browser...\n";
  if (!openBrowser(page)) err << "Could not open browser automatically.\n";
  cli::Printf(err, "If the browser didn't open, visit:\n  {}\n", page);
  err << "\nWaiting for workspace creation...\n";
  err.flush();

  const TimePoint deadline = clock.Now() + kWorkspaceWaitTimeout;
  const Duration perRequest = std::max<Duration>(cli::httpTimeout() + std::chrono::seconds(5), std::chrono::seconds(10));
  while (clock.Now() < deadline) {
    if (auto st = Sleep(cmd.Ctx(), kWorkspacePollInterval, clock); !st) return std::unexpected(st.error());
    // The request's own limit is network time, on the real clock; the
    // polling schedule above runs on the injected one.
    auto [ctx, cancel] = WithTimeout(cmd.Ctx(), perRequest);
    nlohmann::json list;
    auto st = listWorkspaces(ctx, client, &list);
    cancel();
    // A failed poll is retried at the next tick: the person may still be
    // creating the workspace, and the network may come back.
    if (st && !list.empty()) return list;
  }
  return std::unexpected(Errorf("timed out waiting for workspace creation"));
}

Status autoWatchWorkspaces(cli::Command& cmd, Clock& clock) {
  const std::string profile = cli::resolveProfile(cmd);
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  if (!cfg) return std::unexpected(cfg.error());
  if (cfg->Token.empty()) return std::unexpected(Errorf("not authenticated"));
  if (cfg->ServerURL.empty()) return std::unexpected(Errorf("server URL not configured"));
  auto base = cli::NormalizeServerBaseURL(cfg->ServerURL);
  cli::APIClient client = cli::NewAPIClient(base ? *base : cfg->ServerURL, "", cfg->Token);

  nlohmann::json list;
  {
    auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
    auto st = listWorkspaces(ctx, client, &list);
    cancel();
    if (!st) return std::unexpected(Wrap(st.error(), "list workspaces"));
  }
  if (list.empty()) {
    auto created = waitForWorkspaceCreation(cmd, client, clock);
    if (!created) return std::unexpected(created.error());
    if (created->empty()) return {};
    list = std::move(*created);
  }
  if (cfg->WorkspaceID.empty()) cfg->WorkspaceID = cli::strVal(list[0], "id");
  if (auto st = cli::SaveCLIConfigForProfile(profile, *cfg); !st) return st;

  std::ostream& err = cmd.ErrOrStderr();
  cli::Printf(err, "\nFound {} workspace(s):\n", list.size());
  for (const auto& ws : list) {
    const std::string id = cli::strVal(ws, "id");
    cli::Printf(err, "{}{} ({})\n", id == cfg->WorkspaceID ? "* " : "  ", cli::strVal(ws, "name"), id);
  }
  if (list.size() > 1) err << "\nUse 'kelm workspace switch <id|slug>' to change the default workspace.\n";
  return {};
}

Error runLogin(cli::Command& cmd, const std::vector<std::string>& args) {
  if (auto st = cli::requireHumanLocalCommand("login"); !st) return st.error();
  if (Error e = runAuthLogin(cmd, args)) return e;
  std::ostream& err = cmd.ErrOrStderr();
  if (auto st = autoWatchWorkspaces(cmd); !st) {
    cli::Printf(err, "\nCould not auto-configure workspaces: {}\n", st.error().Message());
  } else {
    err << "\n→ Run 'kelm daemon start' to start your local agent runtime.\n";
  }
  return {};
}

void AttachLogin(cli::Command& root) {
  cli::Command* login = root.Child("login");
  if (!login) login = &root.Add("login", "Authenticate and set up workspaces");
  login->long_desc =
      "Log in to Tevalon, then discover all the workspaces your account can reach and watch them.\n"
      "The first workspace becomes the default when none is set.";
  login->args = cli::MaximumNArgs(1);
  login->run = runLogin;
  // Defined only when `login` itself runs (see define_flags).
  login->define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("token", "", "",
             "Sign in with a user or node personal access token, supplied inline or, with the flag alone, typed at a "
             "prompt");
    f.Lookup("token")->no_opt_def_val = "prompt";
    addCallbackHostFlag(c);
  };
}

}  // namespace kelm::cmd
