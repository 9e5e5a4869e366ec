// Windows half of the process layer. Cmd::Start is CreateProcessW with an
// explicit handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST): the child
// inherits its three standard handles and nothing else, whatever other
// threads have made inheritable. An owned tree is a job object with
// kill-on-close; the child is created suspended, assigned, then resumed, so
// not even its first grandchild escapes the job. Windows has no signals:
// SIGKILL and SIGTERM end the process (exit code 1), others are refused.
#include "platform/process.h"
#include "platform/process_state.h"

#include <windows.h>
#include <tlhelp32.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <thread>

#include "base/log.h"
#include "base/thread_start.h"
#include "platform/env.h"
#include "platform/job_objects.h"
#include "platform/windows/wide.h"

namespace kelm::platform {

namespace {
HANDLE procHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
Error procLastErr(const char* what) { return Wrap(ErrnoErr(int(GetLastError())), what); }

// Waits for the process to end and gives its exit code. A failed wait or
// query is an error, never an exit with code 0.
Result<DWORD> waitExitCode(HANDLE process) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return Fail(procLastErr("wait"));
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return Fail(procLastErr("wait: query exit code"));
  return code;
}

constexpr DWORD kKilledExitCode = 1;
}  // namespace

// ---- errors ---------------------------------------------------------------

// Codes are Win32 error codes here.
std::string ErrnoError::Message() const { return Win32ErrorText(DWORD(code_)); }
const Error& ErrNotFound() {
  static const Error e = Error::New("executable file not found in %PATH%");
  return e;
}
std::string ExitError::Message() const { return fmt::format("exit status {}", exit_code_); }

// ---- lookup -----------------------------------------------------------------

namespace {

bool hasPathSeparator(const std::string& s) { return s.find_first_of("/\\:") != std::string::npos; }

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

std::vector<std::string> pathExts() {
  std::string raw = Getenv("PATHEXT");
  std::vector<std::string> exts;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find(';', start);
    if (end == std::string::npos) end = raw.size();
    std::string e = lowerAscii(raw.substr(start, end - start));
    // Empty entries say nothing; entries without the dot get one.
    if (!e.empty()) exts.push_back(e[0] == '.' ? e : "." + e);
    start = end + 1;
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// A regular file (not a directory) exists at path.
Error checkFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return ErrnoErr(int(GetLastError()));
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error::New("is a directory");
  return {};
}

// Tries file as named when its extension is one of exts, then with each of
// exts appended.
Result<std::string> findExecutable(const std::string& file, const std::vector<std::string>& exts) {
  auto dot = file.rfind('.');
  auto slash = file.find_last_of("/\\");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = lowerAscii(file.substr(dot));
    for (auto& e : exts) {
      if (e == ext) {
        if (Error err = checkFile(file)) return Fail(err);
        return file;
      }
    }
  }
  Error first;
  for (auto& e : exts) {
    std::string cand = file + e;
    Error err = checkFile(cand);
    if (!err) return cand;
    if (!first) first = err;
  }
  return Fail(first ? first : ErrNotFound());
}

}  // namespace

Result<std::string> LookPath(const std::string& file, const std::string* path_list) {
  auto exts = pathExts();
  if (hasPathSeparator(file)) {
    auto found = findExecutable(file, exts);
    if (!found) return Fail(Error::Make<LookupError>(file, found.error()));
    return found;
  }
  std::string list;
  if (path_list) {
    list = *path_list;
  } else {
    list = Getenv("PATH");
  }
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    // Quoted entries are allowed in PATH; empty ones name nothing (the
    // current directory is not searched implicitly).
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      char last = dir.back();
      std::string cand = (last == '\\' || last == '/') ? dir + file : dir + "\\" + file;
      if (auto found = findExecutable(cand, exts)) return found;
    }
    start = end + 1;
  }
  return Fail(Error::Make<LookupError>(file, ErrNotFound()));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    // "=C:=C:\dir" entries are the per-drive working directories, not
    // variables.
    if (entry[0] != L'=') out.push_back(Narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

namespace {

bool validEnvName(const std::string& name) { return !name.empty() && name.find('=') == std::string::npos; }

}  // namespace

// Through the C runtime's _wputenv_s, which updates both its own copy (what
// getenv reads) and the system's (what children inherit).
Status SetEnv(const std::string& name, const std::string& value) {
  if (!validEnvName(name)) return Fail(Wrap(ErrnoErr(ERROR_INVALID_PARAMETER), "setenv " + name));
  std::wstring wname = Widen(name);
  if (_wputenv_s(wname.c_str(), Widen(value).c_str()) != 0) {
    return Fail(Wrap(ErrnoErr(ERROR_INVALID_PARAMETER), "setenv " + name));
  }
  // _wputenv_s removes a variable given "": put the empty value back into
  // the system's environment.
  if (value.empty() && !SetEnvironmentVariableW(wname.c_str(), L"")) return Fail(procLastErr(("setenv " + name).c_str()));
  return {};
}

Status UnsetEnv(const std::string& name) {
  if (!validEnvName(name)) return Fail(Wrap(ErrnoErr(ERROR_INVALID_PARAMETER), "unsetenv " + name));
  std::wstring wname = Widen(name);
  if (_wputenv_s(wname.c_str(), L"") != 0) return Fail(Wrap(ErrnoErr(ERROR_INVALID_PARAMETER), "unsetenv " + name));
  return {};
}

// A path is completed with PATHEXT too; a bare name is searched in PATH.
bool LookedUpByCommand(const std::string&) { return true; }

Result<Fd> OpenNullDevice(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE h = CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(procLastErr("open NUL"));
  return Fd(static_cast<int>(reinterpret_cast<intptr_t>(h)));
}

Result<Fd> DupFd(const Fd& fd) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), procHandle(fd.get()), GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return Fail(procLastErr("dup"));
  }
  return Fd(static_cast<int>(reinterpret_cast<intptr_t>(dup)));
}

// The feeder writes in pieces and is cut short by CancelSynchronousIo.
void PrepareStdinFeed(const Fd&) {}

// ---- command line and environment block ------------------------------------

namespace {

// One argument quoted so CommandLineToArgvW and the C runtime read it back
// unchanged: backslashes double only before a quote or the closing quote.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line.push_back(L' ');
    line += quoteArg(Widen(args[i]));
  }
  return line;
}

// Names compare case-insensitively and the last entry wins, as the system
// itself treats them.
std::wstring envBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> names;
  for (auto& e : env) {
    std::wstring w = Widen(e);
    size_t eq = w.find(L'=', 1);
    std::wstring name = eq == std::wstring::npos ? w : w.substr(0, eq);
    for (auto& ch : name) ch = wchar_t(std::towupper(ch));
    bool replaced = false;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        entries[i] = w;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      names.push_back(name);
      entries.push_back(w);
    }
  }
  std::wstring block;
  for (auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Starts a process whose standard handles are exactly std3 (duplicated as
// inheritable copies that only this child receives).
struct Started {
  OwnedHandle process;
  DWORD pid = 0;
};
// A non-empty rawLine is the command line as it stands; else it is quoted
// from args.
Result<Started> createProcess(const std::string& path, const std::vector<std::string>& args, const std::string& dir,
                              const std::optional<std::vector<std::string>>& env, const HANDLE std3[3], DWORD flags,
                              bool hide, const std::string& rawLine = {}) {
  OwnedHandle inherit[3];
  std::vector<HANDLE> list;
  for (int i = 0; i < 3; ++i) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), std3[i], GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return Fail(procLastErr("duplicate handle"));
    }
    inherit[i].Reset(dup);
    list.push_back(dup);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return Fail(procLastErr("attribute list"));
  struct Del {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Del() { DeleteProcThreadAttributeList(a); }
  } del{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(), list.size() * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    return Fail(procLastErr("handle list"));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inherit[0].get();
  si.StartupInfo.hStdOutput = inherit[1].get();
  si.StartupInfo.hStdError = inherit[2].get();
  if (hide) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = attrs;
  std::wstring wpath = Widen(path);
  std::wstring line =
      !rawLine.empty() ? Widen(rawLine) : commandLine(args.empty() ? std::vector<std::string>{path} : args);
  std::wstring wdir = Widen(dir);
  std::wstring block;
  if (env) block = envBlock(*env);
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD err = 0;
  // A child that dies while the system is still bringing it up (seen under
  // load with wine) is reported as an internal error, not as anything about
  // the program: a few more attempts start it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ok = CreateProcessW(wpath.c_str(), line.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        env ? block.data() : nullptr, dir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi);
    if (ok) break;
    err = GetLastError();
    if (err != ERROR_INTERNAL_ERROR) break;
  }
  if (!ok) return Fail(MakePathError("fork/exec", path, int(err)));
  CloseHandle(pi.hThread);
  Started s;
  s.process.Reset(pi.hProcess);
  s.pid = pi.dwProcessId;
  return s;
}

DWORD creationFlags(const ProcAttr& a) {
  DWORD f = a.creation_flags;
  if (a.new_process_group) f |= CREATE_NEW_PROCESS_GROUP;
  return f;
}

}  // namespace

// ---- command ------------------------------------------------------------------

int Cmd::ExitCode() const {
  std::lock_guard lock(st_->mu);
  if (!st_->reaped || st_->wait_err) return -1;
  return int(st_->exit_code);
}

namespace {

// Writes in pieces and checks the wake event between them. A piece blocked
// on a child that stopped reading is cut short by Wait through
// CancelSynchronousIo on this thread.
void feedStdin(HANDLE h, std::string_view data, HANDLE wake) {
  constexpr size_t kPiece = 64 * 1024;
  while (!data.empty()) {
    if (WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) return;
    DWORD n = 0;
    DWORD chunk = DWORD(std::min(data.size(), kPiece));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return;
    data.remove_prefix(n);
  }
}

}  // namespace

Status Cmd::startPosix() { return Fail(Error::New("exec: not a POSIX system")); }

Status Cmd::Start() {
  if (LookupErr) return Fail(LookupErr);
  if (started()) return Fail(Error::New("exec: already started"));
  if (ctx_.Done()) return Fail(cleanupAfterFailedStart(ctx_.Err()));
  if (Path.empty()) return Fail(Error::New("exec: no command"));
  if (!Dir.empty()) {
    DWORD attrs = GetFileAttributesW(Widen(Dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return Fail(cleanupAfterFailedStart(MakePathError("chdir", Dir, int(GetLastError()))));
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail(cleanupAfterFailedStart(MakePathError("chdir", Dir, ERROR_DIRECTORY)));
    }
  }
  std::vector<Fd> ends;
  if (auto st = setupIO(ends); !st) return Fail(cleanupAfterFailedStart(st.error()));
  HANDLE std3[3] = {procHandle(ends[0].get()), procHandle(ends[1].get()), procHandle(ends[2].get())};
  auto started = createProcess(Path, Args, Dir, Env, std3, creationFlags(SysProcAttr), SysProcAttr.hide_window,
                               SysProcAttr.cmd_line);
  ends.clear();
  if (!started) return Fail(cleanupAfterFailedStart(started.error()));
  pid_ = pid_t(started->pid);
  st_->process = std::move(started->process);
  if (auto st = startCopiers(); !st) return Fail(abortStartedChild(st.error()));
  return {};
}

std::unique_ptr<OwnedTree> Cmd::killAfterFailedStart() {
  // An owned start goes into a job of its own, whose closing (once the
  // child is reaped) ends whatever joined it.
  std::unique_ptr<OwnedTree> tree;
  if (SysProcAttr.owned_start) {
    if (auto owned = OwnedTree::Own(*this)) tree = std::move(*owned);
  }
  TerminateProcess(st_->process.get(), kKilledExitCode);
  return tree;
}

struct StdinFeed {
  Fd fd;
  std::string data;
  OwnedHandle wake;  // a duplicate of the command's waker
  std::atomic<bool> feeding{true};
};

Status Cmd::startFeeder(Copier& c) {
  auto feed = std::make_shared<StdinFeed>();
  feed->fd = std::move(c.stdin_fd);
  feed->data = std::move(c.stdin_data);
  // A handle of its own: the thread may outlive the command and its waker.
  // Without it the feeder still ends with its write or its cancellation.
  HANDLE wake = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), procHandle(c.stdin_waker.fd()), GetCurrentProcess(), &wake, 0, FALSE,
                      DUPLICATE_SAME_ACCESS)) {
    feed->wake.Reset(wake);
  }
  auto t = StartThread([feed] {
    feedStdin(procHandle(feed->fd.get()), feed->data, feed->wake.get());
    feed->fd.Reset();
    feed->feeding = false;
  });
  // Not kept without its thread: stopFeeder waits for a feed to end.
  if (!t) return Fail(t.error());
  c.feed = feed;
  c.thread = std::move(*t);
  // The std::thread handle is a winpthreads one; the Win32 handle comes
  // from the thread's id.
  HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetThreadId(pthread_gethandle(c.thread.native_handle())));
  c.feeder_thread.Reset(self);
  return {};
}

void Cmd::reap() {
  auto code = waitExitCode(st_->process.get());
  std::lock_guard lock(st_->mu);
  st_->exit_code = code ? *code : 0;
  st_->wait_err = code ? Error() : code.error();
  st_->reaped = true;
  st_->cv.notify_all();
}

void Cmd::forceKill(State& st, pid_t) { TerminateProcess(st.process.get(), kKilledExitCode); }

namespace {

std::atomic<bool> g_stdinCancelMisses{false};
std::atomic<uint64_t> g_stdinCancelAttempts{0};

}  // namespace

void StdinCancelMissesForTesting(bool on) { g_stdinCancelMisses.store(on); }
uint64_t StdinCancelAttemptsForTesting() { return g_stdinCancelAttempts.load(); }

// A stdin write blocked on a pipe that a grandchild still holds open would
// never return by itself. A cancellation can miss it (one made before the
// write reached the system is lost), so it is made again until the feeder
// has ended, but only for kStdinCancelLimit: a write that no cancellation
// reaches must not hold Wait for good. The thread is then left to end with
// its write; it holds what it uses.
void Cmd::stopFeeder(Copier& c) {
  if (!c.feed) return;
  Clock& clk = clock ? *clock : RealClock();
  const TimePoint deadline = clk.Now() + kStdinCancelLimit;
  while (c.feed->feeding.load()) {
    if (c.feeder_thread.valid()) {
      ++g_stdinCancelAttempts;
      if (!g_stdinCancelMisses.load()) CancelSynchronousIo(c.feeder_thread.get());
    }
    if (clk.Now() >= deadline && c.feed->feeding.load()) {
      DefaultLogger().Warn("stdin feeder still blocked after its write was cancelled; left behind",
                           {{"pid", pid_}, {"waited", kStdinCancelLimit}});
      c.thread.detach();
      return;
    }
    ::Sleep(1);
  }
}

Status Cmd::exitStatus() const {
  if (st_->wait_err) return Fail(st_->wait_err);
  if (st_->exit_code != 0) return Fail(Error::Make<ExitError>(int(st_->exit_code), 0));
  return {};
}

Status Cmd::Signal(int sig) {
  if (!started()) return Fail(Error::New("exec: not started"));
  std::lock_guard lock(st_->mu);
  if (st_->reaped) return Fail(ErrProcessDone());
  if (sig != SIGKILL && sig != SIGTERM) return Fail(Errorf("signal {}: not supported by windows", sig));
  if (!TerminateProcess(st_->process.get(), kKilledExitCode)) {
    // Already on its way out: the exit is what was asked for.
    if (WaitForSingleObject(st_->process.get(), 0) == WAIT_OBJECT_0) return {};
    return Fail(procLastErr("terminate process"));
  }
  return {};
}

// ---- process groups and owned trees -----------------------------------------

// Windows process groups are console-event groups, not something a tree can
// be signalled or counted through: owned trees use job objects instead.
Status SignalProcessGroup(pid_t pgid, int) {
  return Fail(Errorf("signal process group {}: not supported by windows (use a job object)", pgid));
}
Result<int> ProcessGroupMembers(pid_t pgid) {
  return Fail(Errorf("process group {}: not supported by windows (use a job object)", pgid));
}
// Job objects keep every descendant reachable; nothing to adopt.
Status BecomeChildSubreaper() { return {}; }
int ReapAdoptedOrphans() { return 0; }

struct OwnedTree::Impl {
  OwnedHandle job;  // kill-on-close: closing it ends every member
};
OwnedTree::OwnedTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A job object holds its members whatever their environment.
std::vector<std::string> OwnedTreeEnvNames() { return {}; }

void PrepareOwnedStart(ProcAttr& attr, OwnedStart how) {
  if (how == OwnedStart::kSuspended) {
    attr.creation_flags |= kCreateSuspended;
  } else {
    attr.creation_flags &= ~kCreateSuspended;
  }
  attr.owned_start = true;
}

Result<std::unique_ptr<OwnedTree>> OwnedTree::Own(const Cmd& cmd) {
  if (!cmd.started()) return Fail(Error::New("own process tree: process not started"));
  if (!cmd.SysProcAttr.owned_start) {
    return Fail(Error::New("own process tree: child was not prepared for an owned start"));
  }
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return Fail(procLastErr("create job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return Fail(procLastErr("set KILL_ON_JOB_CLOSE"));
  }
  OwnedHandle proc(OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(cmd.Pid())));
  if (!proc.valid()) return Fail(procLastErr("open process"));
  if (!AssignProcessToJobObject(job.get(), proc.get())) {
    Error err = procLastErr("assign process to job object");
    // A child started running may be gone before it could join; an exited
    // process cannot be assigned. The (empty) job is still the tree.
    const bool exited = (cmd.SysProcAttr.creation_flags & kCreateSuspended) == 0 &&
                        WaitForSingleObject(proc.get(), 0) == WAIT_OBJECT_0;
    if (!exited) return Fail(err);
  }
  auto impl = std::make_unique<Impl>();
  impl->job = std::move(job);
  return std::unique_ptr<OwnedTree>(new OwnedTree(std::move(impl)));
}

// A job object ends with the last handle to it, so a process killed
// outright leaves no tree behind and none is ever recorded to adopt.
Result<std::unique_ptr<OwnedTree>> OwnedTree::Adopt(const RecordedTree&) {
  return Fail(Error::New("adopt process tree: not needed with job objects"));
}

// Kill-on-close ends every member still running when the handle closes.
OwnedTree::~OwnedTree() = default;

Status OwnedTree::Terminate(int exit_code) {
  if (!TerminateJobObject(impl_->job.get(), UINT(exit_code))) return Fail(procLastErr("terminate job object"));
  return {};
}

Status OwnedTree::Signal(int) { return Terminate(int(kKilledExitCode)); }

namespace {

// The ids of the job's members now; the list grows until every one fits.
Result<std::vector<uint32_t>> jobMemberIds(HANDLE job) {
  uint32_t room = 64;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto list = jobs::QueryProcessIds(reinterpret_cast<jobs::Handle>(job), room);
    if (!list) return Fail(list.error());
    if (!list->more_data) return std::move(list->ids);
    room = std::max(room * 2, list->assigned + 16);
  }
  return Fail(Error::New("member list did not settle"));
}

}  // namespace

Status OwnedTree::SignalAllBut(pid_t keep, int) {
  if (keep <= 0) return Fail(Errorf("signal process tree but pid {}: invalid pid", keep));
  // Processes started while a round terminates are listed in the next one;
  // ended processes start no more, so a few rounds are the rule.
  std::vector<uint32_t> ended;
  Error failed;  // the first member that could not be ended
  for (int round = 0; round < 32; ++round) {
    auto ids = jobMemberIds(impl_->job.get());
    if (!ids) return Fail(Wrapf(ids.error(), "signal process tree but pid {}: query job object members", keep));
    bool fresh = false;
    for (uint32_t id : *ids) {
      if (id == uint32_t(keep) || std::find(ended.begin(), ended.end(), id) != ended.end()) continue;
      ended.push_back(id);
      fresh = true;
      // IsProcessInJob takes the limited query right on Windows, but wine
      // asks for the full one; members of this process's job grant both.
      OwnedHandle proc(
          OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, DWORD(id)));
      if (!proc.valid()) continue;  // gone meanwhile
      // The id may have passed to another process since the listing: only
      // a process that is in the job now is ended.
      auto in = jobs::ProcessInJob(reinterpret_cast<jobs::Handle>(proc.get()),
                                   reinterpret_cast<jobs::Handle>(impl_->job.get()));
      if (!in) {
        if (!failed) failed = Wrapf(in.error(), "query job membership of pid {}", id);
      } else if (*in && !TerminateProcess(proc.get(), kKilledExitCode)) {
        const DWORD err = GetLastError();
        // One already on its way out ends as asked.
        if (WaitForSingleObject(proc.get(), 0) != WAIT_OBJECT_0 && !failed) {
          failed = Wrapf(ErrnoErr(int(err)), "terminate pid {}", id);
        }
      }
    }
    if (!fresh) break;
  }
  if (failed) return Fail(Wrapf(failed, "signal process tree but pid {}", keep));
  return {};
}

Result<int> OwnedTree::ActiveProcesses() const {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(impl_->job.get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr)) {
    return Fail(procLastErr("query job object members"));
  }
  return int(info.ActiveProcesses);
}

uintptr_t OwnedTree::NativeJob() const { return reinterpret_cast<uintptr_t>(impl_->job.get()); }

namespace {

// A cancel during the start ends the tree before the child was let run: its
// threads vanish one by one while the process is being ended, so a thread
// listed a moment ago may be gone (or dying) when it is opened or resumed.
// True when the process has ended or ends within a moment; the caller holds
// the child's handle, so the pid names no other process.
bool endedDuringResume(pid_t pid) {
  constexpr DWORD kEndingWaitMs = 2000;
  OwnedHandle p(OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid)));
  return p.valid() && WaitForSingleObject(p.get(), kEndingWaitMs) == WAIT_OBJECT_0;
}

}  // namespace

Status ResumeProcess(pid_t pid) {
  OwnedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snap.valid()) return Fail(procLastErr("snapshot threads"));
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int resumed = 0;
  for (BOOL ok = Thread32First(snap.get(), &te); ok; ok = Thread32Next(snap.get(), &te)) {
    if (te.th32OwnerProcessID != DWORD(pid)) continue;
    OwnedHandle t(OpenThread(THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID));
    if (!t.valid()) {
      const int err = int(GetLastError());
      if (endedDuringResume(pid)) return {};
      return Fail(Wrap(ErrnoErr(err), fmt::format("open thread {}", te.th32ThreadID)));
    }
    if (ResumeThread(t.get()) == DWORD(-1)) {
      const int err = int(GetLastError());
      if (endedDuringResume(pid)) return {};
      return Fail(Wrap(ErrnoErr(err), fmt::format("resume thread {}", te.th32ThreadID)));
    }
    ++resumed;
  }
  if (resumed == 0) {
    // Every thread was gone already; the wait reports the end, as it does
    // for a POSIX child killed before it was reaped.
    if (endedDuringResume(pid)) return {};
    return Fail(Errorf("no threads found for pid {}", pid));
  }
  return {};
}

// ---- detached children -------------------------------------------------------

Result<pid_t> StartDetached(const DetachedSpec& spec) {
  auto found = LookPath(spec.path);
  if (!found) return Fail(found.error());
  Fd out;
  if (!spec.output_file.empty()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE h = CreateFileW(Widen(spec.output_file).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(MakePathError("open", spec.output_file, int(GetLastError())));
    out = Fd(static_cast<int>(reinterpret_cast<intptr_t>(h)));
  } else {
    auto n = OpenNullDevice(true);
    if (!n) return Fail(n.error());
    out = std::move(*n);
  }
  auto in = OpenNullDevice(false);
  if (!in) return Fail(in.error());
  HANDLE std3[3] = {procHandle(in->get()), procHandle(out.get()), procHandle(out.get())};
  std::vector<std::string> args = spec.args.empty() ? std::vector<std::string>{spec.path} : spec.args;
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  auto started = createProcess(*found, args, spec.dir, spec.env, std3, flags | CREATE_BREAKAWAY_FROM_JOB, true);
  if (!started) {
    // A job that forbids breakaway refuses the flag: start inside it then.
    auto* pe = As<PathError>(started.error());
    if (pe == nullptr || pe->code() != ERROR_ACCESS_DENIED) return Fail(started.error());
    started = createProcess(*found, args, spec.dir, spec.env, std3, flags, true);
    if (!started) return Fail(Error::Make<NoBreakawayLaunchError>(started.error()));
  }
  pid_t pid = pid_t(started->pid);
  if (spec.on_exit) {
    // The process handle keeps the exit code readable after the child ended.
    auto h = std::make_shared<OwnedHandle>(std::move(started->process));
    auto watcher = StartThread([h, on_exit = spec.on_exit] {
      auto code = waitExitCode(h->get());
      if (!code) {
        on_exit(code.error());
      } else {
        on_exit(*code == 0 ? Error() : Error::Make<ExitError>(int(*code), 0));
      }
    });
    if (!watcher) {
      // Its end could never be told: it must not run on unwatched.
      TerminateProcess(h->get(), kKilledExitCode);
      WaitForSingleObject(h->get(), INFINITE);
      return Fail(watcher.error());
    }
    watcher->detach();
  }
  return pid;
}

Status KillProcess(pid_t pid) {
  if (pid <= 0) return Fail(ErrnoErr(ERROR_INVALID_PARAMETER));
  OwnedHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid)));
  if (!h.valid()) return Fail(ErrnoErr(int(GetLastError())));
  if (!TerminateProcess(h.get(), 1)) return Fail(ErrnoErr(int(GetLastError())));
  return {};
}

pid_t CurrentProcessID() { return static_cast<pid_t>(::GetCurrentProcessId()); }

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  OwnedHandle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)));
  if (!h.valid()) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours to open
  return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

// ---- a process opened by its id ------------------------------------------------

Result<OpenedProcess> OpenedProcess::Open(pid_t pid) {
  if (pid <= 0) return Fail(ErrnoErr(ERROR_INVALID_PARAMETER));
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, DWORD(pid));
  // One that may be waited for but is not ours to end: its Kill says so.
  if (h == nullptr && GetLastError() == ERROR_ACCESS_DENIED) h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (h == nullptr) return Fail(ErrnoErr(int(GetLastError())));
  OpenedProcess p;
  p.pid_ = pid;
  p.handle_ = Fd(static_cast<int>(reinterpret_cast<intptr_t>(h)));
  return p;
}

void OpenedProcessFailPidfdOpenForTesting(int) {}

bool OpenedProcess::Ended() const {
  if (!handle_.valid()) return true;
  return WaitForSingleObject(procHandle(handle_.get()), 0) == WAIT_OBJECT_0;
}

Status OpenedProcess::Kill() const {
  if (!handle_.valid()) return Fail(ErrnoErr(ERROR_INVALID_PARAMETER));
  if (Ended()) return {};
  if (!TerminateProcess(procHandle(handle_.get()), kKilledExitCode)) {
    const int err = int(GetLastError());
    // Access is denied to a process that is ending as well.
    if (Ended()) return {};
    return Fail(ErrnoErr(err));
  }
  return {};
}

}  // namespace kelm::platform
