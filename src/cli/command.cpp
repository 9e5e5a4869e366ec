/*
 * Runs a tree of commands from an argument list. Execute starts at the root, adds the default help
 * and completion commands, and lets Find walk down by command words while flags stay in the list;
 * execute then parses the flags, checks the arguments and calls the hooks and the run function.
 * Persistent flags, streams and layouts are found by walking up the parent pointers. Help travels
 * as a special error, ErrHelp, which Execute turns into printed help and a successful result.
 */
#include "cli/command.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "cli/completion.h"

namespace kelm::cli {

namespace {

// Keys into a flag's annotations. The required entry holds just "true"; the three group entries
// hold one key for each group the flag belongs to.
constexpr const char* kAnnRequired = "required";
constexpr const char* kAnnMutuallyExclusive = "mutually_exclusive";
constexpr const char* kAnnOneRequired = "one_required";
constexpr const char* kAnnRequiredTogether = "required_together";

std::string joinWords(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Edit distance between two names, letter case ignored.
size_t levenshtein(std::string_view a_in, std::string_view b_in) {
  std::string a = AsciiToLower(a_in), b = AsciiToLower(b_in);
  // Two rows are enough, because a cell depends only on the row above and the cell to its left.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Turning an empty prefix of a into j letters of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap leaves the last finished row in prev; for an empty a it is still the first row,
  // giving b's length.
  return prev[b.size()];
}

bool flagTakesNoValue(const FlagSet& fs, std::string_view name) {
  Flag* f = fs.Lookup(name);
  // A non-empty no_opt_def_val is what lets a flag stand alone. An unknown name gives false here,
  // so consumesNext treats it as taking a value.
  return f && !f->no_opt_def_val.empty();
}

bool shortTakesNoValue(const FlagSet& fs, std::string_view letter) {
  Flag* f = fs.ShorthandLookup(letter);
  return f && !f->no_opt_def_val.empty();
}

// True when s is a flag that consumes the next argument as its value. Unknown
// flags are assumed to take one.
bool consumesNext(const FlagSet& fs, std::string_view s) {
  // "--name=value" carries its own value, and a bare "--" is too short to count.
  if (s.size() > 2 && s.starts_with("--") && s.find('=') == std::string_view::npos)
    return !flagTakesNoValue(fs, s.substr(2));
  // Only a lone letter such as "-o" is looked at; a longer group such as "-abc" does not claim the
  // next argument.
  if (s.size() == 2 && s[0] == '-' && s[1] != '-') return !shortTakesNoValue(fs, s.substr(1));
  return false;
}

// The words of args that are neither flags nor flag values.
std::vector<std::string> stripFlags(const std::vector<std::string>& args, const FlagSet& fs) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Whatever follows "--" is positional and can't name a command.
    if (s == "--") break;
    if (consumesNext(fs, s)) {
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// args without the first occurrence of x that stands where a command word can.
std::vector<std::string> argsMinusFirstX(const std::vector<std::string>& args, std::string_view x,
                                         const FlagSet& fs) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    // The value of a flag is skipped even when it equals x: for {"--profile", "issue", "issue"}
    // the last word goes and the value stays, if --profile takes a value.
    if (consumesNext(fs, s)) {
      ++i;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

Error markGroup(Command& c, const char* annotation, std::vector<std::string> names) {
  FlagSet& fs = c.Flags();
  // All names are checked before any flag is annotated, so an unknown one leaves no half-marked
  // group behind.
  for (const auto& n : names) {
    if (!fs.Lookup(n))
      return Errorf("failed to find flag {} and mark it as being in a flag group", Quote(n));
  }
  // The key lists the members separated by blanks. ValidateFlagGroups splits it again to find
  // them, so a flag name must not contain a blank.
  std::string key = joinWords(names, " ");
  for (const auto& n : names) fs.Lookup(n)->annotations[annotation].push_back(key);
  return {};
}

std::vector<std::string> splitSpaces(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    // Runs of blanks give no empty names.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

const Error& ErrHelp() {
  // One shared value, which Execute recognises with Is and does not report as a failure.
  static const Error e = Error::New("help requested");
  return e;
}

PositionalArgs NoArgs() {
  return [](Command& c, const std::vector<std::string>& args) -> Error {
    if (!args.empty()) return Errorf("unknown command {} for {}", Quote(args[0]), Quote(c.CommandPath()));
    return {};
  };
}

PositionalArgs ArbitraryArgs() {
  // Accepts the same input as leaving the rule unset, but not with the same effect: Find reports
  // an unknown command at the root only when no rule is set.
  return [](Command&, const std::vector<std::string>&) -> Error { return {}; };
}

PositionalArgs ExactArgs(int n) {
  // n is captured by value, because the rule runs long after this function has returned.
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) != n) return Errorf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

PositionalArgs MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) < n)
      return Errorf("requires at least {} arg(s), only received {}", n, args.size());
    return {};
  };
}

PositionalArgs MaximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) > n) return Errorf("accepts at most {} arg(s), received {}", n, args.size());
    return {};
  };
}

PositionalArgs RangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> Error {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) return Errorf("accepts between {} and {} arg(s), received {}", min, max, got);
    return {};
  };
}

// ---- tree ----

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The parent owns the child and the child points back without owning, so a command must not
  // outlive its parent.
  child->parent_ = this;
  children_.push_back(std::move(child));
  sorted_valid_ = false;
  // The reference stays valid when children_ grows, since the vector moves the pointers and not
  // the commands.
  return *children_.back();
}

Command& Command::Add(std::string use, std::string short_desc) {
  return AddCommand(std::make_unique<Command>(std::move(use), std::move(short_desc)));
}

const std::vector<Command*>& Command::Commands() {
  // Sorted on first use and kept until AddCommand clears the mark; a change to a child's use text
  // alone does not sort the list again.
  if (!sorted_valid_) {
    sorted_.clear();
    for (auto& c : children_) sorted_.push_back(c.get());
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    sorted_valid_ = true;
  }
  return sorted_;
}

Command* Command::Child(std::string_view name) {
  for (auto& c : children_) {
    // Children are tried in the order they were added, so an earlier child's alias wins over a
    // later child's name.
    if (c->Name() == name || c->HasAlias(name)) return c.get();
  }
  return nullptr;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::string Command::Name() const {
  // The name is the first word of use: "help [command]" gives "help".
  size_t sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // Text that already places [flags] itself is left as it is.
  if (HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

bool Command::HasAvailableSubCommands() {
  for (Command* c : Commands()) {
    if (c->IsAvailableCommand()) return true;
  }
  return false;
}

bool Command::IsHelpCommand() const { return parent_ && parent_->help_command_ == this; }

bool Command::IsAvailableCommand() {
  if (!deprecated.empty() || hidden) return false;
  // The help command is kept out here, so that it alone doesn't make its parent look as if it had
  // subcommands; listings ask for it separately.
  if (IsHelpCommand()) return false;
  // A command that can't run itself counts only if something below it is available, at any depth.
  return Runnable() || HasAvailableSubCommands();
}

void Command::AddGroup(std::string id, std::string title) { groups_.push_back({std::move(id), std::move(title)}); }

bool Command::ContainsGroup(std::string_view id) const {
  return std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.id == id; });
}

// ---- flags ----

void Command::mergePersistentFlags() {
  if (define_flags) {
    // Own flags first, so that they shadow inherited ones of the same name;
    // the definer's own calls to Flags() merge nothing meanwhile.
    auto define = std::move(define_flags);
    // Cleared before the call, because the definer usually calls Flags(), which comes back here
    // and must not start it again.
    define_flags = nullptr;
    defining_flags_ = true;
    define(*this);
    defining_flags_ = false;
  }
  if (defining_flags_) return;
  // Done on each call, so persistent flags added later are still picked up. Nearer commands come
  // first, which lets their flags shadow those of the same name further up.
  for (const auto& f : pflags_.All()) flags_.AddShared(f);
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->pflags_.All()) flags_.AddShared(f);
  }
}

FlagSet& Command::Flags() {
  mergePersistentFlags();
  return flags_;
}

FlagSet Command::LocalFlags() {
  mergePersistentFlags();
  // InheritedFlags leaves out a name that this command has redefined, so the redefinition counts
  // as local below.
  FlagSet inherited = InheritedFlags();
  FlagSet out;
  for (const auto& f : flags_.All()) {
    if (!inherited.Lookup(f->name) || pflags_.Lookup(f->name) == f.get()) out.AddShared(f);
  }
  return out;
}

FlagSet Command::InheritedFlags() {
  mergePersistentFlags();
  FlagSet out;
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->pflags_.All()) {
      // Compares the flag objects and not just the names: if flags_ holds a different object under
      // this name, the ancestor's flag is shadowed.
      if (flags_.Lookup(f->name) == f.get() || !flags_.Lookup(f->name)) out.AddShared(f);
    }
  }
  return out;
}

bool Command::HasAvailableFlags() { return Flags().HasAvailableFlags(); }

void Command::InitDefaultHelpFlag() {
  mergePersistentFlags();
  // A help flag the command or an ancestor already declares is kept, which also makes repeated
  // calls harmless.
  if (flags_.Lookup("help")) return;
  std::string usage = Name().empty() ? "help for this command" : "help for " + Name();
  // The letter is given up when another flag has it; the long form still works.
  flags_.Bool("help", flags_.ShorthandLookup("h") ? "" : "h", false, usage);
}

void Command::InitDefaultVersionFlag() {
  if (version.empty()) return;
  mergePersistentFlags();
  if (flags_.Lookup("version")) return;
  std::string usage = Name().empty() ? "version for this command" : "version for " + Name();
  flags_.Bool("version", flags_.ShorthandLookup("v") ? "" : "v", false, usage);
}

Error Command::MarkFlagRequired(std::string_view name) {
  Flag* f = Flags().Lookup(name);
  if (!f) return Errorf("no such flag -{}", name);
  // The mark sits on the flag object itself. A persistent flag is shared with the commands below,
  // so marking it makes it required there too.
  f->annotations[kAnnRequired] = {"true"};
  return {};
}

Error Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  return markGroup(*this, kAnnMutuallyExclusive, std::move(names));
}

Error Command::MarkFlagsOneRequired(std::vector<std::string> names) {
  return markGroup(*this, kAnnOneRequired, std::move(names));
}

Error Command::MarkFlagsRequiredTogether(std::vector<std::string> names) {
  return markGroup(*this, kAnnRequiredTogether, std::move(names));
}

Error Command::ValidateRequiredFlags() {
  std::vector<std::string> missing;
  for (Flag* f : Flags().Sorted()) {
    // What counts is whether the flag was changed; a default value does not satisfy the
    // requirement.
    if (f->annotations.contains(kAnnRequired) && !f->changed) missing.push_back(f->name);
  }
  if (missing.empty()) return {};
  // The separator closes and reopens the quotes, so a and b come out as "a", "b".
  return Errorf("required flag(s) \"{}\" not set", joinWords(missing, "\", \""));
}

Error Command::ValidateFlagGroups() {
  // group key ("a b c") -> flag name -> given
  auto collect = [&](const char* ann) {
    // Ordered maps make the first reported group and the listed names the same on each run.
    std::map<std::string, std::map<std::string, bool>> groups;
    FlagSet& fs = Flags();
    for (Flag* f : fs.Sorted()) {
      auto it = f->annotations.find(ann);
      if (it == f->annotations.end()) continue;
      for (const std::string& key : it->second) {
        auto names = splitSpaces(key);
        // Only a group whose every flag this command knows applies here.
        if (!std::all_of(names.begin(), names.end(), [&](const std::string& n) { return fs.Lookup(n); })) continue;
        // A group turns up once for each of its flags; the shared key folds these into one entry.
        auto& status = groups[key];
        for (const auto& n : names) status[n] = fs.Lookup(n)->changed;
      }
    }
    return groups;
  };
  for (const auto& [key, status] : collect(kAnnRequiredTogether)) {
    std::vector<std::string> unset;
    for (const auto& [name, set] : status) {
      if (!set) unset.push_back(name);
    }
    // Fine when none or all are given. Of a, b and c with only a given, the error lists b and c as
    // missing.
    if (unset.empty() || unset.size() == status.size()) continue;
    return Errorf("if any flags in the group [{}] are set they must all be set; missing [{}]", key,
                  joinWords(unset, " "));
  }
  for (const auto& [key, status] : collect(kAnnOneRequired)) {
    bool any = std::any_of(status.begin(), status.end(), [](const auto& kv) { return kv.second; });
    if (!any) return Errorf("at least one of the flags in the group [{}] is required", key);
  }
  for (const auto& [key, status] : collect(kAnnMutuallyExclusive)) {
    std::vector<std::string> set;
    for (const auto& [name, given] : status) {
      if (given) set.push_back(name);
    }
    // Giving none is allowed here; a group that needs exactly one is marked as one-required as
    // well.
    if (set.size() <= 1) continue;
    return Errorf("if any flags in the group [{}] are set none of the others can be; [{}] were all set", key,
                  joinWords(set, " "));
  }
  return {};
}

// ---- streams ----

std::ostream& Command::OutOrStdout() {
  for (Command* c = this; c; c = c->parent_) {
    // The nearest command with a stream of its own wins, so setting one on the root redirects the
    // whole tree.
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

// ---- help ----

std::string Command::HelpText() {
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();
  for (Command* c = this; c; c = c->parent_) {
    // The layout may belong to an ancestor, but it is handed the command whose help was asked for.
    if (c->help_layout_) return c->help_layout_(*this);
  }
  return defaultHelp();
}

std::string Command::UsageText() {
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();
  for (Command* c = this; c; c = c->parent_) {
    if (c->usage_layout_) return c->usage_layout_(*this);
  }
  return defaultUsage();
}

std::string Command::VersionText() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->version_layout_) return c->version_layout_(*this);
  }
  return fmt::format("{} version {}\n", Name(), version);
}

void Command::Help() { OutOrStdout() << HelpText() << std::flush; }

std::string Command::defaultHelp() {
  std::string text = long_desc.empty() ? short_desc : long_desc;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::string out;
  if (!text.empty()) out += text + "\n\n";
  // Goes through UsageText, so a custom usage layout also shows inside the default help.
  if (Runnable() || HasSubCommands()) out += UsageText();
  return out;
}

std::string Command::defaultUsage() {
  std::string out = "Usage:";
  // A command that runs and also has subcommands gets both usage lines.
  if (Runnable()) out += "\n  " + UseLine();
  if (HasAvailableSubCommands()) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) out += "\n\nAliases:\n  " + Name() + ", " + joinWords(aliases, ", ");
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (HasAvailableSubCommands()) {
    out += "\n\nAvailable Commands:";
    size_t w = 0;
    for (Command* c : Commands()) {
      // Must choose the same commands as the loop below: a name left out here could be longer than
      // w, and the unsigned padding would wrap round.
      if (c->IsAvailableCommand() || c->IsHelpCommand()) w = std::max(w, c->Name().size());
    }
    for (Command* c : Commands()) {
      if (!c->IsAvailableCommand() && !c->IsHelpCommand()) continue;
      // Pads to the longest name plus one blank: beside "issue", "help" gets two blanks.
      out += "\n  " + c->Name() + std::string(w - c->Name().size() + 1, ' ') + c->short_desc;
    }
  }
  FlagSet local = LocalFlags();
  if (local.HasAvailableFlags()) out += "\n\nFlags:\n" + local.FlagUsages();
  FlagSet inherited = InheritedFlags();
  if (inherited.HasAvailableFlags()) out += "\n\nGlobal Flags:\n" + inherited.FlagUsages();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (HasAvailableSubCommands())
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", CommandPath());
  return out + "\n";
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) {
  std::vector<std::string> out;
  for (Command* c : Commands()) {
    if (!c->IsAvailableCommand()) continue;
    std::string name = c->Name();
    // Two edits catch usual slips: "isue" is one away from "issue".
    bool by_distance = levenshtein(typed, name) <= 2;
    bool by_prefix = AsciiToLower(name).starts_with(AsciiToLower(typed));
    if (by_distance || by_prefix) out.push_back(name);
    // Lets a command answer to words that look nothing like its name.
    for (const auto& s : c->suggest_for) {
      if (AsciiToLower(s) == AsciiToLower(typed)) out.push_back(name);
    }
  }
  return out;
}

std::string Command::FindSuggestions(std::string_view typed) {
  auto s = SuggestionsFor(typed);
  if (s.empty()) return "";
  // Starts with a blank line because Find appends it directly to the unknown command message.
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& name : s) out += "\t" + name + "\n";
  return out;
}

// ---- running ----

Command::FindResult Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  while (true) {
    // The default flags must exist before words are sorted out; as an unknown flag, --help would
    // swallow the command word after it.
    c->InitDefaultHelpFlag();
    c->InitDefaultVersionFlag();
    auto words = stripFlags(rest, c->Flags());
    if (words.empty()) break;
    Command* next = c->Child(words[0]);
    if (!next) break;
    // Only the command word is removed. From {"--profile", "x", "issue", "list"} both words go in
    // turn, and {"--profile", "x"} is left for the final command to parse.
    rest = argsMinusFirstX(rest, words[0], c->Flags());
    c = next;
  }
  FindResult r{c, rest, {}};
  // Only a command without a parent or an argument rule reports a stray word here; elsewhere it
  // becomes a positional argument, to be judged by ValidateArgs.
  if (!c->args && c->HasSubCommands() && !c->HasParent()) {
    auto words = stripFlags(rest, c->Flags());
    if (!words.empty())
      r.err = Errorf("unknown command {} for {}{}", Quote(words[0]), Quote(c->CommandPath()),
                     c->FindSuggestions(words[0]));
  }
  return r;
}

Error Command::ValidateArgs(const std::vector<std::string>& a) {
  if (!args) return {};
  return args(*this, a);
}

void Command::initDefaultHelpCmd() {
  // Called on each Execute but adds the command once, and a "help" child or alias that is already
  // there takes precedence.
  if (!HasSubCommands() || help_command_ || Child("help")) return;
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_desc = fmt::format(
      "Help provides help for any command in the application.\nSimply type {} help [path to command] for full "
      "details.",
      Name());
  help->valid_args_function = [](Command& c, const std::vector<std::string>& a, std::string_view to_complete) {
    std::vector<std::string> out;
    auto found = c.Root().Find(a);
    if (!found.cmd || found.err) return out;
    for (Command* sub : found.cmd->Commands()) {
      // Each candidate is the name, a tab and its description.
      if ((sub->IsAvailableCommand() || sub->IsHelpCommand()) && sub->Name().starts_with(to_complete))
        out.push_back(sub->Name() + "\t" + sub->short_desc);
    }
    return out;
  };
  help->run = [](Command& c, const std::vector<std::string>& a) -> Error {
    auto found = c.Root().Find(a);
    // An unknown topic prints the root's usage on the error stream yet returns no error. Below the
    // root, Find stops at the last command it knows, so extra words there still show that
    // command's help.
    if (!found.cmd || found.err) {
      std::string topics;
      for (size_t i = 0; i < a.size(); ++i) topics += (i ? " `" : "`") + a[i] + "`";
      c.ErrOrStderr() << "Unknown help topic [" << topics << "]\n" << c.Root().UsageText() << std::flush;
      return {};
    }
    found.cmd->Help();
    return {};
  };
  // The pointer is kept so that IsHelpCommand can tell this command from an ordinary one named
  // "help".
  help_command_ = &AddCommand(std::move(help));
}

Error Command::execute(const std::vector<std::string>& a) {
  // On the error stream, so a notice never mixes into output meant for scripts.
  if (!deprecated.empty())
    ErrOrStderr() << "Command " << Quote(Name()) << " is deprecated, " << deprecated << "\n";
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();

  std::vector<std::string> positional;
  // All arguments, --help included, go to the run function as they came, and the flag checks below
  // are skipped.
  if (disable_flag_parsing) {
    positional = a;
  } else {
    if (Error err = Flags().Parse(a, &ErrOrStderr())) return err;
    positional = Flags().Args();
  }
  if (!disable_flag_parsing) {
    // Looked at before arguments and required flags are checked, so help can be had from an
    // otherwise incomplete command line.
    if (auto h = Flags().GetBool("help"); h && *h) return ErrHelp();
    if (!version.empty()) {
      if (auto v = Flags().GetBool("version"); v && *v) {
        OutOrStdout() << VersionText() << std::flush;
        return {};
      }
    }
  }
  // A command that only groups others shows its help when called by itself.
  if (!Runnable()) return ErrHelp();
  if (Error err = ValidateArgs(positional)) return err;

  // Only the nearest persistent_pre_run is called. One set on a subcommand replaces the root's, so
  // it must do the root's work itself if that is still needed.
  for (Command* p = this; p; p = p->parent_) {
    if (p->persistent_pre_run) {
      if (Error err = p->persistent_pre_run(*this, positional)) return err;
      break;
    }
  }
  if (pre_run) {
    if (Error err = pre_run(*this, positional)) return err;
  }
  if (!disable_flag_parsing) {
    // Comes after the hooks, which therefore run even if a required flag is missing.
    if (Error err = ValidateRequiredFlags()) return err;
    if (Error err = ValidateFlagGroups()) return err;
  }
  if (Error err = run(*this, positional)) return err;
  // Reached only when run succeeds, so it is no place for cleanup that must happen after a
  // failure.
  if (post_run) return post_run(*this, positional);
  return {};
}

Command::ExecuteResult Command::Execute(const std::vector<std::string>& args, kelm::Context ctx) {
  // Wherever it is called, the walk begins at the root and args are read from there.
  if (parent_) return Root().Execute(args, std::move(ctx));
  // Both default commands have to be in the tree before Find looks for them.
  initDefaultHelpCmd();
  InitDefaultCompletionCmd(*this);

  FindResult found = Find(args);
  Command* cmd = found.cmd ? found.cmd : this;
  // The command and its ancestors get the context, so a hook that belongs to a parent can use it
  // as well.
  for (Command* c = cmd; c; c = c->parent_) c->ctx_ = ctx;
  // An unknown command gets a short pointer to --help in place of the full usage text, which would
  // bury the suggestions.
  if (found.err) {
    if (!silence_errors) {
      cmd->ErrOrStderr() << "Error: " << found.err.Message() << "\n"
                         << "Run '" << cmd->CommandPath() << " --help' for usage.\n"
                         << std::flush;
    }
    return {cmd, found.err};
  }
  Error err = cmd->execute(found.args);
  if (err) {
    if (Is(err, ErrHelp())) {
      cmd->Help();
      // The empty error makes a request for help count as success.
      return {cmd, {}};
    }
    // Silence set on the root covers the whole tree, and on a command just itself; levels in
    // between are not asked. The error is still returned below, so the caller can act on it.
    if (!silence_errors && !cmd->silence_errors) cmd->ErrOrStderr() << "Error: " << err.Message() << "\n";
    if (!silence_usage && !cmd->silence_usage) cmd->ErrOrStderr() << cmd->UsageText();
    cmd->ErrOrStderr() << std::flush;
  }
  cmd->OutOrStdout() << std::flush;
  return {cmd, err};
}

}  // namespace kelm::cli
