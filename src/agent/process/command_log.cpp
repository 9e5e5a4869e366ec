/*
 * Logs an agent's command line with its arguments hidden by default. An argument appears whole
 * only if its position was vouched for, is cut to its name if it looks like a flag, and otherwise
 * becomes a placeholder. Both logging entry points meet in logAgentCommandFields, which marks the
 * vouched positions, redacts, then writes one info record. A separate writer forwards text to the
 * debug log.
 */
#include "agent/process/command_log.h"

#include "base/strings.h"

namespace kelm::agent {

namespace {

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool logIsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's %v of a list of texts: "[a b c]".
std::string listText(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += " ";
    s += items[i];
  }
  return s + "]";
}

}  // namespace

Command commandAt(const Config& cfg, std::string path) {
  Command c = NewCommand(std::move(path), cfg.LaunchPrefix);
  c.logger = cfg.Logger;
  return c;
}

std::vector<trustedAgentCommandPositional> newAgentCommandLogArgs(std::vector<trustedAgentCommandPositional> list) {
  return list;
}

// Accepts "-p" and "--model", and cuts "--model=x" to "--model"; "-px" is refused because a value
// may be glued to the letter.
std::pair<std::string, bool> safeAgentCommandFlagName(std::string_view arg) {
  std::string_view cand = arg;
  auto eq = arg.find('=');
  if (eq != std::string_view::npos && eq > 0) cand = arg.substr(0, eq);
  if (cand.size() == 2 && cand[0] == '-' && isASCIILetter(cand[1])) return {std::string(cand), true};
  // The size test comes first so that cand[2] exists; a bare "--" fails it.
  if (cand.size() < 3 || cand.size() > 64 || cand.substr(0, 2) != "--" || !isASCIILetter(cand[2])) return {"", false};
  for (size_t i = 3; i < cand.size(); ++i) {
    char c = cand[i];
    if (!isASCIILetter(c) && !logIsDigit(c) && c != '-' && c != '_' && c != '.') return {"", false};
  }
  return {std::string(cand), true};
}

std::vector<bool> trustedAgentCommandPositionals(const Config& cfg, const std::vector<std::string>& logged,
                                                 const std::vector<std::string>& own,
                                                 const std::vector<trustedAgentCommandPositional>& trusted) {
  long n = static_cast<long>(logged.size());
  long t = static_cast<long>(own.size());
  long p = static_cast<long>(cfg.LaunchPrefix.size());
  std::vector<bool> out(logged.size(), false);
  // The logged list must end with the prefix followed by own; extra arguments may precede them.
  // With 6 logged, 3 own and 2 prefix entries, start is 1. Signed arithmetic lets a list that is
  // too short show up as negative.
  long start = n - t - p;
  if (start < 0) return out;
  for (long i = 0; i < p; ++i) {
    // One mismatch leaves every position unmarked, since the offsets can no longer be relied on.
    if (logged[start + i] != cfg.LaunchPrefix[i]) return out;
  }
  for (long i = 0; i < t; ++i) {
    if (logged[n - t + i] != own[i]) return out;
  }
  for (const auto& tp : trusted) {
    // The index counts within own and the value must agree too: with n = 6 and t = 3, index 1
    // marks logged[4].
    if (tp.index >= 0 && tp.index < t && own[tp.index] == tp.value) out[n - t + tp.index] = true;
  }
  return out;
}

std::vector<std::string> redactAgentCommandArgs(const std::vector<std::string>& logged,
                                                const std::vector<bool>& trusted_positions) {
  std::vector<std::string> out;
  for (size_t i = 0; i < logged.size(); ++i) {
    // Positions beyond the end of the marks count as not vouched for.
    if (i < trusted_positions.size() && trusted_positions[i]) {
      out.push_back(logged[i]);
    } else if (auto [name, ok] = safeAgentCommandFlagName(logged[i]); ok) {
      out.push_back(name);
    } else {
      out.push_back("<redacted>");
    }
  }
  return out;
}

void logAgentCommandFields(const Config& cfg, const platform::Cmd* cmd, const std::vector<std::string>& own,
                           const std::vector<trustedAgentCommandPositional>& trusted, int64_t prompt_bytes,
                           bool log_prompt_bytes) {
  if (!cmd) return;
  Logger logger = cfg.Logger ? *cfg.Logger : DefaultLogger();
  std::vector<std::string> logged;
  // Args[0] is the program name and is left out of both the list and arg_count.
  if (cmd->Args.size() >= 2) logged.assign(cmd->Args.begin() + 1, cmd->Args.end());
  auto shown = redactAgentCommandArgs(logged, trustedAgentCommandPositionals(cfg, logged, own, trusted));
  LogFields fields = {{"provider", cfg.provider},
                      {"exec", cmd->Path},
                      {"args", listText(shown)},
                      {"arg_count", static_cast<int64_t>(logged.size())}};
  // A separate switch, so a prompt of zero bytes is still logged.
  if (log_prompt_bytes) fields.push_back({"prompt_bytes", prompt_bytes});
  logger.LogFieldsAt(LogLevel::kInfo, "agent command", fields);
}

void logAgentCommand(const Config& cfg, const platform::Cmd* cmd, const std::vector<std::string>& own,
                     const std::vector<trustedAgentCommandPositional>& trusted) {
  logAgentCommandFields(cfg, cmd, own, trusted, 0, false);
}

void logAgentCommandWithPrompt(const Config& cfg, const platform::Cmd* cmd, const std::vector<std::string>& own,
                               const std::vector<trustedAgentCommandPositional>& trusted, int64_t prompt_bytes) {
  logAgentCommandFields(cfg, cmd, own, trusted, prompt_bytes, true);
}

kelm::Result<size_t> logWriter::Write(std::string_view data) {
  std::string text = TrimSpaceCopy(data);
  if (!text.empty()) logger_.Debug(prefix_ + text);
  // Reports the untrimmed size, because a smaller count would look like a short write.
  return data.size();
}

std::shared_ptr<logWriter> newLogWriter(Logger logger, const std::string& agent_name) {
  return std::make_shared<logWriter>(std::move(logger), "[" + agent_name + ":stderr] ");
}

}  // namespace kelm::agent
