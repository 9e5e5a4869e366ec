/*
 * Starts agent processes in trees that can be ended as a whole, and keeps each tree in a
 * mutex-guarded map under the address of its command. startOwnedProcessTree starts the child,
 * records its tree and lets it run; signalling and waiting look the record up; releaseProcessGroup
 * removes it and ends what is left. The record also holds the count in the context's watch, which
 * is how a waiting owner learns of the release. A started command needs its release, or its record
 * stays in the map.
 */
#include "agent/process/process_tree.h"

#include <signal.h>

#include <map>
#include <mutex>
#include <thread>


namespace kelm::agent {

namespace {

// The key serves only as an address and is never followed. The trees are shared so that one found
// by a lookup outlives its removal from the map.
struct treeTable {
  std::mutex mu;
  std::map<const platform::Cmd*, std::shared_ptr<ownedProcessTree>> trees;
};

treeTable& table() {
  static treeTable t;
  return t;
}

}  // namespace

namespace {

constexpr std::string_view kProcessTreeWatchKey = "kelm.agent.processTreeWatch";

}  // namespace

int processTreeWatch::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void processTreeWatch::add() {
  std::lock_guard lock(mu_);
  ++pending_;
}

// The count drops before the wake-up is sent, so a woken waiter reads the new value. A full
// channel already holds a wake-up, so a failed send loses nothing.
void processTreeWatch::done() {
  {
    std::lock_guard lock(mu_);
    --pending_;
  }
  (void)changed_->try_send(true);
}

bool processTreeWatch::waitReleased(const Context& ctx, Duration limit, Clock& clock) {
  // One timer spans all rounds of the loop, so repeated wake-ups do not extend the limit.
  auto timer = clock.NewTimer(limit);
  for (;;) {
    if (pending() <= 0) {
      timer->Stop();
      return true;
    }
    auto which = Select(ctx, {RecvCase(*changed_), TimerCase(*timer)});
    // No result means ctx is done, and 1 is the timer. The count is read once more, so a release
    // at that very moment still yields true. A channel wake-up goes round again, as other trees
    // may still count.
    if (!which || *which == 1) return pending() <= 0;
  }
}

Context withProcessTreeWatch(const Context& ctx, std::shared_ptr<processTreeWatch> watch) {
  return WithValue(ctx, kProcessTreeWatchKey, std::move(watch));
}

kelm::Result<int> ownedProcessTree::activeProcesses() const {
  auto n = job->ActiveProcesses();
  if (!n) return Fail(n.error());  // names the query: "query job object members: …" on Windows
  return n;
}

Status ownProcessTree(platform::Cmd& cmd) {
  auto job = platform::OwnedTree::Own(cmd);
  if (!job) return Fail(job.error());
  auto tree = std::make_shared<ownedProcessTree>();
  if (const auto* watch = cmd.context().ValueAs<std::shared_ptr<processTreeWatch>>(kProcessTreeWatchKey);
      watch && *watch) {
    (*watch)->add();
    // A shared_ptr made with a deleter runs it even for a null pointer, so done() is called once,
    // when the last copy goes. The captured copy keeps the watch alive until then.
    tree->watchHold = std::shared_ptr<void>(nullptr, [w = *watch](void*) { w->done(); });
  }
  tree->job = std::move(*job);
  tree->pid = cmd.Pid();
  std::lock_guard lock(table().mu);
  // Replaces a record left under the same address by an earlier command.
  table().trees[&cmd] = std::move(tree);
  return {};
}

Status resumeProcess(pid_t pid) { return platform::ResumeProcess(pid); }

namespace {

// Becomes a subreaper once per process; the first caller's logger hears
// about a failure.
void becomeSubreaperOnce(const Logger* logger) {
  static std::once_flag once;
  std::call_once(once, [logger] {
    if (auto st = platform::BecomeChildSubreaper(); !st && logger) {
      logger->Warn("could not adopt orphaned agent processes; a descendant that detaches may outlive its run",
                   {{"error", st.error()}});
    }
  });
}

}  // namespace

Status startOwnedProcessTree(platform::Cmd& cmd, const Logger* logger) {
  becomeSubreaperOnce(logger);
  platform::PrepareOwnedStart(cmd.SysProcAttr);
  if (auto st = cmd.Start(); !st) return st;
  // Ownership comes before resumeProcess, so a child held suspended cannot start anything outside
  // the tree. On failure there is no record, and signalProcessGroup falls back to the direct
  // child.
  if (auto st = ownProcessTree(cmd); !st && logger) {
    logger->Warn(
        "could not take ownership of the agent process tree; cancelling or timing out this process "
        "will kill only the direct child and can leave its descendants running",
        {{"error", st.error()}, {"pid", cmd.Pid()}, {"executable", cmd.Path}});
  }
  if (auto st = resumeProcess(cmd.Pid()); !st) {
    // The release ends an owned tree; Kill covers the case where none was owned, and Wait reaps
    // the child.
    releaseProcessGroup(cmd);
    (void)cmd.Kill();
    (void)cmd.Wait();
    return Fail(Wrap(st.error(), "resume suspended child"));
  }
  return {};
}

std::shared_ptr<ownedProcessTree> lookupProcessTree(const platform::Cmd& cmd) {
  std::lock_guard lock(table().mu);
  auto it = table().trees.find(&cmd);
  // A differing pid means that the record belongs to an earlier command at this address.
  if (it == table().trees.end() || it->second->pid != cmd.Pid()) return nullptr;
  return it->second;
}

void signalProcessGroup(platform::Cmd& cmd, int sig) {
  if (!cmd.started()) return;
  if (auto tree = lookupProcessTree(cmd)) {
    if (tree->job->Signal(sig)) return;
  }
  (void)cmd.Signal(sig);
}

void signalProcessGroupExceptLeader(platform::Cmd& cmd, int sig, const Logger* logger) {
  if (!cmd.started()) return;
  // A leader already waited for is no longer there to keep (and its pid
  // may name another process by now): the whole tree goes.
  if (cmd.exited()) return signalProcessGroup(cmd, sig);
  auto tree = lookupProcessTree(cmd);
  // No fallback to the direct child here, since that is the one process to be spared.
  if (!tree) return;
  if (auto st = tree->job->SignalAllBut(cmd.Pid(), sig); !st && logger) {
    logger->Warn("could not end the processes the agent started", {{"error", st.error()}, {"pid", cmd.Pid()}});
  }
}

bool waitProcessGroupGone(platform::Cmd& cmd, Duration d, Clock& clock) {
  if (!cmd.started()) return false;
  auto tree = lookupProcessTree(cmd);
  if (!tree) return false;
  TimePoint deadline = clock.Now() + d;
  for (;;) {
    auto n = tree->activeProcesses();
    if (!n) return false;
    // Checked before the deadline, so even a zero d gets one query and can return true.
    if (*n == 0) return true;
    if (clock.Now() >= deadline) return false;
    if (!Sleep(Background(), std::chrono::milliseconds(10), clock)) return false;
  }
}

void releaseProcessGroup(platform::Cmd& cmd, Clock& clock) {
  std::shared_ptr<ownedProcessTree> tree;
  {
    std::lock_guard lock(table().mu);
    auto it = table().trees.find(&cmd);
    if (it == table().trees.end()) return;
    // Moved out and erased under the lock, so a second caller finds nothing. The job is closed and
    // the watch's count dropped when the last holder lets go, here at the earliest after the loop
    // below.
    tree = std::move(it->second);
    table().trees.erase(it);
  }
  // Closing the tree ends everything still in it; done outside the lock.
  if (tree->pid != cmd.Pid()) return;
  // A killed member exits a moment later; the run's outcome is reported
  // only once nothing of it runs any more.
  const TimePoint deadline = clock.Now() + kReleaseWaitBound;
  // Terminates on each pass, so members that appeared since the last poll are hit too.
  for (;;) {
    if (!tree->job->Terminate(1)) break;
    auto n = tree->activeProcesses();
    if (!n || *n == 0 || clock.Now() >= deadline) break;
    if (!Sleep(Background(), std::chrono::milliseconds(10), clock)) break;
  }
}

void endUnwaitedCommand(platform::Cmd& cmd, const std::vector<std::shared_ptr<platform::PipeReader>>& pipes) {
  if (!cmd.started()) return;
  // Killing comes first, and through this function, because a command without a recorded tree
  // would get nothing from releaseProcessGroup.
  signalProcessGroup(cmd, SIGKILL);
  for (const auto& p : pipes) {
    if (p) p->Abandon();
  }
  (void)cmd.Wait();
  releaseProcessGroup(cmd);
}

}  // namespace kelm::agent
