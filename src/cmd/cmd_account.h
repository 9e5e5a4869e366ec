#pragma once
// The account commands: sign-in (`auth`, and the routine that `login` and
// `setup` share), `login` with the choice of a default workspace, and
// `setup`. These are the pieces tests drive in-process; each command's run
// function is attached by AttachAuth, AttachLogin and AttachSetup.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"
#include "cli/command.h"
#include "net/http_server.h"
#include "net/ip.h"

namespace kelm::cmd {

// How long the browser sign-in waits for the callback.
inline constexpr std::chrono::seconds kBrowserLoginTimeout{300};
// The longest token line read from standard input.
inline constexpr std::size_t kTokenLineLimit = 64 * 1024;
// Polling for a workspace created in the web application.
inline constexpr std::chrono::seconds kWorkspacePollInterval{2};
inline constexpr std::chrono::seconds kWorkspaceWaitTimeout{300};

// ---- sign-in (cmd_auth.cpp) ----

// Where the browser is sent back to (host) and where the callback server
// listens ("127.0.0.1" or "0.0.0.0").
struct CallbackBinding {
  std::string host;
  std::string listen;
  bool operator==(const CallbackBinding&) const = default;
};

// This machine's address on the route to a server URL, or nullopt.
using OutboundIPDetector = std::function<std::optional<net::IPAddr>(const std::string& serverURL)>;

// A non-blank flag wins (listening everywhere); else a web application on a
// private address makes the callback use this machine's own route address
// (or the application's address when none is detected), unless the two are
// the same; else loopback only.
CallbackBinding resolveCallbackBinding(std::string_view flagValue, const std::string& serverURL,
                                       const std::string& appURL, const OutboundIPDetector& detect);
// The address's host as an IP in 10/8, 172.16/12, 192.168/16 or fc00::/7.
std::optional<net::IPAddr> urlPrivateIP(std::string_view address);
// UDP-connect route lookup to the server's host and port; nothing is sent.
std::optional<net::IPAddr> detectOutboundIP(const std::string& serverURL);
bool runningInSSHSession();
// "localhost" or a loopback IP, blanks and surrounding brackets ignored.
bool callbackHostIsLoopback(std::string_view host);
std::string browserLoginInstructions(std::string_view loginURL, std::string_view callbackHost, int port, bool ssh);
// "invalid token format: must start with kup_ or knp_" unless the token has
// one of the two sign-in prefixes.
Status validateLoginTokenPrefix(std::string_view token);
// Starts the system's handler for an http(s) address, detached and without a
// shell; any other address is refused with an error (the caller prints it
// instead). Returns only the failure to start the handler.
Status openBrowser(const std::string& address);

// The "/callback" handler: 400 "missing token", 400 "invalid state
// parameter", else 200 with the success page, and the token offered to
// creds without blocking (a surplus callback is dropped). At most
// kCallbackQueryPairs query members are looked at.
inline constexpr std::size_t kCallbackQueryPairs = 64;
net::Handler loginCallbackHandler(std::string state, std::shared_ptr<Chan<std::string>> creds);
// The local sign-in server on listenHost (port chosen by the system), not
// yet listening: "/callback" as loginCallbackHandler, and a broken listener
// offered to serveErrors.
std::unique_ptr<net::HttpServer> newLoginCallbackServer(const std::string& listenHost, const std::string& state,
                                                        std::shared_ptr<Chan<std::string>> creds,
                                                        std::shared_ptr<Chan<Error>> serveErrors);
// The first of: a credential; "local server error: …" over the error the
// server reported; "timed out waiting for authentication" after
// kBrowserLoginTimeout on clock; ctx's error.
Result<std::string> waitForLoginCredential(const Context& ctx, Chan<std::string>& creds, Chan<Error>& serveErrors,
                                           Clock& clock);

// KELM_APP_URL, FRONTEND_ORIGIN (each trimmed), then the profile's app_url
// when the file reads; trailing "/" removed; empty when none.
std::string tryResolveAppURL(cli::Command& cmd);

// Defines --callback-host (login and the setup commands).
void addCallbackHostFlag(cli::Command& c);

// Sign-in by browser, or by token when --token was given.
Error runAuthLogin(cli::Command& cmd, const std::vector<std::string>& args);

// ---- login (cmd_login.cpp) ----

Error runLogin(cli::Command& cmd, const std::vector<std::string>& args);
Status autoWatchWorkspaces(cli::Command& cmd, Clock& clock = RealClock());
// Sends the person to the workspace creation page and polls until the list
// is not empty; an empty list without error when no web application address
// is known. Errors: "timed out waiting for workspace creation", ctx's error.
Result<nlohmann::json> waitForWorkspaceCreation(cli::Command& cmd, cli::APIClient& client, Clock& clock);

// ---- setup (cmd_setup.cpp) ----

using DaemonAction = std::function<Error()>;
// The daemon step on a health answer already fetched: restart a running
// daemon without active tasks, refuse one with active tasks, start one that
// is not running.
Error dispatchDaemonAfterSetup(cli::Command& cmd, const nlohmann::json& health, const DaemonAction& start,
                               const DaemonAction& restart);
bool serverHostIsLocal(std::string_view url);

}  // namespace kelm::cmd
