#pragma once
// The shell-environment block of a task's Codex config.toml: which
// environment variables the shell commands Codex runs for its agent may see.
// The block, last in the file, tells Codex to start from its whole
// environment, drop its default exclusions and keep only an allowlist: the
// ordinary variables of the daemon's environment, the task's own variables,
// and secret-looking ones only when the agent's configuration supplies them.
// The user's own shell_environment_policy settings are cut out of the file
// by byte range, so everything else stays as written.
//
// The ensure function touches only the given file; everything is safe for
// concurrent use on different files.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/toml/toml_scanner.h"

namespace kelm::daemon::execenv {

// The names the Codex shell may see, compared in upper case:
//  - processEnv entries are "NAME=value" (entries without "=" and an empty
//    name, such as Windows' "=C:=C:\x", are passed over); taskEnv maps names
//    to values; authorizedNames are the accepted custom variable names.
//  - a "KELM_" name is listed only from taskEnv;
//  - a name holding "KEY", "SECRET" or "TOKEN" is listed only from taskEnv
//    and only when it is among authorizedNames (letter case ignored);
//  - every other name is listed;
//  - the variables an owned process tree marks its members with
//    (platform::OwnedTreeEnvNames) are always listed.
// Names equal in upper case are listed once, in the spelling of the last
// source that listed it (process first, then task). Sorted by the upper-cased
// name in byte order.
std::vector<std::string> CodexShellEnvAllowlist(const std::vector<std::string>& processEnv,
                                                const std::map<std::string, std::string>& taskEnv,
                                                const std::vector<std::string>& authorizedNames);

// The upper-cased name holds "KEY", "SECRET" or "TOKEN".
bool codexDefaultExcludesEnvKey(std::string_view upperName);

// The block: begin line, "[shell_environment_policy]", inherit = 'all',
// ignore_default_excludes = true, include_only = [the names], end line.
// Every text is representable (see tomlString), so rendering cannot fail.
std::string renderKelmShellEnvBlock(const std::vector<std::string>& allowlist);

// Whether a key path names the shell-environment policy:
// shell_environment_policy…, or profiles.<name>.shell_environment_policy….
bool isShellEnvPolicyPath(const std::vector<std::string>& path);

// content without the user's shell-environment policy: the whole line of
// every policy table header (sub-tables and profiles' policies included), and
// every policy key/value from its key to the end of its value; comments,
// white space and line breaks stay. Blank content comes back unchanged.
// Errors: "parse config.toml before shell environment update: …" when content
// is not valid TOML; "parse config.toml shell environment expressions: …"
// when its expressions cannot be followed.
Result<std::string> stripUserShellEnvPolicy(std::string_view content);

// The whole line holding the header's first key part, with its line feed.
// Errors (errorsForInvalidShellEnvTOML): "table header has no key", "table key
// range is outside config".
Result<tomlByteRange> tomlTableHeaderLineRange(std::string_view content, const TOMLExpression& header);

// "parse config.toml shell environment expressions: <detail>".
Error errorsForInvalidShellEnvTOML(std::string_view detail);

// content without the bytes of the ranges (overlapping and touching ranges
// merged). A range with start < 0, end < start or end beyond content is an
// error ("expression range is outside config") and nothing is removed.
Result<std::string> removeTOMLByteRanges(std::string_view content, std::vector<tomlByteRange> ranges);

// Rewrites the config.toml at path (a missing file is empty): the previous
// block and the user's policy removed, trailing white space trimmed, one empty
// line and the new block appended. The whole result is validated as TOML
// before anything is written, and written (mode 0644, atomically) only when
// the bytes change; then a debug record "codex shell environment: wrote
// managed shell_environment_policy" when logger is not null. Errors: "read
// config.toml: …", those of stripUserShellEnvPolicy, "validate generated
// config.toml shell environment policy: …", "write config.toml: …".
Status EnsureCodexShellEnvPolicyConfig(const std::string& path, const std::vector<std::string>& allowlist,
                                       const Logger* logger);

}  // namespace kelm::daemon::execenv
