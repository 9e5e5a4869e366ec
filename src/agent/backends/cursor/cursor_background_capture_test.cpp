#include "agent/backends/cursor/cursor_background_capture.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::agent {
namespace cursor_background_capture_test {
namespace {

using namespace std::chrono_literals;

// A scripted Windows: processes with parents, creation times and job
// membership, and a log of the calls that change anything.
class scriptedJobs final : public cursorJobSystem {
 public:
  struct proc {
    uint32_t parent = 0;
    uint64_t created = 0;
    bool in_launch = true;
    bool in_new = false;
    int open_failures = 0;   // opens that fail before one succeeds
    bool leaves_on_open = false;  // exits between the listing and the open
  };
  static constexpr Handle kLaunch = 1;

  std::map<uint32_t, proc> procs;
  bool has_launch = true;
  int more_data_answers = 0;       // first answers that report more data
  std::vector<uint32_t> rooms;     // room of every member query
  std::vector<std::string> log;    // assignments, limits, terminations
  std::set<Handle> open;           // handles not yet closed
  std::map<Handle, uint32_t> pid_of;
  std::optional<Handle> new_job;
  int parent_snapshots = 0;
  int active_after_terminate = 0;
  bool terminated = false;

  std::optional<Handle> launchJob() override { return has_launch ? std::optional(kLaunch) : std::nullopt; }

  kelm::Result<cursorJobIdList> queryJobProcessIds(Handle job, uint32_t room) override {
    EXPECT_EQ(job, kLaunch);
    rooms.push_back(room);
    cursorJobIdList l;
    for (const auto& [pid, p] : procs) {
      if (p.in_launch) l.assigned++;
    }
    if (more_data_answers > 0) {
      more_data_answers--;
      l.more_data = true;
      return l;
    }
    if (l.assigned > room) {
      l.more_data = true;
      return l;
    }
    for (const auto& [pid, p] : procs) {
      if (p.in_launch) l.ids.push_back(pid);
    }
    return l;
  }

  kelm::Result<Handle> openProcess(uint32_t access, bool inherit, uint32_t pid) override {
    EXPECT_EQ(access, 0x1101u);
    EXPECT_FALSE(inherit);
    auto it = procs.find(pid);
    if (it == procs.end()) return Fail(Error::New("The parameter is incorrect."));
    if (it->second.leaves_on_open) {
      procs.erase(it);
      return Fail(Error::New("The parameter is incorrect."));
    }
    if (it->second.open_failures > 0) {
      it->second.open_failures--;
      return Fail(Error::New("Access is denied."));
    }
    Handle h = next_++;
    open.insert(h);
    pid_of[h] = pid;
    return h;
  }

  kelm::Result<uint64_t> processCreated(Handle h) override { return procs.at(pid_of.at(h)).created; }

  kelm::Result<bool> processInJob(Handle h, Handle job) override {
    EXPECT_TRUE(open.contains(h));
    const auto& p = procs.at(pid_of.at(h));
    return job == kLaunch ? p.in_launch : p.in_new;
  }

  kelm::Result<std::map<uint32_t, uint32_t>> processParents() override {
    parent_snapshots++;
    std::map<uint32_t, uint32_t> m;
    for (const auto& [pid, p] : procs) m[pid] = p.parent;
    return m;
  }

  kelm::Result<Handle> createJob() override {
    Handle h = next_++;
    open.insert(h);
    new_job = h;
    return h;
  }

  Status assignProcess(Handle job, Handle h) override {
    EXPECT_EQ(job, new_job);
    procs.at(pid_of.at(h)).in_new = true;
    log.push_back("assign " + std::to_string(pid_of.at(h)));
    return {};
  }

  Status setKillOnClose(Handle job) override {
    EXPECT_EQ(job, new_job);
    log.push_back("kill-on-close");
    return {};
  }

  Status terminateJob(Handle job, uint32_t code) override {
    EXPECT_EQ(job, new_job);
    EXPECT_EQ(code, 1u);
    terminated = true;
    return {};
  }

  kelm::Result<int> activeProcesses(Handle) override { return terminated ? active_after_terminate : 1; }

  void closeHandle(Handle h) override {
    EXPECT_TRUE(open.erase(h)) << "handle " << h << " closed twice or never opened";
  }

 private:
  Handle next_ = 100;
};

constexpr int64_t kAgent = 10;

// cursor-agent 10 → shell 20 → children 30, 31; 40 is an unrelated member.
std::shared_ptr<scriptedJobs> smallTree() {
  auto s = std::make_shared<scriptedJobs>();
  s->procs[10] = {.parent = 1, .created = 100};
  s->procs[20] = {.parent = 10, .created = 200};
  s->procs[30] = {.parent = 20, .created = 300};
  s->procs[31] = {.parent = 20, .created = 310};
  s->procs[40] = {.parent = 10, .created = 400};
  return s;
}

TEST(CursorJobCaptureTest, NotOwnedCasesTouchNoProcess) {
  struct {
    const char* name;
    int64_t agent;
    int64_t pid;
    bool has_launch;
  } cases[] = {
      {"pid 0", kAgent, 0, true},
      {"negative", kAgent, -20, true},
      {"above 32 bits", kAgent, (int64_t{1} << 32) + 20, true},
      {"cursor-agent's own", kAgent, kAgent, true},
      {"agent never started", 0, 20, true},
      {"no launch job", kAgent, 20, false},
      {"not a member", kAgent, 77, true},
  };
  for (const auto& c : cases) {
    auto s = smallTree();
    s->has_launch = c.has_launch;
    auto p = captureCursorJobProcess(s, c.agent, c.pid);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(Is(p.error(), errCursorBackgroundNotOwned())) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p.error().Message(), "cursor background process is not an owned descendant");
    EXPECT_FALSE(s->new_job) << c.name;
    EXPECT_TRUE(s->open.empty()) << c.name;
    EXPECT_TRUE(s->log.empty()) << c.name;
  }
}

TEST(CursorJobCaptureTest, RealSystemWithoutLaunchJobOwnsNothing) {
  // Outside Windows (and for a command without an owned tree) there is no
  // launch job, so the capture refuses before any system call.
  auto cmd = platform::Cmd::Command("/bin/true");
  auto p = captureCursorJobProcess(newCursorWindowsJobSystem(*cmd), kAgent, 20);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), errCursorBackgroundNotOwned()));
}

TEST(CursorJobCaptureTest, MovesTreeThenSetsKillOnCloseAndClosesEveryProcessHandle) {
  auto s = smallTree();
  auto p = captureCursorJobProcess(s, kAgent, 20);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(s->log, (std::vector<std::string>{"assign 20", "assign 30", "assign 31", "kill-on-close"}));
  EXPECT_FALSE(s->procs[40].in_new);
  EXPECT_FALSE(s->procs[10].in_new);
  ASSERT_EQ(s->open, (std::set<cursorJobSystem::Handle>{*s->new_job})) << "only the new job survives";

  auto alive = (*p)->Alive();
  ASSERT_TRUE(alive);
  EXPECT_TRUE(*alive);
  (*p)->Close();
  EXPECT_TRUE(s->open.empty());
  alive = (*p)->Alive();
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);
}

TEST(CursorJobCaptureTest, WalkSkipsReusedPidsGoneMembersAndWhatAlreadyJoined) {
  auto s = smallTree();
  // 30's pid was reused by a process older than the shell: not its child.
  s->procs[30].created = 150;
  // 31 exits between the listing and the open.
  s->procs[31].leaves_on_open = true;
  // 32 opens on the second try after the members are read again.
  s->procs[32] = {.parent = 20, .created = 320, .open_failures = 1};
  // 33 was started after 20 joined: already in the new job, with a child
  // that must not be walked again.
  s->procs[33] = {.parent = 20, .created = 330, .in_new = true};
  s->procs[50] = {.parent = 33, .created = 500, .in_new = true};
  auto p = captureCursorJobProcess(s, kAgent, 20);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(s->log, (std::vector<std::string>{"assign 20", "assign 32", "kill-on-close"}));
  EXPECT_EQ(s->parent_snapshots, 2) << "the root and 32 are walked; 33 is not";
  EXPECT_EQ(s->open.size(), 1u);
  (*p)->Close();
}

TEST(CursorJobCaptureTest, MemberThatCannotBeOpenedTwiceFailsAndLeavesNoOwnership) {
  auto s = smallTree();
  s->procs[31].open_failures = 2;
  auto p = captureCursorJobProcess(s, kAgent, 20);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "open launch member 31: Access is denied.");
  EXPECT_TRUE(s->open.empty()) << "process handles and the new job are closed";
  EXPECT_EQ(std::count(s->log.begin(), s->log.end(), "kill-on-close"), 0);
}

TEST(CursorJobCaptureTest, MemberQueryGrowsItsRoom) {
  auto s = std::make_shared<scriptedJobs>();
  for (uint32_t i = 0; i < 300; i++) s->procs[1000 + i] = {.parent = 1, .created = 1};
  auto ids = cursorJobProcessIDs(*s, scriptedJobs::kLaunch);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(ids->size(), 300u);
  EXPECT_EQ(s->rooms, (std::vector<uint32_t>{256, 512}));

  s->rooms.clear();
  auto one = cursorJobProcessIDs(*s, scriptedJobs::kLaunch, 0);  // below 1 counts as 1
  ASSERT_TRUE(one);
  EXPECT_EQ(s->rooms, (std::vector<uint32_t>{1, 364}));

  s->rooms.clear();
  s->more_data_answers = 100;
  auto never = cursorJobProcessIDs(*s, scriptedJobs::kLaunch);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Message(), "query job process ids: member list did not settle");
  EXPECT_EQ(s->rooms.size(), 8u);
}

TEST(CursorJobCaptureTest, TerminateWaitsOneSecondThenLeavesTheJobOpen) {
  for (int active : {0, 2}) {
    FakeClock clock;
    auto s = smallTree();
    s->active_after_terminate = active;
    auto p = captureCursorJobProcess(s, kAgent, 20, clock);
    ASSERT_TRUE(p);
    Status st;
    std::atomic<bool> returned{false};
    std::thread t([&] {
      st = (*p)->Terminate();
      returned = true;
    });
    // Drive the 10 ms polls until Terminate returns. A poll that is slow to
    // arm its timer (a loaded machine) is waited for again, never taken for
    // the end: the clock would then stand still under a waiting Terminate.
    while (!returned.load()) {
      if (clock.BlockUntil(1, 50ms)) clock.Advance(10ms);
    }
    t.join();
    EXPECT_TRUE(s->terminated);
    if (active == 0) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "Cursor background job did not exit after one second");
      EXPECT_EQ(s->open.size(), 1u) << "the job stays open";
      EXPECT_GE(clock.Now() - FakeClock().Now(), 1s);
    }
    (*p)->Close();
    EXPECT_TRUE(s->open.empty());
  }
}

}  // namespace
}  // namespace cursor_background_capture_test
}  // namespace kelm::agent
