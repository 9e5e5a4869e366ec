#pragma once
// Shell completion. The scripts that `<prog> completion bash|zsh|fish|powershell`
// prints hold no knowledge of the command tree: at every <Tab> they run the
// program's hidden `__complete` entry with the words typed so far, and it
// answers one candidate per line ("name<TAB>description"), then a line
// ":<directive>" telling the shell what to do when nothing matches.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::cli {

class Command;

// Directive bits of the last line of a completion answer.
enum CompletionDirective : int {
  kCompDefault = 0,     // the shell may fall back to file names
  kCompError = 1,       // completion failed: offer nothing
  kCompNoSpace = 2,     // no space after the completed word
  kCompNoFileComp = 4,  // never fall back to file names
};

struct Completions {
  std::vector<std::string> candidates;  // "name" or "name\tdescription"
  int directive = kCompDefault;
};

// The candidates for the last word of args (the words after the program name,
// the word being completed last, possibly empty).
Completions Complete(Command& root, std::vector<std::string> args);

// Adds the `completion` command (hidden when the root asked so) and the hidden
// `__complete` / `__completeNoDesc` entries, once, to a root with subcommands.
void InitDefaultCompletionCmd(Command& root);

std::string BashCompletionScript(std::string_view prog);
std::string ZshCompletionScript(std::string_view prog);
std::string FishCompletionScript(std::string_view prog);
std::string PowerShellCompletionScript(std::string_view prog);

}  // namespace kelm::cli
