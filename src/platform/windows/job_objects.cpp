// Windows half of the job-object layer used to capture background process
// trees into jobs of their own.
#include "platform/job_objects.h"

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "platform/process.h"

namespace kelm::platform::jobs {

namespace {

HANDLE jobHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Error jobLastError() { return ErrnoErr(int(GetLastError())); }

using IsProcessInJobFn = BOOL(WINAPI*)(HANDLE, HANDLE, PBOOL);

// Looked up by name on first use, so that the import table does not depend on it.
IsProcessInJobFn isProcessInJob() {
  // The static initialises once, even under concurrent first calls, and a failed lookup is kept as
  // null, which ProcessInJob turns into a failure.
  static const IsProcessInJobFn fn = [] {
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    return k32 ? reinterpret_cast<IsProcessInJobFn>(reinterpret_cast<void*>(GetProcAddress(k32, "IsProcessInJob")))
               : nullptr;
  }();
  return fn;
}

}  // namespace

// Makes one query with space for room ids. If the job holds more, the result has more_data set,
// assigned filled in and ids empty, so a caller can retry with a larger room.
Result<IdList> QueryProcessIds(Handle job, uint32_t room) {
  if (room < 1) room = 1;
  // One 8-byte header (assigned, listed) and room 8-byte ids.
  std::vector<ULONG_PTR> buf(size_t{room} + 1);
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
  IdList out;
  if (!QueryInformationJobObject(jobHandle(job), JobObjectBasicProcessIdList, list,
                                 DWORD(buf.size() * sizeof(ULONG_PTR)), nullptr)) {
    const DWORD err = GetLastError();
    if (err != ERROR_MORE_DATA) return Fail(ErrnoErr(int(err)));
    out.more_data = true;
    out.assigned = list->NumberOfAssignedProcesses;
    return out;
  }
  out.assigned = list->NumberOfAssignedProcesses;
  // The reported count is capped at room so the loop stays inside the buffer: with room 4 and a
  // count of 6, four ids are read.
  const DWORD listed = list->NumberOfProcessIdsInList < room ? list->NumberOfProcessIdsInList : room;
  for (DWORD i = 0; i < listed; i++) out.ids.push_back(uint32_t(list->ProcessIdList[i]));
  return out;
}

// The caller owns the returned handle and must close it.
Result<Handle> OpenProcessById(uint32_t access, bool inherit, uint32_t pid) {
  HANDLE h = OpenProcess(DWORD(access), inherit ? TRUE : FALSE, DWORD(pid));
  if (h == nullptr) return Fail(jobLastError());
  return reinterpret_cast<Handle>(h);
}

Result<uint64_t> ProcessCreated(Handle process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(jobHandle(process), &created, &exited, &kernel, &user)) return Fail(jobLastError());
  // Widening to 64 bits must come before the shift, or the high half would be lost: high 1 and low
  // 2 give 4294967298. The unit is 100 ns ticks since 1601, and together with the pid it tells a
  // process from a later one reusing that id.
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// A null job handle asks whether the process is in any job at all.
Result<bool> ProcessInJob(Handle process, Handle job) {
  auto fn = isProcessInJob();
  if (fn == nullptr) return Fail(jobLastError());
  BOOL in = FALSE;
  if (!fn(jobHandle(process), jobHandle(job), &in)) return Fail(jobLastError());
  return in != FALSE;
}

// Maps each process id to its parent's id from one snapshot. Windows keeps the parent id after the
// parent exits, so it may be absent from the keys or belong to an unrelated newer process.
Result<std::map<uint32_t, uint32_t>> ProcessParents() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return Fail(jobLastError());
  std::map<uint32_t, uint32_t> out;
  PROCESSENTRY32W pe{};
  // Process32FirstW fails unless dwSize is set first.
  pe.dwSize = sizeof pe;
  if (!Process32FirstW(snap, &pe)) {
    // The error is read before CloseHandle, which may overwrite it.
    Error e = jobLastError();
    CloseHandle(snap);
    return Fail(e);
  }
  while (true) {
    out[uint32_t(pe.th32ProcessID)] = uint32_t(pe.th32ParentProcessID);
    if (!Process32NextW(snap, &pe)) {
      const DWORD err = GetLastError();
      CloseHandle(snap);
      // Running out of entries is the normal end; another error discards the partial map.
      if (err == ERROR_NO_MORE_FILES) return out;
      return Fail(ErrnoErr(int(err)));
    }
  }
}

Result<Handle> CreateJob() {
  HANDLE h = CreateJobObjectW(nullptr, nullptr);
  if (h == nullptr) return Fail(jobLastError());
  return reinterpret_cast<Handle>(h);
}

Status AssignProcess(Handle job, Handle process) {
  if (!AssignProcessToJobObject(jobHandle(job), jobHandle(process))) return Fail(jobLastError());
  return {};
}

// Writes a zeroed structure with this one flag, replacing the job's earlier extended limits. Call
// it before AllowBreakaway, whose flag it would otherwise clear.
Status SetKillOnClose(Handle job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(jobHandle(job), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return Fail(jobLastError());
  }
  return {};
}

Status AllowBreakaway(Handle job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  // Reading the current limits first keeps flags already set, such as kill-on-close.
  if (!QueryInformationJobObject(jobHandle(job), JobObjectExtendedLimitInformation, &info, sizeof info, nullptr)) {
    return Fail(jobLastError());
  }
  info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(jobHandle(job), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return Fail(jobLastError());
  }
  return {};
}

Status TerminateJob(Handle job, uint32_t exit_code) {
  if (!TerminateJobObject(jobHandle(job), UINT(exit_code))) return Fail(jobLastError());
  return {};
}

Result<int> ActiveProcesses(Handle job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(jobHandle(job), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
    return Fail(jobLastError());
  }
  return int(info.ActiveProcesses);
}

// On a job with kill-on-close set, closing its last handle ends the processes still in it.
void CloseJobHandle(Handle h) { CloseHandle(jobHandle(h)); }

}  // namespace kelm::platform::jobs
