#pragma once
// TLS settings of the HTTP and websocket clients. Peer certificates are always
// verified, and the host name checked, against the system trust store plus
// any extra roots given here.

#include <string>
#include <string_view>

namespace kelm::net {

inline constexpr int kTLSVersion12 = 0x0303;
inline constexpr int kTLSVersion13 = 0x0304;

// Setting this variable to a non-empty value other than "0" makes the TLS
// client offer only classic key-exchange groups, which keeps its first
// handshake message small; some middleboxes drop large ones.
inline constexpr std::string_view kClassicKeyShareEnv = "KELM_TLS_CLASSIC_KEY_SHARE";
inline constexpr std::string_view kClassicKeyShareSetting = "KELM_TLS_CLASSIC_KEY_SHARE=1";
bool ClassicKeyShareFromEnv();

struct TLSOptions {
  // PEM text with one or more CA certificates trusted in addition to the
  // system store (or instead of it, with only_extra_roots).
  std::string extra_root_pem;
  bool only_extra_roots = false;
  // Lowest protocol version accepted; 0 means TLS 1.2.
  int min_version = 0;
  // Offer only classic key-exchange groups; also switched on by the variable
  // above.
  bool classic_key_share = false;
};

}  // namespace kelm::net
