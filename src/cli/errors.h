#pragma once
// The command-line program's error model: the records a failed command
// returns (network failures, HTTP answers of 400 and more, ready-made user
// messages, stalled transfers), their classes, the fixed user message of each
// class in English and Chinese, and the process exit code of each.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/tls.h"

namespace kelm::cli {

// The class of a failure. Values 0 to 6 are network classes; any other value
// outside the table prints as "ErrorKind(n)".
enum class ErrorKind : int {
  NetworkTimeout = 0,
  NetworkDNS = 1,
  NetworkRefused = 2,
  NetworkTLS = 3,
  NetworkOffline = 4,
  NetworkStalled = 5,
  NetworkTLSHandshakeTimeout = 6,
  AuthRequired = 7,
  TaskTokenRejected = 8,
  Forbidden = 9,
  NotFound = 10,
  Conflict = 11,
  Validation = 12,
  RateLimited = 13,
  ServerError = 14,
  Unknown = 15,
};

std::string String(ErrorKind k);
bool IsNetwork(ErrorKind k);
// The class of an HTTP status (400 and more).
ErrorKind KindForStatus(int status);

enum class Language { English, Chinese };

// The environment setting that makes the TLS client leave out the large
// post-quantum key share; named in the handshake-timeout message and honoured
// by the network layer.
inline constexpr std::string_view kTLSSmallHandshakeSetting = net::kClassicKeyShareSetting;

// A failure to get an answer, or to read it completely.
class NetworkError : public ErrorNode {
 public:
  NetworkError(ErrorKind kind, std::string op, Error err)
      : Kind(kind), Op(std::move(op)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {Err}; }

  ErrorKind Kind;
  std::string Op;  // method, a space and the request path; may be empty
  Error Err;
};

// An answer with a status of 400 or more.
class HTTPError : public ErrorNode {
 public:
  HTTPError(std::string method, std::string path, int status, std::string body, bool taskScoped)
      : Method(std::move(method)),
        Path(std::move(path)),
        StatusCode(status),
        Body(std::move(body)),
        TaskScoped(taskScoped) {}
  std::string Message() const override;
  ErrorKind Kind() const { return KindForStatus(StatusCode); }

  std::string Method;
  std::string Path;
  int StatusCode;
  std::string Body;  // at most the first 4096 bytes of the answer, trimmed
  bool TaskScoped;
};

// A cause with a ready message for the user, printed instead of the cause.
class UserMessageError : public ErrorNode {
 public:
  UserMessageError(std::string msg, Error err) : Msg(std::move(msg)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override {
    if (!Err) return {};
    return {Err};
  }

  std::string Msg;
  Error Err;
};

// A transfer stopped by the no-progress watchdog.
class StallError : public ErrorNode {
 public:
  StallError(std::chrono::nanoseconds idle, int64_t bytesRead, std::string op, Error err)
      : Idle(idle), BytesRead(bytesRead), Op(std::move(op)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override {
    if (!Err) return {};
    return {Err};
  }

  std::chrono::nanoseconds Idle;
  int64_t BytesRead;
  std::string Op;  // method, a blank and the URL path; may be empty
  Error Err;
};

// nil for nil; otherwise a UserMessageError carrying msg and err.
Error WithUserMessage(std::string msg, Error err);
// As WithUserMessage, but a network failure keeps its own message.
Error WithUserMessageUnlessNetwork(std::string msg, Error err);

// err shown to the user as before + the user message of cause + after, for
// failures whose context the user must act on (the ids of uploads left
// unbound, "no issue created"), which the plain message of an HTTP or network
// cause would hide. The exit code and the --debug text stay those of err.
Error WithUserContext(Error err, const Error& cause, std::string_view before, std::string_view after);

// A failure to send a request (no answer) as a NetworkError; op is the
// method, a space and the request path.
Error wrapTransport(std::string op, Error err);
// A failure while reading or decoding an answer's body: broken or stalled
// transfers become NetworkErrors, anything else (malformed JSON) stays as is.
Error wrapBodyRead(std::string op, Error err);
ErrorKind classifyNetworkError(const Error& err);
bool isTLSHandshakeTimeout(const Error& err);

Language DetectLanguage();
std::string messageFor(ErrorKind k, Language lang);
bool looksLikeMachineCode(std::string_view s);
std::string extractServerMessage(std::string_view body);
std::string ServerErrorCode(const Error& err);
std::string userMessage(const Error& err, Language lang);
std::string debugDetail(const Error& err);
bool debugEnabled();

// The whole text printed for a failed command; empty for no error. A
// NetworkError of class network_offline adds its cause on a second line
// ("Cause: …"), since that class's message only guesses. Control characters
// other than tab and line feed come out as visible escapes.
std::string FormatError(const Error& err, bool debug);
// The process exit code: 0, 2 network, 3 auth, 4 not found, 5 validation, 1.
int ExitCodeFor(const Error& err);

}  // namespace kelm::cli
