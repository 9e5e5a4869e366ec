/*
 * Arranges command-line arguments around the acp subcommand, and finds or removes profile
 * selectors in them. hermesValueTokens decides how many tokens an option takes, and both the
 * layout and the check for an option still lacking its value walk the arguments by it.
 * hermesCLIArgs filters blocked arguments, drops an option that would swallow acp, then lays out
 * the rest with the subcommand's own flags behind it. StripHermesProfileSelectors searches that
 * same order but deletes from the caller's lists, using the source index the layout records for
 * each token.
 */
#include "agent/backends/hermes/hermes_args.h"

#include <re2/re2.h>

#include "agent/process/child_env.h"
#include "agent/process/launch_args.h"

namespace kelm::agent {

// Options that take the next token as their value. -p and --profile are not listed; the functions
// that care test for them by name.
const hermesOptionTable& hermesValueOptions() {
  static const hermesOptionTable t = {"-z", "--oneshot", "-m",       "--model", "--provider",   "--reasoning", "-t",
                                      "--toolsets", "-r", "--resume", "-s",      "--skills", "--usage-file", "--in"};
  return t;
}

const hermesOptionTable& hermesOptionalValueOptions() {
  static const hermesOptionTable t = {"-c", "--continue"};
  return t;
}

const hermesOptionTable& hermesACPSubcommandFlags() {
  static const hermesOptionTable t = {"--accept-hooks", "--version", "--check", "--setup", "--setup-browser",
                                      "--yes",          "-y",        "--help",  "-h"};
  return t;
}

namespace {

const blockedArgTable& hermesBlockedArgs() {
  static const blockedArgTable* t = blockedArgsFor("hermes");
  return *t;
}

bool hermesProfileNameValid(const std::string& name) {
  static const RE2 re{std::string(hermesProfileNamePattern)};
  return RE2::FullMatch(name, re);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Accepts shortened long options: "--tool=x" is cut to "--tool", which begins "--toolsets". A bare
// "--" is refused because it would match every long option.
bool hermesLongOptionPrefix(std::string_view token, const hermesOptionTable& table) {
  std::string_view part = token.substr(0, token.find('='));
  if (part.size() <= 2 || !startsWith(part, "--")) return false;
  for (std::string_view member : table) {
    if (startsWith(member, part)) return true;
  }
  return false;
}

bool isHermesACPSubcommandFlag(std::string_view raw) {
  std::string t = unshellQuoteArg(raw);
  if (t.size() < 2) return false;
  if (startsWith(t, "--")) return hermesLongOptionPrefix(t, hermesACPSubcommandFlags());
  // Only the first two characters count, so a bundle such as "-yh" is recognised by its "-y".
  if (t.front() == '-') return hermesACPSubcommandFlags().contains(std::string_view(t).substr(0, 2));
  return false;
}

// Gives the number of value tokens after args[i], and whether the option stands last and still
// waits for one. {"-m", "x"} gives 1, a lone "-m" gives 0 and true, and "--model=x" gives 0
// because it carries its value. "--" claims all that follows: at index 1 of 4 that is 2.
std::pair<int64_t, bool> hermesValueTokens(const std::vector<std::string>& args, size_t i) {
  std::string t = unshellQuoteArg(args.at(i));
  const bool last = i + 1 >= args.size();
  const bool hasEq = t.find('=') != std::string::npos;
  if (t == "--") return {static_cast<int64_t>(args.size() - i - 1), false};
  if (hermesValueOptions().contains(t) || (!hasEq && hermesLongOptionPrefix(t, hermesValueOptions())) || t == "-p" ||
      t == "--profile") {
    if (last) return {0, true};
    return {1, false};
  }
  if (hermesOptionalValueOptions().contains(t) || (!hasEq && hermesLongOptionPrefix(t, hermesOptionalValueOptions()))) {
    if (last) return {0, true};
    std::string next = unshellQuoteArg(args[i + 1]);
    if (next.empty() || next.front() != '-') return {1, false};
    return {0, false};
  }
  return {0, false};
}

// Steps over values, so a token that only looks like an option is not mistaken for one: in {"-m",
// "-r"} the "-r" is the value of "-m" and nothing is waiting.
bool hermesArgvAwaitsValue(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size();) {
    auto [n, waiting] = hermesValueTokens(args, i);
    if (waiting) return true;
    i += static_cast<size_t>(n) + 1;
  }
  return false;
}

// {"--yes", "-m", "x"} becomes {"-m", "x", "acp", "--yes"} with sources {1, 2, -1, 0}; -1 marks
// the inserted acp. A flag that serves as an option's value stays with that option.
hermesLayout hermesCLIArgsLayout(const std::vector<std::string>& args) {
  hermesLayout out;
  std::vector<size_t> flags;
  for (size_t i = 0; i < args.size();) {
    if (isHermesACPSubcommandFlag(args[i])) {
      flags.push_back(i);
      ++i;
      continue;
    }
    size_t n = static_cast<size_t>(hermesValueTokens(args, i).first);
    for (size_t j = i; j <= i + n && j < args.size(); ++j) {
      out.args.push_back(args[j]);
      out.source.push_back(static_cast<int64_t>(j));
    }
    i += n + 1;
  }
  out.args.emplace_back("acp");
  out.source.push_back(-1);
  for (size_t i : flags) {
    out.args.push_back(args[i]);
    out.source.push_back(static_cast<int64_t>(i));
  }
  return out;
}

// Expects arguments in layout order, where only subcommand flags follow acp, and walks back over
// those: {"-m", "x", "acp", "--yes"} gives 2.
int64_t hermesACPIndex(const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  size_t k = args.size() - 1;
  while (k > 0 && isHermesACPSubcommandFlag(args[k])) --k;
  return static_cast<int64_t>(k);
}

// With {"--yes", "-m"} the layout is {"-m", "acp", "--yes"}, so "-m" would take acp as its value.
// The token ahead of acp has source 1, and that entry is erased. The launch prefix is included in
// the check because it may hold the option whose value comes first here.
std::vector<std::string> dropHermesSubcommandCapture(const std::vector<std::string>& launchPrefix,
                                                     const std::vector<std::string>& customArgs,
                                                     const Logger* logger) {
  hermesLayout laid = hermesCLIArgsLayout(customArgs);
  int64_t k = hermesACPIndex(laid.args);
  if (k <= 0) return customArgs;
  std::vector<std::string> before = launchPrefix;
  before.insert(before.end(), laid.args.begin(), laid.args.begin() + k);
  if (!hermesArgvAwaitsValue(before)) return customArgs;
  int64_t src = laid.source[static_cast<size_t>(k - 1)];
  if (src < 0) return customArgs;
  Logger fallback;
  if (!logger) {
    fallback = DefaultLogger();
    logger = &fallback;
  }
  logger->Warn("hermes: dropping custom arg with no value; it would consume the acp subcommand",
               {{"flag", unshellQuoteArg(laid.args[static_cast<size_t>(k - 1)])}});
  std::vector<std::string> out = customArgs;
  out.erase(out.begin() + src);
  return out;
}

std::vector<std::string> hermesCLIArgsFrom(const std::vector<std::string>& launchPrefix,
                                           const std::vector<std::string>& filteredArgs, const Logger* logger) {
  return hermesCLIArgsLayout(dropHermesSubcommandCapture(launchPrefix, filteredArgs, logger)).args;
}

std::vector<std::string> hermesCLIArgs(const std::vector<std::string>& launchPrefix,
                                       const std::vector<std::string>& customArgs, const Logger* logger) {
  return hermesCLIArgsFrom(launchPrefix, filterCustomArgs(customArgs, hermesBlockedArgs(), logger), logger);
}

std::vector<std::string> HermesLaunchArgv(const std::vector<std::string>& launchPrefix,
                                          const std::vector<std::string>& customArgs, const Logger* logger) {
  std::vector<std::string> out = launchPrefix;
  auto rest = hermesCLIArgs(launchPrefix, customArgs, logger);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Other tokens may stand between "mcp" and "add". ParseHermesProfileArgs stops at an "--args"
// behind them, so a "-p" further on is not taken for a profile selector.
bool hermesInsideMcpAdd(const std::vector<std::string>& args, size_t i) {
  bool sawMcp = false;
  for (size_t j = 0; j < i && j < args.size(); ++j) {
    std::string t = unshellQuoteArg(args[j]);
    if (!sawMcp) {
      sawMcp = t == "mcp";
    } else if (t == "add") {
      return true;
    }
  }
  return false;
}

// Returns the first selector with its index and token count: 2 for "-p name", 1 for
// "--profile=name". Values are skipped, so {"-m", "-p", "work"} has no selector.
HermesProfileSelection ParseHermesProfileArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size();) {
    std::string t = unshellQuoteArg(args[i]);
    const bool hasNext = i + 1 < args.size();
    if (t == "--") break;
    if (t == "--args" && hermesInsideMcpAdd(args, i)) break;
    if (t == "-p" || t == "--profile") {
      if (!hasNext) break;
      std::string name = unshellQuoteArg(args[i + 1]);
      if (!hermesProfileNameValid(name)) break;
      return {std::move(name), true, false, static_cast<int64_t>(i), 2};
    }
    if (startsWith(t, "--profile=")) {
      return {t.substr(std::string_view("--profile=").size()), true, true, static_cast<int64_t>(i), 1};
    }
    if (hermesValueOptions().contains(t) && hasNext) {
      i += 2;
    } else if (hermesOptionalValueOptions().contains(t) && hasNext) {
      std::string next = unshellQuoteArg(args[i + 1]);
      i += (next.empty() || next.front() != '-') ? 2 : 1;
    } else {
      ++i;
    }
  }
  return {};
}

std::pair<std::vector<std::string>, std::vector<std::string>> StripHermesProfileSelectors(
    const std::vector<std::string>& launchPrefix, const std::vector<std::string>& customArgs, const Logger* logger) {
  std::vector<std::string> p = launchPrefix;
  std::vector<std::string> c = filterCustomArgs(customArgs, hermesBlockedArgs(), logger);
  // Each removal shifts the indexes and may leave another selector, so every round lays out and
  // parses afresh.
  for (;;) {
    hermesLayout laid = hermesCLIArgsLayout(c);
    std::vector<std::string> all = p;
    all.insert(all.end(), laid.args.begin(), laid.args.end());
    HermesProfileSelection sel = ParseHermesProfileArgs(all);
    if (!sel.Found) break;
    std::vector<bool> markP(p.size()), markC(c.size());
    bool marked = false;
    for (int64_t j = sel.Index; j < sel.Index + sel.Count; ++j) {
      auto uj = static_cast<size_t>(j);
      // Tokens are placed one by one because a selector can straddle the lists, with "-p" ending
      // the prefix and its name opening the custom arguments.
      if (uj < p.size()) {
        markP[uj] = true;
        marked = true;
        continue;
      }
      size_t k = uj - p.size();
      if (k >= laid.source.size() || laid.source[k] < 0) continue;  // "acp" is never removed
      markC[static_cast<size_t>(laid.source[k])] = true;
      marked = true;
    }
    // If nothing was marked, the next round would find the same selector again and the loop would
    // not end.
    if (!marked) break;
    auto sweep = [](std::vector<std::string>& v, const std::vector<bool>& mark) {
      std::vector<std::string> kept;
      for (size_t i = 0; i < v.size(); ++i) {
        if (!mark[i]) kept.push_back(std::move(v[i]));
      }
      v = std::move(kept);
    };
    sweep(p, markP);
    sweep(c, markC);
  }
  return {std::move(p), std::move(c)};
}

}  // namespace kelm::agent
