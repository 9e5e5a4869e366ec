/*
 * Keeps, per agent type, a table of arguments that a launch prefix must not carry, and strips them
 * from a prefix. FilterLaunchPrefix turns a runtime type into its protocol family and hands over
 * to filterLaunchPrefix, which finds the table, unquotes each element, derives its flag name and
 * drops a match, with the next element where the mode says so. The tables are built on first use
 * and never change afterwards, so lookups need no lock and the pointers handed out stay valid.
 */
#include "agent/process/launch_args.h"

#include "agent/registry.h"

namespace kelm::agent {

namespace {

constexpr blockedArgMode V = blockedArgTakesValue;
constexpr blockedArgMode S = blockedArgStandalone;
constexpr blockedArgMode O = blockedArgOptionalValue;

using Registry = std::map<std::string, blockedArgTable, std::less<>>;

// The static local is filled by the first caller, and the language makes concurrent first calls
// wait for it. Being const afterwards, it can be read from several threads at once.
const Registry& registry() {
  static const Registry r = [] {
    // A flag's mode belongs to its agent type: "-p" stands alone here but takes a value for
    // antigravity and qwen. A wrong mode either leaves a stray value in the prefix or swallows an
    // unrelated argument.
    blockedArgTable claude = {{"-p", S},           {"--output-format", V}, {"--input-format", V},
                              {"--permission-mode", V}, {"--mcp-config", V},    {"--effort", V}};
    blockedArgTable qoder = {{"--acp", S}, {"acp", S}, {"--yolo", S}};
    Registry reg;
    reg["antigravity"] = {{"-p", V},
                          {"--print", V},
                          {"--prompt", V},
                          {"-i", S},
                          {"--prompt-interactive", S},
                          {"-c", S},
                          {"--continue", S},
                          {"--conversation", V},
                          {"--model", V},
                          {"--output-format", V},
                          {"--print-timeout", V},
                          {"--dangerously-skip-permissions", S},
                          {"--log-file", V},
                          {"--settings", V}};
    // Both assignments copy the table, so a later change to one entry would not reach the other.
    reg["claude"] = claude;
    reg["codebuddy"] = claude;
    reg["codearts"] = {{"--format", V}, {"--auto", S},    {"--sandbox", S},
                       {"--dir", V},    {"--variant", V}, {"--dangerously-skip-permissions", S}};
    reg["codex"] = {{"--listen", V}};
    reg["copilot"] = {{"-p", V},         {"--output-format", V}, {"--allow-all", S},
                      {"--allow-all-tools", S}, {"--allow-all-paths", S}, {"--allow-all-urls", S},
                      {"--yolo", S},     {"--no-ask-user", S},   {"--resume", V},
                      {"--acp", S}};
    reg["cursor"] = {{"-p", S}, {"--output-format", V}, {"--yolo", S}};
    reg["deveco"] = {{"--format", V}, {"--dir", V}, {"--variant", V}, {"--dangerously-skip-permissions", S}};
    reg["grok"] = {{"agent", S},          {"stdio", S},           {"headless", S},
                   {"serve", S},          {"leader", S},          {"--always-approve", S},
                   {"--yolo", S},         {"--no-auto-update", S}, {"--no-alt-screen", S},
                   {"-p", S},             {"--print", S},         {"--single", V},
                   {"--output-format", V}, {"--permission-mode", V}, {"-m", V},
                   {"--model", V},        {"--reasoning-effort", V}, {"--effort", V},
                   {"-r", V},             {"--resume", V},        {"-c", S},
                   {"--continue", S},     {"-s", V},              {"--session-id", V},
                   {"--system-prompt-override", V}, {"--cwd", V},  {"-w", O},
                   {"--worktree", O},     {"--ref", V},           {"--fork-session", S}};
    reg["hermes"] = {{"acp", S}};
    reg["kimi"] = {{"acp", S}};
    reg["kiro"] = {{"acp", S}, {"-a", S}, {"--trust-all-tools", S}, {"--trust-tools", V}};
    reg["opencode"] = {{"--format", V}, {"--dir", V}, {"--variant", V}, {"--dangerously-skip-permissions", S}};
    reg["openclaw"] = {{"--local", S},   {"--json", S},  {"--session-id", V},
                       {"--message", V}, {"--model", V}, {"--system-prompt", V}};
    reg["pi"] = {{"-p", S}, {"--print", S}, {"--mode", V}, {"--session", V}, {"--thinking", V}};
    reg["qoder"] = qoder;
    reg["qoderclicn"] = qoder;
    reg["qwen"] = {{"-p", V},          {"--prompt", V},      {"-i", V},     {"--prompt-interactive", V},
                   {"-o", V},          {"--output-format", V}, {"-m", V},   {"--model", V},
                   {"-r", V},          {"--resume", V},      {"-c", S},     {"--continue", S},
                   {"--chat-recording", V}, {"--mcp-config", V}, {"--safe-mode", S}, {"--yolo", S},
                   {"-y", S},          {"--approval-mode", V}, {"--core-tools", V}};
    reg["qwenpaw"] = {{"acp", S}, {"--workspace", V}};
    reg["reasonix"] = {{"acp", S},  {"--model", V},          {"--profile", V},       {"--planner", V},
                       {"--sandbox-network", V}, {"--sandbox-bash", V}, {"--workspace-only", S}};
    reg["traecli"] = {{"acp", S}, {"serve", S},          {"-y", S},                {"--yolo", S},
                      {"-p", S},  {"--print", S},        {"--output-format", V},   {"--permission-mode", V}};
    reg["dim"] = {{"acp", S}, {"--auth-setup", S}, {"--remote", S}, {"--help", S}, {"-h", S}};
    reg["zeroclaw"] = {{"acp", S},   {"--help", S}, {"-h", S},     {"login", S},        {"auth", S},
                       {"--login", S}, {"--auth", S}, {"--agent", V}, {"--agent-alias", V}};
    return reg;
  }();
  return r;
}

bool isQuote(char c) { return c == '\'' || c == '"'; }

}  // namespace

// std::less<> lets find compare a string_view with the keys directly, without building a
// std::string.
const blockedArgTable* blockedArgsFor(std::string_view agent_type) {
  const auto& reg = registry();
  auto it = reg.find(agent_type);
  return it == reg.end() ? nullptr : &it->second;
}

// filterLaunchPrefix never reads this table: for the type "mcode" it finds no entry and returns
// the prefix as it came.
const blockedArgTable& mcodeBlockedArgs() {
  static const blockedArgTable t = {{"acp", S}, {"login", S}, {"--region", V}, {"-h", S}, {"--help", S}};
  return t;
}

std::string stripSurroundingQuotes(std::string_view arg) {
  // The size check keeps a lone quote from being taken as both the opening and the closing one.
  // Only one matching outer pair goes, so "''" becomes an empty string and "'mismatch\"" stays.
  if (arg.size() >= 2 && isQuote(arg.front()) && arg.back() == arg.front()) {
    return std::string(arg.substr(1, arg.size() - 2));
  }
  return std::string(arg);
}

std::string unshellQuoteArg(std::string_view arg) {
  // A flag with "=" can have quotes around its value alone, so the value is examined apart from
  // the name. An argument quoted as a whole, such as "'--model=x'", starts with a quote instead
  // and goes to stripSurroundingQuotes.
  if (!arg.empty() && arg.front() == '-') {
    auto eq = arg.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      std::string_view value = arg.substr(eq + 1);
      if (value.size() >= 2 && isQuote(value.front()) && value.back() == value.front()) {
        // For "--model='gpt 5'" eq is 7: the first 8 characters, "--model=", are kept and the
        // 7-character value loses its first and last, leaving "gpt 5".
        return std::string(arg.substr(0, eq + 1)) + std::string(value.substr(1, value.size() - 2));
      }
      return std::string(arg);
    }
  }
  return stripSurroundingQuotes(arg);
}

// Unquotes before looking, so "'--yolo'" is recognised as a flag just like "--yolo". A bare word,
// "-" and "--" give an empty name and false.
std::pair<std::string, bool> launchPrefixFlagName(std::string_view arg) {
  std::string u = unshellQuoteArg(arg);
  if (u.empty() || u.front() != '-' || u == "-" || u == "--") return {"", false};
  auto eq = u.find('=');
  if (eq != std::string::npos) u.resize(eq);
  return {u, true};
}

std::vector<std::string> filterLaunchPrefix(const std::vector<std::string>& prefix, std::string_view agent_type,
                                            const Logger* logger) {
  if (prefix.empty()) return {};
  const blockedArgTable* table = blockedArgsFor(agent_type);
  // No element is unquoted on this path, unlike below, where the kept ones lose their quotes.
  if (!table) return prefix;
  // Declared at function scope because logger may point to it until the loop ends.
  Logger fallback;
  if (!logger) {
    fallback = DefaultLogger();
    logger = &fallback;
  }
  std::vector<std::string> out;
  // An index rather than a range loop, since a blocked flag may also consume the element after it.
  for (size_t i = 0; i < prefix.size(); ++i) {
    std::string u = unshellQuoteArg(prefix[i]);
    auto [name, is_flag] = launchPrefixFlagName(prefix[i]);
    // Bare words skip the lookup, so table entries such as "acp" have no effect here: for kimi,
    // {"acp", "--verbose"} comes back whole.
    auto hit = is_flag ? table->find(name) : table->end();
    if (hit == table->end()) {
      out.push_back(std::move(u));
      continue;
    }
    // Only the name is logged, not the value that came with it.
    logger->Warn("custom runtime fixed_args: blocked protocol-critical flag, skipping", {{"flag", name}});
    // With "--worktree=a" the value is already inside the element, so a following "b" is an
    // argument of its own and stays.
    bool inline_value = u.find('=') != std::string::npos;
    // A blocked flag at the very end has no next element to take.
    if (i + 1 < prefix.size() && !inline_value) {
      // The next element goes whatever it looks like, even when it starts with "-".
      if (hit->second == blockedArgTakesValue) {
        ++i;
      } else if (hit->second == blockedArgOptionalValue) {
        // Unquoted first, so that a quoted flag is still seen as a flag. It is then left for the
        // next round, which checks it against the table itself; an empty string counts as the
        // value and is dropped.
        std::string next = unshellQuoteArg(prefix[i + 1]);
        if (next.empty() || next.front() != '-') ++i;
      }
    }
  }
  return out;
}

// Whether the type was known makes no difference here: a family without a table leaves the prefix
// unchanged. Mind the argument order, which is the reverse of filterLaunchPrefix.
std::vector<std::string> FilterLaunchPrefix(std::string_view runtime_type, const std::vector<std::string>& prefix,
                                            const Logger* logger) {
  auto [family, known] = RuntimeProtocolFamily(runtime_type);
  (void)known;
  return filterLaunchPrefix(prefix, family, logger);
}

}  // namespace kelm::agent
