/*
 * Finds the user's active OpenClaw configuration file by asking the CLI, and sorts the CLI's
 * failures by their wording. openclawActiveConfigPath runs up to two commands under one deadline:
 * it takes the path reported by validation, else the answer of `config file`, and if the CLI does
 * not know that command it searches environment variables and home directories. A path found in
 * any of these ways is made absolute and checked on disk. The commands go through the replaceable
 * openclawCLIRunner and take their time from a replaceable clock.
 */
#include "daemon/execenv/openclaw/openclaw_config.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include <nlohmann/json.hpp>

#include "agent/process/collect_quiet.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/words.h"
#include "daemon/execenv/openclaw/openclaw_shim.h"
#include "daemon/api/wire_codec.h"
#include "platform/env.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

namespace {

using wire::F;

// One table drives both AppendJSON and ReadJSON, so the names written and read cannot drift apart.
// It carries the real token; MarshalJSON gives the masked form.
const auto kGatewayPinFields =
    std::make_tuple(F("host", &OpenclawGatewayPin::Host, true), F("port", &OpenclawGatewayPin::Port, true),
                    F("token", &OpenclawGatewayPin::Token, true), F("tls", &OpenclawGatewayPin::TLS, true));

}  // namespace

// Built on the first call and kept from then on, so timeout errors unwrap to one shared value that
// callers can test for.
const Error& ErrOpenclawCLITimeout() {
  static const Error err = Error::New("openclaw cli timeout");
  return err;
}

// Exposes both branches, so a caller can test for the CLI timeout or for the cause, such as the
// deadline error passed by execOpenclawCLI. Without a cause the list leaves it out rather than
// holding an empty error.
std::vector<Error> openclawCLITimeoutError::Unwrap() const {
  if (!cause_) return {ErrOpenclawCLITimeout()};
  return {cause_, ErrOpenclawCLITimeout()};
}

Error newOpenclawCLITimeoutError(std::string msg, Error cause) {
  return Error(std::make_shared<openclawCLITimeoutError>(std::move(msg), std::move(cause)));
}

// Masks a copy, so the pin keeps its token. An empty token stays empty, which shows that none was
// set. AppendJSON called directly writes the real token.
std::string OpenclawGatewayPin::MarshalJSON() const {
  OpenclawGatewayPin shown = *this;
  if (!shown.Token.empty()) shown.Token = "***";
  std::string out;
  AppendJSON(out, shown);
  return out;
}

// Masks the token as MarshalJSON does: any non-empty token shows as ***, whatever its length.
std::string OpenclawGatewayPin::String() const {
  return fmt::format("OpenclawGatewayPin{{Host:{} Port:{} Token:{} TLS:{}}}", Quote(Host), Port,
                     Token.empty() ? "" : "***", TLS ? "true" : "false");
}

void AppendJSON(std::string& out, const OpenclawGatewayPin& v) { wire::AppendRecord(out, v, kGatewayPinFields); }
Status ReadJSON(JSONReader& r, OpenclawGatewayPin& v) {
  return wire::ReadRecord(r, v, kGatewayPinFields, "OpenclawGatewayPin");
}

// ---- time limit and runner -----------------------------------------------

namespace {

// constinit has it initialised at compile time, so it is ready before the dynamic initialisers of
// other files run.
constinit ReplaceableClock gOpenclawClock;

// The value is trimmed and callers test it for empty, so a variable holding just blanks counts as
// unset.
std::string openclawEnv(const char* name) {
  return std::string(TrimSpace(platform::Getenv(name)));
}

constexpr std::string_view kHomeTokens[] = {"$OPENCLAW_HOME", "${OPENCLAW_HOME}"};
// The order of this list and the next is the search order, and their first entries form the
// default path, .openclaw/openclaw.json below the home.
constexpr std::string_view kConfigFileNames[] = {"openclaw.json", "clawdbot.json", "moltbot.json", "moldbot.json"};
constexpr std::string_view kStateDirNames[] = {".openclaw", ".clawdbot", ".moltbot", ".moldbot"};

// Both separators count on every platform, so "~\x" is expanded on Linux too.
bool isSlash(char c) { return c == '/' || c == '\\'; }

// "~" alone or followed by a separator: the rest after the separator.
std::optional<std::string_view> tildeRest(std::string_view p) {
  // An empty rest means the home itself, while nullopt means there is no tilde form. "~/a" gives
  // "a"; "~x/a" gives nullopt because no separator follows the tilde.
  if (p == "~") return std::string_view();
  if (p.size() >= 2 && p[0] == '~' && isSlash(p[1])) return p.substr(2);
  return std::nullopt;
}

// A home token alone or followed by a separator: the rest after it.
std::optional<std::string_view> homeTokenRest(std::string_view p) {
  for (std::string_view tok : kHomeTokens) {
    if (p == tok) return std::string_view();
    // The separator test keeps a longer name from matching: "$OPENCLAW_HOME/a" gives "a", but
    // "$OPENCLAW_HOMEX/a" is no home token.
    if (p.size() > tok.size() && p.substr(0, tok.size()) == tok && isSlash(p[tok.size()])) {
      return p.substr(tok.size() + 1);
    }
  }
  return std::nullopt;
}

std::string joinRest(const std::string& base, std::string_view rest) {
  return rest.empty() ? base : platform::JoinPath({base, rest});
}

// The phrases searched for below are in lower case, so message and key must both be normalised
// first; otherwise a key such as "Gateway.Port" would not be found.
std::string normalizeMessage(std::string_view message) { return ToLower(JoinFields(message)); }
std::string normalizeKey(std::string_view keyPath) { return ToLower(TrimSpace(keyPath)); }

constexpr std::size_t kOpenclawMessageCut = 1024;

// The first 1024 characters, and "…" when more followed.
std::string cutMessage(std::string_view msg) {
  std::size_t bytes = 0;
  std::size_t runes = 0;
  // Advances by whole characters, so the cut cannot split a multi-byte one. A message of exactly
  // 1024 characters uses up all its bytes and comes back without the mark.
  while (bytes < msg.size() && runes < kOpenclawMessageCut) {
    bytes += DecodeRune(msg.substr(bytes)).size;
    ++runes;
  }
  if (bytes >= msg.size()) return std::string(msg);
  return std::string(msg.substr(0, bytes)) + "\u2026";
}

// Tells whether a key that stops just before i is complete there, so "gateway.port" is not found
// in "gateway.portal". A full stop ends the key before a blank, a closing bracket or the end of
// the text; in "gateway.port.x" it continues the path.
bool endsPath(std::string_view msg, std::size_t i) {
  if (i >= msg.size()) return true;
  char c = msg[i];
  if (std::string_view(" \"'),:;]`}").find(c) != std::string_view::npos) return true;
  if (c == '.') return i + 1 >= msg.size() || std::string_view(" )]").find(msg[i + 1]) != std::string_view::npos;
  return false;
}

// The counterpart of endsPath for the left side, with opening brackets in place of closing ones. A
// dot does not count: in "a.gateway.port" the key "gateway.port" is the tail of a longer path.
bool startsPath(std::string_view msg, std::size_t i) {
  if (i == 0) return true;
  return std::string_view(" \"'(,:;[`{").find(msg[i - 1]) != std::string_view::npos;
}

// Searches on after an occurrence that does not fit, since the prefix may appear again with the
// right key. For prefix "no value at " and key "a.b", "no value at a.b.c" fails and "no value at
// a.b." matches. An empty key would match almost anywhere, so it is refused.
bool namesPathAfter(std::string_view msg, std::string_view prefix, std::string_view key) {
  if (key.empty()) return false;
  for (std::size_t pos = msg.find(prefix); pos != std::string_view::npos; pos = msg.find(prefix, pos + 1)) {
    std::size_t at = pos + prefix.size();
    if (msg.substr(at, key.size()) == key && endsPath(msg, at + key.size())) return true;
  }
  return false;
}

bool namesPathBefore(std::string_view msg, std::string_view key, std::string_view suffix) {
  if (key.empty()) return false;
  std::string needle = std::string(key) + std::string(suffix);
  std::size_t from = 0;
  while (from <= msg.size()) {
    std::size_t pos = msg.find(needle, from);
    if (pos == std::string_view::npos) return false;
    if (startsPath(msg, pos) && endsPath(msg, pos + needle.size())) return true;
    // The key is not empty, so the search moves forward each round and the loop ends.
    from = pos + key.size();
  }
  return false;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Also true for openclawCLITimeoutError when its cause is the deadline error, because Unwrap lists
// that cause.
bool endedByContext(const Error& err) { return Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded()); }

}  // namespace

// The deadline in openclawActiveConfigPath and the process run in execOpenclawCLI both take this
// clock, so one replacement governs them together.
Clock& openclawClock() { return gOpenclawClock.get(); }

void setOpenclawClockForTesting(Clock* clock) { gOpenclawClock.replace(clock); }

Duration resolveOpenclawCLITimeout(Duration explicitTimeout, const Logger* logger) {
  // An explicit limit wins and is used unclamped; the minimum and maximum apply to the environment
  // override alone.
  if (explicitTimeout > Duration::zero()) return explicitTimeout;
  const Duration def = kOpenclawDefaultCLITimeout;
  std::string raw = openclawEnv(std::string(kOpenclawCLITimeoutEnv).c_str());
  if (raw.empty()) return def;
  auto parsed = ParseDuration(raw);
  // A bare number counts seconds ("45", "1.5").
  if (!parsed) parsed = ParseDuration(raw + "s");
  // Zero and negative overrides are treated like text that does not parse: a warning, if there is
  // a logger, and the default.
  if (parsed && *parsed > Duration::zero()) {
    Duration applied = std::clamp<Duration>(*parsed, kOpenclawMinCLITimeout, kOpenclawMaxCLITimeout);
    if (applied != *parsed && logger != nullptr) {
      logger->Warn("execenv: clamping openclaw CLI timeout override",
                   {{"env", kOpenclawCLITimeoutEnv}, {"value", raw}, {"applied", applied}});
    }
    return applied;
  }
  if (logger != nullptr) {
    logger->Warn("execenv: ignoring unusable openclaw CLI timeout override; using default",
                 {{"env", kOpenclawCLITimeoutEnv}, {"value", raw}, {"default", def}});
  }
  return def;
}

// Both commands of openclawActiveConfigPath are called through this variable, so assigning another
// runner redirects them without starting a process.
OpenclawCLIRunner openclawCLIRunner = execOpenclawCLI;

OpenclawCLIOutput execOpenclawCLI(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  bool wantsJSON = std::find(args.begin(), args.end(), "--json") != args.end();
  agent::OutputComplete complete;
  // Plain text has no form that shows it is finished, so a completeness test is passed for --json
  // calls alone.
  if (wantsJSON) complete = agent::JSONOutputComplete;
  agent::CollectResult res =
      agent::RunCollectQuiet(ctx, std::nullopt, Duration::zero(), complete, program, args, openclawClock());
  // Standard output is handed back even when the call failed, since openclawValidatedConfigPath
  // reads the path from it whatever the exit status.
  OpenclawCLIOutput out{std::move(res.Stdout), {}};
  if (!res.Err) return out;

  std::string stderrText(TrimSpace(res.Stderr));
  std::string argText;
  for (const std::string& a : args) {
    if (!argText.empty()) argText.push_back(' ');
    argText += a;
  }
  // Tested before standard error is considered: once the context has ended, its error is the one
  // wrapped and the process error becomes detail in the text. endedByContext relies on this to
  // recognise such calls.
  if (ctx.Done()) {
    Error ctxErr = ctx.Err();
    std::string msg = stderrText.empty()
                          ? fmt::format("openclaw {}: {} (process: {})", argText, ctxErr, res.Err)
                          : fmt::format("openclaw {}: {} (process: {}; stderr: {})", argText, ctxErr, res.Err,
                                        stderrText);
    out.Err = Is(ctxErr, ErrDeadlineExceeded()) ? newOpenclawCLITimeoutError(std::move(msg), ctxErr)
                                                : WrapWithText(ctxErr, std::move(msg));
    return out;
  }
  if (!stderrText.empty()) {
    out.Err = WrapWithText(res.Err, fmt::format("openclaw {}: {} (stderr: {})", argText, res.Err, stderrText));
    return out;
  }
  // Reached when the process left nothing on standard error, so the shim diagnostic is the
  // remaining source of an explanation.
  std::string diag = openclawShimDiagnostic(program, res.Err);
  out.Err = diag.empty() ? WrapWithText(res.Err, fmt::format("openclaw {}: {}", argText, res.Err))
                         : WrapWithText(res.Err, fmt::format("openclaw {}: {} ({})", argText, res.Err, diag));
  return out;
}

// ---- active configuration ---------------------------------------------------

Result<OpenclawConfigLocation> openclawActiveConfigPath(const std::string& program, Duration timeout) {
  // One deadline spans both commands: if validation uses 8 s of a 10 s limit, `config file` has 2
  // s left.
  auto [ctx, cancel] = WithTimeout(Background(), timeout, openclawClock());
  // Cancels the context on every return path below. It holds a reference to cancel, which is
  // declared earlier and so outlives it.
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};

  // A path named by validation is final: a missing file is reported as missing and a directory as
  // an error, without trying `config file`.
  if (auto validated = openclawValidatedConfigPath(ctx, program)) return openclawStatConfigPath(*validated);

  OpenclawCLIOutput out = openclawCLIRunner(ctx, program, {"config", "file"});
  if (!out.Err) return openclawParseActiveConfigPath(out.Stdout);
  // A call that ran out of time or was cancelled says nothing about what
  // OpenClaw supports, whatever its standard error held.
  if (!endedByContext(out.Err) && isOpenclawConfigFileUnsupported(out.Err)) {
    auto fallback = openclawFallbackActiveConfigPath();
    if (!fallback) {
      // The fallback's error is the one wrapped; the CLI's own error survives as text in the
      // message.
      return Fail(WrapWithText(fallback.error(), fmt::format("fallback after unsupported `openclaw config file` ({}): {}",
                                                             out.Err, fallback.error())));
    }
    return fallback;
  }
  return Fail(out.Err);
}

// Output that is empty, malformed or without a usable path gives nullopt rather than an error, so
// the caller can go on to `config file`.
std::optional<std::string> openclawValidatedConfigPath(const Context& ctx, const std::string& program) {
  // Its exit status and error say whether the configuration is valid, not
  // where it is: only the reported path counts.
  OpenclawCLIOutput out = openclawCLIRunner(ctx, program, {"config", "validate", "--json"});
  std::string_view text = TrimSpace(out.Stdout);
  if (text.empty()) return std::nullopt;
  auto doc = ParseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("path");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  std::string path(TrimSpace(it->get_ref<const std::string&>()));
  if (path.empty()) return std::nullopt;
  // A relative answer is taken only in the forms that name the home.
  if (!platform::IsAbsPath(path) && !tildeRest(path) && !homeTokenRest(path)) return std::nullopt;
  // Expansion would resolve a plain relative path against this process's working directory, which
  // is why such answers are turned away above.
  auto expanded = expandOpenclawPath(path);
  if (!expanded || !platform::IsAbsPath(*expanded)) return std::nullopt;
  return *expanded;
}

// Takes the last line that is not blank, so notices printed before the path are skipped:
// "notice\n~/a.json\n\n" gives "~/a.json".
Result<OpenclawConfigLocation> openclawParseActiveConfigPath(std::string_view output) {
  std::string_view text = TrimSpace(output);
  std::string_view last;
  while (!text.empty()) {
    std::size_t nl = text.rfind('\n');
    std::string_view line = TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
    if (!line.empty()) {
      last = line;
      break;
    }
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
  }
  if (last.empty()) return Fail(Errorf("`openclaw config file` returned empty output"));
  // Unlike the validation answer, a plain relative path is accepted here and made absolute.
  auto expanded = expandOpenclawPath(last);
  if (!expanded) return Fail(expanded.error());
  return openclawStatConfigPath(*expanded);
}

bool isOpenclawConfigFileUnsupported(const Error& err) {
  if (!err) return false;
  std::string text = ToLower(err.Message());
  if (containsAny(text, {"too many arguments for 'config'", "expected 0 arguments but got 1"})) return true;
  // The three words may stand anywhere. execOpenclawCLI puts the arguments into its message, so
  // for a failed `config file` call "unknown" is the word that decides.
  return text.find("unknown") != std::string::npos && text.find("config") != std::string::npos &&
         text.find("file") != std::string::npos;
}

Result<OpenclawConfigLocation> openclawFallbackActiveConfigPath() {
  // This variable is final when set: the candidates are not searched even if the file it names is
  // missing.
  if (std::string explicitPath = openclawEnv("OPENCLAW_CONFIG_PATH"); !explicitPath.empty()) {
    auto expanded = expandOpenclawPath(explicitPath);
    if (!expanded) return Fail(expanded.error());
    return openclawStatConfigPath(*expanded);
  }
  auto candidates = openclawFallbackConfigCandidates();
  if (!candidates) return Fail(candidates.error());
  // The first existing file wins. A candidate that is a directory or cannot be examined ends the
  // search with an error instead of being skipped.
  for (const std::string& c : candidates->Candidates) {
    auto expanded = expandOpenclawPath(c);
    if (!expanded) return Fail(expanded.error());
    auto exists = openclawConfigPathExists(*expanded);
    if (!exists) return Fail(exists.error());
    if (*exists) return OpenclawConfigLocation{*expanded, true};
  }
  // No candidate exists, so the answer is the default path, where the file would be expected.
  return openclawStatConfigPath(candidates->Default);
}

// The order of the list is the precedence, and existence is left to the caller. With every
// variable set it holds 1 explicit path, 2 x 4 names in the state directories and 4 x 4 below the
// home: 25 entries.
Result<OpenclawConfigCandidates> openclawFallbackConfigCandidates() {
  OpenclawConfigCandidates out;
  if (std::string p = openclawEnv("CLAWDBOT_CONFIG_PATH"); !p.empty()) out.Candidates.push_back(p);
  for (const char* var : {"OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR"}) {
    std::string dir = openclawEnv(var);
    if (dir.empty()) continue;
    for (std::string_view name : kConfigFileNames) out.Candidates.push_back(platform::JoinPath({dir, name}));
  }
  std::string home;
  // OPENCLAW_HOME replaces the user's home for the candidates below. The home is needed for the
  // default path too, so failing to resolve it fails the whole fallback even when earlier
  // candidates were listed.
  if (std::string fromEnv = openclawEnv("OPENCLAW_HOME"); !fromEnv.empty()) {
    auto expanded = expandOpenclawPath(fromEnv);
    if (!expanded) return Fail(Wrap(expanded.error(), "resolve OPENCLAW_HOME"));
    home = *expanded;
  } else {
    auto userHome = platform::UserHomeDir();
    if (!userHome) return Fail(Wrap(userHome.error(), "resolve openclaw home"));
    home = *userHome;
  }
  for (std::string_view dir : kStateDirNames) {
    for (std::string_view name : kConfigFileNames) out.Candidates.push_back(platform::JoinPath({home, dir, name}));
  }
  out.Default = platform::JoinPath({home, kStateDirNames[0], kConfigFileNames[0]});
  return out;
}

Result<std::string> openclawHomeFromEnv() {
  std::string v = openclawEnv("OPENCLAW_HOME");
  // An error rather than an empty base: otherwise "$OPENCLAW_HOME/a" would shrink to the relative
  // path "a".
  if (v.empty()) return Fail(Errorf("environment variable is empty"));
  if (auto rest = tildeRest(v)) {
    auto home = platform::UserHomeDir();
    if (!home) return Fail(Wrap(home.error(), "expand `~` in OPENCLAW_HOME"));
    return joinRest(*home, *rest);
  }
  return v;
}

// Expands one leading home form and then makes the path absolute. With home /home/u and
// OPENCLAW_HOME set to "~/oc", "$OPENCLAW_HOME/a.json" becomes "/home/u/oc/a.json".
Result<std::string> expandOpenclawPath(std::string_view path) {
  std::string out;
  if (auto rest = homeTokenRest(path)) {
    auto base = openclawHomeFromEnv();
    if (!base) return Fail(Wrapf(base.error(), "expand OPENCLAW_HOME in openclaw config path {}", Quote(path)));
    out = joinRest(*base, *rest);
  } else if (auto rest = tildeRest(path)) {
    auto base = platform::UserHomeDir();
    if (!base) return Fail(Wrapf(base.error(), "expand `~` in openclaw config path {}", Quote(path)));
    out = joinRest(*base, *rest);
  } else {
    out = std::string(path);
  }
  if (platform::IsAbsPath(out)) return out;
  auto abs = platform::AbsPath(out);
  if (!abs) return Fail(Wrapf(abs.error(), "resolve openclaw config path {}", Quote(out)));
  return *abs;
}

Result<OpenclawConfigLocation> openclawStatConfigPath(const std::string& path) {
  auto exists = openclawConfigPathExists(path);
  if (!exists) return Fail(exists.error());
  return OpenclawConfigLocation{path, *exists};
}

// False means that the file is missing; other failures are errors, so an unreadable directory is
// not mistaken for an absent configuration.
Result<bool> openclawConfigPathExists(const std::string& path) {
  if (!platform::IsAbsPath(path)) return Fail(Errorf("openclaw reported non-absolute config path {}", Quote(path)));
  auto st = platform::Stat(path);
  if (!st) {
    if (platform::IsNotExist(st.error())) return false;
    return Fail(Wrapf(st.error(), "stat openclaw config {}", path));
  }
  if (st->IsDir()) return Fail(Errorf("openclaw config path {} is a directory, not a file", path));
  return true;
}

// ---- OpenClaw's error messages ----------------------------------------------

std::optional<std::string> openclawJSONErrorMessage(std::string_view output) {
  // Two shapes are understood: {"error":"x"} and {"error":{"message":"x"}} both give "x". A blank
  // message counts as none.
  auto doc = ParseJSON(TrimSpace(output));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("error");
  if (it == doc->end()) return std::nullopt;
  std::string msg;
  if (it->is_string()) {
    msg = it->get<std::string>();
  } else if (it->is_object()) {
    auto m = it->find("message");
    if (m == it->end() || !m->is_string()) return std::nullopt;
    msg = m->get<std::string>();
  } else {
    return std::nullopt;
  }
  msg = JoinFields(msg);
  if (msg.empty()) return std::nullopt;
  return msg;
}

Error annotateOpenclawJSONError(Error err, std::string_view output) {
  if (!err) return err;
  auto msg = openclawJSONErrorMessage(output);
  if (!msg) return err;
  // The text must be built before err is moved from in the next statement.
  std::string text = fmt::format("{} (json error: {})", err, cutMessage(*msg));
  return WrapWithText(std::move(err), std::move(text));
}

Error openclawStdoutEnvelopeError(std::string_view subcommand, std::string_view message) {
  return Errorf("`openclaw {}` reported: {}", subcommand, cutMessage(message));
}

// The prefix is compared as given, so it must already be in lower case; message and key may come
// in any case.
bool openclawMessageNamesPathAfter(std::string_view message, std::string_view prefix, std::string_view keyPath) {
  return namesPathAfter(normalizeMessage(message), prefix, normalizeKey(keyPath));
}

bool openclawMessageNamesPathBefore(std::string_view message, std::string_view keyPath, std::string_view suffix) {
  return namesPathBefore(normalizeMessage(message), normalizeKey(keyPath), suffix);
}

// The message must name this very key: for "a.b", "No value at a.b" matches and "no value at a.bc"
// does not.
bool openclawKeyMissingMessageForPath(std::string_view message, std::string_view keyPath) {
  std::string msg = normalizeMessage(message);
  std::string key = normalizeKey(keyPath);
  if (key.empty()) return false;
  for (std::string_view prefix : {"no value at ", "missing key: ", "missing key ", "path not found: ",
                                  "config path is valid but unset: ", "unknown config path: "}) {
    if (namesPathAfter(msg, prefix, key)) return true;
  }
  if (namesPathBefore(msg, key, " is not set") || namesPathBefore(msg, key, " not set")) return true;
  if (msg.find("config path " + key + " not found") != std::string::npos) return true;
  // Key and reason stand apart in this wording, as in "config get a.b: path not found", so each is
  // looked for on its own. The reason must close the message or be followed by a bracket.
  if (msg.find("config get " + key) != std::string::npos) {
    constexpr std::string_view kTail = ": path not found";
    if (msg.ends_with(kTail) || msg.find(": path not found (") != std::string::npos) return true;
  }
  return false;
}

bool openclawUnknownConfigPathMessage(std::string_view message, std::string_view keyPath) {
  return namesPathAfter(normalizeMessage(message), "unknown config path: ", normalizeKey(keyPath));
}

bool isOpenclawKeyMissingResult(std::string_view output, const Error& err, std::string_view keyPath) {
  // An ended context is ruled out first: its message may quote standard error that reads like a
  // missing key, though the call gave no full answer.
  if (!err || endedByContext(err)) return false;
  if (openclawKeyMissingMessageForPath(err.Message(), keyPath)) return true;
  auto msg = openclawJSONErrorMessage(output);
  return msg && openclawKeyMissingMessageForPath(*msg, keyPath);
}

bool openclawUnknownConfigPath(std::string_view output, const Error& err, std::string_view keyPath) {
  if (!err) return false;
  // A JSON error on standard output settles the question alone; the text of err is read when there
  // is none.
  if (auto msg = openclawJSONErrorMessage(output)) return openclawUnknownConfigPathMessage(*msg, keyPath);
  return openclawUnknownConfigPathMessage(err.Message(), keyPath);
}

// Takes no key, so it tells that something is missing but not what; the ForPath variant ties the
// message to one key.
bool isOpenclawKeyMissingMessage(std::string_view message) {
  return containsAny(ToLower(message), {"no value at ", "not set", "missing key", "path not found"});
}

bool isOpenclawKeyMissing(const Error& err) { return err && isOpenclawKeyMissingMessage(err.Message()); }

// Broader than its name: "unknown option '--json'" matches just as "unknown command" does.
bool isOpenclawUnknownSubcommandMessage(std::string_view message) {
  return containsAny(ToLower(message), {"unknown command", "unknown option", "does not recognize", "unknown argument"});
}

bool isOpenclawUnknownSubcommand(const Error& err) { return err && isOpenclawUnknownSubcommandMessage(err.Message()); }

}  // namespace kelm::daemon::execenv
