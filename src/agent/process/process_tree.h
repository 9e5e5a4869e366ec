#pragma once
// Owned process trees. An agent program starts shells, language servers and
// browsers of its own; cancelling a run must end all of them, not only the
// direct child. Every agent process is therefore started into a tree this
// process owns (a job object; on Linux the equivalent of platform::OwnedTree,
// which also holds descendants that call setsid or double-fork), recorded in
// one process-wide table keyed by its command until it is released.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/process.h"

namespace kelm::agent {

// The owned trees started for one piece of work (a task's run) and not yet
// released. The work's context carries it (withProcessTreeWatch); every
// tree started from a command bound to that context, or to one derived
// from it, counts from the moment it is owned until releaseProcessGroup has
// ended it and waited for it (or, for a tree never released, until its
// record is dropped). The owner of the work waits on it before reporting
// the work's outcome, so that no report overtakes the release of a tree.
// Safe for concurrent use.
class processTreeWatch {
 public:
  // Live trees.
  int pending() const;
  // Waits until no tree counts (true; at once when none ever did), ctx is
  // done or limit has passed on clock (false).
  bool waitReleased(const Context& ctx, Duration limit, Clock& clock);

  // For the tree table: a tree starts or stops counting.
  void add();
  void done();

 private:
  mutable std::mutex mu_;
  int pending_ = 0;
  std::shared_ptr<Chan<bool>> changed_ = std::make_shared<Chan<bool>>(1);
};

// ctx carrying watch: the trees of commands bound to it count there.
Context withProcessTreeWatch(const Context& ctx, std::shared_ptr<processTreeWatch> watch);

struct ownedProcessTree {
  // Counts the tree in its context's watch while this object lives;
  // declared before job, so the count drops only after the job is closed.
  std::shared_ptr<void> watchHold;
  std::unique_ptr<platform::OwnedTree> job;
  pid_t pid = -1;  // the child it was made for; guards against a reused command address

  // Live processes in the tree.
  kelm::Result<int> activeProcesses() const;
};

// How long releaseProcessGroup waits for the last member to be gone.
inline constexpr Duration kReleaseWaitBound = std::chrono::seconds(2);

// Starts cmd inside a new owned tree. Fails only when the process did not
// start (the start error, unchanged) or could not be let run. A tree that
// cannot be owned is logged and the run goes on with the direct child only.
// The first call makes this process a child subreaper (Linux), so orphans of
// an owned tree are adopted here rather than by init; a failure to become one
// is logged once.
Status startOwnedProcessTree(platform::Cmd& cmd, const Logger* logger);
// Records the tree of a started command in the table.
Status ownProcessTree(platform::Cmd& cmd);
Status resumeProcess(pid_t pid);

std::shared_ptr<ownedProcessTree> lookupProcessTree(const platform::Cmd& cmd);

// Ends the command's whole tree; with no tree on record only the direct
// child. Nothing for a command that never started.
void signalProcessGroup(platform::Cmd& cmd, int sig);
// Ends, with sig, every member of the command's tree but the command's own
// process, which keeps its chance to end by itself (a tool the agent
// started goes at once, the agent stays). Once the command has been waited
// for there is no leader left to keep, and the whole tree is signalled as
// signalProcessGroup does. Nothing for a command that never started or has
// no tree on record; a failure is logged to logger when one is given.
void signalProcessGroupExceptLeader(platform::Cmd& cmd, int sig, const Logger* logger = nullptr);
// True once the tree is empty; false at the deadline, on a query failure or
// when the command has no tree. Polls every 10 ms.
bool waitProcessGroupGone(platform::Cmd& cmd, Duration d, Clock& clock = RealClock());
// Forgets the tree and ends whatever is still in it, then waits until no
// member is alive (at most kReleaseWaitBound on clock, killing again at every
// poll), so that what the caller reports next is not overtaken by a member
// still exiting. Safe from any thread; a second call does nothing.
void releaseProcessGroup(platform::Cmd& cmd, Clock& clock = RealClock());
// Ends, on this thread, a started command whose run cannot go on (a thread
// the run needs could not be made) and that nothing waits for yet: its whole
// tree is killed, the given pipes of its output are given up (a reader
// already on one ends at once, and Wait does not wait for pipes nobody
// reads), the child is reaped and its tree released. Nothing of the command
// runs when it returns. Nothing for a command that never started.
void endUnwaitedCommand(platform::Cmd& cmd, const std::vector<std::shared_ptr<platform::PipeReader>>& pipes = {});

}  // namespace kelm::agent
