#include "support/process_group.h"

#include "support/local_checks.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/tree_members.h"
#else
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#endif

namespace kelm::test {

// The live processes of the group, each as "pid N (image)"; with all
// unset, the first one found only.
std::vector<std::string> liveGroupMembers(pid_t pgid, bool all);

#ifdef _WIN32

namespace {

// A process opened once on its id: its creation time and its state come
// through the one handle, so they are of the same process (a second open
// by id may reach a later holder of the number).
class heldProcess {
 public:
  explicit heldProcess(DWORD pid) : h_(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
  ~heldProcess() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  heldProcess(const heldProcess&) = delete;
  heldProcess& operator=(const heldProcess&) = delete;

  ProcessProbe probe() const {
    ProcessProbe p;
    if (h_ == nullptr) return p;
    p.opened = true;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(h_, &created, &exited, &kernel, &user)) {
      p.created = (ULONGLONG(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
    p.running = running();
    return p;
  }
  bool running() const { return h_ != nullptr && WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }

 private:
  HANDLE h_;
};

// When pid was created (0 when it cannot be asked: gone, or not ours).
ULONGLONG createdAt(DWORD pid) { return heldProcess(pid).probe().created; }

ULONGLONG now() {
  FILETIME t{};
  GetSystemTimeAsFileTime(&t);
  return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// When the test now running began, as a FILETIME count (0 outside a test):
// every process that a test's run starts was created after it.
ULONGLONG currentTestStart() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr || info->result() == nullptr) return 0;
  const long long ms = info->result()->start_timestamp();
  if (ms <= 0) return 0;
  constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
  return kUnixEpochAsFileTime + ULONGLONG(ms) * 10000ULL;
}

std::string narrow(const wchar_t* w) {
  std::string out;
  for (; *w != 0; ++w) out += (*w < 0x80) ? char(*w) : '?';
  return out;
}

// The console host that the system (wine too) starts for a console program
// given a hidden console runs for that console, not for the run: it ends
// by itself once the console has no process left, a moment after the
// run's last one. Under wine, at load, it may still be starting when the
// run's job is emptied, and so be passed over. It counts as alive only
// when it has not ended within the hang guard.
// Such hosts are looked at last, once nothing else of the group is alive.
bool isConsoleHost(const std::string& image) {
  std::string lower = image;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return lower == "conhost.exe";
}

}  // namespace

// Windows has no process groups: the group a test names is the tree its
// leader started, found by parent links in one snapshot of the system
// (tree_members.h has the rules). Parent links outlive the parent, and its
// id is soon handed out again (under wine at once: a run's leader got the
// id of the process that had started wine's services.exe, which then passed
// for a live member; with test programs running side by side in one wine
// prefix, a leader's id went to a process of another program moments after
// the leader ended, before or after the snapshot, or had been another
// program's a moment before the leader got it, whose children then named
// the leader's id as their parent). So every process is judged through one
// handle opened on it after the snapshot, never by its id: it counts when
// it was created before the snapshot, after this test program and the test
// now running began (every process a test starts is) and, below a live
// parent, not before that parent; the leader, which this program started,
// only while this program is its parent.
std::vector<std::string> liveGroupMembers(pid_t pgid, bool all) {
  std::vector<std::string> alive;
  TreeQuery query;
  query.leader = DWORD(pgid);
  query.self = GetCurrentProcessId();
  query.notBefore = std::max(createdAt(query.self), currentTestStart());
  query.snapshotTaken = now();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return alive;
  std::vector<SnapshotRow> rows;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    rows.push_back({pe.th32ProcessID, pe.th32ParentProcessID, narrow(pe.szExeFile)});
  }
  CloseHandle(snap);
  // Held until the console hosts have been waited for.
  std::map<DWORD, std::unique_ptr<heldProcess>> held;
  const auto members = LiveTreeMembers(rows, query, [&](std::uint32_t pid) {
    auto& h = held[pid];
    h = std::make_unique<heldProcess>(pid);
    return h->probe();
  });
  std::vector<const TreeMember*> hosts;  // live console hosts of the group
  for (const TreeMember& m : members) {
    if (isConsoleHost(m.image)) {
      hosts.push_back(&m);
      continue;
    }
    alive.push_back("pid " + std::to_string(m.pid) + " (" + m.image + ")");
    if (!all) return alive;
  }
  for (const TreeMember* m : hosts) {
    const heldProcess& h = *held.at(m->pid);
    if (Eventually([&] { return !h.running(); })) continue;
    alive.push_back("pid " + std::to_string(m->pid) + " (" + m->image + ")");
    if (!all) return alive;
  }
  return alive;
}

namespace {

// The environment block of another process, read from its process
// parameters: the PEB's address from NtQueryInformationProcess, then the
// block itself page by page up to its closing empty entry (a read never
// crosses into a page that may not be mapped). Empty when the process
// cannot be read (gone, not ours, a 32-bit layout).
std::wstring environmentOf(DWORD pid) {
#ifdef _WIN64
  using QueryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return {};
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (h == nullptr) return {};
  std::wstring env;
  PROCESS_BASIC_INFORMATION info{};
  auto read = [&](std::uintptr_t at, void* out, SIZE_T size) {
    SIZE_T got = 0;
    return ReadProcessMemory(h, reinterpret_cast<LPCVOID>(at), out, size, &got) && got == size;
  };
  // x64 layout: PEB.ProcessParameters at 0x20, and the parameters'
  // Environment at 0x80 (the same on Windows 10 and under wine).
  std::uintptr_t params = 0, block = 0;
  if (query(h, ProcessBasicInformation, &info, sizeof info, nullptr) >= 0 && info.PebBaseAddress != nullptr &&
      read(reinterpret_cast<std::uintptr_t>(info.PebBaseAddress) + 0x20, &params, sizeof params) && params != 0 &&
      read(params + 0x80, &block, sizeof block) && block != 0) {
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::size_t kMaxBytes = 1u << 20;
    std::uintptr_t at = block;
    while (env.size() * sizeof(wchar_t) < kMaxBytes) {
      const std::size_t n = (kPage - at % kPage) / sizeof(wchar_t);
      std::wstring chunk(n, L'\0');
      if (!read(at, chunk.data(), n * sizeof(wchar_t))) break;
      env += chunk;
      at += n * sizeof(wchar_t);
      if (env.find(std::wstring(2, L'\0')) != std::wstring::npos) break;
    }
  }
  CloseHandle(h);
  return env;
#else
  (void)pid;
  return {};
#endif
}

}  // namespace

// Every process of the system in one snapshot, each one's environment read
// out of its memory (there is no /proc/<pid>/environ). Wine keeps the block
// where Windows does, so this works under wine too.
std::vector<pid_t> ProcessesWithEnv(std::string_view entry) {
  std::vector<pid_t> out;
  const std::wstring want(entry.begin(), entry.end());  // the markers are ASCII
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  std::vector<DWORD> pids;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) pids.push_back(pe.th32ProcessID);
  CloseHandle(snap);
  const DWORD self = GetCurrentProcessId();
  for (DWORD pid : pids) {
    if (pid == self || pid == 0 || !ProcessAlive(pid_t(pid))) continue;
    const std::wstring env = environmentOf(pid);
    for (std::size_t start = 0; start < env.size();) {
      std::size_t end = env.find(L'\0', start);
      if (end == std::wstring::npos || end == start) break;
      if (std::wstring_view(env).substr(start, end - start) == want) {
        out.push_back(pid_t(pid));
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

bool ProcessAlive(pid_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

namespace {

// NtSuspendProcess or NtResumeProcess: one call that holds or lets go every
// thread, those started meanwhile included (a walk over a thread snapshot
// would miss them).
bool callOnProcess(const char* name, pid_t pid) {
  using Fn = LONG(NTAPI*)(HANDLE);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
  if (fn == nullptr) return false;
  HANDLE h = OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, DWORD(pid));
  if (h == nullptr) return false;
  const bool ok = fn(h) >= 0;
  CloseHandle(h);
  return ok;
}

}  // namespace

bool PauseProcess(pid_t pid) { return callOnProcess("NtSuspendProcess", pid); }
bool ContinueProcess(pid_t pid) { return callOnProcess("NtResumeProcess", pid); }

#else

std::vector<std::string> liveGroupMembers(pid_t pgid, bool all) {
  std::vector<std::string> alive;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != pgid || state == 'Z' || state == 'X') continue;
    alive.push_back("pid " + stat.substr(0, open - 1) + " (" + stat.substr(open + 1, close - open - 1) + ")");
    if (!all) break;
  }
  return alive;
}

bool ProcessAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool PauseProcess(pid_t pid) { return ::kill(pid, SIGSTOP) == 0; }
bool ContinueProcess(pid_t pid) { return ::kill(pid, SIGCONT) == 0; }

std::vector<pid_t> ProcessesWithEnv(std::string_view entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  const pid_t self = ::getpid();
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self || !ProcessAlive(pid)) continue;
    // Another user's processes cannot be read and are not ours to find.
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < block.size()) {
      std::size_t end = block.find('\0', start);
      if (end == std::string::npos) end = block.size();
      if (std::string_view(block).substr(start, end - start) == entry) {
        out.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

#endif

bool ProcessGroupAlive(pid_t pgid) { return !liveGroupMembers(pgid, false).empty(); }

std::string LiveGroupMembers(pid_t pgid) {
  std::string out;
  for (const auto& m : liveGroupMembers(pgid, true)) out += (out.empty() ? "" : ", ") + m;
  return out;
}

}  // namespace kelm::test
