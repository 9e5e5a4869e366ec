#pragma once
// The failure of a network exchange before a complete answer arrived, with a
// kind that callers map onto their own error classes. The node wraps its
// cause, so Is/As reach through it (a cancelled request wraps the context's
// error; a refused dial-hook check wraps the hook's error).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelm::net {

enum class TransportErrorKind {
  kTimeout,              // a time limit of the exchange or the context's deadline
  kDNS,                  // the host name could not be resolved
  kRefused,              // the peer refused the connection
  kTLS,                  // certificate or protocol failure of TLS
  kTLSHandshakeTimeout,  // connected, but the TLS handshake did not finish in time
  kOffline,              // network unreachable, reset, closed early, anything else
  kCanceled,             // the caller's context was cancelled
};

// "timeout", "dns", "refused", "tls", "tls handshake timeout", "offline", "canceled".
std::string_view TransportErrorKindName(TransportErrorKind kind);

// Operation names used in Op().
inline constexpr std::string_view kOpLookup = "lookup";
inline constexpr std::string_view kOpDial = "dial";
inline constexpr std::string_view kOpProxyConnect = "proxy connect";
inline constexpr std::string_view kOpTLSHandshake = "tls handshake";
inline constexpr std::string_view kOpWriteRequest = "write request";
inline constexpr std::string_view kOpReadHeaders = "read response headers";
inline constexpr std::string_view kOpReadBody = "read response body";
inline constexpr std::string_view kOpWebsocketHandshake = "websocket handshake";
inline constexpr std::string_view kOpWebsocketRead = "websocket read";
inline constexpr std::string_view kOpWebsocketWrite = "websocket write";

class TransportError : public ErrorNode {
 public:
  TransportError(TransportErrorKind kind, std::string op, std::string text, Error cause = {})
      : kind_(kind), op_(std::move(op)), text_(std::move(text)), cause_(std::move(cause)) {}

  TransportErrorKind Kind() const { return kind_; }
  // The step that failed ("dial", "tls handshake", ...), followed by the
  // address where one is known ("dial 127.0.0.1:8080").
  const std::string& Op() const { return op_; }
  // The underlying failure's own text ("connection refused").
  const std::string& Text() const { return text_; }
  // True for the kinds that are time limits, including the TLS handshake one.
  bool Timeout() const {
    return kind_ == TransportErrorKind::kTimeout || kind_ == TransportErrorKind::kTLSHandshakeTimeout;
  }
  const Error& Cause() const { return cause_; }

  // "<op>: <text>"; for a wrapped cause its text is used when text is empty.
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;

 private:
  TransportErrorKind kind_;
  std::string op_;
  std::string text_;
  Error cause_;
};

// Builds a TransportError value.
Error MakeTransportError(TransportErrorKind kind, std::string op, std::string text,
                         Error cause = {});

// A response body longer than the caller's limit. Not a transport failure:
// the answer was there, it was only too large to take.
const Error& ErrBodyTooLarge();

}  // namespace kelm::net
