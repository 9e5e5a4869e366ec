/*
 * Explains a shim's silent failure by looking for the interpreter it needs. The diagnostic filters
 * on the kind of error, then on the program's extension, and only after that searches the disk and
 * PATH, choosing one of two texts by the outcome. It is not given the failed call's output, so the
 * caller must have found stderr empty before it appends the text.
 */
#include "daemon/execenv/openclaw/openclaw_shim.h"

#include <cstdlib>

#include "base/gofmt.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/links.h"
#include "platform/process.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

namespace {

#ifdef _WIN32
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

// Both separators count: the configured path may be written either way on
// Windows, and a backslash is never part of a POSIX program name we run.
std::size_t lastSeparator(std::string_view p) { return p.find_last_of("/\\"); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isFileEntry(const std::string& path) {
  auto st = platform::Stat(path);
  return st && !st->IsDir();
}

}  // namespace

bool isOpenclawShimPath(std::string_view path) {
  path = TrimSpace(path);
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::size_t sep = lastSeparator(path);
  // A dot before the last separator belongs to a directory name: in "tools.d/openclaw" the dot is
  // at 5 and the separator at 7, so the program has no extension.
  if (sep != std::string_view::npos && sep > dot) return false;
  std::string ext = lower(path.substr(dot));
  return ext == ".cmd" || ext == ".bat";
}

OpenclawShimInterpreter findOpenclawShimInterpreter(std::string_view programPath) {
  std::string_view p = TrimSpace(programPath);
  std::size_t sep = lastSeparator(p);
  // The directory part keeps its own separator; a bare name is looked for
  // in the current directory, as a relative path would be.
  std::string dir(sep == std::string_view::npos ? std::string_view() : p.substr(0, sep + 1));
  // A copy beside the shim wins over PATH: for "C:\npm\openclaw.cmd" the first candidate is
  // "C:\npm\node.exe".
  for (const char* name : {"node.exe", "node"}) {
    if (isFileEntry(dir + name)) return {true, "alongside the shim"};
  }
  if (platform::LookPath("node")) return {true, "on the daemon PATH"};
  return {};
}

std::string openclawPathEntrySummary() {
  const std::string path = platform::Getenv("PATH");
  std::size_t n = 0;
  if (!path.empty()) {
    n = 1;
    // Each separator adds one element, and empty elements count too: with ':' the value
    // "/bin::/usr/bin" gives 3.
    for (char c : path) n += c == kListSeparator ? 1 : 0;
  }
  return n == 1 ? std::string("1 entry") : fmt::format("{} entries", n);
}

std::string openclawShimDiagnostic(std::string_view programPath, const Error& runErr) {
  if (As<platform::ExitError>(runErr) == nullptr) return "";
  if (!isOpenclawShimPath(programPath)) return "";
  std::string_view p = TrimSpace(programPath);
  std::size_t sep = lastSeparator(p);
  // The texts name the program without its directory: "C:\npm\openclaw.cmd" becomes
  // "openclaw.cmd".
  std::string base(sep == std::string_view::npos ? p : p.substr(sep + 1));
  std::string summary = openclawPathEntrySummary();
  OpenclawShimInterpreter node = findOpenclawShimInterpreter(p);
  if (node.found) {
    return fmt::format(
        "no stderr output; {} resolves {}, so the interpreter is reachable \u2014 if {} is an npm-generated shim, "
        "check the OpenClaw install itself rather than the daemon PATH ({})",
        Quote("node"), node.where, base, summary);
  }
  return fmt::format(
      "no stderr output; if {} is an npm-generated shim it re-execs {}, which resolves neither alongside the shim nor "
      "on the daemon PATH ({}) \u2014 install Node.js, or restart the daemon from an environment where {} is on PATH",
      base, Quote("node"), summary, Quote("node"));
}

}  // namespace kelm::daemon::execenv
