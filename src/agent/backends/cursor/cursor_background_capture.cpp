/*
 * Gives a background shell a job of its own and hands back an object that can poll and end it.
 * captureCursorJobProcess reads the launch job's members, opens the shell, then walks parent links
 * to bring its descendants into the new job. While that runs, captureState owns the process
 * handles and the new job; on success the job passes to cursorWindowsBackgroundProcess. Both work
 * through one shared cursorJobSystem, whose real version forwards to platform::jobs.
 */
#include "agent/backends/cursor/cursor_background_capture.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "agent/process/process_tree.h"
#include "platform/job_objects.h"

namespace kelm::agent {

using Handle = cursorJobSystem::Handle;

// With 300 members and room 256 the first answer is incomplete, and max(512, 364) asks for 512
// next; starting from room 1 the second query asks for max(2, 364) = 364.
kelm::Result<std::set<uint32_t>> cursorJobProcessIDs(cursorJobSystem& sys, Handle job, uint32_t room) {
  room = std::max<uint32_t>(room, 1);
  for (int i = 0; i < kCursorJobProcessIDQueries; i++) {
    auto list = sys.queryJobProcessIds(job, room);
    if (!list) return Fail(Wrap(list.error(), "query job process ids"));
    const size_t listed = std::min<size_t>(list->ids.size(), room);
    // Both tests are needed: a list shorter than the assigned count is incomplete even when the
    // system did not flag it, and using it could miss a descendant.
    if (!list->more_data && listed >= list->assigned) {
      return std::set<uint32_t>(list->ids.begin(), list->ids.begin() + static_cast<std::ptrdiff_t>(listed));
    }
    // Computed in 64 bits so that doubling a large room cannot wrap to a small one; the result is
    // then capped at the 32-bit maximum. The extra 64 leaves space for processes that start
    // between two queries.
    const uint64_t grown = std::max<uint64_t>(uint64_t{room} * 2, uint64_t{list->assigned} + 64);
    room = static_cast<uint32_t>(std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max()));
  }
  return Fail(Error::New("query job process ids: member list did not settle"));
}

namespace {

class cursorRealJobSystem final : public cursorJobSystem {
 public:
  explicit cursorRealJobSystem(std::shared_ptr<ownedProcessTree> tree) : tree_(std::move(tree)) {}

  std::optional<Handle> launchJob() override {
    if (!tree_ || !tree_->job) return std::nullopt;
    const Handle h = tree_->job->NativeJob();
    // A native handle of 0 counts as no launch job, which makes the capture refuse with
    // errCursorBackgroundNotOwned.
    return h != 0 ? std::optional(h) : std::nullopt;
  }
  kelm::Result<cursorJobIdList> queryJobProcessIds(Handle job, uint32_t room) override {
    auto l = platform::jobs::QueryProcessIds(job, room);
    if (!l) return Fail(l.error());
    return cursorJobIdList{l->more_data, l->assigned, std::move(l->ids)};
  }
  kelm::Result<Handle> openProcess(uint32_t access, bool inherit, uint32_t pid) override {
    return platform::jobs::OpenProcessById(access, inherit, pid);
  }
  kelm::Result<uint64_t> processCreated(Handle p) override { return platform::jobs::ProcessCreated(p); }
  kelm::Result<bool> processInJob(Handle p, Handle job) override { return platform::jobs::ProcessInJob(p, job); }
  kelm::Result<std::map<uint32_t, uint32_t>> processParents() override { return platform::jobs::ProcessParents(); }
  kelm::Result<Handle> createJob() override { return platform::jobs::CreateJob(); }
  Status assignProcess(Handle job, Handle p) override { return platform::jobs::AssignProcess(job, p); }
  Status setKillOnClose(Handle job) override { return platform::jobs::SetKillOnClose(job); }
  Status terminateJob(Handle job, uint32_t code) override { return platform::jobs::TerminateJob(job, code); }
  kelm::Result<int> activeProcesses(Handle job) override { return platform::jobs::ActiveProcesses(job); }
  void closeHandle(Handle h) override { platform::jobs::CloseJobHandle(h); }

 private:
  std::shared_ptr<ownedProcessTree> tree_;  // keeps the launch job's handle valid
};

class cursorWindowsBackgroundProcess final : public cursorBackgroundProcessPlatform {
 public:
  // Takes over the job handle, which close() gives back. The clock is held by reference and must
  // outlive this object.
  cursorWindowsBackgroundProcess(std::shared_ptr<cursorJobSystem> sys, Handle job, Clock& clock)
      : sys_(std::move(sys)), job_(job), clock_(clock) {}

  kelm::Result<bool> alive() override {
    auto n = sys_->activeProcesses(job_);
    if (!n) return Fail(n.error());
    return *n > 0;
  }

  Status terminate() override {
    if (auto st = sys_->terminateJob(job_, 1); !st) return st;
    // The wait starts after the terminate request, because the members may still be exiting when
    // that call returns.
    const TimePoint deadline = clock_.Now() + kCursorTerminateWait;
    while (true) {
      auto n = sys_->activeProcesses(job_);
      if (!n) return Fail(n.error());
      if (*n == 0) return {};
      // Checked after the count, so a job that empties during the last poll interval still
      // succeeds.
      if (clock_.Now() >= deadline) break;
      (void)clock_.NewTimer(kCursorTerminatePoll)->Wait(Background());
    }
    // The job stays open: Close (kill-on-close) is the last resort.
    return Fail(Error::New("Cursor background job did not exit after one second"));
  }

  // Closing the job's handle ends what is still in it (kill-on-close).
  void close() override { sys_->closeHandle(job_); }

 private:
  std::shared_ptr<cursorJobSystem> sys_;
  Handle job_;
  Clock& clock_;
};

// The handle stays open for the whole walk, and Windows does not reuse a pid while a handle to its
// process is open. That keeps pid valid for matching parent links.
struct heldProcess {
  uint32_t pid = 0;
  Handle handle = 0;
  uint64_t created = 0;
};

// Everything a capture opened; closed on every way out.
class captureState {
 public:
  explicit captureState(cursorJobSystem& sys) : sys_(sys) {}
  // A copy would close the same handles a second time.
  captureState(const captureState&) = delete;
  captureState& operator=(const captureState&) = delete;
  ~captureState() {
    for (const auto& h : held) sys_.closeHandle(h.handle);
    // Reached with a job only when the capture failed; without kill-on-close set, closing it
    // leaves the processes running.
    if (job) sys_.closeHandle(*job);
  }

  // Opens pid and checks it is still in the launch job.
  kelm::Result<heldProcess> openMember(uint32_t pid, Handle launch) {
    auto h = sys_.openProcess(kCursorProcessAccess, false, pid);
    if (!h) return Fail(h.error());
    auto created = sys_.processCreated(*h);
    if (!created) {
      sys_.closeHandle(*h);
      return Fail(created.error());
    }
    // Membership is asked again through the open handle, since the pid may have passed to another
    // process after the listing. Until the handle is in held, each failure has to close it here.
    auto in = sys_.processInJob(*h, launch);
    if (!in || !*in) {
      sys_.closeHandle(*h);
      return Fail(in ? errCursorBackgroundNotOwned() : in.error());
    }
    held.push_back({pid, *h, *created});
    return held.back();
  }

  std::vector<heldProcess> held;
  std::optional<Handle> job;  // the new job until it is handed out

 private:
  cursorJobSystem& sys_;
};

}  // namespace

std::shared_ptr<cursorJobSystem> newCursorWindowsJobSystem(const platform::Cmd& cmd) {
  return std::make_shared<cursorRealJobSystem>(lookupProcessTree(cmd));
}

kelm::Result<std::shared_ptr<cursorBackgroundProcess>> captureCursorJobProcess(std::shared_ptr<cursorJobSystem> sys,
                                                                               int64_t agent, int64_t pid,
                                                                               Clock& clock) {
  // The upper bound must come before the cast to 32 bits below: 2^32 + 20 would otherwise become
  // pid 20 and capture an unrelated process.
  if (agent <= 0 || pid <= 0 || pid > int64_t{std::numeric_limits<uint32_t>::max()} || pid == agent) {
    return Fail(errCursorBackgroundNotOwned());
  }
  const auto launch = sys->launchJob();
  if (!launch) return Fail(errCursorBackgroundNotOwned());
  const auto root_pid = static_cast<uint32_t>(pid);

  captureState st(*sys);
  auto members = cursorJobProcessIDs(*sys, *launch);
  if (!members) return Fail(members.error());
  if (!members->contains(root_pid)) return Fail(errCursorBackgroundNotOwned());
  auto root = st.openMember(root_pid, *launch);
  if (!root) return Fail(root.error());
  auto job = sys->createJob();
  if (!job) return Fail(job.error());
  st.job = *job;
  // The shell joins before its children are listed, so children it starts from now on are born in
  // the new job and the walk has to find just the earlier ones.
  if (auto a = sys->assignProcess(*job, root->handle); !a) return Fail(a.error());

  // Breadth first over the running descendants. Members and parents are read
  // afresh at each step: the tree changes while it is walked.
  std::deque<heldProcess> queue{*root};
  std::set<uint32_t> seen{root_pid};
  // Take agent 10 with children 20 and 40, where shell 20 has children 30 and 31. The walk assigns
  // 30 and 31 after 20; 40 is not opened, because its parent 10 is never queued.
  while (!queue.empty()) {
    const heldProcess cur = queue.front();
    queue.pop_front();
    auto now = cursorJobProcessIDs(*sys, *launch);
    if (!now) return Fail(now.error());
    auto parents = sys->processParents();
    if (!parents) return Fail(parents.error());
    for (uint32_t m : *now) {
      if (seen.contains(m)) continue;
      auto p = parents->find(m);
      if (p == parents->end() || p->second != cur.pid) continue;
      auto h = st.openMember(m, *launch);
      if (!h && !Is(h.error(), errCursorBackgroundNotOwned())) {
        // It may have exited between the listing and the open.
        auto again = cursorJobProcessIDs(*sys, *launch);
        if (!again) return Fail(again.error());
        if (!again->contains(m)) continue;
        // A second failure fails the whole capture, since going on would leave a running
        // descendant outside the new job.
        h = st.openMember(m, *launch);
        if (!h && !Is(h.error(), errCursorBackgroundNotOwned())) {
          return Fail(Wrapf(h.error(), "open launch member {}", m));
        }
      }
      if (!h) continue;  // left the launch job: not ours to take
      // A process older than its supposed parent holds a reused pid.
      if (h->created < cur.created) continue;
      seen.insert(m);
      auto in_new = sys->processInJob(h->handle, *job);
      if (!in_new) return Fail(in_new.error());
      // Started after its parent joined: already in the new job, and so are
      // its own children.
      if (*in_new) continue;
      if (auto a = sys->assignProcess(*job, h->handle); !a) return Fail(a.error());
      queue.push_back(*h);
    }
  }
  if (auto k = sys->setKillOnClose(*job); !k) return Fail(k.error());
  // Ownership leaves captureState here, so its destructor closes just the process handles; the
  // local job still holds the value passed on below.
  st.job.reset();
  // The system moves into the returned object, which keeps it alive while captureState closes its
  // handles through a reference to it.
  return std::make_shared<cursorBackgroundProcess>(
      std::make_unique<cursorWindowsBackgroundProcess>(std::move(sys), *job, clock));
}

}  // namespace kelm::agent
