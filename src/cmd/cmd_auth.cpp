// Sign-in: the routine that `login` and `setup` share (browser or token),
// and `auth status` / `auth logout`. The configuration file is written only
// after the service accepted the new token, and only when the existing file
// could be read: a file that does not parse is never replaced by a nearly
// empty one.

#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "base/gofmt.h"
#include "base/hash.h"
#include "base/strings.h"
#include "cli/input/command_input.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cli/transport/server_url.h"
#include "cli/task_context.h"
#include "cmd/cmd_account.h"
#include "cmd/families.h"
#include "net/outbound_ip.h"
#include "net/url.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace kelm::cmd {

namespace {

// The page needs no other resource, so it still renders after the callback server has closed. The
// html delimiter is required: the text contains a parenthesis followed by a quote, in var(--ok)",
// which would end a plain raw string.
constexpr std::string_view kSuccessPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tevalon — Authenticated</title>
<style>
  :root { color-scheme: light dark; --bg: #f6f7f9; --card: #ffffff; --fg: #1c1e21; --muted: #606770; --ok: #1f9d55; }
  @media (prefers-color-scheme: dark) {
    :root { --bg: #111315; --card: #1c1f23; --fg: #e8eaed; --muted: #9aa0a6; --ok: #34c46e; }
  }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: var(--bg); color: var(--fg); font-family: system-ui, -apple-system, sans-serif; }
  .card { background: var(--card); border-radius: 12px; padding: 40px 48px; text-align: center;
          box-shadow: 0 4px 24px rgba(0, 0, 0, 0.12); max-width: 420px; }
  .icon { width: 56px; height: 56px; margin: 0 auto 16px; }
  h1 { font-size: 22px; margin: 0 0 8px; }
  p { margin: 0 0 8px; }
  .hint { font-size: 13px; color: var(--muted); }
</style>
</head>
<body>
<div class="card">
  <svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" style="color: var(--ok)">
    <circle cx="12" cy="12" r="10"></circle>
    <path d="M7 12.5l3 3 7-7"></path>
  </svg>
  <h1>Authentication successful</h1>
  <p>You can close this tab and return to the terminal.</p>
  <p class="hint">Your CLI session is now authenticated.</p>
</div>
<script>setTimeout(function () { window.close(); }, 3000);</script>
</body>
</html>
)html";

// The first value of each wanted member of a query, looking at no more than
// kCallbackQueryPairs members. Members that do not unescape are skipped.
void firstQueryValues(std::string_view raw, std::string* token, bool* hasToken, std::string* state) {
  // Counts non-empty members, including those that fail to unescape, so a long query of broken
  // members also ends at the limit. Empty ones, as in "a&&b", are skipped for free.
  std::size_t seen = 0;
  // The token's flag belongs to the caller, who must pass it as false; the state's flag is needed
  // only within this call.
  bool haveState = false;
  while (!raw.empty() && seen < kCallbackQueryPairs) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    ++seen;
    std::size_t eq = pair.find('=');
    // Without '=' eq is npos, so the whole member is the key and the value is empty.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    // The first occurrence wins even when its value is empty: "token=&token=x" leaves the token
    // empty, and the callback handler then answers "missing token".
    if (*key == "token" && !*hasToken) {
      *token = *value;
      *hasToken = true;
    } else if (*key == "state" && !haveState) {
      *state = *value;
      haveState = true;
    }
  }
}

// Lets callers append a path such as "/login" without doubling the slash: "host//" becomes "host",
// and "/" becomes "".
std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte of 0x80 or more in a signed char would shift to a negative
  // index. 0xa7 gives "a7".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// The profile's configuration for a read-modify-write. Only a missing file
// reads as empty (LoadCLIConfigForProfile's rule); any other failure stops
// the command so that nothing overwrites a file the person may still fix.
Result<cli::CLIConfig> loadConfigForUpdate(const std::string& profile) {
  return cli::LoadCLIConfigForProfile(profile);
}

}  // namespace

// Environment first, then the profile, with no built-in default. An empty result means that no
// address was found; a configuration that fails to load gives the same result, so callers who must
// tell the two apart load it themselves.
std::string tryResolveAppURL(cli::Command& cmd) {
  for (const char* var : {"KELM_APP_URL", "FRONTEND_ORIGIN"}) {
    // Kept in a named string because the trimmed view below points into it.
    const std::string v = platform::Getenv(var);
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return trimTrailingSlashes(t);
  }
  auto cfg = cli::LoadCLIConfigForProfile(cli::resolveProfile(cmd));
  if (cfg && !cfg->AppURL.empty()) return trimTrailingSlashes(cfg->AppURL);
  return {};
}

namespace {

// Searches the command itself, then each ancestor, and returns the first value that is not blank.
// A flag that exists but is blank does not end the search, so a value set further up still counts.
std::string callbackHostFlagValue(cli::Command& cmd) {
  for (cli::Command* c = &cmd; c != nullptr; c = c->Parent()) {
    // Both sets are held in locals because the inner loop works with their addresses.
    cli::FlagSet local = c->LocalFlags();
    cli::FlagSet inherited = c->InheritedFlags();
    for (cli::FlagSet* set : {&local, &c->PersistentFlags(), &inherited}) {
      cli::Flag* f = set->Lookup("callback-host");
      if (f == nullptr) continue;
      std::string v(TrimSpace(f->value->String()));
      if (!v.empty()) return v;
    }
  }
  return {};
}

std::string signInHostName() {
  std::string h = platform::HostName();
  return h.empty() ? "unknown" : h;
}

// Shared last step of both sign-in flows, called only after /api/me accepted the token. A null
// appURL leaves the stored one alone. The default Error returned at the end means success, which
// is why callers test the value directly.
Error storeSignIn(cli::Command& cmd, const std::string& serverURL, const std::string* appURL,
                  const std::string& token, bool tokenFlow) {
  const std::string profile = cli::resolveProfile(cmd);
  // Read afresh rather than passed in, so settings this function does not touch are carried over
  // from the file as it is now.
  auto cfg = loadConfigForUpdate(profile);
  if (!cfg) return cfg.error();
  cfg->Token = token;
  cfg->ServerURL = serverURL;
  // The workspace chosen under the previous sign-in may not exist for this account or server.
  cfg->WorkspaceID.clear();
  if (appURL != nullptr) cfg->AppURL = *appURL;
  // Token sign-in learns no app address. For the hosted service it equals the server address, so
  // it is filled in; an address already stored, or another server, is left as it is.
  if (tokenFlow && cfg->AppURL.empty() && serverURL == cli::kHostedServiceURL) {
    cfg->AppURL = std::string(cli::kHostedServiceURL);
  }
  if (auto st = cli::SaveCLIConfigForProfile(profile, *cfg); !st) return Wrap(st.error(), "failed to save config");
  return {};
}

struct MeAnswer {
  std::string name;
  std::string email;
};

// Proves a token by using it: the request is made with that token and no workspace, and any
// failure is handed back for the caller to word.
Result<MeAnswer> getMe(const Context& parent, const std::string& serverURL, const std::string& token) {
  cli::APIClient client = cli::NewAPIClient(serverURL, "", token);
  auto [ctx, cancel] = cli::APIContext(parent);
  nlohmann::json me;
  auto st = client.GetJSON(ctx, "/api/me", &me, cli::AnswerShape::object);
  // Released before the result is examined, so the success and failure paths both give up the
  // deadline.
  cancel();
  if (!st) return std::unexpected(st.error());
  return MeAnswer{cli::strVal(me, "name"), cli::strVal(me, "email")};
}

void printAuthenticated(cli::Command& cmd, const MeAnswer& me) {
  cli::Printf(cmd.ErrOrStderr(), "Authenticated as {} ({})\nToken saved to config.\n", me.name, me.email);
}

// Starts a local callback server, sends the person to the app's login page with the callback
// address and a random state, waits for the credential, trades it for a token and checks that
// token. The configuration is written last, so a failure at any earlier step leaves the old
// sign-in in place.
Error runAuthLoginBrowser(cli::Command& cmd) {
  // 1. Addresses; an unreadable configuration stops us before anything opens.
  const std::string serverURL = cli::resolveHumanServerURL(cmd);
  std::string appURL = tryResolveAppURL(cmd);
  if (appURL.empty()) {
    cmd.ErrOrStderr() << "No app URL configured. Run 'kelm setup' first.\n";
    cmd.ErrOrStderr().flush();
    // Leaves without running the destructors of locals, which is acceptable only this early: no
    // callback server or deadline exists yet.
    std::exit(1);
  }
  // Only a test that the file can be read; the loaded value is dropped and storeSignIn reads it
  // again at the end.
  if (auto cfg = loadConfigForUpdate(cli::resolveProfile(cmd)); !cfg) return cfg.error();
  const std::string flagHost = callbackHostFlagValue(cmd);

  // 2-4.
  CallbackBinding binding = resolveCallbackBinding(flagHost, serverURL, appURL, detectOutboundIP);
  // One slot each lets the server side deliver without waiting for a receiver. Ownership is shared
  // because the handler and the error callback keep the channels as well.
  auto creds = std::make_shared<Chan<std::string>>(1);
  auto serveErrors = std::make_shared<Chan<Error>>(1);

  // 5-6.
  // RandomBytes stops the process when the system's source fails: a
  // guessable state would let another page sign this program in.
  const std::string state = hexLower(RandomBytes(16));
  // The state is 32 hex digits made from 16 random bytes. It goes out in the login URL and has to
  // come back unchanged in the callback.
  auto server = newLoginCallbackServer(binding.listen, state, creds, serveErrors);
  // Binding comes before Start because the port is chosen by the system: Port() is meaningful only
  // from here on, and both URLs below need it.
  if (auto st = server->Listen(); !st) {
    return Wrap(st.error(),
                "could not start the local login callback server (used to receive the browser sign-in); a firewall "
                "or another process may be blocking local ports");
  }
  const int port = server->Port();
  // Uses the host the browser should call, which can differ from the address the server listens
  // on: for example a LAN address here while listening on 0.0.0.0.
  const std::string callbackURL = fmt::format("http://{}:{}/callback", binding.host, port);
  const std::string loginURL =
      fmt::format("{}/login?cli_callback={}&cli_state={}", appURL, QueryEscape(callbackURL), QueryEscape(state));

  // 7.
  if (auto st = server->Start(); !st) {
    return Wrap(st.error(),
                "could not start the local login callback server (used to receive the browser sign-in); a firewall "
                "or another process may be blocking local ports");
  }

  // 8-9.
  std::ostream& err = cmd.ErrOrStderr();
  err << "Opening browser to authenticate...\n";
  // A failed opener is not an error, since the instructions printed next contain the URL in any
  // case.
  if (!openBrowser(loginURL)) err << "Could not open browser automatically.\n";
  cli::PrintText(err, browserLoginInstructions(loginURL, binding.host, port, runningInSSHSession()));
  err.flush();

  // 10.
  auto credential = waitForLoginCredential(cmd.Ctx(), *creds, *serveErrors, RealClock());
  {
    // The handler queues the credential just before its answer goes out:
    // let the success page reach the browser, briefly, then close.
    auto [sctx, scancel] = WithTimeout(Background(), std::chrono::seconds(2));
    (void)server->Shutdown(sctx);
    scancel();
    // Reached on success, timeout and cancellation alike, because the credential is examined only
    // afterwards. The port is therefore closed before any return and before the exchange.
    server.reset();
  }
  if (!credential) return credential.error();

  // 11. Exchange the browser's credential for a token of our own.
  cli::APIClient exchange = cli::NewAPIClient(serverURL, "", *credential);
  // One deadline covers both the exchange and the /api/me check, so cancel has to run on the early
  // return between them too.
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  nlohmann::ordered_json body = {{"name", "CLI (" + signInHostName() + ")"}, {"expires_in_days", 90}};
  nlohmann::json issued;
  auto st = exchange.PostJSON(ctx, "/api/tokens", body, &issued, cli::AnswerShape::object);
  std::string token = st ? cli::strVal(issued, "token") : std::string();
  // An answer without a token is turned into a failure, so it takes the error path below and an
  // empty token can never be stored.
  if (st && token.empty()) st = std::unexpected(Errorf("POST /api/tokens answered without a token"));
  if (!st) {
    cancel();
    return cli::WithUserMessageUnlessNetwork(
        "Sign-in did not complete: the server could not issue an access token for the CLI. Run `kelm login` again.",
        st.error());
  }

  // 12.
  cli::APIClient check = cli::NewAPIClient(serverURL, "", token);
  nlohmann::json meJSON;
  // Made with the newly issued token, not the browser's credential, because the new one is what
  // gets saved.
  st = check.GetJSON(ctx, "/api/me", &meJSON, cli::AnswerShape::object);
  cancel();
  if (!st) {
    return cli::WithUserMessageUnlessNetwork(
        "Sign-in did not complete: the server did not accept the new credential. Run `kelm login` again.",
        st.error());
  }

  // 13-14.
  if (Error e = storeSignIn(cmd, serverURL, &appURL, token, false)) return e;
  printAuthenticated(cmd, {cli::strVal(meJSON, "name"), cli::strVal(meJSON, "email")});
  return {};
}

// Takes the token from the flag, or asks for it when the value is blank or the word "prompt". The
// checks run from cheap to costly: prefix, readable configuration, then the request; saving comes
// last.
Error runAuthLoginToken(cli::Command& cmd, std::string token) {
  if (token == "prompt") token.clear();
  token = std::string(TrimSpace(token));
  if (token.empty()) {
    std::ostream& out = cmd.OutOrStdout();
    out << "Enter your personal access token: ";
    // The prompt has no newline, so without a flush it might not appear before the read blocks.
    out.flush();
    std::optional<std::string> line;
    {
      // The token is a secret: not echoed while typed.
      platform::StdinEchoOff quiet;
      line = cli::ReadStdinLine(kTokenLineLimit);
      // With echo off the person's Enter is not shown either, so the line break is supplied here.
      if (quiet.active()) {
        out << "\n";
        out.flush();
      }
    }
    // No line at all, as at end of input, is reported differently from a blank line, which falls
    // through to "token is required".
    if (!line) return Errorf("no input");
    token = std::string(TrimSpace(*line));
  }
  if (token.empty()) return Errorf("token is required");
  if (auto st = validateLoginTokenPrefix(token); !st) return st.error();

  std::string serverURL = cli::tryResolveHumanServerURL(cmd);
  // With no server configured the token is tried against the hosted service, and storeSignIn saves
  // that address with it.
  if (serverURL.empty()) serverURL = std::string(cli::kHostedServiceURL);
  // Refuse before the request when the file could not be rewritten anyway.
  if (auto cfg = loadConfigForUpdate(cli::resolveProfile(cmd)); !cfg) return cfg.error();

  auto me = getMe(cmd.Ctx(), serverURL, token);
  if (!me) {
    return cli::WithUserMessageUnlessNetwork(
        "Could not sign in with that token — make sure it is valid and not expired, then run `kelm login --token "
        "<token>` again.",
        me.error());
  }
  // The null app address keeps the stored one; the final true permits the hosted default when none
  // is stored.
  if (Error e = storeSignIn(cmd, serverURL, nullptr, token, true)) return e;
  printAuthenticated(cmd, *me);
  return {};
}

// Reports on the error stream and returns success for a missing or refused token as well, so the
// exit code does not tell whether someone is signed in. Errors are kept for a broken execution
// context.
Error runAuthStatus(cli::Command& cmd, const std::vector<std::string>&) {
  if (auto st = cli::requireTaskLocalConfigRoot(); !st) return st.error();
  const bool managed = cli::inDaemonManagedExecutionContext();
  const std::string token = cli::resolveToken(cmd);
  // Inside a managed run any other kind of token, or none, stops the command before a request is
  // made.
  if (managed && !token.starts_with(cli::kTaskTokenPrefix)) {
    return Errorf("agent execution context requires KELM_TOKEN to be a task-scoped {} token", cli::kTaskTokenPrefix);
  }
  const std::string serverURL = cli::resolveServerURL(cmd);
  std::ostream& err = cmd.ErrOrStderr();
  if (token.empty()) {
    err << "Not authenticated. Run 'kelm login' to authenticate.\n";
    return {};
  }
  auto me = getMe(cmd.Ctx(), serverURL, token);
  if (!me) {
    cli::Printf(err, "Token is invalid or expired: {}\nRun 'kelm login' to re-authenticate.\n",
                     me.error().Message());
    return {};
  }
  cli::Printf(err, "Server:  {}\nUser:    {} ({})\n", serverURL, me->name, me->email);
  // Inside a managed run the token line is left out altogether.
  if (!managed) {
    // Never the whole secret: enough to tell two tokens apart.
    std::string shown = token.size() <= 12 ? token : token.substr(0, 12) + "...";
    cli::Printf(err, "Token:   {}\n", shown);
  }
  return {};
}

// Works on the profile's file alone and clears nothing but the token: the server, app address and
// workspace remain for the next sign-in.
Error runAuthLogout(cli::Command& cmd, const std::vector<std::string>&) {
  if (auto st = cli::requireHumanLocalCommand("logout"); !st) return st.error();
  const std::string profile = cli::resolveProfile(cmd);
  auto cfg = loadConfigForUpdate(profile);
  if (!cfg) return cfg.error();
  // Returns before saving, so a profile without a token keeps its file untouched.
  if (cfg->Token.empty()) {
    cmd.ErrOrStderr() << "Not authenticated.\n";
    return {};
  }
  cfg->Token.clear();
  if (auto st = cli::SaveCLIConfigForProfile(profile, *cfg); !st) return Wrap(st.error(), "failed to save config");
  cmd.ErrOrStderr() << "Token removed. You are now logged out.\n";
  return {};
}

}  // namespace

// ---- exported pieces ----

std::optional<net::IPAddr> urlPrivateIP(std::string_view address) {
  auto u = net::ParseURL(address);
  if (!u) return std::nullopt;
  // Only a literal address counts. A host name fails to parse here and is not looked up, so it is
  // treated as not private.
  auto ip = net::IPAddr::Parse(u->Hostname());
  if (!ip) return std::nullopt;
  // The IPv4 private ranges and the IPv6 unique local range; the /12 covers second octets 16 to
  // 31. Loopback is in none of them and gives nullopt.
  for (const char* p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
    // An IPv4 address written in IPv6-mapped form is returned as plain IPv4, so that
    // resolveCallbackBinding can compare it with the detected one.
    if (net::IPPrefix::Parse(p)->Contains(*ip)) return ip->Unmap();
  }
  return std::nullopt;
}

std::optional<net::IPAddr> detectOutboundIP(const std::string& serverURL) {
  auto u = net::ParseURL(serverURL);
  if (!u || u->Hostname().empty()) return std::nullopt;
  std::string port = u->Port();
  // An address without a port gets the scheme's default; any scheme other than https counts as
  // http.
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  return net::OutboundIPv4(u->Hostname(), port);
}

// Picks the host for the callback URL and the address to listen on. An explicit flag wins; an app
// on a private address suggests a browser elsewhere on that network, so this machine's outbound
// address is offered; everything else stays on loopback. The detector may be empty, which counts
// as finding nothing.
CallbackBinding resolveCallbackBinding(std::string_view flagValue, const std::string& serverURL,
                                       const std::string& appURL, const OutboundIPDetector& detect) {
  std::string_view flag = TrimSpace(flagValue);
  // The given host may be a name or an address in front of this machine, so it is used only in the
  // URL, and the server listens on all IPv4 interfaces.
  if (!flag.empty()) return {std::string(flag), "0.0.0.0"};
  if (auto appIP = urlPrivateIP(appURL)) {
    std::optional<net::IPAddr> local = detect ? detect(serverURL) : std::nullopt;
    // Without an address of our own the app's host is the best remaining guess: it is at least one
    // the browser can reach.
    if (!local) return {appIP->String(), "0.0.0.0"};
    // Equal addresses mean that the app runs on this machine; control then leaves the block and
    // loopback is used.
    if (local->Unmap() != *appIP) return {local->Unmap().String(), "0.0.0.0"};
  }
  return {"localhost", "127.0.0.1"};
}

bool runningInSSHSession() {
  for (const char* var : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    if (!TrimSpace(platform::Getenv(var)).empty()) return true;
  }
  return false;
}

// Accepts the bracketed form IPv6 hosts have in URLs, so "[::1]" counts as loopback. Names other
// than "localhost" are not resolved and give false.
bool callbackHostIsLoopback(std::string_view host) {
  host = TrimSpace(host);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host == "localhost") return true;
  auto ip = net::IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

// The tunnel hint appears only when both conditions hold: over SSH, a loopback callback would
// reach the person's own computer, while any other host is expected to be reachable directly.
std::string browserLoginInstructions(std::string_view loginURL, std::string_view callbackHost, int port, bool ssh) {
  std::string out = fmt::format("If the browser didn't open, visit:\n  {}\n", loginURL);
  if (ssh && callbackHostIsLoopback(callbackHost)) {
    // Both ends use the same port because the callback URL already names it: with port 50000 the
    // browser calls localhost:50000, and the tunnel has to listen exactly there.
    out += fmt::format(
        "\nRemote SSH session detected. Before opening that URL on your local computer, forward the callback port in "
        "another terminal:\n  ssh -L {}:127.0.0.1:{} <user>@<remote-host>\nThen open the URL above in your local "
        "browser.\n",
        port, port);
  }
  out += "\nWaiting for authentication...\n";
  return out;
}

// Checks the form only, to catch a wrong paste before any request; whether the token is valid is
// decided by /api/me.
Status validateLoginTokenPrefix(std::string_view token) {
  static constexpr std::string_view kPrefixes[] = {cli::kUserTokenPrefix, cli::kNodeTokenPrefix};
  for (std::string_view p : kPrefixes) {
    if (token.starts_with(p)) return {};
  }
  return std::unexpected(Errorf("invalid token format: must start with {} or {}", kPrefixes[0], kPrefixes[1]));
}

// Success means that the opener was started, not that a page appeared, so the caller prints the
// URL regardless.
Status openBrowser(const std::string& address) {
  // Only web addresses: a file path or another scheme handed to the
  // system's opener could start an arbitrary program.
  auto u = net::ParseURL(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return std::unexpected(Errorf("refusing to open {}: not an http(s) address", Quote(address)));
  }
  platform::DetachedSpec spec;
#ifdef _WIN32
  auto path = platform::LookPath("rundll32");
  if (!path) return std::unexpected(path.error());
  spec.path = *path;
  // The first element is the program name by convention. The address stays one argument of its
  // own, as the login URL contains '&'.
  spec.args = {"rundll32", "url.dll,FileProtocolHandler", address};
#else
  auto path = platform::LookPath("xdg-open");
  if (!path) return std::unexpected(path.error());
  spec.path = *path;
  spec.args = {"xdg-open", address};
#endif
  auto pid = platform::StartDetached(spec);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

// Answers the browser's return from the login page. A request with a missing token or a wrong
// state gets a 400 and queues nothing, so a stray call does not end the wait and the genuine
// callback can still arrive.
net::Handler loginCallbackHandler(std::string state, std::shared_ptr<Chan<std::string>> creds) {
  return [state = std::move(state), creds = std::move(creds)](net::ResponseWriter& w, const net::ServerRequest& r) {
    std::string token, got;
    bool hasToken = false;
    firstQueryValues(r.raw_query, &token, &hasToken, &got);
    if (token.empty()) {
      net::WriteTextError(w, 400, "missing token");
      return;
    }
    // The state ties the callback to the login this process started; without the comparison any
    // page could deliver a token of its choice.
    if (got != state) {
      net::WriteTextError(w, 400, "invalid state parameter");
      return;
    }
    // Headers have to be set before WriteHeader sends them.
    w.Header().Set("Content-Type", "text/html");
    w.WriteHeader(200);
    (void)w.Write(kSuccessPage);
    // The waiting routine takes the first credential; later ones are
    // dropped rather than holding up this answer or the end of sign-in.
    (void)creds->try_send(std::move(token));
  };
}

// Only builds the server: the caller must call Listen, then read the port, then Start. The handler
// keeps the credential channel and the error callback keeps the other, so both outcomes reach
// waitForLoginCredential.
std::unique_ptr<net::HttpServer> newLoginCallbackServer(const std::string& listenHost, const std::string& state,
                                                        std::shared_ptr<Chan<std::string>> creds,
                                                        std::shared_ptr<Chan<Error>> serveErrors) {
  net::HttpServerOptions opts;
  opts.host = listenHost;
  // Zero asks the system for a free port, so concurrent sign-ins do not collide.
  opts.port = 0;
  opts.max_header_bytes = 64 * 1024;
  opts.max_body_bytes = 64 * 1024;
  opts.read_header_timeout = std::chrono::seconds(10);
  // The server reports at most once; the slot is free for it.
  opts.on_serve_error = [serveErrors](const Error& err) { (void)serveErrors->try_send(err); };
  auto server = std::make_unique<net::HttpServer>(opts);
  server->Handle("", "/callback", loginCallbackHandler(state, std::move(creds)));
  return server;
}

Result<std::string> waitForLoginCredential(const Context& ctx, Chan<std::string>& creds, Chan<Error>& serveErrors,
                                           Clock& clock) {
  // The clock is a parameter, so the timeout need not run in real time.
  auto timer = clock.NewTimer(kBrowserLoginTimeout);
  std::optional<std::string> got;
  std::optional<Error> serveError;
  bool timedOut = false;
  auto r = Select(ctx, {RecvCase(creds, [&](std::optional<std::string> v) { got = std::move(v); }),
                        RecvCase(serveErrors, [&](std::optional<Error> v) { serveError = std::move(v); }),
                        TimerCase(*timer, [&] { timedOut = true; })});
  // Checked in this order: cancellation of the command, then a server failure, then the timeout. A
  // receive that yields no value leaves got empty and is reported as a timeout too.
  if (!r) return std::unexpected(r.error());
  if (serveError) return std::unexpected(Wrap(*serveError, "local server error"));
  if (timedOut || !got) return std::unexpected(Errorf("timed out waiting for authentication"));
  return *got;
}

// Chooses the flow by whether --token was given, not by its value, so an empty value still leads
// to the token prompt instead of the browser.
Error runAuthLogin(cli::Command& cmd, const std::vector<std::string>& args) {
  if (auto st = cli::requireHumanLocalCommand("login"); !st) return st.error();
  if (!cmd.Flags().Changed("token")) return runAuthLoginBrowser(cmd);
  std::string token = cmd.Flags().GetString("token").value_or("");
  // With the value "prompt" a single positional argument is taken as the token. Without one the
  // word is passed on, and runAuthLoginToken asks for the token.
  if (token == "prompt" && args.size() == 1) token = args[0];
  return runAuthLoginToken(cmd, token);
}

// The empty default means no choice was made, which leaves the host to resolveCallbackBinding.
void addCallbackHostFlag(cli::Command& c) {
  c.Flags().String("callback-host", "", "",
                   "Host/IP the OAuth callback URL points at when the browser can reach this CLI directly. For "
                   "SSH-only machines, use the printed tunnel hint instead.");
}

void AttachAuth(cli::Command& root) {
  cli::Command* auth = root.Child("auth");
  // Reuses an "auth" command that is already on the root, so its subcommands join it instead of
  // creating a second one.
  if (!auth) auth = &root.Add("auth", "Authenticate kelm with Tevalon");
  cli::Command& status = auth->Add("status", "Show current authentication status");
  status.run = runAuthStatus;
  cli::Command& logout = auth->Add("logout", "Remove stored authentication token");
  logout.run = runAuthLogout;
}

}  // namespace kelm::cmd
