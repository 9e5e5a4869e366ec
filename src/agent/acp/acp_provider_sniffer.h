#pragma once
// Provider errors told only on an agent's standard error. An ACP agent whose
// model provider refuses a request (bad credential, rejected conversation,
// retry budget spent) often still ends its turn normally, with an empty or
// apologetic answer. The sniffer reads the agent's standard error as it is
// copied, keeps the few lines that look like provider errors and lets the
// driver fail such a run with the provider's own words.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/io.h"

namespace kelm::agent {

// Recorded error lines kept, newest last.
inline constexpr std::size_t kSnifferMaxLines = 8;
// Longest provider error message, in bytes, before the truncation mark.
inline constexpr std::size_t kProviderErrorMaxBytes = 4096;
inline constexpr std::string_view kProviderErrorTruncationMark = "…(truncated)";

class acpProviderErrorSniffer : public platform::Writer {
 public:
  // provider names the backend in every message ("hermes provider error: …");
  // kimiStyle also recognises "provider.api_error" lines.
  explicit acpProviderErrorSniffer(std::string provider, bool kimiStyle = false)
      : provider_(std::move(provider)), kimiStyle_(kimiStyle) {}

  // Takes a chunk of the stream; always the whole chunk, never an error, so
  // the copy of the stream never stops because of the sniffer.
  kelm::Result<size_t> Write(std::string_view chunk) override;
  // Handles a last line that has no line feed.
  void Finalize();

  // The best provider error message, or empty.
  std::string message() const;
  // message() once a line marking a terminal provider error was seen.
  std::string terminalMessage() const;
  // A terminal error that says the saved conversation cannot be resumed.
  bool isPoisonedHistory() const;

  const std::string& provider() const { return provider_; }
  // The recorded lines, oldest first.
  std::vector<std::string> lines() const;
  bool terminal() const;

 private:
  void handleLineLocked(std::string_view raw);
  void startEchoJSON(std::string_view text);
  void consumeEchoJSON(std::string_view text);
  void resetEchoJSON();
  std::string messageLocked() const;

  const std::string provider_;
  const bool kimiStyle_;
  mutable std::mutex mu_;
  std::string remains_;
  std::vector<std::string> lines_;
  std::set<std::string, std::less<>> seen_;
  bool terminal_ = false;
  // A JSON value the agent echoes over several log lines.
  bool echoJSON_ = false;
  int echoDepth_ = 0;
  bool echoInString_ = false;
  bool echoEscaped_ = false;
};

// text cut to kProviderErrorMaxBytes on a character boundary, with the
// truncation mark, when it is longer; else unchanged.
std::string acpTruncateError(std::string_view text);

// A "completed" run whose agent reported a provider failure becomes
// "failed" with the provider's words: a terminal error always; a retry
// budget spent, as the answer says; any recorded error when the answer is
// empty. Other statuses, and a null sniffer, change nothing.
std::pair<std::string, std::string> promoteACPResultOnProviderError(const std::string& status,
                                                                    const std::string& errorText,
                                                                    std::string_view output,
                                                                    const acpProviderErrorSniffer* sniffer);

}  // namespace kelm::agent
