/*
 * Puts a run's MCP configuration into a private temporary directory and, on Windows, first adjusts
 * the arguments of browser servers in it. The raw text is decoded, each server's argument list is
 * matched by server name or package, and the text is encoded again if an argument list changed. A
 * Playwright server may need a second file, which goes into the same directory, so one cleanup by
 * the configuration's path removes both. The environment and file lookups for finding a browser
 * come in through a probe, which keeps the Windows rules runnable on other hosts.
 */
#include "agent/mcp_config.h"

#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/remove_all.h"

namespace kelm::agent {

namespace {

// A new directory only this user can enter.
kelm::Result<std::string> makePrivateTempDir(std::string_view prefix) {
  // The system's temporary directory as named, even when it is missing: a
  // quiet fallback elsewhere (another folder, or the working directory when
  // no name came back) would hide a broken set-up and scatter the files.
  return platform::MkdirTemp(platform::TempDir(), prefix);
}

// Creates (or truncates) path with mode 0600 and writes data; a link at
// path is refused, not written through.
Status writePrivateFile(const std::string& path, std::string_view data) {
  if (auto st = platform::WriteFile(path, data, 0600); !st) return st;
  // The umask can only narrow the mode, but an existing file keeps its own.
  return platform::Chmod(path, 0600);
}

}  // namespace

bool hasManagedMcpConfig(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  // The comparison is exact, so "NULL" counts as a configuration.
  return !t.empty() && t != "null";
}

kelm::Result<std::string> writeMcpConfigToTemp(std::string_view raw) {
  auto dir = makePrivateTempDir(kMcpTempDirPrefix);
  if (!dir) return Fail(Wrap(dir.error(), "create mcp config temp dir"));
  std::string path = platform::JoinPath({*dir, kMcpConfigFileName});
  // Runs before the configuration is written because it may change the text, and after the
  // directory exists because it may put the browser settings file there.
  auto hardened = hardenBrowserMcpConfig(raw, *dir);
  if (!hardened) {
    // The file does not exist yet, but its path is enough: cleanup works out the directory from it
    // and removes that, with any settings file already written.
    cleanupMcpConfigTemp(path);
    return Fail(hardened.error());
  }
  if (auto st = writePrivateFile(path, *hardened); !st) {
    cleanupMcpConfigTemp(path);
    return Fail(Wrap(st.error(), "write mcp config temp file"));
  }
  return path;
}

void cleanupMcpConfigTemp(const std::string& path) {
  if (path.empty()) return;
  const std::string dir = platform::DirPath(path);
  // The parent directory's name decides: kelm-mcp-1/mcp-config.json takes the whole directory with
  // it, other/mcp-config.json loses just the file.
  if (platform::BaseName(platform::HostPathRules(), dir).starts_with(kMcpTempDirPrefix)) {
    // Our own private directory; RemoveAll removes links without following
    // them.
    (void)platform::RemoveAll(dir);
    return;
  }
  (void)platform::Remove(path);
}

browserProbe hostBrowserProbe() {
  return browserProbe{
      .getenv = [](const std::string& name) { return platform::Getenv(name); },
      .isFile =
          [](const std::string& path) {
            // A failed Stat counts as no file, so the search for a browser moves on to the next
            // folder.
            auto info = platform::Stat(path);
            return info && info->IsRegular();
          },
  };
}

kelm::Result<std::string> hardenBrowserMcpConfig(std::string_view raw, const std::string& dir) {
#ifdef _WIN32
  return hardenWindowsBrowserMcpConfig(raw, dir, hostBrowserProbe());
#else
  (void)dir;
  return std::string(raw);
#endif
}

kelm::Result<std::string> hardenWindowsBrowserMcpConfig(std::string_view raw, const std::string& dir,
                                                  const browserProbe& probe) {
  // Broken JSON gives a discarded value here instead of an exception. The ordered type keeps the
  // members in the order they were read.
  auto cfg = nlohmann::ordered_json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (cfg.is_discarded() || !cfg.is_object()) return std::string(raw);
  auto servers = cfg.find("mcpServers");
  if (servers == cfg.end() || !servers->is_object()) return std::string(raw);

  bool changed = false;
  for (auto& [name, server] : servers->items()) {
    if (!server.is_object()) continue;
    auto args_it = server.find("args");
    if (args_it == server.end()) continue;
    auto args = stringSlice(*args_it);
    if (!args) continue;
    std::string lname = AsciiToLower(name);
    // The name has to match whole, while the package may stand anywhere in an argument: with a
    // slash as in "@playwright/mcp@latest", or with a backslash as in an installed script's
    // Windows path.
    if (lname == "playwright" || argsContain(*args, "@playwright/mcp") || argsContain(*args, "@playwright\\mcp")) {
      auto next = hardenWindowsPlaywrightMcpArgs(*args, dir);
      if (!next) return Fail(next.error());
      if (!sameStringSlice(*next, *args)) {
        server["args"] = *next;
        changed = true;
      }
      continue;
    }
    if (lname == "chrome-devtools" || argsContain(*args, "chrome-devtools-mcp")) {
      if (!shouldPinChromeDevToolsExecutable(*args)) continue;
      auto exe = windowsChromiumFallbackExecutable(probe);
      // Finding no browser is not a failure; the server keeps its arguments.
      if (!exe) continue;
      args->push_back("--executablePath=" + *exe);
      server["args"] = *args;
      changed = true;
    }
  }
  // Returning raw instead of encoding cfg keeps the user's spacing.
  if (!changed) return std::string(raw);
  auto out = MarshalJSON(cfg);
  if (!out) return Fail(Wrap(out.error(), "marshal hardened mcp config"));
  return *out;
}

kelm::Result<std::vector<std::string>> hardenWindowsPlaywrightMcpArgs(const std::vector<std::string>& args,
                                                                const std::string& dir) {
  // One of these flags means the browser is already set up; returning here also leaves the
  // settings file unwritten.
  for (std::string_view flag : {"--config", "--cdp-endpoint", "--extension"}) {
    if (hasFlag(args, flag)) return args;
  }
  // The library turns a brace list of name and value pairs into an object and other lists into an
  // array, so {"--disable-gpu"} becomes an array of one.
  nlohmann::ordered_json settings = {{"browser", {{"launchOptions", {{"args", {"--disable-gpu"}}}}}}};
  auto text = MarshalJSON(settings);
  if (!text) return Fail(Wrap(text.error(), "marshal playwright mcp browser config"));
  // Several Playwright servers in one configuration share this path, which works because the
  // content is the same for each.
  std::string path = platform::JoinPath({dir, kPlaywrightBrowserConfigFileName});
  if (auto st = writePrivateFile(path, *text); !st) {
    return Fail(Wrap(st.error(), "write playwright mcp browser config"));
  }
  std::vector<std::string> out = args;
  out.push_back("--config");
  out.push_back(path);
  return out;
}

std::optional<std::string> windowsChromiumFallbackExecutable(const browserProbe& probe) {
  std::string configured(TrimSpace(probe.getenv("KELM_CHROME_DEVTOOLS_EXECUTABLE_PATH")));
  // Returned without asking isFile, so a configured path that does not exist is still used and
  // Edge is not tried.
  if (!configured.empty()) return configured;
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    std::string root(TrimSpace(probe.getenv(var)));
    if (root.empty()) continue;
    std::string candidate = windowsPathJoin(root, {"Microsoft", "Edge", "Application", "msedge.exe"});
    // The candidate is empty when the variable holds nothing but separators, such as "\".
    if (!candidate.empty() && probe.isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

bool shouldPinChromeDevToolsExecutable(const std::vector<std::string>& args) {
  // hasFlag compares letter case and spelling exactly, so the camel-case, dashed and short forms
  // must each be listed.
  for (std::string_view flag : {"--executablePath", "--executable-path", "-e", "--channel", "--browserUrl",
                                "--browser-url", "-u", "--wsEndpoint", "--ws-endpoint", "-w", "--autoConnect",
                                "--auto-connect"}) {
    if (hasFlag(args, flag)) return false;
  }
  return true;
}

std::string windowsPathJoin(std::string_view base, std::initializer_list<std::string_view> elements) {
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.remove_suffix(1);
  // Without this a base of "\\" would turn into a path from the root of the current drive.
  if (base.empty()) return {};
  std::string out(base);
  for (std::string_view e : elements) {
    out += '\\';
    out += e;
  }
  return out;
}

bool argsContain(const std::vector<std::string>& args, std::string_view text) {
  std::string needle = AsciiToLower(text);
  for (const auto& a : args) {
    if (AsciiToLower(a).find(needle) != std::string::npos) return true;
  }
  return false;
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    // The "=" test keeps "--configx" and "--config-file=a" from passing as "--config"; the size
    // test keeps the index inside the string.
    if (a == flag || (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=')) return true;
  }
  return false;
}

// All or nothing: ["a",1] gives nullopt rather than a shortened list, so the caller leaves that
// server alone. An empty array gives an empty list, which is a valid result.
std::optional<std::vector<std::string>> stringSlice(const nlohmann::ordered_json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool sameStringSlice(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

std::string mustMarshalRaw(const nlohmann::ordered_json& v) { return ToJSON(v); }

}  // namespace kelm::agent
