// `setup`, `setup cloud` and `setup self-host`: a fresh profile
// configuration pointing at a server, sign-in with the choice of a default
// workspace, then the profile's daemon started or restarted so it picks up
// the new configuration. A daemon that is busy with tasks is left alone.

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "cli/input/command_input.h"
#include "cli/config.h"
#include "cli/transport/http_transport.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cli/transport/server_url.h"
#include "cli/task_context.h"
#include "cmd/cmd_account.h"
#include "cmd/families.h"
#include "daemon/lifecycle/background_start.h"
#include "daemon/control/daemon_status.h"
#include "daemon/settings.h"
#include "daemon/lifecycle/stop_restart.h"
#include "net/ip.h"
#include "net/url.h"

namespace kelm::cmd {

namespace {

// Both port constants serve twice: as the declared flag defaults in AttachSetup and as the
// fallback when GetInt gives no value. The self-host help text writes 8080 and 3000 out by hand,
// so a change here needs the same change there.
constexpr int kDefaultBackendPort = 8080;
constexpr int kDefaultFrontendPort = 3000;
// Bounds the server probe and also the daemon health check that runs after sign-in, so raising it
// lengthens both waits.
constexpr std::chrono::seconds kProbeTimeout{2};
constexpr std::size_t kPromptLineLimit = 64 * 1024;

std::string arrowed(const std::string& current, const std::string& next) {
  if (!next.empty() && next != current) return fmt::format("{}  ->  {}", current, next);
  return current;
}

// True when setup may go on. A configuration that exists but cannot be read
// is not silently replaced: the person is asked like for any other.
bool confirmOverwrite(cli::Command& cmd, const std::string& profile, const std::string& serverURL,
                      const std::string& appURL) {
  std::ostream& err = cmd.ErrOrStderr();
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  // A configuration that loads without a server URL counts as nothing to lose, so the question is
  // skipped even if other fields are set.
  if (cfg && cfg->ServerURL.empty()) return true;
  if (cfg) {
    err << "Current configuration:\n";
    cli::Printf(err, "  server_url: {}\n", arrowed(cfg->ServerURL, serverURL));
    cli::Printf(err, "  app_url:    {}\n", arrowed(cfg->AppURL, appURL));
    if (!cfg->WorkspaceID.empty()) cli::Printf(err, "  workspace:  {}\n", cfg->WorkspaceID);
  } else {
    cli::Printf(err, "Current configuration could not be read: {}\n", cfg.error().Message());
  }
  err << "\nThis will reset your configuration. Continue? [y/N] ";
  // The prompt ends without a newline, so it is flushed before the read blocks.
  err.flush();
  auto line = cli::ReadStdinLine(kPromptLineLimit);
  // Case and surrounding blanks are ignored, so " YES " is accepted. A failed read becomes an
  // empty answer, which declines, so setup without usable input never overwrites.
  std::string answer = line ? std::string(TrimSpace(AsciiToLower(*line))) : std::string();
  if (answer == "y" || answer == "yes") return true;
  err << "Aborted.\n";
  return false;
}

bool probeServer(const std::string& serverURL) {
  std::string_view base = serverURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  net::ClientOptions opts;
  opts.timeout = kProbeTimeout;
  cli::HTTPClient client(std::move(opts));
  auto [ctx, cancel] = WithTimeout(Background(), kProbeTimeout);
  net::Request req;
  req.method = "GET";
  req.url = std::string(base) + "/health";
  auto resp = client.Do(ctx, req);
  bool ok = resp && resp->status() == 200;
  // The status has already been copied into ok, so the response can be closed here; a failed
  // request has no response to close.
  if (resp) resp->Close();
  cancel();
  return ok;
}

// Purely informative: if the path cannot be determined nothing is printed and setup carries on.
// The profile line appears only for a named profile.
void printConfigLocation(cli::Command& cmd, const std::string& profile) {
  auto path = cli::CLIConfigPathForProfile(profile);
  if (!path) return;
  std::ostream& err = cmd.ErrOrStderr();
  if (!profile.empty()) cli::Printf(err, "  profile:    {}\n", profile);
  cli::Printf(err, "  config:     {}\n", *path);
}

// An address that cannot be normalized is kept as given, so later messages show what was entered.
// It still has to pass probeServer before it is saved.
std::string normalizedOrRaw(const std::string& raw) {
  auto n = cli::NormalizeServerBaseURL(raw);
  return n ? *n : raw;
}

// Takes one health reading and uses it for both the ownership check and the choice between start
// and restart, so the two decisions rest on the same answer. The ownership check has to come
// first, because the dispatch may restart whatever the reading describes.
Error runDaemonAfterSetup(cli::Command& cmd, const std::vector<std::string>&) {
  const int64_t port = daemon::healthPortForProfile(cli::resolveProfile(cmd));
  auto [ctx, cancel] = WithTimeout(cmd.Ctx(), kProbeTimeout);
  nlohmann::json health = daemon::checkDaemonHealthOnPort(ctx, port);
  cancel();
  // Only this home's daemon is restarted; another home's (or user's) on the
  // same port, and one of ours that does not answer, are left alone.
  if (auto st = daemon::requireThisHomesDaemon(cli::resolveProfile(cmd), port, health); !st) return st.error();
  // The lambdas hold cmd by reference, which is fine because dispatchDaemonAfterSetup calls at
  // most one of them and does so before it returns.
  return dispatchDaemonAfterSetup(
      cmd, health, [&cmd] { return daemon::runDaemonBackground(cmd); },
      [&cmd] { return daemon::runDaemonRestart(cmd); });
}

// Runs after the new configuration is on disk, and a failure in either step does not put the old
// one back. Sign-in comes before the daemon step so that the daemon comes up with the finished
// configuration. A daemon left alone because it is busy arrives here as an error, so the
// completion line is not printed then.
Error finishSetup(cli::Command& cmd, const std::vector<std::string>& args) {
  if (Error e = runLogin(cmd, args)) return e;
  if (Error e = runDaemonAfterSetup(cmd, args)) return Wrap(e, "start or restart daemon");
  cmd.ErrOrStderr() << "\n✓ Setup complete! Your machine is now connected to Tevalon.\n";
  return {};
}

// The headline must bring its own newline, as both callers do, because the address lines follow it
// directly.
void printConfigured(cli::Command& cmd, std::string_view headline, const cli::CLIConfig& cfg,
                     const std::string& profile) {
  std::ostream& err = cmd.ErrOrStderr();
  cli::PrintText(err, headline);
  cli::Printf(err, "  server_url: {}\n  app_url:    {}\n", cfg.ServerURL, cfg.AppURL);
  printConfigLocation(cmd, profile);
  err << "\n";
}

Error runSetupCloud(cli::Command& cmd, const std::vector<std::string>& args) {
  if (auto st = cli::requireHumanLocalCommand("setup"); !st) return st.error();
  const std::string profile = cli::resolveProfile(cmd);
  const std::string hosted(cli::kHostedServiceURL);
  // Declining is a normal outcome: the command ends without an error and nothing has been written.
  if (!confirmOverwrite(cmd, profile, hosted, hosted)) return {};
  // Starts from defaults instead of the loaded configuration, so a previously chosen workspace is
  // dropped and not carried over to the new server.
  cli::CLIConfig fresh;
  fresh.ServerURL = hosted;
  fresh.AppURL = hosted;
  if (auto st = cli::SaveCLIConfigForProfile(profile, fresh); !st) return Wrap(st.error(), "save config");
  printConfigured(cmd, fmt::format("Configured for {}.\n", hosted), fresh, profile);
  return finishSetup(cmd, args);
}

// Settles both addresses first, then asks for confirmation, then probes, and saves last. Every
// early return before the save therefore leaves the old configuration in place.
Error runSetupSelfHost(cli::Command& cmd, const std::vector<std::string>& args) {
  if (auto st = cli::requireHumanLocalCommand("setup"); !st) return st.error();
  const std::string profile = cli::resolveProfile(cmd);
  // The file is replaced anyway; an unreadable one only offers no defaults.
  cli::CLIConfig current = cli::LoadCLIConfigForProfile(profile).value_or(cli::CLIConfig{});
  cli::FlagSet& flags = cmd.Flags();

  // Backend.
  std::string serverURL;
  // Stays true for a saved address as well as for one given by flag or environment. Only the
  // generated localhost address clears it.
  bool explicitServer = true;
  if (std::string v = cli::FlagOrEnv(cmd, "server-url", "KELM_SERVER_URL", ""); !v.empty()) {
    serverURL = normalizedOrRaw(v);
  } else if (!flags.Changed("port") && !current.ServerURL.empty()) {
    serverURL = normalizedOrRaw(current.ServerURL);
  } else {
    serverURL = fmt::format("http://localhost:{}", flags.GetInt("port").value_or(kDefaultBackendPort));
    explicitServer = false;
  }

  // Frontend.
  std::string appURL = cli::FlagOrEnv(cmd, "app-url", "KELM_APP_URL", "");
  // The same rule for the frontend: the saved address is reused unless --frontend-port was given.
  if (appURL.empty() && !flags.Changed("frontend-port")) appURL = current.AppURL;
  if (appURL.empty()) {
    // A remote backend says nothing about where its frontend lives, so the person is asked. For a
    // local one the localhost address with the frontend port is used.
    if (explicitServer && !serverHostIsLocal(serverURL)) {
      std::ostream& err = cmd.ErrOrStderr();
      cli::Printf(err, "No --app-url provided, and --server-url ({}) is remote.\n", serverURL);
      err << "Enter the frontend app URL (e.g. https://app.example.com): ";
      err.flush();
      auto line = cli::ReadStdinLine(kPromptLineLimit);
      // The answer is a view into line, so it is copied into appURL before line goes out of scope.
      // A failed read counts as an empty answer and ends in the error below.
      std::string_view answer = line ? TrimSpace(*line) : std::string_view();
      while (answer.ends_with('/')) answer.remove_suffix(1);
      if (answer.empty()) {
        return Errorf(
            "--app-url is required when --server-url points at a remote host (e.g. --app-url "
            "https://app.example.com)");
      }
      appURL = std::string(answer);
    } else {
      appURL = fmt::format("http://localhost:{}", flags.GetInt("frontend-port").value_or(kDefaultFrontendPort));
    }
  }

  if (!confirmOverwrite(cmd, profile, serverURL, appURL)) return {};

  // Only a server that answers its health check replaces the configuration.
  cli::CLIConfig fresh;
  fresh.ServerURL = serverURL;
  fresh.AppURL = appURL;
  std::ostream& err = cmd.ErrOrStderr();
  // Ends without an error, before sign-in and before the daemon is touched.
  if (!probeServer(serverURL)) {
    cli::Printf(err, "\n⚠ Server at {} is not reachable.\n", serverURL);
    err << "  Your existing configuration was left unchanged.\n";
    err << "  Verify the URL, then re-run 'kelm setup self-host' once it's reachable.\n";
    return {};
  }
  if (auto st = cli::SaveCLIConfigForProfile(profile, fresh); !st) return Wrap(st.error(), "save config");
  printConfigured(cmd, "Configured for self-hosted server.\n", fresh, profile);
  return finishSetup(cmd, args);
}

std::string setupHelp() {
  return "Connect this machine to Tevalon (" + std::string(cli::kHostedServiceURL) +
         "): write a fresh configuration, sign in through the browser,\n"
    "pick a default workspace and start the local daemon (or restart it so it uses the new configuration).\n\n"
    "An existing configuration is only overwritten after you confirm. For a server you run yourself use\n"
    "'kelm setup self-host'.\n\n"
    "Over SSH, keep the loopback callback and follow the printed tunnel hint, or pass --callback-host when the\n"
         "browser can reach this machine directly. Use --profile to keep a separate environment apart.";
}

}  // namespace

bool serverHostIsLocal(std::string_view url) {
  auto u = net::ParseURL(url);
  if (!u) return false;
  const std::string host = u->Hostname();
  if (host == "localhost") return true;
  auto ip = net::IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

// Chooses by the reported status: "running" or "starting" leads to a restart or, with active
// tasks, to an error; anything else, including no answer, leads to a start. The result of the
// chosen action is returned unchanged.
Error dispatchDaemonAfterSetup(cli::Command& cmd, const nlohmann::json& health, const DaemonAction& start,
                               const DaemonAction& restart) {
  std::ostream& err = cmd.ErrOrStderr();
  // The type is checked before the read because get<std::string>() throws on a value that is not a
  // string. Health that is no object gives an empty status, so the lookups further down run only
  // on an object.
  std::string status = health.is_object() && health.contains("status") && health["status"].is_string()
                           ? health["status"].get<std::string>()
                           : std::string();
  if (status == "running" || status == "starting") {
    // A missing, non-numeric or negative count stays at 0 and so counts as idle. A count of 2.9
    // becomes 2 and blocks the restart, while 0.5 becomes 0 and allows it.
    long long active = 0;
    if (health.contains("active_task_count") && health["active_task_count"].is_number()) {
      double d = health["active_task_count"].get<double>();
      // Truncated towards zero; absurd values are clamped, not undefined.
      if (d >= 1e15) active = 1000000000000000LL;
      else if (d > 0) active = static_cast<long long>(d);
    }
    if (active <= 0) {
      err << "\nRestarting daemon to apply the new configuration...\n";
      err.flush();
      return restart();
    }
    const std::string profile = cli::resolveProfile(cmd);
    // The suggested command has to name the profile, or it would address a different daemon:
    // profile "work" gives "kelm daemon restart --profile work".
    std::string restartCmd = "kelm daemon restart";
    if (!profile.empty()) restartCmd += " --profile " + profile;
    return Errorf(
        "daemon has {} active {}; setup saved the new configuration but left the running daemon unchanged to avoid "
        "cancelling work. Wait for the active work to finish, then run '{}' to apply the new configuration",
        active, active == 1 ? "task" : "tasks", restartCmd);
  }
  err << "\nStarting daemon...\n";
  err.flush();
  return start();
}

void AttachSetup(cli::Command& root) {
  // An existing setup command is reused and its help, action and flags are replaced, so no second
  // one is added.
  cli::Command* setup = root.Child("setup");
  if (!setup) setup = &root.Add("setup", "Configure the CLI, authenticate, and start the daemon");
  // Help texts and flags are made only when needed: the tree is built at
  // every start.
  setup->long_desc = setupHelp();
  setup->run = runSetupCloud;
  setup->define_flags = addCallbackHostFlag;

  cli::Command& cloud =
      setup->Add("cloud", "Configure the CLI for the organization server (" + std::string(cli::kHostedServiceURL) + ")");
  cloud.long_desc = setupHelp() + "\n\nThe same as 'kelm setup' without a subcommand.";
  cloud.run = runSetupCloud;
  cloud.define_flags = addCallbackHostFlag;

  cli::Command& self = setup->Add("self-host", "Configure the CLI for a self-hosted Tevalon server");
  self.long_desc =
      "Configure the CLI for a Tevalon server you run yourself. By default the backend is\n"
      "http://localhost:8080 and the frontend http://localhost:3000; --server-url and --app-url select another\n"
      "server (or --port and --frontend-port another local port).\n\n"
      "When this machine is not the server, pass --callback-host so that the browser sign-in can reach it.";
  self.run = runSetupSelfHost;
  self.define_flags = [](cli::Command& c) {
    addCallbackHostFlag(c);
    cli::FlagSet& f = c.Flags();
    // Shadows the global flag of the same name: the parse still gives one
    // value, read by FlagOrEnv here and by sign-in afterwards.
    f.String("server-url", "", "", "Backend server URL, e.g. https://tevalon.example.com (env: KELM_SERVER_URL)");
    f.String("app-url", "", "", "Frontend (web app) URL, e.g. https://app.example.com (env: KELM_APP_URL)");
    // The default only fills in the value; runSetupSelfHost asks Changed() whether the flag was
    // typed. Typing "--port 8080" therefore still overrides a saved server, although the number
    // equals the default.
    f.Int("port", "", kDefaultBackendPort, "Backend server port (used when --server-url is not set)");
    f.Int("frontend-port", "", kDefaultFrontendPort, "Frontend port (used when --app-url is not set)");
  };
}

}  // namespace kelm::cmd
