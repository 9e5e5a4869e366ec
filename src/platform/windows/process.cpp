// Windows half of the process layer. Not built yet: every entry point fails
// clearly so a Windows build links and reports what is missing at run time.
// The intended mapping: Cmd::Start uses CreateProcessW with an explicit
// handle list and the creation flags of ProcAttr; OwnedTree is a job object
// with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, the child is created with
// kCreateSuspended, assigned, then resumed by ResumeProcess (thread
// snapshot); Terminate is TerminateJobObject, ActiveProcesses reads
// JOBOBJECT_BASIC_ACCOUNTING_INFORMATION; StartDetached uses
// DETACHED_PROCESS with breakaway and a hidden window.
#include "platform/process.h"

namespace kelm::platform {

namespace {
Error notBuilt(const char* what) { return Errorf("{}: not available on windows in this build", what); }
}  // namespace

struct Cmd::State {};
struct Cmd::Copier {};

std::string ErrnoError::Message() const { return fmt::format("system error {}", code_); }
Error ErrnoErr(int code) { return Error::Make<ErrnoError>(code); }
std::string LookupError::Message() const { return fmt::format("exec: \"{}\": {}", name_, cause_.Message()); }
const Error& ErrNotFound() {
  static const Error e = Error::New("executable file not found in %PATH%");
  return e;
}
const Error& ErrWaitDelay() {
  static const Error e = Error::New("exec: WaitDelay expired before I/O complete");
  return e;
}
const Error& ErrProcessDone() {
  static const Error e = Error::New("os: process already finished");
  return e;
}
std::string ExitError::Message() const { return fmt::format("exit status {}", exit_code_); }

Result<std::string> LookPath(const std::string&, const std::string*) { return Fail(notBuilt("look path")); }
std::vector<std::string> Environ() { return {}; }

std::unique_ptr<Cmd> Cmd::Command(std::string name, std::vector<std::string> args) {
  std::unique_ptr<Cmd> c(new Cmd());
  c->Path = name;
  c->Args.push_back(std::move(name));
  for (auto& a : args) c->Args.push_back(std::move(a));
  c->LookupErr = notBuilt("start process");
  return c;
}
std::unique_ptr<Cmd> Cmd::CommandContext(const Context& ctx, std::string name, std::vector<std::string> args) {
  auto c = Command(std::move(name), std::move(args));
  c->ctx_ = ctx;
  return c;
}
Cmd::~Cmd() = default;
bool Cmd::exited() const { return false; }
int Cmd::ExitCode() const { return -1; }
Result<std::shared_ptr<PipeReader>> Cmd::StdoutPipe() { return Fail(notBuilt("stdout pipe")); }
Result<std::shared_ptr<PipeReader>> Cmd::StderrPipe() { return Fail(notBuilt("stderr pipe")); }
Result<std::shared_ptr<PipeWriter>> Cmd::StdinPipe() { return Fail(notBuilt("stdin pipe")); }
Status Cmd::Start() { return Fail(notBuilt("start process")); }
Status Cmd::Wait() { return Fail(notBuilt("wait process")); }
Status Cmd::Run() { return Fail(notBuilt("run process")); }
void Cmd::Interrupt(Error) {}
Status Cmd::Signal(int) { return Fail(notBuilt("signal process")); }
Status Cmd::Kill() { return Fail(notBuilt("kill process")); }

Status SignalProcessGroup(pid_t, int) { return Fail(notBuilt("signal process group")); }
Result<int> ProcessGroupMembers(pid_t) { return Fail(notBuilt("process group members")); }
Status BecomeChildSubreaper() { return {}; }
void PrepareOwnedStart(ProcAttr& attr) { attr.creation_flags |= kCreateSuspended; }
int ReapAdoptedOrphans() { return 0; }
struct OwnedTree::Impl {
  intptr_t job = 0;  // the job object handle
};
OwnedTree::OwnedTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Result<std::unique_ptr<OwnedTree>> OwnedTree::Own(const Cmd&) { return Fail(notBuilt("create job object")); }
OwnedTree::~OwnedTree() = default;
Status OwnedTree::Terminate(int) { return Fail(notBuilt("terminate job object")); }
Status OwnedTree::Signal(int) { return Terminate(1); }
Result<int> OwnedTree::ActiveProcesses() const { return Fail(notBuilt("query job object members")); }
Status ResumeProcess(pid_t) { return Fail(notBuilt("resume suspended child")); }
Result<pid_t> StartDetached(const DetachedSpec&) { return Fail(notBuilt("start detached process")); }

}  // namespace kelm::platform
