#pragma once
// `kelm config`: shows and edits the profile's configuration file one key at
// a time, checking each value before anything is written.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cli/config.h"

namespace kelm::cmd {

// The settable keys, in the order `config show` prints them.
std::span<const std::string_view> configKeys();

// Applies one key to cfg in memory; on failure cfg is left as it was.
Status applyConfigSet(cli::CLIConfig& cfg, std::string_view key, std::string_view value);
// Empty sets false; otherwise one of Go's twelve boolean spellings.
Status assignBool(bool& target, std::string_view key, std::string_view value);
// Empty clears; otherwise a positive duration, stored trimmed.
Status assignPositiveDuration(std::string& target, std::string_view key, std::string_view value);
// "(not set)", "<text> (disabled)" for a zero duration, else the text.
std::string agentTimeoutDisplay(const std::optional<std::string>& value);
// The lines `config show` prints after the header lines.
std::string formatConfigValues(const cli::CLIConfig& cfg);

void AttachConfig(cli::Command& root);

}  // namespace kelm::cmd
