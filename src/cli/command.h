#pragma once
// The command tree: nested commands with aliases, help groups and hidden
// entries, persistent flags that every descendant accepts, positional-argument
// checks, flag groups, the built-in `help` command, `--help`/`-h`, the
// `--version` flag, similar-name suggestions for unknown commands and the
// hidden entries shell completion calls. Help texts come from layout functions
// a program installs per command (inherited by descendants).
//
// Building the tree allocates a few objects per command and nothing else, so a
// program can build all of it at every start.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/input/flags.h"

namespace kelm::cli {

class Command;

using RunFunc = std::function<Error(Command&, const std::vector<std::string>&)>;
// A check of a command's positional arguments, run before its action.
using PositionalArgs = std::function<Error(Command&, const std::vector<std::string>&)>;
// A help or usage layout: the whole text for a command.
using LayoutFunc = std::function<std::string(Command&)>;
// Candidates for the positional argument being completed.
using CompletionFunc = std::function<std::vector<std::string>(Command&, const std::vector<std::string>& args,
                                                              std::string_view to_complete)>;

struct Group {
  std::string id;
  std::string title;
};

// Returned by Execute (after the help was printed it is turned into success);
// also what a command's action may return to ask for its help.
const Error& ErrHelp();

// Argument checks with the parser's own texts.
PositionalArgs NoArgs();
PositionalArgs ArbitraryArgs();
PositionalArgs ExactArgs(int n);
PositionalArgs MinimumNArgs(int n);
PositionalArgs MaximumNArgs(int n);
PositionalArgs RangeArgs(int min, int max);

class Command {
 public:
  Command() = default;
  Command(std::string use, std::string short_desc) : use(std::move(use)), short_desc(std::move(short_desc)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // "name [args…]": the first word is the name; the rest is shown in the use line.
  std::string use;
  std::string short_desc;
  std::string long_desc;
  std::string example;
  std::vector<std::string> aliases;
  // Names that suggest this command when typed wrongly, besides similar ones.
  std::vector<std::string> suggest_for;
  std::string group_id;
  bool hidden = false;
  std::string deprecated;  // non-empty: not listed, a notice when run
  // Non-empty on the root: adds --version and the text it prints.
  std::string version;

  RunFunc run;  // empty: not runnable; running it prints its help
  // Defines this command's own (not persistent) flags. It runs once, the
  // first time the command's flags are needed (parsing, help, completion,
  // Flags()), before inherited flags are merged in. The whole tree is built
  // at every start while only one command runs, and defining dozens of flags
  // per command would otherwise cost every start, `kelm --version` included.
  std::function<void(Command&)> define_flags;
  PositionalArgs args;
  // The nearest one on the path from the root runs before pre_run.
  RunFunc persistent_pre_run;
  RunFunc pre_run;
  RunFunc post_run;

  // Set on the root, these govern the whole tree: errors are not printed by
  // the parser / usage does not follow an error.
  bool silence_errors = false;
  bool silence_usage = false;
  // Arguments go to the action unparsed (flags included).
  bool disable_flag_parsing = false;

  std::vector<std::string> valid_args;
  CompletionFunc valid_args_function;

  // ---- tree ----
  Command& AddCommand(std::unique_ptr<Command> child);
  Command& Add(std::string use, std::string short_desc);
  // Children sorted by name.
  const std::vector<Command*>& Commands();
  // The direct child with this name or alias, or nullptr.
  Command* Child(std::string_view name_or_alias);
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command& Root();
  std::string Name() const;
  // "kelm issue get": the names from the root down.
  std::string CommandPath() const;
  // The command path, the use words after the name, and " [flags]" when the
  // command accepts any flag.
  std::string UseLine();
  bool HasAlias(std::string_view name) const;
  bool Runnable() const { return static_cast<bool>(run); }
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands();
  // Listed in help: not hidden, not deprecated, not the help command, and
  // runnable or holding available subcommands.
  bool IsAvailableCommand();
  bool IsHelpCommand() const;

  void AddGroup(std::string id, std::string title);
  const std::vector<Group>& Groups() const { return groups_; }
  bool ContainsGroup(std::string_view id) const;

  // ---- flags ----
  // Every flag this command accepts: its own and, once merged, those inherited.
  FlagSet& Flags();
  // This command's flags that its descendants accept too.
  FlagSet& PersistentFlags() { return pflags_; }
  // Own flags (local and own persistent; the root's are all its flags).
  FlagSet LocalFlags();
  // Persistent flags of the ancestors.
  FlagSet InheritedFlags();
  bool HasAvailableFlags();
  void InitDefaultHelpFlag();
  void InitDefaultVersionFlag();
  Error MarkFlagRequired(std::string_view name);
  // At most one of them may be given.
  Error MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  // At least one of them must be given.
  Error MarkFlagsOneRequired(std::vector<std::string> names);
  // Given all together or not at all.
  Error MarkFlagsRequiredTogether(std::vector<std::string> names);

  // ---- streams ----
  void SetOut(std::ostream& out) { out_ = &out; }
  void SetErr(std::ostream& err) { err_ = &err; }
  std::ostream& OutOrStdout();
  std::ostream& ErrOrStderr();

  // ---- help ----
  void SetHelpLayout(LayoutFunc f) { help_layout_ = std::move(f); }
  void SetUsageLayout(LayoutFunc f) { usage_layout_ = std::move(f); }
  void SetVersionLayout(LayoutFunc f) { version_layout_ = std::move(f); }
  std::string HelpText();
  std::string UsageText();
  std::string VersionText();
  // Writes the help to the command's standard output.
  void Help();
  // "\n\nDid you mean this?\n\t<name>\n…" or the empty text.
  std::string FindSuggestions(std::string_view typed);
  std::vector<std::string> SuggestionsFor(std::string_view typed);

  // Whether the built-in completion command is listed in help.
  void HideCompletionCommand(bool hidden) { completion_hidden_ = hidden; }

  // ---- running ----
  struct FindResult {
    Command* cmd = nullptr;
    std::vector<std::string> args;  // the arguments minus the command words
    Error err;
  };
  // The command the arguments name, from this command down.
  FindResult Find(const std::vector<std::string>& args);

  struct ExecuteResult {
    Command* cmd = nullptr;
    Error err;
  };
  // Runs the command the arguments (without the program name) name.
  ExecuteResult Execute(const std::vector<std::string>& args, kelm::Context ctx = {});
  const kelm::Context& Ctx() const { return ctx_; }

  // Runs the positional-argument check and the flag-group checks.
  Error ValidateArgs(const std::vector<std::string>& args);
  Error ValidateRequiredFlags();
  Error ValidateFlagGroups();

 private:
  friend void InitDefaultCompletionCmd(Command& root);

  void mergePersistentFlags();
  void initDefaultHelpCmd();
  Error execute(const std::vector<std::string>& args);
  std::string defaultHelp();
  std::string defaultUsage();

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Command*> sorted_;
  bool sorted_valid_ = false;
  std::vector<Group> groups_;

  FlagSet flags_;
  FlagSet pflags_;
  bool defining_flags_ = false;

  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  LayoutFunc help_layout_;
  LayoutFunc usage_layout_;
  LayoutFunc version_layout_;
  Command* help_command_ = nullptr;
  bool completion_hidden_ = false;
  kelm::Context ctx_;
};

}  // namespace kelm::cli
