/*
 * Turns failures of CLI commands into a message for the person, an optional debug trace and an
 * exit code. Transport failures come in through wrapTransport or wrapBodyRead, which fix an
 * ErrorKind by way of classifyNetworkError; KindForStatus maps HTTP statuses onto the same set of
 * kinds. FormatError takes its text from userMessage and appends cause and debug lines, while
 * ExitCodeFor derives the exit code from the same error. A kind is also an index into two parallel
 * tables, kNames and kMessages, so the order of both must follow the enum.
 */
#include "cli/errors.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

#include "base/context.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "net/transport_error.h"
#include "platform/env.h"

namespace kelm::cli {

namespace {


bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Trimming makes a variable that holds only blanks count as unset for DetectLanguage and
// debugEnabled.
std::string envTrimmed(const char* name) {
  return TrimSpaceCopy(platform::Getenv(name));
}

// Indexed by the numeric value of ErrorKind, so a new kind needs its row at the same position here
// and in kMessages. A row missing at the end still compiles: the array fills up with empty
// strings.
constexpr std::array<std::string_view, 16> kNames = {
    "network_timeout", "network_dns",         "network_refused",
    "network_tls",     "network_offline",     "network_stalled",
    "network_tls_handshake_timeout",          "auth_required",
    "task_token_rejected", "forbidden",       "not_found",
    "conflict",        "validation",          "rate_limited",
    "server_error",    "unknown",
};

struct MessagePair {
  std::string_view en;
  std::string_view zh;
};

// The handshake-timeout message has the setting's name spliced into its
// middle; the two halves sit here and are joined in messageFor.
constexpr std::string_view kHandshakeEnHead =
    "TLS handshake timed out: the connection to the Tevalon server opened, but the secure "
    "handshake never completed. Something on this network path (security software, a VPN, a "
    "router, or a firewall) is probably dropping large TLS handshakes; curl or a browser on the "
    "same machine may still work. Retry with the environment variable ";
// Starts with a space because messageFor joins head, setting and tail without adding any
// separator.
constexpr std::string_view kHandshakeEnTail =
    " set, and keep it set for the CLI and the daemon if that fixes it. KELM_HTTP_TIMEOUT does "
    "not affect the handshake.";
constexpr std::string_view kHandshakeZhHead =
    "TLS 握手超时：已连上 Tevalon 服务器，但安全握手一直没有完成。通常是网络路径上的安全软件、VPN、"
    "路由器或防火墙丢弃了较大的 TLS 握手包，同一台机器上的 curl 或浏览器可能仍然正常。请设置环境变量 ";
constexpr std::string_view kHandshakeZhTail =
    " 后重试；若因此恢复，请为 CLI 和守护进程长期保留该设置。KELM_HTTP_TIMEOUT 对握手无效。";

// Same index as kNames. Rows hold the English text first and the Chinese text second.
constexpr std::array<MessagePair, 16> kMessages = {{
    {"Request timed out: the server did not respond in time. Check your network connection or "
     "try again later. You can raise the limit with KELM_HTTP_TIMEOUT.",
     "请求超时：服务器未在规定时间内响应。请检查网络连接或稍后重试。可通过 KELM_HTTP_TIMEOUT "
     "调高超时时间。"},
    {"Could not resolve the Tevalon server address. Check your network connection or the "
     "--server-url setting.",
     "无法解析 Tevalon 服务器地址。请检查网络连接或 --server-url 配置。"},
    {"Could not connect to the Tevalon server. Make sure the server address is correct and "
     "reachable.",
     "无法连接到 Tevalon 服务器。请确认服务器地址正确且网络可达。"},
    {"Could not establish a secure connection to the Tevalon server (TLS/certificate error). "
     "Check your system clock and CA certificates.",
     "无法与 Tevalon 服务器建立安全连接（TLS/证书错误）。请检查系统时间和 CA 证书。"},
    {"Could not reach the Tevalon server. Check your network connection.",
     "无法访问 Tevalon 服务器。请检查网络连接。"},
    {"Transfer stalled: the connection stopped sending data before the response was complete. "
     "Check your network connection or try again. You can raise the no-progress budget with "
     "KELM_HTTP_STALL_TIMEOUT.",
     "传输中断：响应尚未接收完毕，连接就停止发送数据。请检查网络连接或重试。可通过 "
     "KELM_HTTP_STALL_TIMEOUT 调高无进展等待时间。"},
    {"", ""},  // handshake timeout: assembled in messageFor
    {"Your session has expired or you are not signed in. Run `kelm login` to sign in again. On "
     "a self-hosted or non-OAuth setup, ask your administrator for valid credentials.",
     "登录已过期或尚未登录。请运行 `kelm login` 重新登录。自托管或非 OAuth 场景请联系管理员获取有效凭证。"},
    {"This task token was rejected and is no longer usable. Stop here: do not retry, and do not "
     "fall back to a profile or member credential, because anything done with one would run as "
     "that person rather than as this task. Only the runtime that started this task can supply a "
     "valid task token.",
     "这个 task token 已被拒绝，不再可用。请到此为止：不要重试，也不要改用 profile 或成员凭证 —— "
     "用它们执行的任何操作都会以那个成员的身份运行，而不是以这次 task 的身份运行。只有启动这次 task "
     "的运行时才能提供有效的 task token。"},
    {"You do not have permission to access this resource. Check that you are in the right "
     "workspace, or ask an administrator to grant access.",
     "无权访问该资源。请确认当前 workspace 是否正确，或联系管理员授予权限。"},
    {"The requested resource was not found. Check the ID, or run the matching `list` command to "
     "see what exists in this workspace.",
     "未找到请求的资源。请核对 ID，或运行对应的 list 命令查看当前 workspace 中已有的内容。"},
    {"The request conflicts with the current state of the resource (it may already exist or have "
     "changed since you last fetched it). Re-fetch the latest state and try again.",
     "请求与资源的当前状态冲突（可能已存在，或自上次获取后已被修改）。请重新获取最新状态后再试。"},
    {"The request was invalid. Check the values you provided; run the command with --help to see "
     "the expected format.",
     "请求无效。请检查所填写的参数；可用 --help 查看期望的格式。"},
    {"Too many requests. Please wait a moment and try again; if this keeps happening, reduce how "
     "frequently you call the API.",
     "请求过于频繁。请稍候重试；若持续出现，请降低 API 调用频率。"},
    {"The Tevalon service is temporarily unavailable (server error). Please try again later; if "
     "it persists, contact support. Re-run with --debug to see the raw server response.",
     "Tevalon 服务暂时不可用（服务器错误）。请稍后重试；若持续出现请联系支持。可加 --debug "
     "查看服务器原始响应。"},
    {"An unexpected error occurred.", "发生未知错误。"},
}};

// Guards the table lookups: a number cast to ErrorKind may lie outside 0 to 15, and indexing with
// it would read past the arrays.
bool inTable(ErrorKind k) {
  int v = static_cast<int>(k);
  return v >= 0 && v < static_cast<int>(kNames.size());
}

// The server-message prefix of a class, or empty for classes without one.
std::string_view serverMessagePrefix(ErrorKind k, Language lang) {
  bool zh = lang == Language::Chinese;
  switch (k) {
    case ErrorKind::Conflict:
      return zh ? "请求冲突：" : "Request conflict: ";
    case ErrorKind::Validation:
      return zh ? "请求无效：" : "Invalid request: ";
    default:
      // An empty prefix tells userMessage to ignore the server's body and use the fixed text of
      // the kind.
      return {};
  }
}

// Scripts can branch on these codes: 2 network, 3 credentials or permission, 4 not found, 5
// invalid input. Conflict, rate limit, server error and unknown share the general code 1.
int exitCodeForKind(ErrorKind k) {
  if (IsNetwork(k)) return 2;
  switch (k) {
    case ErrorKind::AuthRequired:
    case ErrorKind::TaskTokenRejected:
    case ErrorKind::Forbidden:
      return 3;
    case ErrorKind::NotFound:
      return 4;
    case ErrorKind::Validation:
      return 5;
    default:
      return 1;
  }
}

// A JSON object decoded from a trimmed body that begins with "{"; a
// discarded value otherwise.
nlohmann::json parseObject(std::string_view body) {
  std::string_view t = TrimSpace(body);
  // Bodies such as an HTML error page or plain text are turned away here, before the parser is run
  // on them.
  if (t.empty() || t.front() != '{') return nlohmann::json(nlohmann::json::value_t::discarded);
  auto j = ParseJSON(t);
  // Callers go straight to find() on the result, so a value that failed to parse or is not an
  // object must not get through.
  if (!j || !j->is_object()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*j);
}

}  // namespace

// Never fails on an unexpected value: 99 gives "ErrorKind(99)", so a debug line still shows the
// number.
std::string String(ErrorKind k) {
  if (inTable(k)) return std::string(kNames[static_cast<size_t>(k)]);
  return fmt::format("ErrorKind({})", static_cast<int>(k));
}

// A range test, not a list: it holds only while the network kinds sit together from 0 up to
// NetworkTLSHandshakeTimeout. A network kind added after that one would lose exit code 2 in
// exitCodeForKind.
bool IsNetwork(ErrorKind k) {
  int v = static_cast<int>(k);
  return v >= 0 && v <= static_cast<int>(ErrorKind::NetworkTLSHandshakeTimeout);
}

ErrorKind KindForStatus(int status) {
  switch (status) {
    case 400:
    case 422:
      return ErrorKind::Validation;
    case 401:
      return ErrorKind::AuthRequired;
    case 403:
      return ErrorKind::Forbidden;
    case 404:
      return ErrorKind::NotFound;
    case 409:
      return ErrorKind::Conflict;
    case 429:
      return ErrorKind::RateLimited;
    default:
      // Whatever has no case of its own is split at 500: 503 becomes ServerError, while 418 or a
      // stray 302 becomes Unknown.
      return status >= 500 ? ErrorKind::ServerError : ErrorKind::Unknown;
  }
}

std::string NetworkError::Message() const {
  // A missing cause is printed as "<nil>", so Op "list" without a cause reads "list: <nil>".
  std::string cause = Err ? Err.Message() : std::string("<nil>");
  if (Op.empty()) return cause;
  return Op + ": " + cause;
}

// Carries the server's whole body, trimmed at the ends only. userMessage therefore builds its own
// text for HTTP errors, and this form shows up in the debug output.
std::string HTTPError::Message() const {
  return fmt::format("{} {} returned {}: {}", Method, Path, StatusCode, TrimSpace(Body));
}

std::string UserMessageError::Message() const {
  if (!Err) return Msg;
  return Msg + ": " + Err.Message();
}

std::string StallError::Message() const {
  std::string text = fmt::format("transfer stalled: no data received for {} after {} bytes",
                                 FormatDuration(Idle), BytesRead);
  if (Op.empty()) return text;
  return Op + ": " + text;
}

// A null error stays null, so a call's result can be passed through without a check first. The
// original is kept as the cause, which the debug trace still prints.
Error WithUserMessage(std::string msg, Error err) {
  if (!err) return Error();
  return Error::Make<UserMessageError>(std::move(msg), std::move(err));
}

Error WithUserMessageUnlessNetwork(std::string msg, Error err) {
  if (!err) return Error();
  // userMessage looks for a UserMessageError before a NetworkError, so wrapping here would hide
  // the advice for the network kind behind the general message.
  if (As<NetworkError>(err)) return err;
  return Error::Make<UserMessageError>(std::move(msg), std::move(err));
}

// The new error wraps err, while cause only lends its user-facing text, placed between before and
// after. The language is settled at this moment, since the finished string is stored as Msg.
Error WithUserContext(Error err, const Error& cause, std::string_view before, std::string_view after) {
  if (!err) return Error();
  std::string msg = std::string(before) + userMessage(cause, DetectLanguage()) + std::string(after);
  return Error::Make<UserMessageError>(std::move(msg), std::move(err));
}

bool isTLSHandshakeTimeout(const Error& err) {
  return err && contains(AsciiToLower(err.Message()), "tls handshake timeout");
}

// Goes from the firmest evidence to the weakest: error types first, then the kind given by the
// network layer, and words in the message last. The result is a network kind except for a null
// error, which gives Unknown.
ErrorKind classifyNetworkError(const Error& err) {
  if (!err) return ErrorKind::Unknown;
  // Tested before the deadline so that a stalled transfer keeps its own advice about the stall
  // setting even if the error also matches a deadline.
  if (As<StallError>(err)) return ErrorKind::NetworkStalled;
  if (Is(err, ErrDeadlineExceeded())) return ErrorKind::NetworkTimeout;

  // The network layer names its failures; its kind is trusted over the text,
  // whose step names ("tls handshake: context canceled") would mislead.
  if (const auto* te = As<net::TransportError>(err)) {
    using net::TransportErrorKind;
    // There is no default case: a kind not listed here leaves the switch and is judged by its text
    // below.
    switch (te->Kind()) {
      case TransportErrorKind::kTLSHandshakeTimeout:
        return ErrorKind::NetworkTLSHandshakeTimeout;
      case TransportErrorKind::kTimeout:
        // A general timeout is refined by its text, because a handshake that timed out needs
        // different advice from a slow answer.
        return isTLSHandshakeTimeout(err) ? ErrorKind::NetworkTLSHandshakeTimeout
                                          : ErrorKind::NetworkTimeout;
      case TransportErrorKind::kDNS:
        return ErrorKind::NetworkDNS;
      case TransportErrorKind::kTLS:
        return ErrorKind::NetworkTLS;
      case TransportErrorKind::kRefused:
        return ErrorKind::NetworkRefused;
      case TransportErrorKind::kOffline:
      // Cancellation has no kind of its own and is grouped with offline, so FormatError adds the
      // cause line that tells the two apart.
      case TransportErrorKind::kCanceled:
        return ErrorKind::NetworkOffline;
    }
  }

  std::string text = AsciiToLower(err.Message());
  // The order of these text tests matters. "TLS handshake timeout" also contains "timeout" and
  // "tls", so the longest phrase must come first, and the bare "tls" test must follow the
  // timeouts.
  if (contains(text, "tls handshake timeout")) return ErrorKind::NetworkTLSHandshakeTimeout;
  if (contains(text, "context deadline exceeded") || contains(text, "timeout") ||
      contains(text, "timed out")) {
    return ErrorKind::NetworkTimeout;
  }
  if (contains(text, "no such host") || contains(text, "server misbehaving") ||
      contains(text, "name resolution")) {
    return ErrorKind::NetworkDNS;
  }
  if (contains(text, "connection refused")) return ErrorKind::NetworkRefused;
  if (contains(text, "x509") || contains(text, "certificate") || contains(text, "tls")) {
    return ErrorKind::NetworkTLS;
  }
  // Text that matches nothing still counts as a network failure, since callers pass in errors from
  // the transport.
  return ErrorKind::NetworkOffline;
}

Error wrapTransport(std::string op, Error err) {
  if (!err) return Error();
  // The kind must be worked out before the next statement, which moves err into the new error.
  ErrorKind kind = classifyNetworkError(err);
  return Error::Make<NetworkError>(kind, std::move(op), std::move(err));
}

// Reading a body can also fail for reasons outside the network. Only stalls, transport errors,
// deadlines and cancellations become a NetworkError; others are returned unchanged and do not gain
// a network message or exit code 2 here.
Error wrapBodyRead(std::string op, Error err) {
  if (!err) return Error();
  if (As<StallError>(err) || As<net::TransportError>(err) || Is(err, ErrDeadlineExceeded()) ||
      Is(err, ErrCanceled())) {
    return wrapTransport(std::move(op), std::move(err));
  }
  return err;
}

Language DetectLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = AsciiToLower(envTrimmed(name));
    if (v.empty()) continue;
    // The first variable that is not blank decides alone: with LC_ALL=en_US.UTF-8 and
    // LANG=zh_CN.UTF-8 the answer is English, and LANG is not read.
    return v.starts_with("zh") ? Language::Chinese : Language::English;
  }
  return Language::English;
}

std::string messageFor(ErrorKind k, Language lang) {
  // Must come before the table lookup: an out-of-range kind gets the "unexpected error" text.
  if (!inTable(k)) k = ErrorKind::Unknown;
  bool zh = lang == Language::Chinese;
  // The table row of this kind is blank, so without this branch the person would see an empty
  // message.
  if (k == ErrorKind::NetworkTLSHandshakeTimeout) {
    std::string out(zh ? kHandshakeZhHead : kHandshakeEnHead);
    out += kTLSSmallHandshakeSetting;
    out += zh ? kHandshakeZhTail : kHandshakeEnTail;
    return out;
  }
  const MessagePair& p = kMessages[static_cast<size_t>(k)];
  return std::string(zh ? p.zh : p.en);
}

// Tells codes from sentences: "not_found" passes, while "Not found" fails on its capital and its
// space. A single lowercase word such as "conflict" counts as a code too.
bool looksLikeMachineCode(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Prefers a readable sentence to a code, whichever key holds it. For
// {"error":"slug_taken","message":"Slug is in use"} the first value is set aside as a code and
// "Slug is in use" is returned; without the message, "slug_taken" is returned.
std::string extractServerMessage(std::string_view body) {
  nlohmann::json obj = parseObject(body);
  if (obj.is_discarded()) return {};
  std::string firstCode;
  for (const char* key : {"error", "message", "detail", "title"}) {
    auto it = obj.find(key);
    // Some servers send an object or number under these keys; get_ref would throw on a value that
    // is not a string.
    if (it == obj.end() || !it->is_string()) continue;
    std::string v = TrimSpaceCopy(it->get_ref<const std::string&>());
    if (v.empty()) continue;
    if (!looksLikeMachineCode(v)) return v;
    if (firstCode.empty()) firstCode = std::move(v);
  }
  return firstCode;
}

// Reads only the "code" key and does not trim it, so a value with blanks or capitals gives an
// empty string, the same answer as for an error that is not an HTTPError.
std::string ServerErrorCode(const Error& err) {
  const HTTPError* he = As<HTTPError>(err);
  if (!he) return {};
  nlohmann::json obj = parseObject(he->Body);
  if (obj.is_discarded()) return {};
  auto it = obj.find("code");
  if (it == obj.end() || !it->is_string()) return {};
  const std::string& code = it->get_ref<const std::string&>();
  return looksLikeMachineCode(code) ? code : std::string();
}

// The first match wins: a message set by the caller, then the network kind, then the HTTP status,
// then the error's own text.
std::string userMessage(const Error& err, Language lang) {
  if (const UserMessageError* um = As<UserMessageError>(err)) return um->Msg;
  if (const NetworkError* ne = As<NetworkError>(err)) return messageFor(ne->Kind, lang);
  if (const HTTPError* he = As<HTTPError>(err)) {
    ErrorKind k = he->Kind();
    // A 401 on a task-scoped request must not suggest `kelm login`, which would lead an agent to
    // continue with a person's credential.
    if (k == ErrorKind::AuthRequired && he->TaskScoped) {
      return messageFor(ErrorKind::TaskTokenRejected, lang);
    }
    std::string_view prefix = serverMessagePrefix(k, lang);
    if (!prefix.empty()) {
      // Only conflict and validation reach this point. A 409 with {"error":"Name taken"} gives
      // "Request conflict: Name taken"; a body without a usable message falls back to the fixed
      // text.
      std::string server = extractServerMessage(he->Body);
      if (!server.empty()) return std::string(prefix) + server;
    }
    return messageFor(k, lang);
  }
  return TrimSpaceCopy(err.Message());
}

bool debugEnabled() {
  std::string v = AsciiToLower(envTrimmed("KELM_DEBUG"));
  // Any value outside this list turns debugging on, so "1" and "yes" both work, and "OFF" counts
  // as off because the value is lowercased first.
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

// The text is raw, with the response body in full; FormatError escapes it after appending it.
std::string debugDetail(const Error& err) {
  std::string out = "[debug] " + err.Message();
  if (const NetworkError* ne = As<NetworkError>(err)) {
    out += fmt::format("\n[debug] network: op={} kind={} cause={}", Quote(ne->Op),
                       String(ne->Kind), ne->Err);
  }
  if (const HTTPError* he = As<HTTPError>(err)) {
    out += fmt::format("\n[debug] http: {} {} status={} body={}", he->Method, he->Path,
                       he->StatusCode, TrimSpace(he->Body));
  }
  return out;
}

std::string FormatError(const Error& err, bool debug) {
  if (!err) return {};
  std::string out = userMessage(err, DetectLanguage());
  // "Could not reach the server" is the class of every failure the network
  // layer could not name (a refused URL scheme, too many redirects, a
  // malformed answer); the fixed first line stays, the cause follows it.
  if (const NetworkError* ne = As<NetworkError>(err);
      ne != nullptr && ne->Kind == ErrorKind::NetworkOffline && ne->Err && !As<UserMessageError>(err)) {
    // A UserMessageError is excluded above, so a message chosen by the caller stands without a
    // cause line.
    out += "\n";
    out += DetectLanguage() == Language::Chinese ? "原因：" : "Cause: ";
    out += ne->Err.Message();
  }
  // Either the caller's flag or KELM_DEBUG is enough.
  if (debug || debugEnabled()) {
    out += "\n\n";
    out += debugDetail(err);
  }
  // Server messages and bodies end up in here; only the line structure of
  // the text may reach the terminal, never its control sequences.
  out = EscapeTerminalControls(out, /*keepTabNewline=*/true);
  return out;
}

int ExitCodeFor(const Error& err) {
  if (!err) return 0;
  // Returns 2 for every NetworkError without looking at its Kind; errors that are neither network
  // nor HTTP end with 1.
  if (As<NetworkError>(err)) return 2;
  if (const HTTPError* he = As<HTTPError>(err)) return exitCodeForKind(he->Kind());
  return 1;
}

}  // namespace kelm::cli
