#include "platform/proc_scan.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace kelm::platform {
namespace proc_scan_test {
namespace {

using namespace std::chrono_literals;

TEST(ProcStatTest, ParsesFieldsAroundAnyCommandName) {
  // 19 fields follow the state up to the start time (field 22).
  const std::string tail = " 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 4242 99 100\n";
  struct Case {
    std::string line;
    bool ok;
    pid_t pid, ppid, pgid, sid;
    char state;
  } cases[] = {
      {"123 (sleep) S 1 123 55" + tail, true, 123, 1, 123, 55, 'S'},
      {"77 (a) b (c)) Z 5 6 7" + tail, true, 77, 5, 6, 7, 'Z'},
      {"9 (with space) R 2 3 4" + tail, true, 9, 2, 3, 4, 'R'},
      {"9 (short) R 2 3 4 5\n", false, 0, 0, 0, 0, 0},
      {"no parens at all", false, 0, 0, 0, 0, 0},
      {"x (y) R 2 3 4" + tail, false, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseProcStat(c.line);
    ASSERT_EQ(p.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(p->pid, c.pid) << c.line;
    EXPECT_EQ(p->ppid, c.ppid) << c.line;
    EXPECT_EQ(p->pgid, c.pgid) << c.line;
    EXPECT_EQ(p->sid, c.sid) << c.line;
    EXPECT_EQ(p->state, c.state) << c.line;
    EXPECT_EQ(p->start_time, 4242u) << c.line;
  }
  auto self = ReadProcInfo(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->uid, ::geteuid());
  EXPECT_TRUE(self->alive());
}

TEST(TreeCookieTest, FoundOnlyAsAWholeItemOfTheVariable) {
  using namespace std::string_literals;
  const std::string var(kTreeCookieVar);
  struct Case {
    std::string block;
    bool want;
  } cases[] = {
      {"A=1\0"s + var + "=abc\0B=2\0"s, true},
      {var + "=zz:abc:yy"s, true},
      {var + "=abcd\0"s, false},
      {var + "=xabc\0"s, false},
      {"OTHER=abc\0"s, false},
      {var + "X=abc\0"s, false},
      {"A=" + var + "=abc\0"s, false},
      {""s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvironHasCookie(c.block, "abc"), c.want) << c.block;
  EXPECT_FALSE(EnvironHasCookie(var + "=", ""));

  // An inherited list keeps its cookies and its place; otherwise appended.
  auto env = AddTreeCookie({"A=1", var + "=outer", "B=2"}, "inner");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", var + "=outer:inner", "B=2"}));
  env = AddTreeCookie({"A=1"}, "c1");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", var + "=c1"}));
}

// A snapshot in which every membership rule and every exclusion shows.
TEST(TreeMembersTest, AdmitsByEveryMarkAndNothingElse) {
  const uid_t me = 1000;
  const pid_t self = 10;
  auto proc = [](pid_t pid, pid_t ppid, pid_t pgid, pid_t sid, uint64_t start, uid_t uid = 1000, char st = 'S') {
    ProcInfo p;
    p.pid = pid;
    p.ppid = ppid;
    p.pgid = pgid;
    p.sid = sid;
    p.start_time = start;
    p.uid = uid;
    p.state = st;
    return p;
  };
  std::vector<ProcInfo> procs = {
      proc(1, 0, 1, 1, 0),                 // init
      proc(self, 1, 10, 10, 50),           // this process
      proc(100, self, 100, 10, 100),       // leader
      proc(101, 100, 100, 10, 101),        // child by parent link
      proc(102, 1, 100, 10, 102),          // orphan left in the leader's group
      proc(103, 1, 103, 103, 103),         // escaped: own session, carries the cookie
      proc(104, 1, 103, 103, 104),         // in the session led by 103, no cookie
      proc(105, self, 105, 105, 105),      // adopted orphan carrying the cookie
      proc(106, 105, 106, 105, 106),       // its child in a group of its own
      proc(107, 1, 107, 107, 150),         // known member from an earlier scan
      proc(108, 1, 108, 108, 160),         // known pid, reused: other start time
      proc(109, 1, 109, 109, 109),         // unrelated, same user, no cookie
      proc(110, 1, 110, 110, 110, 0),      // another user with the cookie
      proc(111, 1, 111, 111, 111, 1000, 'Z'),  // zombie with the cookie: unreadable
      proc(50, 1, 50, 50, 40),             // older than the leader, with the cookie
      proc(112, 1, 10, 10, 112),           // joined this process's group
  };
  TreeMarks marks;
  marks.leader = 100;
  marks.leader_start = 100;
  marks.cookie = "c";
  marks.known = {{107, 150}, {108, 108}};
  const std::set<pid_t> carriers = {103, 105, 110, 111, 50};
  std::set<pid_t> asked;
  auto has_cookie = [&](pid_t pid) {
    asked.insert(pid);
    return carriers.count(pid) > 0;
  };
  std::set<pid_t> got;
  for (size_t i : treeMembers(procs, marks, self, me, has_cookie)) got.insert(procs[i].pid);
  EXPECT_EQ(got, (std::set<pid_t>{100, 101, 102, 103, 104, 105, 106, 107}));
  // The environment is read only where no cheaper rule decides.
  EXPECT_EQ(asked, (std::set<pid_t>{103, 105, 108, 109, 112}));

  // A reused leader pid names nothing.
  marks.leader_start = 99;
  marks.known.clear();
  got.clear();
  for (size_t i : treeMembers(procs, marks, self, me, [](pid_t) { return false; })) got.insert(procs[i].pid);
  EXPECT_TRUE(got.empty());
}

// Keeps the calling thread on one CPU (or on a set) until it is destroyed.
class cpuPin {
 public:
  explicit cpuPin(const cpu_set_t& set) {
    pinned_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0 &&
              ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~cpuPin() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof before_, &before_);
  }
  cpuPin(const cpuPin&) = delete;
  cpuPin& operator=(const cpuPin&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// A process that execs over and over spends part of its time between address
// spaces, where its environment reads empty. While it lives the cookie must be
// seen every time it is looked for, however long the machine keeps it from
// running in the middle of an exec, or a scan at that moment lets it out of
// its tree. The exec'ing processes share one CPU with a busy thread at a
// lower priority, so they are often descheduled inside an exec for many
// milliseconds, as on a loaded machine.
TEST(TreeCookieTest, SeenThroughRepeatedExecs) {
  const std::string cookie = "c0ffee";
  auto env = AddTreeCookie(Environ(), cookie);
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int cpu = CPU_SETSIZE - 1;
  while (cpu > 0 && !CPU_ISSET(cpu, &all)) --cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  std::atomic<bool> stop{false};
  std::thread busy([&] {
    cpuPin pin(one);
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  std::vector<std::unique_ptr<Cmd>> cmds;
  // Children take the CPU and the priority of the thread that starts them.
  std::thread starter([&] {
    cpuPin pin(one);
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    for (int i = 0; i < 8; ++i) {
      // Each round execs a fresh shell that execs the next; nothing forks.
      auto cmd = Cmd::Command(
          "/bin/sh", {"-c", "n=${1:-0}; [ \"$n\" -lt 100000 ] && exec /bin/sh -c \"$0\" \"$0\" $((n+1))"});
      cmd->Args.push_back(cmd->Args[2]);
      cmd->Env = env;
      if (cmd->Start()) cmds.push_back(std::move(cmd));
    }
  });
  starter.join();

  int missed = 0, seen = 0;
  {
    // The scan itself keeps off that CPU where there is another.
    cpu_set_t rest = all;
    if (CPU_COUNT(&rest) > 1) CPU_CLR(cpu, &rest);
    cpuPin pin(rest);
    // A second of looks, and at least 200 of them: a look waits while its
    // process is held inside an exec, which on a loaded machine may take
    // seconds. The last bound only guards against a hang.
    const auto start = std::chrono::steady_clock::now();
    auto looking = [&] {
      const auto spent = std::chrono::steady_clock::now() - start;
      return spent < 60s && (spent < 1s || seen + missed < 200);
    };
    while (looking()) {
      for (const auto& cmd : cmds) {
        auto info = ReadProcInfo(cmd->Pid());
        if (!info || !info->alive()) continue;
        if (ProcessHasCookie(cmd->Pid(), cookie)) {
          ++seen;
        } else if (auto again = ReadProcInfo(cmd->Pid());
                   again && again->alive() && again->start_time == info->start_time) {
          ++missed;
        }
      }
    }
  }
  stop = true;
  busy.join();
  for (const auto& cmd : cmds) {
    (void)cmd->Kill();
    (void)cmd->Wait();
  }
  EXPECT_EQ(cmds.size(), 8u);
  EXPECT_GE(seen + missed, 200);
  EXPECT_EQ(missed, 0) << "of " << seen + missed;
}

// A process whose image is complete is judged by what its environment holds,
// at once: an empty environment is not taken for an exec in progress.
TEST(TreeCookieTest, DecidedAtOnceForAFinishedImage) {
  const std::string cookie = "c0ffee";
  const std::string var(kTreeCookieVar);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool want;
  } cases[] = {
      {"empty environment", {}, false},
      {"other variables", {"A=1", "B=2"}, false},
      {"another tree's cookie", {var + "=deadbeef"}, false},
      {"this tree's cookie among others", {"A=1", var + "=deadbeef:" + cookie}, true},
  };
  for (const auto& c : cases) {
    auto cmd = Cmd::Command("/bin/sleep", {"30"});
    cmd->Env = c.env;
    ASSERT_TRUE(cmd->Start()) << c.name;
    const auto began = std::chrono::steady_clock::now();
    const bool got = ProcessHasCookie(cmd->Pid(), cookie);
    const auto took = std::chrono::steady_clock::now() - began;
    (void)cmd->Kill();
    (void)cmd->Wait();
    EXPECT_EQ(got, c.want) << c.name;
    // A process that stays between address spaces is given up on only after
    // about ten seconds; a finished one never waits for that.
    EXPECT_LT(took, 5s) << c.name;
  }
  // Gone, or never there.
  auto cmd = Cmd::Command("/bin/true");
  ASSERT_TRUE(cmd->Start());
  const pid_t pid = cmd->Pid();
  (void)cmd->Wait();
  EXPECT_FALSE(ProcessHasCookie(pid, cookie));
}

TEST(SignalIfSameTest, LeavesAProcessThatOnlyReusedThePid) {
  auto cmd = Cmd::Command("/bin/sleep", {"300"});
  ASSERT_TRUE(cmd->Start());
  auto info = ReadProcInfo(cmd->Pid());
  ASSERT_TRUE(info);
  // The record of an earlier process with the same pid.
  EXPECT_FALSE(SignalIfSame(cmd->Pid(), info->start_time - 1, SIGKILL));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(cmd->exited());
  auto again = ReadProcInfo(cmd->Pid());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->alive());
  EXPECT_TRUE(SignalIfSame(cmd->Pid(), info->start_time, SIGKILL));
  auto st = cmd->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");
}

}  // namespace
}  // namespace proc_scan_test
}  // namespace kelm::platform
