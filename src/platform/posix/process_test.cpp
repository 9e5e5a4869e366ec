#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/proc_scan.h"
#include "support/local_checks.h"

namespace kelm::platform {
namespace process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelm-platform-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, std::string_view body, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(p) << body;
  fs::permissions(p, perms);
}

std::unique_ptr<Cmd> shell(const std::string& script) { return Cmd::Command("/bin/sh", {"-c", script}); }

TEST(CmdTest, PassesDirEnvStdinAndCollectsBothStreams) {
  TempDir dir;
  auto cmd = shell("pwd; echo \"$KELM_T_VALUE\"; cat; echo oops >&2; exit 0");
  cmd->Dir = dir.path().string();
  cmd->Env = std::vector<std::string>{"KELM_T_VALUE=from-env", "PATH=/usr/bin:/bin"};
  cmd->StdinData = "from-stdin\n";
  auto out = std::make_shared<BufferWriter>();
  auto err = std::make_shared<BufferWriter>();
  cmd->Stdout = out;
  cmd->Stderr = err;
  ASSERT_TRUE(cmd->Run()) << cmd->Path;
  EXPECT_EQ(out->String(),
            fs::canonical(dir.path()).string() + "\nfrom-env\nfrom-stdin\n");
  EXPECT_EQ(err->String(), "oops\n");
  EXPECT_EQ(cmd->ExitCode(), 0);
}

TEST(CmdTest, SharedWriterKeepsStreamOrder) {
  auto cmd = shell("echo a; echo b >&2; echo c");
  auto both = std::make_shared<BufferWriter>();
  cmd->Stdout = both;
  cmd->Stderr = both;
  ASSERT_TRUE(cmd->Run());
  EXPECT_EQ(both->String(), "a\nb\nc\n");
}

TEST(CmdTest, ExitStatusAndSignalAreExitErrors) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  } cases[] = {
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -9 $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto cmd = shell(c.script);
    auto st = cmd->Run();
    ASSERT_FALSE(st) << c.script;
    auto* ee = As<ExitError>(st.error());
    ASSERT_NE(ee, nullptr) << st.error().Message();
    EXPECT_EQ(ee->ExitCode(), c.code) << c.script;
    EXPECT_EQ(ee->Signal(), c.signal) << c.script;
    EXPECT_EQ(st.error().Message(), c.text);
  }
}

TEST(CmdTest, StartErrorsNameTheFileAndCause) {
  TempDir dir;
  fs::path garbage = dir.path() / "garbage";
  writeFile(garbage, std::string("\x7f\x01\x02\x03 not a program\n", 20));
  fs::path plain = dir.path() / "plain";
  writeFile(plain, "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::string name;
    std::string path;
    std::string dir;
    int errnum;  // 0: a lookup failure
    std::string op;
  } cases[] = {
      {"missing file", (dir.path() / "nope").string(), "", ENOENT, "fork/exec"},
      {"not an executable format", garbage.string(), "", ENOEXEC, "fork/exec"},
      {"no execute permission", plain.string(), "", EACCES, "fork/exec"},
      {"missing directory", "/bin/true", (dir.path() / "gone").string(), ENOENT, "chdir"},
      {"not on the search path", "kelm-no-such-program-xyz", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto cmd = Cmd::Command(c.path);
    cmd->Dir = c.dir;
    auto st = cmd->Start();
    ASSERT_FALSE(st) << c.name;
    EXPECT_FALSE(cmd->started()) << c.name;
    if (c.errnum == 0) {
      auto* le = As<LookupError>(st.error());
      ASSERT_NE(le, nullptr) << c.name;
      EXPECT_EQ(le->name(), c.path);
      EXPECT_TRUE(Is(st.error(), ErrNotFound()));
      EXPECT_EQ(st.error().Message(),
                "exec: \"kelm-no-such-program-xyz\": executable file not found in $PATH");
      continue;
    }
    auto* pe = As<PathError>(st.error());
    ASSERT_NE(pe, nullptr) << c.name << ": " << st.error().Message();
    EXPECT_EQ(pe->op(), c.op) << c.name;
    EXPECT_EQ(pe->code(), c.errnum) << c.name << ": " << st.error().Message();
  }
}

TEST(CmdTest, ChildReceivesOnlyItsStandardDescriptors) {
  // A descriptor this process opened without close-on-exec must not leak.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto cmd = Cmd::Command("/bin/ls", {"/proc/self/fd"});
  auto out = std::make_shared<BufferWriter>();
  cmd->Stdout = out;
  auto st = cmd->Run();
  ::close(leaky);
  ASSERT_TRUE(st);
  // ls itself opens the directory it lists (one more descriptor).
  std::istringstream in(out->String());
  std::vector<int> fds;
  for (std::string line; std::getline(in, line);) fds.push_back(std::stoi(line));
  ASSERT_GE(fds.size(), 3u);
  EXPECT_EQ(fds[0], 0);
  EXPECT_EQ(fds[1], 1);
  EXPECT_EQ(fds[2], 2);
  EXPECT_LE(fds.size(), 4u) << out->String();
}

TEST(CmdTest, GrandchildHoldingOutputDoesNotHoldWaitPastDelay) {
  for (bool use_pipe : {false, true}) {
    auto cmd = shell("echo hi; sleep 30 & exit 0");
    cmd->SysProcAttr.new_process_group = true;
    cmd->WaitDelay = 200ms;
    auto out = std::make_shared<BufferWriter>();
    std::shared_ptr<PipeReader> pipe;
    std::thread reader;
    if (use_pipe) {
      auto p = cmd->StdoutPipe();
      ASSERT_TRUE(p);
      pipe = *p;
    } else {
      cmd->Stdout = out;
    }
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(cmd->Start());
    if (use_pipe) {
      reader = std::thread([&] {
        char buf[256];
        for (;;) {
          auto n = pipe->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          (void)out->Write(std::string_view(buf, *n));
        }
      });
    }
    auto st = cmd->Wait();
    if (reader.joinable()) reader.join();
    auto elapsed = std::chrono::steady_clock::now() - t0;
    (void)SignalProcessGroup(cmd->Pid(), SIGKILL);
    EXPECT_LT(elapsed, 10s) << "use_pipe=" << use_pipe;
    EXPECT_EQ(out->String(), "hi\n") << "use_pipe=" << use_pipe;
    if (use_pipe) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(pipe->abandoned());
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrWaitDelay()));
    }
  }
}

TEST(CmdTest, InterruptRunsCancelHookAndKillsAfterDelay) {
  // The default hook kills the child; the kill status wins over the cause.
  {
    auto cmd = shell("exec sleep 30");
    ASSERT_TRUE(cmd->Start());
    cmd->Interrupt(Error::New("stop now"));
    auto st = cmd->Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "signal: killed");
  }
  // A hook that leaves the child running is followed by a kill after the
  // wait delay.
  {
    auto cmd = shell("exec sleep 30");
    int hooks = 0;
    cmd->Cancel = [&]() -> Error {
      ++hooks;
      return {};
    };
    cmd->WaitDelay = 100ms;
    ASSERT_TRUE(cmd->Start());
    cmd->Interrupt(Error::New("stop now"));
    cmd->Interrupt(Error::New("again"));
    auto st = cmd->Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "signal: killed");
    EXPECT_EQ(hooks, 1);
  }
  // A child that exits cleanly after the hook reports the cause.
  {
    auto cmd = shell("read x; exit 0");
    auto in = cmd->StdinPipe();
    ASSERT_TRUE(in);
    cmd->Cancel = [&]() -> Error {
      (void)(*in)->Write("go\n");
      return {};
    };
    ASSERT_TRUE(cmd->Start());
    Error cause = Error::New("stop now");
    cmd->Interrupt(cause);
    auto st = cmd->Wait();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), cause));
  }
}

TEST(CmdTest, BoundContextStopsStartAndRunningChild) {
  {
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    auto cmd = Cmd::CommandContext(ctx, "/bin/true");
    auto st = cmd->Start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCanceled()));
    EXPECT_FALSE(cmd->started());
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    auto cmd = Cmd::CommandContext(ctx, "/bin/sh", {"-c", "echo up; exec sleep 30"});
    auto out = cmd->StdoutPipe();
    ASSERT_TRUE(out);
    ASSERT_TRUE(cmd->Start());
    char buf[8];
    ASSERT_TRUE((*out)->Read(buf, sizeof buf));
    cancel();
    auto st = cmd->Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "signal: killed");
  }
}

TEST(CmdTest, SignalAfterReapReportsDone) {
  auto cmd = shell("exit 0");
  ASSERT_TRUE(cmd->Run());
  auto st = cmd->Kill();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrProcessDone()));
}

TEST(CmdTest, ExitStatusSurvivesAnInheritedIgnoredChildSignal) {
  // A parent started with SIGCHLD ignored would have its children reaped by
  // the kernel, and every status would read as success.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto cmd = shell("exit 3");
  auto st = cmd->Run();
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(st);
  auto* ee = As<ExitError>(st.error());
  ASSERT_NE(ee, nullptr) << st.error().Message();
  EXPECT_EQ(ee->ExitCode(), 3);
}

TEST(CmdTest, StatusTakenByAnotherWaiterIsAnError) {
  auto cmd = shell("exit 0");
  ASSERT_TRUE(cmd->Start());
  int status = 0;
  ASSERT_EQ(::waitpid(cmd->Pid(), &status, 0), cmd->Pid());
  auto st = cmd->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "wait: no child processes");
  EXPECT_EQ(cmd->ExitCode(), -1);
}

// True once pid is an ended child of this process, waiting to be reaped; the
// bound only guards against a hang.
bool becomesEndedChild(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    auto p = ReadProcInfo(pid);
    if (p && p->ppid == ::getpid() && !p->alive()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ReapAdoptedOrphansTest, ReapsEndedOrphansAndLeavesOwnChildrenToTheirWaiters) {
  ASSERT_TRUE(BecomeChildSubreaper());
  // Orphans of earlier tests in this process go first.
  (void)ReapAdoptedOrphans();

  // An ended child started here: its status is its waiter's.
  auto own = shell("exit 7");
  ASSERT_TRUE(own->Start());
  ASSERT_TRUE(becomesEndedChild(own->Pid()));
  (void)ReapAdoptedOrphans();
  EXPECT_TRUE(becomesEndedChild(own->Pid())) << "a child of this process's own was reaped";

  // The shell exits at once; the child it left behind (off its output, so
  // the shell's wait ends) ends as an orphan of this process once the shell
  // is gone.
  auto parent = shell("sh -c 'while kill -0 $0 2>/dev/null; do sleep 0.01; done' $$ >/dev/null 2>&1 & echo $!");
  auto out = std::make_shared<BufferWriter>();
  parent->Stdout = out;
  ASSERT_TRUE(parent->Run());
  const pid_t orphan = static_cast<pid_t>(std::stol(out->String()));
  ASSERT_TRUE(becomesEndedChild(orphan));

  EXPECT_GE(ReapAdoptedOrphans(), 1);
  auto gone = ReadProcInfo(orphan);
  EXPECT_TRUE(!gone || gone->ppid != ::getpid()) << "orphan " << orphan << " left as a zombie";
  auto st = own->Wait();
  ASSERT_FALSE(st);
  auto* ee = As<ExitError>(st.error());
  ASSERT_NE(ee, nullptr) << st.error().Message();
  EXPECT_EQ(ee->ExitCode(), 7);
}

TEST(PipeReaderTest, AbandonWithoutReaderFinishesAtOnce) {
  // The caller stops reading its pipe early while a grandchild keeps the
  // write end open: Wait must not sit out the whole delay for it.
  auto cmd = shell("sleep 30 & echo hi; exit 0");
  cmd->SysProcAttr.new_process_group = true;
  cmd->WaitDelay = 20s;
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(cmd->Start());
  char buf[8];
  ASSERT_TRUE((*out)->Read(buf, sizeof buf));
  (*out)->Abandon();
  EXPECT_TRUE((*out)->finished());
  auto t0 = std::chrono::steady_clock::now();
  auto st = cmd->Wait();
  auto elapsed = std::chrono::steady_clock::now() - t0;
  (void)SignalProcessGroup(cmd->Pid(), SIGKILL);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_LT(elapsed, 10s);
  (*out)->Abandon();
  auto n = (*out)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrPipeAbandoned()));
}

TEST(PipeReaderTest, AbandonWakesBlockedRead) {
  auto p = MakePipe();
  ASSERT_TRUE(p);
  PipeReader r(std::move(p->read));
  std::atomic<bool> returned{false};
  Error got;
  std::thread t([&] {
    char buf[8];
    auto n = r.Read(buf, sizeof buf);
    if (!n) got = n.error();
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  r.Abandon();
  t.join();
  EXPECT_TRUE(Is(got, ErrPipeAbandoned()));
  EXPECT_TRUE(r.finished());
}

TEST(LookPathTest, SearchesListInOrderAndNeedsExecuteBit) {
  TempDir a, b;
  writeFile(a.path() / "tool", "#!/bin/sh\n", fs::perms::owner_read);  // not executable
  writeFile(b.path() / "tool", "#!/bin/sh\n");
  std::string list = a.path().string() + ":" + b.path().string();
  auto found = LookPath("tool", &list);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (b.path() / "tool").string());
  std::string only_a = a.path().string();
  EXPECT_FALSE(LookPath("tool", &only_a));
}

TEST(OwnedTreeTest, TerminateEndsChildAndGrandchildren) {
  auto cmd = shell("sleep 30 & sleep 30 & echo started; wait");
  PrepareOwnedStart(cmd->SysProcAttr);
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(cmd->Start());
  auto tree = OwnedTree::Own(*cmd);
  ASSERT_TRUE(tree) << tree.error().Message();
  char buf[64];
  auto n = (*out)->Read(buf, sizeof buf);  // both sleeps exist once this is printed
  ASSERT_TRUE(n && *n > 0);
  auto before = (*tree)->ActiveProcesses();
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 3);
  ASSERT_TRUE((*tree)->Terminate(1));
  auto st = cmd->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");
  int left = -1;
  for (int i = 0; i < 500 && left != 0; ++i) {
    auto c = (*tree)->ActiveProcesses();
    ASSERT_TRUE(c);
    left = *c;
    if (left) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, 0);
  // Terminating an empty tree is not an error.
  EXPECT_TRUE((*tree)->Terminate(1));
}

TEST(OwnedTreeTest, RefusesChildOutsideItsOwnGroup) {
  auto cmd = shell("exec sleep 30");
  ASSERT_TRUE(cmd->Start());
  EXPECT_FALSE(OwnedTree::Own(*cmd));
  (void)cmd->Kill();
  (void)cmd->Wait();
}

TEST(DetachedTest, ChildRunsInItsOwnSessionWritingToFile) {
  TempDir dir;
  fs::path log = dir.path() / "out.log";
  DetachedSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"sh", "-c", "cat /proc/self/stat; echo done"};
  spec.output_file = log.string();
  auto pid = StartDetached(spec);
  ASSERT_TRUE(pid) << pid.error().Message();
  std::string body;
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    body = ss.str();
    if (body.find("done") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(body.find("done"), std::string::npos);
  // Fields after "(comm)": state ppid pgrp session; cat is a fresh process
  // in the shell's session, whose id is the shell's pid.
  auto rest = body.substr(body.rfind(')') + 2);
  std::istringstream in(rest);
  char state;
  long ppid, pgrp, session;
  in >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, *pid);
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
}

// Where pidfd_open is refused (a seccomp filter that answers calls it does
// not know with EPERM, as older container defaults do) or missing, the
// process is still opened, by its bare id, and followed until it ends.
TEST(OpenedProcessTest, AnyPidfdRefusalButAMissingProcessFallsBackToTheBareId) {
  struct Restore {
    ~Restore() { OpenedProcessFailPidfdOpenForTesting(0); }
  } restore;
  for (int err : {EPERM, EACCES, ENOSYS}) {
    SCOPED_TRACE(::strerror(err));
    OpenedProcessFailPidfdOpenForTesting(err);
    auto cmd = shell("exec sleep 30");
    ASSERT_TRUE(cmd->Start());
    const pid_t pid = cmd->Pid();
    auto opened = OpenedProcess::Open(pid);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->Pid(), pid);
    EXPECT_FALSE(opened->Ended());
    EXPECT_TRUE(opened->Kill());
    EXPECT_FALSE(cmd->Wait());
    EXPECT_TRUE(opened->Ended());
    // Collected: no process has the id, whatever the pidfd call answered.
    auto gone = OpenedProcess::Open(pid);
    ASSERT_FALSE(gone);
    const auto* errnoErr = As<ErrnoError>(gone.error());
    ASSERT_NE(errnoErr, nullptr) << gone.error().Message();
    EXPECT_EQ(errnoErr->code(), ESRCH);
  }
}

// A process that has ended but that its parent has not collected (a
// zombie) still answers kill(pid, 0); it has ended all the same, on the
// bare-id fall-back as with a pidfd, and it does not run. A live process,
// stopped or not, runs. Its command name holds ") Z (" so that a state read
// after the first ')' instead of the last one would take it for a zombie.
TEST(OpenedProcessTest, AZombieHasEndedAndALiveProcessHasNot) {
  struct Restore {
    ~Restore() { OpenedProcessFailPidfdOpenForTesting(0); }
  } restore;
  TempDir dir;
  const fs::path sleeper = dir.path() / "k) Z (k";
  fs::create_symlink("/bin/sleep", sleeper);
  auto state = [](pid_t pid) {
    auto info = ReadProcInfo(pid);
    return info ? info->state : '?';
  };
  auto comm = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  };
  for (int err : {EPERM, ENOSYS, 0}) {
    SCOPED_TRACE(err == 0 ? "pidfd" : ::strerror(err));
    OpenedProcessFailPidfdOpenForTesting(err);
    auto cmd = Cmd::Command(sleeper.string(), {"30"});
    ASSERT_TRUE(cmd->Start());
    const pid_t pid = cmd->Pid();
    auto opened = OpenedProcess::Open(pid);
    ASSERT_TRUE(opened) << opened.error().Message();
    // Started is not yet executed: the name comes with the exec.
    ASSERT_TRUE(test::Eventually([&] { return comm(pid) == "k) Z (k"; })) << comm(pid);

    EXPECT_FALSE(opened->Ended());
    EXPECT_TRUE(ProcessAlive(pid));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(test::Eventually([&] { return state(pid) == 'T'; })) << state(pid);
    EXPECT_FALSE(opened->Ended()) << "a stopped process has not ended";
    EXPECT_TRUE(ProcessAlive(pid));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(test::Eventually([&] { return state(pid) == 'Z'; })) << state(pid);
    ASSERT_EQ(::kill(pid, 0), 0) << "the zombie no longer answers its id; the case shows nothing";
    EXPECT_TRUE(opened->Ended());
    EXPECT_FALSE(ProcessAlive(pid));

    EXPECT_FALSE(cmd->Wait());
    EXPECT_TRUE(opened->Ended());
    EXPECT_FALSE(ProcessAlive(pid));
  }
}

}  // namespace
}  // namespace process_test
}  // namespace kelm::platform
