// POSIX has no job objects; owned trees and background shells use /proc
// there (see process.h and proc_scan.h).
#include "platform/job_objects.h"

namespace kelm::platform::jobs {

namespace {
// Built anew for each call, so every function below that returns a result fails with the same
// text.
Error unsupported() { return Error::New("job objects: not supported on this system"); }
}  // namespace

// Parameters stay unnamed here and below because none is read: the answer is the same for any
// handle or id.
Result<IdList> QueryProcessIds(Handle, uint32_t) { return Fail(unsupported()); }
Result<Handle> OpenProcessById(uint32_t, bool, uint32_t) { return Fail(unsupported()); }
Result<uint64_t> ProcessCreated(Handle) { return Fail(unsupported()); }
Result<bool> ProcessInJob(Handle, Handle) { return Fail(unsupported()); }
Result<std::map<uint32_t, uint32_t>> ProcessParents() { return Fail(unsupported()); }
Result<Handle> CreateJob() { return Fail(unsupported()); }
Status AssignProcess(Handle, Handle) { return Fail(unsupported()); }
Status SetKillOnClose(Handle) { return Fail(unsupported()); }
Status AllowBreakaway(Handle) { return Fail(unsupported()); }
Status TerminateJob(Handle, uint32_t) { return Fail(unsupported()); }
Result<int> ActiveProcesses(Handle) { return Fail(unsupported()); }
// There is no result to carry an error, and CreateJob hands out no handle, so nothing needs
// releasing.
void CloseJobHandle(Handle) {}

}  // namespace kelm::platform::jobs
