#pragma once
// A run's MCP configuration as a private temporary file for agent programs
// that read their MCP servers from a file named on their command line, and
// the Windows hardening of browser servers on the way: a Playwright server
// launches its browser without the GPU, a Chrome DevTools server without a
// chosen browser is pointed at an installed Edge.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm::agent {

inline constexpr std::string_view kMcpTempDirPrefix = "kelm-mcp-";
inline constexpr std::string_view kMcpConfigFileName = "mcp-config.json";
inline constexpr std::string_view kPlaywrightBrowserConfigFileName = "playwright-windows-browser.json";

// False for an empty or blank value and for "null".
bool hasManagedMcpConfig(std::string_view raw);

// Writes the configuration (hardened where the host needs it) as
// "mcp-config.json", mode 0600, in a new private "kelm-mcp-" directory under
// the system's temporary directory, and returns the file's path. Nothing is
// left behind on failure.
kelm::Result<std::string> writeMcpConfigToTemp(std::string_view raw);
// Removes what writeMcpConfigToTemp wrote: the whole "kelm-mcp-" directory,
// or only the file when it lies elsewhere. Nothing for an empty path.
void cleanupMcpConfigTemp(const std::string& path);

// What the Chromium fallback looks at; tests replace both.
struct browserProbe {
  std::function<std::string(const std::string&)> getenv;  // "" when unset
  std::function<bool(const std::string&)> isFile;
};
// This machine's environment and file system.
browserProbe hostBrowserProbe();

// Windows: hardenWindowsBrowserMcpConfig; elsewhere raw unchanged.
kelm::Result<std::string> hardenBrowserMcpConfig(std::string_view raw, const std::string& dir);
// Rewrites browser servers of the configuration; returns raw byte for byte
// when nothing changed or when it does not decode.
kelm::Result<std::string> hardenWindowsBrowserMcpConfig(std::string_view raw, const std::string& dir,
                                                  const browserProbe& probe);
// A Playwright server's arguments with "--config" and a browser settings file
// (written into dir) that disables the GPU, unless the user set up the
// browser already.
kelm::Result<std::vector<std::string>> hardenWindowsPlaywrightMcpArgs(const std::vector<std::string>& args,
                                                                const std::string& dir);
// An installed Chromium-based browser for Chrome DevTools servers: the
// configured executable, else Edge under the program folders.
std::optional<std::string> windowsChromiumFallbackExecutable(const browserProbe& probe);
// Whether a Chrome DevTools server's arguments leave the browser unchosen.
bool shouldPinChromeDevToolsExecutable(const std::vector<std::string>& args);

// base (without trailing separators), then elements, joined by backslashes;
// empty when base is.
std::string windowsPathJoin(std::string_view base, std::initializer_list<std::string_view> elements);

// Whether any argument contains text, letter case ignored.
bool argsContain(const std::vector<std::string>& args, std::string_view text);
// Whether an argument is flag or begins with flag and "=".
bool hasFlag(const std::vector<std::string>& args, std::string_view flag);
// A list whose elements are all texts.
std::optional<std::vector<std::string>> stringSlice(const nlohmann::ordered_json& v);
bool sameStringSlice(const std::vector<std::string>& a, const std::vector<std::string>& b);
// A decoded value back to JSON text.
std::string mustMarshalRaw(const nlohmann::ordered_json& v);

}  // namespace kelm::agent
