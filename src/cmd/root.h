#pragma once
// The root command `kelm`: its texts, global flags, help groups, the
// top-level commands the command families fill in, and the values the
// families share.

#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "cli/command.h"

namespace kelm::cmd {

// The error a command returns after it has printed everything itself: the
// entry prints nothing more and exits with code 1.
const Error& errSilent();

// Exactly n positional arguments. Otherwise writes "Error: accepts 1 arg,
// received N" (or "accepts n args") and a blank line to the command's error
// stream, the command's help to its standard output, and returns errSilent.
cli::PositionalArgs exactArgs(int n);

// Value of --debug once the command line was parsed (false before).
bool DebugFlag();

// A full UUID in its 8-4-4-4-12 hexadecimal form, either letter case.
const re2::RE2& uuidPattern();
// An issue status key: lower-case letters, digits and "_", 1 to 32 long,
// not starting with "_".
const re2::RE2& statusKeyPattern();
// Sort keys of issue lists, and the same without "position".
const std::vector<std::string>& issueSortKeys();
const std::vector<std::string>& issueListSortKeys();

// Builds the whole command tree: the root, its top-level commands, every
// family's subcommands and the help layouts.
std::unique_ptr<cli::Command> NewRootCommand();
// The tree a command line needs: the whole tree, or for a plain
// `--version` (or `-v`) the root without the families' subcommands.
std::unique_ptr<cli::Command> NewRootCommandFor(const std::vector<std::string>& args);
// The same root with its top-level commands left empty, for tests that
// attach stand-in commands of their own.
std::unique_ptr<cli::Command> newBareRootCommand();

}  // namespace kelm::cmd
