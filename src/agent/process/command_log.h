#pragma once
// The "agent command" log record, which shows a launch without leaking
// argument values, and the writer that turns an agent's standard error into
// debug lines.

#include <cstdint>
#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/process/command.h"
#include "platform/io.h"
#include "platform/process.h"

namespace kelm::agent {

// The command for an executable with the configuration's launch prefix and
// logger; every backend builds its command this way.
Command commandAt(const Config& cfg, std::string path);

// A positional word of a backend's own argument list that is safe to log.
struct trustedAgentCommandPositional {
  int index = 0;
  std::string value;
};
std::vector<trustedAgentCommandPositional> newAgentCommandLogArgs(std::vector<trustedAgentCommandPositional> list);

// The flag name of an argument when it is safe to show ("-m", "--max-turns").
std::pair<std::string, bool> safeAgentCommandFlagName(std::string_view arg);
// Positions of logged that may be shown as they are.
std::vector<bool> trustedAgentCommandPositionals(const Config& cfg, const std::vector<std::string>& logged,
                                                 const std::vector<std::string>& own,
                                                 const std::vector<trustedAgentCommandPositional>& trusted);
std::vector<std::string> redactAgentCommandArgs(const std::vector<std::string>& logged,
                                                const std::vector<bool>& trusted_positions);

void logAgentCommandFields(const Config& cfg, const platform::Cmd* cmd, const std::vector<std::string>& own,
                           const std::vector<trustedAgentCommandPositional>& trusted, int64_t prompt_bytes,
                           bool log_prompt_bytes);
void logAgentCommand(const Config& cfg, const platform::Cmd* cmd, const std::vector<std::string>& own,
                     const std::vector<trustedAgentCommandPositional>& trusted);
void logAgentCommandWithPrompt(const Config& cfg, const platform::Cmd* cmd, const std::vector<std::string>& own,
                               const std::vector<trustedAgentCommandPositional>& trusted, int64_t prompt_bytes);

// Each non-blank chunk becomes one debug line "<prefix><text>".
class logWriter : public platform::Writer {
 public:
  logWriter(Logger logger, std::string prefix) : logger_(std::move(logger)), prefix_(std::move(prefix)) {}
  kelm::Result<size_t> Write(std::string_view data) override;

 private:
  Logger logger_;
  std::string prefix_;
};
// Prefix "[<name>:stderr] ".
std::shared_ptr<logWriter> newLogWriter(Logger logger, const std::string& agent_name);

}  // namespace kelm::agent
