#pragma once
// Diagnosis of a start failure meaning "this file is no runnable program".
// The usual cause is an agent CLI installed from npm whose postinstall step
// never ran, leaving the package's placeholder where the native binary should
// be; the diagnosis says so and, when the package manifest names the step,
// gives the command that runs it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm::agent {

// Sent to the server inside a runtime's offline reason.
struct ExecFormatRepair {
  std::string Package;  // "package"
  std::string Command;  // "command"
  std::string Shell;    // "shell"
  friend bool operator==(const ExecFormatRepair&, const ExecFormatRepair&) = default;
};
void to_json(nlohmann::ordered_json& j, const ExecFormatRepair& r);

// Whether err means the file is no runnable executable for this system.
bool IsExecFormatError(const Error& err);
// The platform's own form of that error (Windows: "not a valid application").
bool isPlatformExecFormatError(const Error& err);

// err unchanged, or wrapped with a diagnosis when it is an exec-format error
// that has none yet. The result still matches err with Is/As.
Error ExplainExecError(Error err);

// Marks an error that already carries the diagnosis.
class explainedExecError : public ErrorNode {
 public:
  explicit explainedExecError(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  std::vector<Error> Unwrap() const override { return {inner_}; }

 private:
  Error inner_;
};

// The repair for an executable of an npm package with a postinstall step,
// in the shell of this system.
std::optional<ExecFormatRepair> ExecFormatRepairFor(const std::string& path);
std::optional<ExecFormatRepair> execFormatRepairForShell(const std::string& path, const std::string& shell);

// The file named by a start error: a path error's path, else a lookup
// error's name, else empty.
std::string execPathFromError(const Error& err);

// The system a diagnosis speaks about.
struct execHost {
  std::string os;     // "windows", "linux", "darwin"
  std::string arch;   // "amd64", "arm64"
  std::string shell;  // shell of the repair command
};
execHost hostExecHost();

std::string execFormatDiagnosis(const std::string& path);
std::string execFormatDiagnosisFor(const std::string& path, const execHost& host);

// "Set-Location '<dir>'\n<script>" for PowerShell, "cd '<dir>' && <script>"
// for any other shell.
std::string repairCommand(const std::string& dir, const std::string& script, const std::string& shell);
std::string powerShellQuote(const std::string& s);
std::string shellQuote(const std::string& s);

struct npmPostinstall {
  std::string name;    // package name, or the package directory's name
  std::string dir;     // package directory
  std::string script;  // trimmed postinstall script
};
// Found when path sits in a "bin" directory whose parent holds a
// package.json with a non-blank postinstall script.
std::optional<npmPostinstall> npmPackagePostinstall(const std::string& path);

}  // namespace kelm::agent
