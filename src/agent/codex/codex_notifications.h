#pragma once
// Pieces of the Codex notification handling that live outside the client:
// the turn gate the run installs as the client's acceptNotification, the
// streaming state of one agent-message item, and the activity text of item
// notifications. The dispatcher itself is a part of codexClient
// (handleNotification and friends, in codex_notifications.cpp).

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::agent {

// Pending agent-message text of one item is offered as one piece once it
// reaches this size, so a long answer reaches the run before its end.
inline constexpr std::size_t kCodexAgentMessageFlushBytes = 524288;

// Decides which notifications belong to this run's turn. Until the turn
// driver arms it (just before "turn/start") everything is refused, which
// keeps the handshake's and the thread set-up's notifications out of the
// run. Once "turn/started" named a turn, items, status changes and
// completions of another turn are refused; those without a turn id pass.
//
// arm() may be called from any thread; accept() runs on the client's reader
// thread only (started and turnID are not guarded).
class codexTurnNotificationGate {
 public:
  void arm() { armed.store(true); }
  bool accept(const std::string& method, const nlohmann::json& params);

  std::atomic<bool> armed{false};
  bool started = false;
  std::string turnID;
};

// Text of one agent-message item: what the receivers took, and what waits
// to be offered. Touched only by the reader thread.
struct codexAgentMessageStream {
  std::string delivered;
  std::string pending;
};

// "<method>:<type>:<id>", or "<method>:<type>" without an id; an empty type
// reads "unknown".
std::string describeCodexItemProgressActivity(std::string_view method, std::string_view itemType,
                                              std::string_view itemID);

}  // namespace kelm::agent
