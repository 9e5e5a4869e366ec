/*
 * Recognises a start failure that means the file is not a runnable program and extends its message
 * with a likely cause. ExplainExecError takes the path out of the error and builds the diagnosis,
 * which looks for a package.json beside the file's bin directory. If that manifest has a
 * postinstall script, the text names the package and a repair command; otherwise it gives general
 * advice. The same lookup also serves ExecFormatRepairFor, which returns the repair as data.
 * Nothing is cached, so each lookup reads the disk again.
 */
#include "agent/process/exec_format.h"

#include "base/strings.h"

#include <cctype>
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/process.h"
#include "platform/real_path.h"

namespace kelm::agent {

namespace {

// What the common installers do that skips a package's postinstall step.
constexpr const char* kScriptBlockers =
    "npm 12 allowScripts, pnpm 10 approve-builds, --ignore-scripts, --omit=optional";

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The search resumes behind the inserted text, so turning ' into '' does not match its own output
// and loop forever. The text to find must not be empty, as that would match at every step without
// end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Judges the path by its place alone: for /x/agentx/bin/agentx it reads /x/agentx/package.json.
// The file itself is not opened, and a manifest that is absent, malformed or without a script
// gives nullopt.
std::optional<npmPostinstall> postinstallAt(const std::string& file) {
  const platform::PathRules& rules = platform::HostPathRules();
  std::string bin = platform::DirPath(file);
  // Case is ignored on every host, so "BIN" counts as well.
  if (!equalFoldASCII(platform::BaseName(rules, bin), "bin")) return std::nullopt;
  std::string pkg_dir = platform::DirPath(bin);
  // A package manifest is a few kilobytes; the cap only guards memory.
  auto body = platform::ReadFile(platform::JoinPath({pkg_dir, "package.json"}), size_t(8) << 20);
  if (!body) return std::nullopt;
  auto manifest = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
  std::string script;
  if (auto s = manifest.find("scripts"); s != manifest.end() && s->is_object()) {
    // The type checks come first because get would throw on a number or object.
    if (auto p = s->find("postinstall"); p != s->end() && p->is_string()) script = TrimSpaceCopy(p->get<std::string>());
  }
  if (script.empty()) return std::nullopt;
  std::string name;
  if (auto n = manifest.find("name"); n != manifest.end() && n->is_string()) name = TrimSpaceCopy(n->get<std::string>());
  if (name.empty()) name = platform::BaseName(rules, pkg_dir);
  return npmPostinstall{name, pkg_dir, script};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ExecFormatRepair& r) {
  // Starting from an object makes a repair with no members come out as {} and not as null. The
  // ordered type keeps the members in the order they are added here.
  j = nlohmann::ordered_json::object();
  if (!r.Package.empty()) j["package"] = r.Package;
  if (!r.Command.empty()) j["command"] = r.Command;
  if (!r.Shell.empty()) j["shell"] = r.Shell;
}

bool isPlatformExecFormatError(const Error& err) {
#ifdef _WIN32
  constexpr int kBadExeFormat = 193;  // ERROR_BAD_EXE_FORMAT
  if (auto* e = As<platform::ErrnoError>(err); e && e->code() == kBadExeFormat) return true;
  auto* p = As<platform::PathError>(err);
  return p && p->code() == kBadExeFormat;
#else
  (void)err;
  return false;
#endif
}

bool IsExecFormatError(const Error& err) {
  if (!err) return false;
  // The code can arrive as a bare errno or inside a path error, so both forms are tried before the
  // platform's own.
  if (auto* e = As<platform::ErrnoError>(err); e && e->code() == ENOEXEC) return true;
  if (auto* e = As<platform::PathError>(err); e && e->code() == ENOEXEC) return true;
  return isPlatformExecFormatError(err);
}

std::string execPathFromError(const Error& err) {
  if (auto* pe = As<platform::PathError>(err)) return pe->path();
  if (auto* le = As<platform::LookupError>(err)) return le->name();
  return {};
}

Error ExplainExecError(Error err) {
  // An explained error still unwraps to the original exec-format error, so the second test alone
  // would add the diagnosis again on each pass. The marker type stops that.
  if (!err || !IsExecFormatError(err) || As<explainedExecError>(err)) return err;
  std::string path = execPathFromError(err);
  std::string text = err.Message() + ": " + execFormatDiagnosis(path);
  return Error::Make<explainedExecError>(WrapWithText(err, std::move(text)));
}

execHost hostExecHost() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  std::string arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  std::string arch = "386";
#else
  std::string arch = "unknown";
#endif
#ifdef _WIN32
  return {os, arch, "powershell"};
#else
  return {os, arch, "sh"};
#endif
}

std::string execFormatDiagnosis(const std::string& path) { return execFormatDiagnosisFor(path, hostExecHost()); }

std::string execFormatDiagnosisFor(const std::string& path, const execHost& host) {
  std::string name = path.empty() ? "the agent CLI" : path;
  // The shell comes from the host argument and not from the running system, so a Windows text can
  // be produced anywhere.
  if (auto repair = execFormatRepairForShell(path, host.shell)) {
    // A PowerShell repair spans two lines; here its newline becomes "; " to keep the message on
    // one line. The structured repair keeps the newline.
    return fmt::format(
        "{} is not a runnable executable on {}/{}. It is the bin entry of npm package {}, so the usual "
        "cause is that its postinstall never ran ({} all block it), leaving the package's placeholder "
        "stub in place. Run `{}` to install the native binary, or reinstall the CLI with install "
        "scripts enabled, then retry",
        name, host.os, host.arch, repair->Package, kScriptBlockers, replaceAll(repair->Command, "\n", "; "));
  }
  return fmt::format(
      "{} is not a runnable executable on {}/{}. For an agent CLI installed from npm this usually means "
      "its postinstall never ran ({} all block it), leaving the package's placeholder stub at that "
      "path. Reinstall the CLI with install scripts enabled, then retry",
      name, host.os, host.arch, kScriptBlockers);
}

std::optional<ExecFormatRepair> ExecFormatRepairFor(const std::string& path) {
  return execFormatRepairForShell(path, hostExecHost().shell);
}

std::optional<ExecFormatRepair> execFormatRepairForShell(const std::string& path, const std::string& shell) {
  auto found = npmPackagePostinstall(path);
  if (!found) return std::nullopt;
  return ExecFormatRepair{found->name, repairCommand(found->dir, found->script, shell), shell};
}

// Inside PowerShell single quotes a doubled quote stands for one: C:\it's becomes 'C:\it''s'.
std::string powerShellQuote(const std::string& s) { return "'" + replaceAll(s, "'", "''") + "'"; }

// A POSIX shell has no escape inside single quotes, so each quote closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) { return "'" + replaceAll(s, "'", "'\\''") + "'"; }

// The directory is quoted because it is data, while the script goes in as it is, being a command
// line itself. With "&&" the script does not run if cd fails. PowerShell gets a newline since
// Windows PowerShell does not know "&&".
std::string repairCommand(const std::string& dir, const std::string& script, const std::string& shell) {
  if (shell == "powershell") return "Set-Location " + powerShellQuote(dir) + "\n" + script;
  return "cd " + shellQuote(dir) + " && " + script;
}

std::optional<npmPostinstall> npmPackagePostinstall(const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (auto found = postinstallAt(path)) return found;
#ifndef _WIN32
  // npm links a global command into <prefix>/bin; the package's own bin
  // entry is where the link points.
  auto real = platform::HostLinkFileSystem().FinalPath(path);
  // The link is followed only after the path as given had no match; an unchanged path is not
  // looked up twice.
  if (real && *real != path) return postinstallAt(*real);
#endif
  return std::nullopt;
}

}  // namespace kelm::agent
