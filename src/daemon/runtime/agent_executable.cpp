#include "daemon/runtime/agent_executable.h"

#include <cstdlib>

#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/operations.h"
#include "daemon/runtime/canonical_path.h"
#include "platform/env.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/real_path.h"

namespace kelm::daemon {

namespace {


bool hasDirPart(std::string_view command) { return command.find_first_of("/\\") != std::string_view::npos; }

std::vector<std::string> splitList(std::string_view list, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = list.find(sep, start);
    out.emplace_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string hooksDirOf(const std::string& home) { return platform::JoinPath({home, ".kelm", "hooks"}); }

}  // namespace

execSearchSystem execSearchSystem::Host() {
  execSearchSystem s;
#ifdef _WIN32
  s.windows = true;
#endif
  s.pathList = platform::Getenv("PATH");
  s.pathExt = platform::Getenv("PATHEXT");
  auto home = platform::UserHomeDir();
  if (home) s.home = *home;
  return s;
}

std::vector<std::string> pathExtensions(const execSearchSystem& sys) {
  std::string value(TrimSpace(sys.pathExt));
  if (value.empty()) value = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  for (auto& ext : splitList(value, ';')) {
    std::string e(TrimSpace(ext));
    if (e.empty()) continue;
    if (e[0] != '.') e.insert(0, ".");
    out.push_back(AsciiToLower(e));
  }
  return out;
}

bool isExecutableFile(const std::string& path) { return isExecutableFile(path, execSearchSystem::Host()); }

bool isExecutableFile(const std::string& path, const execSearchSystem& sys) {
  auto info = platform::Stat(path);
  if (!info || info->IsDir()) return false;
  if (!sys.windows) return (info->Perm() & 0111) != 0;
  // No execute bits under Windows: the extension decides, as it does for
  // the system's own search.
  std::size_t slash = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = AsciiToLower(std::string_view(path).substr(dot));
  for (const auto& e : pathExtensions(sys)) {
    if (e == ext) return true;
  }
  return false;
}

bool samePathDir(const std::string& first, const std::string& second) {
  auto resolve = [](const std::string& p) -> std::optional<std::string> {
    auto abs = platform::AbsPath(p);
    if (!abs) return std::nullopt;
    std::string cleaned = platform::CleanPath(*abs);
    auto real = platform::HostLinkFileSystem().FinalPath(cleaned);
    return real ? *real : cleaned;
  };
  auto a = resolve(first);
  auto b = resolve(second);
  return a && b && *a == *b;
}

bool isKelmHooksDir(const std::string& dir) {
  auto home = platform::UserHomeDir();
  return home && isKelmHooksDir(dir, *home);
}

bool isKelmHooksDir(const std::string& dir, const std::string& home) {
  if (home.empty()) return false;
  return samePathDir(dir, hooksDirOf(home));
}

bool isInKelmHooksDir(const std::string& path) {
  auto home = platform::UserHomeDir();
  return home && isInKelmHooksDir(path, *home);
}

bool isInKelmHooksDir(const std::string& path, const std::string& home) {
  if (path.empty()) return false;
  return isKelmHooksDir(platform::DirPath(path), home);
}

Result<std::string> lookPathExcludingKelmHooks(const std::string& command) {
  return lookPathExcludingKelmHooks(command, execSearchSystem::Host());
}

Result<std::string> lookPathExcludingKelmHooks(const std::string& command, const execSearchSystem& sys) {
  std::vector<std::string> names{command};
  if (sys.windows) {
    for (const auto& ext : pathExtensions(sys)) names.push_back(command + ext);
  }
  for (std::string dir : splitList(sys.pathList, sys.windows ? ';' : ':')) {
    if (dir.empty()) dir = ".";
    if (isKelmHooksDir(dir, sys.home)) continue;
    for (const auto& name : names) {
      std::string candidate = platform::JoinPath({dir, name});
      if (isExecutableFile(candidate, sys)) return discoveredExecutablePath(candidate);
    }
  }
  return Fail(Error::Make<platform::LookupError>(command, platform::ErrNotFound()));
}

Result<std::string> resolveAgentExecutablePath(const std::string& command) {
  auto found = platform::LookPath(command);
  if (!found) return Fail(found.error());
  if (!hasDirPart(command) && isInKelmHooksDir(*found)) {
    if (auto past = lookPathExcludingKelmHooks(command)) return *past;
  }
  return discoveredExecutablePath(*found);
}

bool agentExecutablePresent(const std::string& path) {
  return !path.empty() && platform::LookPath(path).has_value();
}

std::optional<std::string> reresolveAgentCommand(const std::string& command) {
  if (command.empty()) return std::nullopt;
  if (auto p = resolveAgentExecutablePath(command)) return *p;
  if (hasDirPart(command)) return std::nullopt;
  const auto& resolve = ops().loginShellResolve;
  if (!resolve) return std::nullopt;
  auto table = resolve({command});
  if (auto it = table.find(command); it != table.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

std::string buildLoginShellResolveScript(const std::vector<std::string>& names) {
  std::string s = "for n in";
  for (const auto& n : names) {
    s += ' ';
    s += n;
  }
  s += "; do\n";
  s += R"SCRIPT(  unalias "$n" 2>/dev/null
  unset -f "$n" 2>/dev/null
  p=$(command -v "$n" 2>/dev/null) || continue
  [ -n "$p" ] || continue
  case "$p" in /*) ;; *) continue ;; esac
  d=$(dirname "$p") && f=$(basename "$p") && c=$(cd "$d" 2>/dev/null && pwd -P) || continue
  hc=""
  if [ -n "${HOME:-}" ]; then hd="$HOME/.kelm/hooks"; hc=$(cd "$hd" 2>/dev/null && pwd -P) || hc=""; fi
  if [ -n "$hc" ] && [ "$c" = "$hc" ]; then
    oldIFS=$IFS; IFS=:
    for d2 in $PATH; do
      [ -n "$d2" ] || d2=.
      c2=$(cd "$d2" 2>/dev/null && pwd -P) || continue
      [ "$c2" = "$hc" ] && continue
      if [ -f "$c2/$n" ] && [ -x "$c2/$n" ]; then c="$c2"; f="$n"; break; fi
    done
    IFS=$oldIFS
  fi
  printf '%s\t%s\n' "$n" "$c/$f"
done
)SCRIPT";
  return s;
}

}  // namespace kelm::daemon
