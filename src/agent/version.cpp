/*
 * Finds out which version of an agent program is installed and what that version permits.
 * detectCLIVersion runs the program and hands back a line of its output as text; CheckMinVersion
 * and SupportsTaskSupplement later parse such text and compare it with fixed tables. The two gates
 * treat an agent type that is not in their table in opposite ways: it has no minimum to meet, but
 * it gets no mid-run guidance.
 */
#include "agent/version.h"

#include <map>

#include <re2/re2.h>

#include "agent/backends/codearts.h"
#include "agent/process/exec_format.h"
#include "agent/process/run_owned.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "platform/links.h"

namespace kelm::agent {

namespace {

const RE2& versionPattern() {
  // The pattern is not anchored, so "codex-cli 0.100.0" and "10.0.1-beta" both yield their three
  // numbers, while "1.2" has too few parts.
  static const RE2 re(R"(v?(\d+)\.(\d+)\.(\d+))");
  return re;
}

const std::map<std::string, std::string, std::less<>>& minimumVersions() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"antigravity", "1.1.10"}, {"claude", "2.0.0"}, {"codex", "0.100.0"}, {"copilot", "1.0.0"},
      {"grok", "0.2.89"},        {"qwen", "0.20.0"},  {"dim", "0.3.10"},    {"mcode", "0.1.2"},
      {"zeroclaw", "0.8.0"},     {"opencode", "1.1.54"},
  };
  return m;
}

const std::map<std::string, std::string, std::less<>>& supplementVersions() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"grok", "1.0.14"}, {"codex", "0.100.0"}, {"claude", "2.1.110"}};
  return m;
}

constexpr auto kProbeTimeout = std::chrono::seconds(10);

}  // namespace

bool semver::lessThan(const semver& o) const {
  // Parts are compared as numbers: 0.99.1 is below 0.100.0 because 99 < 100, although text order
  // would say the reverse.
  if (major != o.major) return major < o.major;
  if (minor != o.minor) return minor < o.minor;
  return patch < o.patch;
}

kelm::Result<semver> parseSemver(std::string_view text) {
  std::string a, b, c;
  re2::StringPiece input(text.data(), text.size());
  if (!RE2::PartialMatch(input, versionPattern(), &a, &b, &c)) {
    return Fail(Errorf("cannot parse version {}", Quote(text)));
  }
  try {
    // The pattern admits digits only, but a run too long for 64 bits makes stoll throw; that ends
    // as the same parse error.
    return semver{std::stoll(a), std::stoll(b), std::stoll(c)};
  } catch (...) {
    return Fail(Errorf("cannot parse version {}", Quote(text)));
  }
}

std::pair<std::string, bool> extractVersionLine(std::string_view output) {
  size_t start = 0;
  // The bound is inclusive so that empty output still gets one pass; start then becomes 1 and the
  // loop ends.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string line = TrimSpaceCopy(output.substr(start, end - start));
    if (!line.empty() && RE2::PartialMatch(line, versionPattern())) return {line, true};
    start = end + 1;
  }
  return {TrimSpaceCopy(output), false};
}

bool salvageProbeAnswer(const std::string& path, const std::vector<std::string>& prefix, const Logger* logger,
                        const std::string& probe, bool found, const Error& err) {
  if (!found || !Is(err, platform::ErrWaitDelay())) return false;
  if (logger) {
    std::string command = path;
    if (!prefix.empty()) {
      for (const auto& p : prefix) command += " " + p;
    }
    logger->Warn("agent: CLI answered but left its output pipes open; using the answer and reaping the tree",
                 {{"command", command}, {"probe", probe}, {"err", err}});
  }
  return true;
}

kelm::Result<std::string> detectCLIVersion(const Context& ctx, const Command& given, Clock& clock) {
  // A codearts shim would report its own version, not the program's.
  Command command = given;
  if (auto native = resolveCodeArtsNativeFromShim(
          command.Path, [](const std::string& p) { return platform::Stat(p).has_value(); })) {
    command.Path = *native;
  }
  auto [probe_ctx, cancel] = WithTimeout(ctx, kProbeTimeout, clock);
  auto cmd = command.exec(probe_ctx, {"--version"});
  hideAgentWindow(*cmd);
  cmd->WaitDelay = std::chrono::seconds(2);
  auto [out, err] = outputOwned(*cmd, command.logger ? &*command.logger : nullptr);
  cancel();
  // The line is extracted before err is looked at, because the decision to forgive the error
  // depends on whether a version was found.
  auto [line, found] = extractVersionLine(out);
  if (err && !salvageProbeAnswer(command.Path, command.Prefix, command.logger ? &*command.logger : nullptr,
                                 "--version", found, err)) {
    return Fail(Wrapf(ExplainExecError(err), "detect version for {}", command.String()));
  }
  // A successful run without a version line still returns its whole trimmed output, so the caller
  // may get text such as "dev build" that parseSemver refuses.
  return line;
}

std::string BelowMinimumError::Message() const {
  return fmt::format("{} version {} is below minimum required {} — please upgrade", AgentType, Detected, Minimum);
}

Error CheckMinVersion(std::string_view agent_type, const std::string& detected) {
  const auto& table = minimumVersions();
  auto it = table.find(agent_type);
  if (it == table.end()) return {};
  auto min = parseSemver(it->second);
  if (!min) return Wrapf(min.error(), "invalid minimum version {} for {}", Quote(it->second), agent_type);
  auto got = parseSemver(detected);
  if (!got) return Wrapf(got.error(), "cannot parse detected {} version {}", agent_type, Quote(detected));
  if (got->lessThan(*min)) return Error::Make<BelowMinimumError>(std::string(agent_type), detected, it->second);
  return {};
}

bool SupportsTaskSupplement(std::string_view agent_type, const std::string& version) {
  const auto& table = supplementVersions();
  auto it = table.find(agent_type);
  if (it == table.end()) return false;
  auto got = parseSemver(version);
  // An unreadable version counts as unsupported here, whereas CheckMinVersion reports it as an
  // error.
  if (!got) return false;
  auto from = parseSemver(it->second);
  return from && !got->lessThan(*from);
}

}  // namespace kelm::agent
