/*
 * Works out what the word under the cursor can become by walking the live command tree, and adds
 * the commands that expose this to shells. InitDefaultCompletionCmd ties two hidden entries to
 * Complete and a completion command to the script functions; a printed script later calls back
 * into one of the entries. Complete resolves the earlier words to a command, marks the flags they
 * use, then answers for a flag value, a flag name or a positional word, in that order. The entries
 * and the scripts share one output protocol, so a change to its lines must be made on both sides.
 */
#include "cli/completion.h"

#include <algorithm>

#include "cli/command.h"

namespace kelm::cli {

namespace {

// Replaces from left to right and continues after the inserted text, so a replacement that
// contains the search text is not replaced again. The search text must not be empty: it would
// match at each position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// A shell identifier made from the program name ("my-tool" -> "my_tool").
std::string funcName(std::string_view prog) {
  // Works byte by byte on ASCII, so a multi-byte character becomes several underscores. A leading
  // digit is kept, which is fine because the templates put an underscore in front of the name.
  std::string out;
  for (char c : prog) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// The scripts are full of braces and percent signs, so they use plain markers and not a format
// string. For "my-tool", "complete -F __@FUNC@_complete @PROG@" becomes "complete -F
// __my_tool_complete my-tool".
std::string fill(std::string_view tmpl, std::string_view prog) {
  return replaceAll(replaceAll(std::string(tmpl), "@FUNC@", funcName(prog)), "@PROG@", prog);
}

// List flags collect values over several uses, so Complete keeps offering them after they have
// been given once.
bool isListFlag(const Flag& f) {
  std::string t = f.value->Type();
  return t == "stringSlice" || t == "stringArray";
}

// The flag, if any, whose value the word after `prev` is.
Flag* flagAwaitingValue(FlagSet& fs, std::string_view prev) {
  // A word with "=" already carries its value, and a bare "--" is no flag, hence the length check.
  if (prev.size() > 2 && prev.starts_with("--") && prev.find('=') == std::string_view::npos) {
    Flag* f = fs.Lookup(prev.substr(2));
    // A non-empty no_opt_def_val means the flag can stand without a value, so the next word is not
    // its value: after "--debug" comes a command or argument, after "--limit" a number.
    return f && f->no_opt_def_val.empty() ? f : nullptr;
  }
  if (prev.size() >= 2 && prev[0] == '-' && prev[1] != '-' && prev.find('=') == std::string_view::npos) {
    // The last letter of a cluster takes the value when it is not a switch.
    Flag* f = fs.ShorthandLookup(prev.substr(prev.size() - 1));
    return f && f->no_opt_def_val.empty() ? f : nullptr;
  }
  return nullptr;
}

}  // namespace

// Leaves the directive at kCompDefault with no candidates when a flag value is being typed; the
// scripts read that answer as leave to offer file names.
Completions Complete(Command& root, std::vector<std::string> args) {
  Completions out;
  // No words at all counts as one empty word, so back() and pop_back() below have something to
  // work on.
  if (args.empty()) args.emplace_back();
  std::string to_complete = args.back();
  // Some shells cannot pass an empty argument and send a pair of quotes.
  if (to_complete == "\"\"") to_complete.clear();
  // The unfinished word must go before Find runs, or a partial name such as "is" would be looked
  // up as a command.
  args.pop_back();

  auto found = root.Find(args);
  if (found.err || !found.cmd) {
    // The error is not printed, since the user is in the middle of a line; the directive alone
    // tells the script to offer nothing.
    out.directive = kCompError;
    return out;
  }
  Command& cmd = *found.cmd;
  FlagSet& fs = cmd.Flags();
  // Mark the flags already given; a bad flag does not stop completion.
  std::vector<std::string> positional;
  // Given "--limit 5 -e A=1 --debug", this marks limit, env and debug, skips 5 and A=1 as values,
  // and leaves positional empty. The marks are set on the tree's own flags and outlast this call.
  for (size_t i = 0; i < found.args.size(); ++i) {
    const std::string& s = found.args[i];
    if (s == "--") {
      positional.insert(positional.end(), found.args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        found.args.end());
      break;
    }
    // A lone "-" fails the length check and counts as a positional word.
    if (s.size() > 1 && s[0] == '-') {
      // Cuts the name out of "--name" or "--name=value": in "--limit=5" the "=" is at index 7, so
      // 7 - 2 = 5 characters from index 2 give "limit". Short flags leave the name empty and are
      // looked up below.
      std::string name = s.starts_with("--") ? s.substr(2, s.find('=') == std::string::npos ? std::string::npos
                                                                                            : s.find('=') - 2)
                                             : std::string();
      if (Flag* f = name.empty() ? nullptr : fs.Lookup(name)) f->changed = true;
      if (s.size() == 2 && s[1] != '-') {
        if (Flag* f = fs.ShorthandLookup(s.substr(1))) f->changed = true;
      }
      if (flagAwaitingValue(fs, s)) ++i;  // skip its value
      continue;
    }
    positional.push_back(s);
  }

  // The value of a flag: nothing we know of, let the shell offer file names.
  if (!args.empty() && !to_complete.starts_with("-") && flagAwaitingValue(fs, args.back())) return out;
  // For "--output=fi" the value is being typed inside the same word, so it gets the same default
  // answer as a separate value word.
  if (to_complete.starts_with("-") && to_complete.find('=') != std::string::npos) return out;

  if (to_complete.starts_with("-")) {
    for (Flag* f : fs.Sorted()) {
      if (f->hidden || !f->deprecated.empty()) continue;
      if (f->changed && !isListFlag(*f)) continue;
      // "-" matches both spellings of a flag, while "--l" can match only long names, as a short
      // one has a single dash.
      std::string long_name = "--" + f->name;
      if (long_name.starts_with(to_complete)) out.candidates.push_back(long_name + "\t" + f->usage);
      if (!f->shorthand.empty()) {
        std::string short_name = "-" + f->shorthand;
        if (short_name.starts_with(to_complete)) out.candidates.push_back(short_name + "\t" + f->usage);
      }
    }
    // Set even when no flag matched, so a mistyped flag does not turn into a list of file names.
    out.directive = kCompNoFileComp;
    return out;
  }

  // Subcommands fit only in the first positional place; once a word such as "x" in "issue x"
  // stands there, none are offered.
  if (positional.empty()) {
    for (Command* sub : cmd.Commands()) {
      if ((sub->IsAvailableCommand() || sub->IsHelpCommand()) && sub->Name().starts_with(to_complete))
        out.candidates.push_back(sub->Name() + "\t" + sub->short_desc);
    }
  }
  for (const auto& v : cmd.valid_args) {
    if (v.starts_with(to_complete)) out.candidates.push_back(v);
  }
  // These answers are added as they come, without the prefix check that valid_args gets above, so
  // the function is handed to_complete to do its own matching.
  if (cmd.valid_args_function) {
    for (auto& v : cmd.valid_args_function(cmd, positional, to_complete)) out.candidates.push_back(std::move(v));
  }
  // File names are ruled out when something was found, when the command is a mere group, or when
  // it has a fixed list of arguments. "status z" thus offers nothing, while "issue get" followed
  // by an empty word, a runnable leaf without a list, leaves files to the shell.
  if (!out.candidates.empty() || (cmd.HasSubCommands() && !cmd.Runnable()) || !cmd.valid_args.empty())
    out.directive = kCompNoFileComp;
  return out;
}

void InitDefaultCompletionCmd(Command& root) {
  // The presence of __complete marks a root that has been set up, so a repeated call adds nothing
  // twice.
  if (!root.HasSubCommands() || root.Child("__complete")) return;

  // Two entries: the shells that cannot show descriptions call the second.
  for (bool no_desc : {false, true}) {
    auto complete = std::make_unique<Command>(no_desc ? "__completeNoDesc [command-line]" : "__complete [command-line]",
                                              "Request shell completion choices for the specified command-line");
    complete->hidden = true;
    // The words belong to the command line being completed. With parsing on, a word such as
    // "--output" would be taken as a flag of this entry and not reach Complete.
    complete->disable_flag_parsing = true;
    complete->run = [no_desc](Command& c, const std::vector<std::string>& args) -> Error {
      Completions r = Complete(c.Root(), args);
      std::ostream& out = c.OutOrStdout();
      for (std::string cand : r.candidates) {
        // Without a tab find gives npos, and substr then keeps the whole candidate.
        if (no_desc) cand = cand.substr(0, cand.find('\t'));
        // One candidate per line: a description must not break it.
        std::replace(cand.begin(), cand.end(), '\n', ' ');
        out << cand << "\n";
      }
      // Printed even without candidates, because the scripts look for the directive in the last
      // line.
      out << ":" << r.directive << "\n" << std::flush;
      return {};
    };
    root.AddCommand(std::move(complete));
  }

  // A program that defines its own completion command keeps it; the hidden entries above are added
  // all the same.
  if (root.Child("completion")) return;
  std::string prog = root.Name();
  auto completion = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  completion->long_desc = "Generate the autocompletion script for " + prog +
                          " for the specified shell.\nSee each sub-command's help for details on how to use the "
                          "generated script.\n";
  completion->hidden = root.completion_hidden_;
  struct ShellEntry {
    const char* name;
    std::string (*script)(std::string_view);
  };
  static constexpr ShellEntry shells[] = {{"bash", BashCompletionScript},
                                          {"zsh", ZshCompletionScript},
                                          {"fish", FishCompletionScript},
                                          {"powershell", PowerShellCompletionScript}};
  for (const ShellEntry& sh : shells) {
    Command& c = completion->Add(sh.name, std::string("Generate the autocompletion script for ") + sh.name);
    c.long_desc = std::string("Generate the autocompletion script for the ") + sh.name +
                  " shell.\n\nTo load completions in your current shell session, source its output.\n";
    c.args = NoArgs();
    c.Flags().Bool("no-descriptions", "", false, "disable completion descriptions");
    auto script = sh.script;
    // The script pointer and the name are captured by value, since this runs long after the
    // enclosing function has returned.
    c.run = [script, prog](Command& cmd, const std::vector<std::string>&) -> Error {
      std::string text = script(prog);
      // The trailing space in the search text limits the match to the call of the entry. The bash
      // script already calls __completeNoDesc, so the flag leaves it unchanged.
      if (auto nd = cmd.Flags().GetBool("no-descriptions"); nd && *nd)
        text = replaceAll(text, "__complete ", "__completeNoDesc ");
      cmd.OutOrStdout() << text << std::flush;
      return {};
    };
  }
  root.AddCommand(std::move(completion));
}

// For "--output=fi" bash delivers three words, "--output", "=" and "fi". The loop rejoins them
// into one for the program, while cur stays "fi" for matching file names. If the line ends at "=",
// cur would be "=" itself and is emptied. Descriptions are not requested because COMPREPLY takes
// bare words.
std::string BashCompletionScript(std::string_view prog) {
  static constexpr std::string_view kScript = R"SH(# bash completion for @PROG@
# Load it with: source <(@PROG@ completion bash)

__@FUNC@_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    # Everything typed after the program name, the word under the cursor
    # last. Bash splits "--flag=value" at "="; put such words back together.
    local -a words=()
    local i w glue=0
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == "=" && ${#words[@]} -gt 0 && ${words[-1]} == -* ]]; then
            words[-1]+="="
            glue=1
        elif (( glue )); then
            words[-1]+="$w"
            glue=0
        else
            words+=("$w")
        fi
    done
    (( glue )) && cur=""
    local -a lines
    mapfile -t lines < <("${COMP_WORDS[0]}" __completeNoDesc "${words[@]}" 2>/dev/null)
    local n=${#lines[@]}
    (( n > 0 )) || return 0
    local directive=0
    if [[ ${lines[n-1]} == :* ]]; then
        directive=${lines[n-1]#:}
        unset 'lines[n-1]'
    fi
    (( directive & 1 )) && return 0
    COMPREPLY=()
    local line
    for line in "${lines[@]}"; do
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$line")
    done
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${#COMPREPLY[@]} == 0 && !(directive & 4) )); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}

complete -F __@FUNC@_complete @PROG@
)SH";
  return fill(kScript, prog);
}

// The #compdef line must stay first, as zsh looks for it there when it scans completion files.
// Colons in names are escaped because _describe splits name and description at a colon. The
// closing test lets one text serve two uses: autoloaded as a function it completes at once,
// sourced it registers itself.
std::string ZshCompletionScript(std::string_view prog) {
  static constexpr std::string_view kScript = R"SH(#compdef @PROG@
# zsh completion for @PROG@
# Load it with: source <(@PROG@ completion zsh)

_@FUNC@() {
    local -a lines cands
    local line name desc directive=0
    lines=("${(@f)$(${words[1]} __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    if [[ ${lines[-1]} == :* ]]; then
        directive=${lines[-1]#:}
        lines=("${(@)lines[1,-2]}")
    fi
    (( directive & 1 )) && return 1
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        name=${name//:/\\:}
        if [[ -n $desc ]]; then cands+=("${name}:${desc}"); else cands+=("${name}"); fi
    done
    if (( ${#cands} )); then
        if (( directive & 2 )); then
            _describe -t values 'completions' cands -S ''
        else
            _describe -t values 'completions' cands
        fi
        return
    fi
    (( directive & 4 )) || _files
}

if [[ "${funcstack[1]}" == "_@FUNC@" ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @PROG@
fi
)SH";
  return fill(kScript, prog);
}

// The directive bits are read by arithmetic: for 4, 4 % 2 is 0, so there is no error, and floor(4
// / 4) % 2 is 1, so no paths are offered. The quotes around $cur keep an empty word as an
// argument. Registration with -f turns off fish's own file names, leaving them to
// __fish_complete_path.
std::string FishCompletionScript(std::string_view prog) {
  static constexpr std::string_view kScript = R"SH(# fish completion for @PROG@
# Load it with: @PROG@ completion fish | source

function __@FUNC@_complete
    set -l tokens (commandline -opc)
    set -l prog $tokens[1]
    set -e tokens[1]
    set -l cur (commandline -ct)
    set -l lines ($prog __complete $tokens "$cur" 2>/dev/null)
    test (count $lines) -gt 0; or return
    set -l directive 0
    if string match -q -- ':*' $lines[-1]
        set directive (string sub -s 2 -- $lines[-1])
        set -e lines[-1]
    end
    test (math "$directive % 2") -eq 1; and return
    if test (count $lines) -gt 0
        printf '%s\n' $lines
    else if test (math "floor($directive / 4) % 2") -eq 0
        __fish_complete_path "$cur"
    end
end

complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)SH";
  return fill(kScript, prog);
}

// The @( ) around the call keeps a one-line answer an array, so $lines[-1] is a line and not a
// character. The split stops at two parts, so later tabs stay in the description. A missing
// description is replaced by the name because CompletionResult does not accept an empty tooltip.
std::string PowerShellCompletionScript(std::string_view prog) {
  static constexpr std::string_view kScript = R"SH(# powershell completion for @PROG@
# Load it with: @PROG@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@PROG@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $elements = @($CommandAst.CommandElements | ForEach-Object { $_.ToString() })
    $prog = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    # After a space the word to complete is empty; an empty argument is sent as a pair of quotes.
    if ($WordToComplete -eq '') { $words += '""' }
    $lines = @(& $prog __complete @words 2>$null)
    if ($lines.Count -eq 0) { return }
    $directive = 0
    if ($lines[-1] -like ':*') {
        $directive = [int]$lines[-1].Substring(1)
        $lines = @($lines | Select-Object -SkipLast 1)
    }
    if ($directive -band 1) { return }
    foreach ($line in $lines) {
        if (-not $line) { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $name }
        if ($name -like "$WordToComplete*") {
            [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
        }
    }
}
)SH";
  return fill(kScript, prog);
}

}  // namespace kelm::cli
