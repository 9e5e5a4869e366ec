#pragma once
// Capture of a background shell into a job object of its own (Windows).
// The deciding logic is written against cursorJobSystem, a small set of job
// and process operations, so it can be driven by a scripted system in tests
// on any platform; the Windows build supplies the real calls.
//
// A capture finds the shell among the members of the launch job that holds
// cursor-agent's tree, moves it and its running descendants into a new job,
// and only then sets kill-on-close on that job: a capture that fails part
// way closes the new job without ending anything, and the processes go on
// under the launch job.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "agent/backends/cursor/cursor_background_process.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/process.h"

namespace kelm::agent {

// PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_QUERY_LIMITED_INFORMATION:
// enough to assign a process to a job and read its creation time.
inline constexpr uint32_t kCursorProcessAccess = 0x1101;
// Room of the first member-id query; each retry grows it.
inline constexpr uint32_t kCursorJobProcessIDCapacity = 256;
inline constexpr int kCursorJobProcessIDQueries = 8;

// One answer of the job's process-id list query.
struct cursorJobIdList {
  bool more_data = false;       // the system said the buffer was too small
  uint32_t assigned = 0;        // processes assigned to the job
  std::vector<uint32_t> ids;    // ids listed (at most the room asked for)
};

// The job and process operations a capture needs. Handles are opaque
// numbers; each one a call returns must be given to closeHandle once.
// Errors are the system's, unchanged.
class cursorJobSystem {
 public:
  using Handle = uintptr_t;
  virtual ~cursorJobSystem() = default;

  // The launch job of the run's cursor-agent, when it has one. Owned by the
  // process-tree table: never closed by the capture.
  virtual std::optional<Handle> launchJob() = 0;
  virtual kelm::Result<cursorJobIdList> queryJobProcessIds(Handle job, uint32_t room) = 0;
  // The replaceable open slot of the capture (cursorOpenProcess).
  virtual kelm::Result<Handle> openProcess(uint32_t access, bool inherit, uint32_t pid) = 0;
  // Creation time in 100-nanosecond units.
  virtual kelm::Result<uint64_t> processCreated(Handle process) = 0;
  virtual kelm::Result<bool> processInJob(Handle process, Handle job) = 0;
  // Process id to parent id, from one snapshot of every process.
  virtual kelm::Result<std::map<uint32_t, uint32_t>> processParents() = 0;
  virtual kelm::Result<Handle> createJob() = 0;
  virtual Status assignProcess(Handle job, Handle process) = 0;
  virtual Status setKillOnClose(Handle job) = 0;
  virtual Status terminateJob(Handle job, uint32_t exit_code) = 0;
  virtual kelm::Result<int> activeProcesses(Handle job) = 0;
  virtual void closeHandle(Handle h) = 0;
};

// The real system for the run of cmd: its launch job is the job of cmd's
// owned tree (kept alive by the returned object). On POSIX every operation
// fails and there is no launch job.
std::shared_ptr<cursorJobSystem> newCursorWindowsJobSystem(const platform::Cmd& cmd);

// The member ids of job: the query is made with room for `room` ids (at
// least 1), growing to max(2 × room, assigned + 64) while the list is
// incomplete, at most kCursorJobProcessIDQueries times. Errors: "query job
// process ids: <cause>", "query job process ids: member list did not settle".
kelm::Result<std::set<uint32_t>> cursorJobProcessIDs(cursorJobSystem& sys, cursorJobSystem::Handle job,
                                                     uint32_t room = kCursorJobProcessIDCapacity);

// Captures pid (as reported by the agent) of the cursor-agent process
// `agent` (0 when it never started) into a new kill-on-close job.
// errCursorBackgroundNotOwned for a pid that is 0, negative, above 32 bits,
// the agent's own, not a member of the launch job or no longer in it when
// opened, or when there is no launch job; "open launch member <pid>: <cause>"
// for a descendant that stays in the launch job but cannot be opened twice;
// other system errors unchanged. Every process handle it opened is closed on
// every way out; the new job survives only on success. The handle's
// Terminate polls activeProcesses every 10 ms on clock for one second.
kelm::Result<std::shared_ptr<cursorBackgroundProcess>> captureCursorJobProcess(std::shared_ptr<cursorJobSystem> sys,
                                                                               int64_t agent, int64_t pid,
                                                                               Clock& clock = RealClock());

}  // namespace kelm::agent
