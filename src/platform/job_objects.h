#pragma once
// Windows job objects and processes beyond an owned tree: what is needed to
// move a running process tree out of one job into a new one (listing a
// job's members, opening processes by id, creation times, a snapshot of
// parent ids, new jobs with kill-on-close). Handles are opaque numbers; each
// one returned must be closed with CloseJobHandle once. Errors are the
// system's (ErrnoErr of GetLastError), unwrapped, so callers can word them.
//
// Only Windows has these; every call of the POSIX half fails with
// "job objects: not supported on this system".

#include <cstdint>
#include <map>
#include <vector>

#include "base/error.h"

namespace kelm::platform::jobs {

using Handle = uintptr_t;

// One answer of the JobObjectBasicProcessIdList query with room for `room` ids.
struct IdList {
  bool more_data = false;     // ERROR_MORE_DATA: the room was too small
  uint32_t assigned = 0;      // processes assigned to the job
  std::vector<uint32_t> ids;  // the ids listed (no more than room)
};
Result<IdList> QueryProcessIds(Handle job, uint32_t room);
Result<Handle> OpenProcessById(uint32_t access, bool inherit, uint32_t pid);
// Creation time in 100-nanosecond units.
Result<uint64_t> ProcessCreated(Handle process);
Result<bool> ProcessInJob(Handle process, Handle job);
// Process id to parent id from one toolhelp snapshot of every process.
Result<std::map<uint32_t, uint32_t>> ProcessParents();
// A new unnamed job with default security and no limits.
Result<Handle> CreateJob();
Status AssignProcess(Handle job, Handle process);
// The only limit: end every member when the last handle closes.
Status SetKillOnClose(Handle job);
// Adds to the job's limits that a member may start a child outside the job
// when it asks to (CREATE_BREAKAWAY_FROM_JOB), as a detached daemon does.
// Without it that request is refused and the child stays in the job.
Status AllowBreakaway(Handle job);
Status TerminateJob(Handle job, uint32_t exit_code);
// Live members (JobObjectBasicAccountingInformation).
Result<int> ActiveProcesses(Handle job);
void CloseJobHandle(Handle h);

}  // namespace kelm::platform::jobs
