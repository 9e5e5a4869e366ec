/*
 * Gives transport errors their printed form and links them to their cause, so that code walking an
 * error chain can go on past them.
 */
#include "net/transport_error.h"

namespace kelm::net {

std::string_view TransportErrorKindName(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::kTimeout: return "timeout";
    case TransportErrorKind::kDNS: return "dns";
    case TransportErrorKind::kRefused: return "refused";
    case TransportErrorKind::kTLS: return "tls";
    case TransportErrorKind::kTLSHandshakeTimeout: return "tls handshake timeout";
    case TransportErrorKind::kOffline: return "offline";
    case TransportErrorKind::kCanceled: return "canceled";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind has no case.
  return "unknown";
}

std::string TransportError::Message() const {
  std::string text = text_;
  // With op "dial", no text and a cause reading "reset", the result is "dial: reset".
  if (text.empty() && cause_) text = cause_.Message();
  if (op_.empty()) return text;
  return op_ + ": " + text;
}

std::vector<Error> TransportError::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

Error MakeTransportError(TransportErrorKind kind, std::string op, std::string text, Error cause) {
  return Error::Make<TransportError>(kind, std::move(op), std::move(text), std::move(cause));
}

// Built on the first call and shared from then on; initialisation of a local static is
// thread-safe.
const Error& ErrBodyTooLarge() {
  static const Error err = Error::New("response body too large");
  return err;
}

}  // namespace kelm::net
