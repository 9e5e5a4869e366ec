#pragma once
// The kimi backend: the kimi agent program in its ACP mode, run on the ACP
// session template (acp_session.h) with kimi's own parts: the terminal
// capability, the thinking level as the session's "thinking" option, tool
// names taken from tool-call titles, kimi-style provider errors, and token
// usage read back from the agent's own session logs when the protocol
// reported none.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/backends/acp/acp_session.h"

namespace kelm::agent {

class kimiBackend : public Backend {
 public:
  explicit kimiBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  acpSessionTimings timings;
};

std::unique_ptr<Backend> newKimiBackend(Config cfg);

// kimi's description and steps on the template.
acpBackendSpec kimiACPSpec();
acpSessionHooks kimiSessionHooks();

// The canonical tool name of a tool-call title ("Read: a.go" -> "read_file",
// "Run Shell Command" -> "terminal"); an unknown title lower-cased with its
// blanks as "_". The grok, dim, qoder, traecli and zeroclaw backends use it
// too. Pure; safe from any thread.
std::string kimiToolNameFromTitle(const std::string& title);

// Token usage from the agent's session logs ("wire.jsonl"). home is the
// KIMI_CODE_HOME entry of the run's environment (empty: the daemon's own
// variable, then ".kimi-code" in the user's home). None of these fail: what
// cannot be read is skipped.
using kimiUsageMap = std::map<std::string, TokenUsage>;

// The sessions root, or "" when there is none.
std::string kimiSessionRoot(const std::string& home);
// The wire-log candidates of a session: <root>/*/<id>/agents/*/wire.jsonl.
// An id that is empty, ".", ".." or holds "/" or "\" has none.
std::vector<std::string> kimiSessionWireLogs(const std::string& root, const std::string& sessionID);
// Adds the counted "usage.record" lines of one log to usage: timed records
// not before start, time-less ones only on a fresh run; lines over 32 MiB
// end the file.
void accumulateKimiWireUsage(kimiUsageMap& usage, const std::string& path, TimePoint start, const std::string& home,
                             const std::string& sessionID, bool resumed, const std::string& modelKey);
// The run's usage by model from every log modified since start (cut to the
// second); empty when nothing counted.
kimiUsageMap scanKimiSessionUsage(TimePoint start, const std::string& home, const std::string& sessionID,
                                  bool resumed, const std::string& modelKey);

}  // namespace kelm::agent
