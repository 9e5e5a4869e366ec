#include "agent/backends/cursor/cursor_background_process.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/backends/cursor/cursor_background_tools.h"
#include "agent/process/process_tree.h"
#include "platform/test_util.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#ifndef _WIN32
#include "platform/proc_scan.h"
#endif

namespace kelm::agent {
namespace cursor_background_process_test {
namespace {

// The first line the stand-in agent prints (its shell's pid), without the
// line end; what came before the end of output when there is no line end.
std::string readLine(platform::PipeReader& out) {
  std::string line;
  char c;
  while (true) {
    auto n = out.Read(&c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

#ifndef _WIN32

using namespace std::chrono_literals;

// Stands in for cursor-agent: a child shell (the tool call) starts a
// background command and prints its pid; both stay inside the owned tree.
// The background command waits for a line on the agent's standard input, so
// it lives until the test lets it end (or the tree is ended, or the test
// goes away and the pipe closes); the tool shell prints "ended" once it has
// reaped it. No fixed lifetime: under load a slow test would otherwise find
// the command gone before it is even added.
struct agentTree {
  agentTree() {
    cmd = platform::Cmd::Command(
        "/bin/sh", {"-c", "exec 3<&0; sh -c 'head -n 1 <&3 >/dev/null & echo $!; wait; echo ended' & sleep 30"});
    auto i = cmd->StdinPipe();
    auto o = cmd->StdoutPipe();
    EXPECT_TRUE(i && o);
    if (!i || !o) return;
    in = *i;
    out = *o;
    EXPECT_TRUE(startOwnedProcessTree(*cmd, nullptr));
    shell = std::stoll(readLine(*out));
  }
  ~agentTree() {
    if (in) in->Close();
    releaseProcessGroup(*cmd);
    (void)cmd->Wait();
  }
  // Lets the background command end by itself and waits until its process
  // is gone (reaped by the tool shell).
  bool endShell() { return in && in->Write("\n") && readLine(*out) == "ended"; }

  std::unique_ptr<platform::Cmd> cmd;
  std::shared_ptr<platform::PipeWriter> in;
  std::shared_ptr<platform::PipeReader> out;
  int64_t shell = 0;
};

bool running(int64_t pid) {
  auto p = platform::ReadProcInfo(static_cast<pid_t>(pid));
  return p && p->alive();
}
#endif

TEST(CursorBackgroundProcessTest, RefusesWhatIsNotAnOwnedDescendant) {
#ifdef _WIN32
  GTEST_SKIP() << "the shells are started through /bin/sh and found under /proc (the POSIX half); the Windows half finds them among the job object's members";
#else
  agentTree tree;
  ASSERT_GT(tree.shell, 0);
  auto outsider = platform::Cmd::Command("/bin/sleep", {"30"});
  ASSERT_TRUE(outsider->Start());
  auto unstarted = platform::Cmd::Command("/bin/true");

  struct {
    const platform::Cmd* cmd;
    int64_t pid;
  } cases[] = {
      {tree.cmd.get(), 0},
      {tree.cmd.get(), -5},
      {tree.cmd.get(), (int64_t{1} << 32) + tree.shell},  // truncates to the real shell
      {tree.cmd.get(), tree.cmd->Pid()},
      {tree.cmd.get(), ::getpid()},
      {tree.cmd.get(), 1},
      {tree.cmd.get(), outsider->Pid()},
      {outsider.get(), outsider->Pid() + 0},  // no owned tree at all
      {unstarted.get(), tree.shell},
  };
  for (const auto& c : cases) {
    auto p = captureCursorBackgroundProcess(*c.cmd, c.pid);
    ASSERT_FALSE(p) << c.pid;
    EXPECT_TRUE(Is(p.error(), errCursorBackgroundNotOwned())) << c.pid << ": " << p.error().Message();
  }
  EXPECT_TRUE(running(tree.shell)) << "a refused capture touches nothing";
  EXPECT_TRUE(running(outsider->Pid()));
  (void)outsider->Kill();
  (void)outsider->Wait();
#endif
}

TEST(CursorBackgroundProcessTest, CapturedShellIsTerminatedAndClosedHandleIsInert) {
#ifdef _WIN32
  GTEST_SKIP() << "the shells are started through /bin/sh and found under /proc (the POSIX half); the Windows half finds them among the job object's members";
#else
  agentTree tree;
  auto p = captureCursorBackgroundProcess(*tree.cmd, tree.shell);
  ASSERT_TRUE(p) << p.error().Message();
  auto alive = (*p)->Alive();
  ASSERT_TRUE(alive);
  EXPECT_TRUE(*alive);
  ASSERT_TRUE((*p)->Terminate());
  EXPECT_FALSE(running(tree.shell));
  alive = (*p)->Alive();
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);
  EXPECT_TRUE(running(tree.cmd->Pid())) << "cursor-agent itself is left alone";

  (*p)->Close();
  (*p)->Close();
  alive = (*p)->Alive();
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);
  EXPECT_TRUE((*p)->Terminate());
#endif
}

TEST(CursorBackgroundProcessTest, CloseEndsWhatIsLeft) {
#ifdef _WIN32
  GTEST_SKIP() << "the shells are started through /bin/sh and found under /proc (the POSIX half); the Windows half finds them among the job object's members";
#else
  agentTree tree;
  auto p = captureCursorBackgroundProcess(*tree.cmd, tree.shell);
  ASSERT_TRUE(p) << p.error().Message();
  (*p)->Close();
  for (int i = 0; i < 500 && running(tree.shell); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(tree.shell));
#endif
}

// The whole path with real processes: a shell that ends while tracked is
// reported at the watcher's next tick; one that has ended before cursor-agent's
// report is read cannot be owned and is reported at once.
TEST(CursorBackgroundProcessTest, BackgroundToolsReportRealShellAfterItExits) {
#ifdef _WIN32
  GTEST_SKIP() << "the shells are started through /bin/sh and found under /proc (the POSIX half); the Windows half finds them among the job object's members";
#else
  for (const bool endedBeforeAdd : {false, true}) {
    SCOPED_TRACE(endedBeforeAdd ? "ended before it was added" : "ends while tracked");
    agentTree tree;
    ASSERT_GT(tree.shell, 0);
    FakeClock clock;
    auto messages = std::make_shared<Chan<Message>>(8);
    cursorBackgroundTools::Options opts;
    opts.clock = &clock;
    opts.capture = [](const platform::Cmd& c, int64_t pid) { return captureCursorBackgroundProcess(c, pid); };
    cursorBackgroundTools tools(Background(), *tree.cmd, messages, Logger(), std::move(opts));
    Message use;
    use.Type = MessageToolUse;
    use.CallID = "bg";
    tools.Send(use);
    ASSERT_TRUE(messages->try_recv());

    cursorToolCall call;
    call.Name = "shell";
    call.CallID = "bg";
    call.Result = "{}";
    call.PID = tree.shell;
    if (endedBeforeAdd) {
      ASSERT_TRUE(tree.endShell());
      tools.Add(call);
      auto m = messages->try_recv();
      ASSERT_TRUE(m) << "reported without waiting for the watcher";
      EXPECT_EQ(m->Type, MessageToolResult);
      EXPECT_EQ(m->CallID, "bg");
      EXPECT_EQ(tools.tracked(), 0u);
      EXPECT_EQ(tools.Activity().first, 0);
      tools.Close();
      EXPECT_EQ(messages->size(), 0u) << "reported once";
      continue;
    }
    tools.Add(call);
    ASSERT_EQ(tools.tracked(), 1u);

    ASSERT_TRUE(tree.endShell());
    ASSERT_FALSE(running(tree.shell));
    EXPECT_EQ(messages->size(), 0u) << "withheld until the watcher sees the shell gone";
    EXPECT_EQ(tools.Activity().first, 1);
    clock.Advance(1s);
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    auto m = messages->recv(ctx);
    cancel();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, MessageToolResult);
    EXPECT_EQ(m->CallID, "bg");
    EXPECT_EQ(tools.tracked(), 0u);  // waits for the watcher's pass to finish
    EXPECT_EQ(tools.Activity().first, 0);
    tools.Close();
    EXPECT_EQ(messages->size(), 0u) << "reported once";
  }
#endif
}

#ifdef _WIN32
// The Windows half against the system's own job objects: the fake agent
// stands in for cursor-agent, started into its launch job, and its sleeping
// copy for the background shell.
TEST(CursorBackgroundProcessTest, WindowsCaptureMovesTheShellIntoAJobOfItsOwn) {
  if (platform::testing::UnderWine()) GTEST_SKIP() << platform::testing::kWineJobQueryReason;
  const std::string agent = test::FakeAgentBinary("stream");
  ASSERT_FALSE(agent.empty());
  test::ScopedEnv env({{test::kFakeAgentScenarioVar.data(),
                        R"([{"spawn": {"sleep_ms": 60000, "name": "shell"}}, {"stdout": "{pid:shell}"},)"
                        R"( {"hang": true}])"},
                       {test::kFakeAgentRecordDirVar.data(), std::nullopt}});
  auto cmd = platform::Cmd::Command(agent);
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(startOwnedProcessTree(*cmd, nullptr));
  struct endTree {
    platform::Cmd& cmd;
    ~endTree() {
      releaseProcessGroup(cmd);
      (void)cmd.Wait();
    }
  } end{*cmd};
  const std::string line = readLine(**out);
  ASSERT_FALSE(line.empty()) << "the agent reported no shell";
  const int64_t shell = std::stoll(line);

  auto bg = captureCursorBackgroundProcess(*cmd, shell);
  ASSERT_TRUE(bg) << bg.error().Message();
  auto alive = (*bg)->Alive();
  ASSERT_TRUE(alive) << alive.error().Message();
  EXPECT_TRUE(*alive);

  ASSERT_TRUE((*bg)->Terminate());
  alive = (*bg)->Alive();
  ASSERT_TRUE(alive) << alive.error().Message();
  EXPECT_FALSE(*alive);
  EXPECT_FALSE(test::ProcessAlive(static_cast<pid_t>(shell)));
  EXPECT_TRUE(test::ProcessAlive(cmd->Pid())) << "the agent itself is not ended";
  (*bg)->Close();
}
#endif

}  // namespace
}  // namespace cursor_background_process_test
}  // namespace kelm::agent
