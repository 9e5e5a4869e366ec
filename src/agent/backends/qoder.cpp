/*
 * Describes two agent programs to the shared ACP session runner. A common base description is
 * filled in with each program's own name, arguments and resume method, and Execute builds a new
 * description for each run before it hands over to the runner.
 */
#include "agent/backends/qoder.h"

#include "agent/backends/kimi.h"
#include "agent/process/launch_args.h"

namespace kelm::agent {

namespace {

// What the two programs share.
acpBackendSpec qoderFamilySpec() {
  acpBackendSpec s;
  s.setModel = true;  // only when Model is non-empty before trimming
  s.modelKeyFromSession = true;
  s.gate = acpMessageGate::PromptFlagAndStream;
  s.toolName = kimiToolNameFromTitle;
  s.readerWait = acpReaderWait::Together;
  return s;
}

}  // namespace

std::string qoderDefaultBinary(std::string_view agentType) {
  // The comparison is exact and case-sensitive; any other type, even "QODERCLICN", gives
  // "qodercli".
  return agentType == "qoderclicn" ? "qoderclicn" : "qodercli";
}

acpBackendSpec qoderACPSpec(const std::string& defaultExecutable) {
  acpBackendSpec s = qoderFamilySpec();
  s.name = "qoder";
  s.defaultExecutable = defaultExecutable;
  // The name is "qoder" for both agent types, so the label has to carry which program is meant.
  s.executableLabel = defaultExecutable;
  s.fixedArgs = {"--yolo", "--acp"};  // both flags: no trusted positional
  s.blocked = blockedArgsFor("qoder");
  s.resumeMethod = "session/resume";
  return s;
}

acpBackendSpec traecliACPSpec() {
  acpBackendSpec s = qoderFamilySpec();
  s.name = "traecli";
  s.defaultExecutable = "traecli";
  s.fixedArgs = {"acp", "serve", "--yolo"};
  // The numbers are positions in fixedArgs, so both lists must change together.
  s.trusted = {{0, "acp"}, {1, "serve"}};
  s.blocked = blockedArgsFor("traecli");
  s.resumeMethod = "session/load";
  return s;
}

kelm::Result<Session> qoderBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  return runACPSession(qoderACPSpec(defaultExecutable), {}, cfg, timings, ctx, prompt, std::move(opts));
}

kelm::Result<Session> traecliBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  return runACPSession(traecliACPSpec(), {}, cfg, timings, ctx, prompt, std::move(opts));
}

std::unique_ptr<Backend> newQoderBackend(Config cfg, std::string_view agentType) {
  // The agent type decides only the executable; both types get the same class.
  return std::make_unique<qoderBackend>(std::move(cfg), qoderDefaultBinary(agentType));
}

std::unique_ptr<Backend> newTraecliBackend(Config cfg) { return std::make_unique<traecliBackend>(std::move(cfg)); }

}  // namespace kelm::agent
