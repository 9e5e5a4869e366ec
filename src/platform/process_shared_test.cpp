// Process tests that run unchanged on POSIX and on Windows (under wine in the
// cross build). The child is this test program itself, started again with
// KELM_PT_CHILD naming what it should do, so no shell or system tool is
// needed on either system.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread_start.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/program_args.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include "platform/process_state.h"
#include "platform/windows/wide.h"
#else
#include <unistd.h>

#include "platform/proc_scan.h"
#endif

namespace kelm::platform {
namespace process_shared_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string selfPath() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return Narrow(std::wstring_view(buf, n));
#else
  return fs::read_symlink("/proc/self/exe").string();
#endif
}

// Starts this program again as a grandchild in "sleep" mode that inherits
// the standard handles, so it holds the caller's output pipe open.
void spawnSleeper() {
#ifdef _WIN32
  SetEnvironmentVariableW(L"KELM_PT_CHILD", L"sleep");
  std::wstring self = Widen(selfPath());
  std::wstring line = L"\"" + self + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) std::exit(90);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
#else
  setenv("KELM_PT_CHILD", "sleep", 1);
  std::string self = selfPath();
  pid_t pid = fork();
  if (pid == 0) {
    execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
    _exit(90);
  }
  if (pid < 0) std::exit(90);
#endif
}

// Child modes: "echo" copies standard input to standard output, writes the
// working directory and KELM_PT_VALUE, and exits with KELM_PT_EXIT;
// "spawn" starts a sleeping grandchild, says so, then exits (or sleeps too
// when KELM_PT_STAY is set); "sleep" sleeps a minute; "write" writes its
// arguments to the file KELM_PT_FILE; "text" writes each argument, then
// KELM_PT_VALUE, on a line of its own, as the platform layer reads them.
int childMain(const std::string& mode, int argc, char** argv) {
  if (mode == "echo") {
    std::cout << fs::current_path().string() << "\n";
    if (const char* v = std::getenv("KELM_PT_VALUE")) std::cout << v << "\n";
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::cout << in << std::flush;
    std::cerr << "oops\n" << std::flush;
    const char* code = std::getenv("KELM_PT_EXIT");
    return code ? std::atoi(code) : 0;
  }
  if (mode == "spawn") {
    bool stay = std::getenv("KELM_PT_STAY") != nullptr;
    spawnSleeper();
    std::cout << "spawned\n" << std::flush;
    if (stay) std::this_thread::sleep_for(60s);
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(60s);
    return 0;
  }
  if (mode == "text") {
    std::vector<std::string> args = ProgramArgs(argc, argv);
    for (size_t i = 1; i < args.size(); ++i) std::cout << args[i] << "\n";
    std::cout << Getenv("KELM_PT_VALUE") << "\n" << std::flush;
    return 0;
  }
  if (mode == "write") {
    std::ofstream f(std::getenv("KELM_PT_FILE"), std::ios::app);
    for (int i = 1; i < argc; ++i) f << argv[i] << (i + 1 < argc ? " " : "\n");
    return 0;
  }
  return 99;
}

#ifdef _WIN32
// Before main: the C runtime has no argv here, the command line is parsed by
// hand (children get no arguments except in "write" mode, and there only
// plain words).
[[maybe_unused]] const int kChild = [] {
  const char* mode = std::getenv("KELM_PT_CHILD");
  if (!mode) return 0;
  std::exit(childMain(mode, __argc, __argv));
}();
#else
[[maybe_unused]] const int kChild = [] {
  const char* mode = std::getenv("KELM_PT_CHILD");
  if (!mode) return 0;
  // /proc/self/cmdline holds the arguments before main has them.
  std::ifstream f("/proc/self/cmdline");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::exit(childMain(mode, int(argv.size()), argv.data()));
}();
#endif

class PortableTempDir {
 public:
  PortableTempDir() {
    path_ = fs::temp_directory_path() / ("kelm-pt-" + std::to_string(std::random_device()()));
    fs::create_directories(path_);
  }
  ~PortableTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> childEnv(const std::string& mode, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = Environ();
  env.push_back("KELM_PT_CHILD=" + mode);
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

// This program's children, ended ones not yet reaped included (POSIX
// zombies): a start that leaves nothing behind leaves this set as it was.
std::set<pid_t> ownChildren() {
  std::set<pid_t> out;
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID == GetCurrentProcessId()) out.insert(pid_t(e.th32ProcessID));
  }
  CloseHandle(snap);
#else
  if (auto procs = ScanProcesses()) {
    for (const auto& p : *procs) {
      if (p.ppid == ::getpid()) out.insert(p.pid);
    }
  }
#endif
  return out;
}

// Polls cond for up to 20 s: process start and exit are real events here.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST(SharedProcessTest, PipesDirEnvStdinAndExitCode) {
  PortableTempDir dir;
  auto cmd = Cmd::Command(selfPath());
  cmd->Dir = dir.path().string();
  cmd->Env = childEnv("echo", {"KELM_PT_VALUE=from-env", "KELM_PT_EXIT=3"});
  cmd->StdinData = "from-stdin\n";
  auto out = std::make_shared<BufferWriter>();
  auto err = std::make_shared<BufferWriter>();
  cmd->Stdout = out;
  cmd->Stderr = err;
  auto st = cmd->Run();
  ASSERT_FALSE(st);
  auto* ee = As<ExitError>(st.error());
  ASSERT_NE(ee, nullptr) << st.error().Message();
  EXPECT_EQ(ee->ExitCode(), 3);
  EXPECT_EQ(cmd->ExitCode(), 3);
  std::string text = out->String();
  // The C runtime may write CRLF on Windows; compare without CRs.
  std::erase(text, '\r');
  EXPECT_EQ(text, fs::canonical(dir.path()).string() + "\nfrom-env\nfrom-stdin\n");
  std::string errText = err->String();
  std::erase(errText, '\r');
  EXPECT_EQ(errText, "oops\n");
}

TEST(SharedProcessTest, EnvironmentNamesFollowTheSystemsCaseRule) {
  auto cmd = Cmd::Command(selfPath());
  cmd->Env = childEnv("echo", {"KELM_PT_VALUE=upper", "kelm_pt_value=lower"});
  auto out = std::make_shared<BufferWriter>();
  cmd->Stdout = out;
  ASSERT_TRUE(cmd->Run());
  std::string text = out->String();
  std::erase(text, '\r');
#ifdef _WIN32
  // One variable in two spellings: the last entry wins.
  const std::string want = "lower";
#else
  const std::string want = "upper";
#endif
  EXPECT_NE(text.find("\n" + want + "\n"), std::string::npos) << text;
}

// Arguments and environment values reach the child whole, as UTF-8, whatever
// the system's code page (Windows' narrow argv and getenv give ANSI bytes, or
// '?' for what the code page lacks), quoting included.
TEST(SharedProcessTest, ArgumentsAndEnvironmentCrossAsUtf8) {
  const std::vector<std::string> args = {
      "\xC3\x9C" "berpr\xC3\xBC" "fen \xE5\xBC\xA0\xE4\xBC\x9F \xE2\x9C\x93 na\xC3\xAF" "ve",  // Überprüfen 张伟 ✓ naïve
      "J\xC3\xBCrgen \xC3\x9Cnal",                                               // Jürgen Ünal
      "say \"hi\" C:\\dir\\",
      "*",
      "",
  };
  const std::string value = "C:\\Users\\\xE5\xBC\xA0\xE4\xBC\x9F";  // C:\Users\张伟
  auto cmd = Cmd::Command(selfPath(), args);
  cmd->Env = childEnv("text", {"KELM_PT_VALUE=" + value});
  auto out = std::make_shared<BufferWriter>();
  cmd->Stdout = out;
  auto st = cmd->Run();
  ASSERT_TRUE(st) << st.error().Message();
  std::string want;
  for (auto& a : args) want += a + "\n";
  want += value + "\n";
  std::string text = out->String();
  std::erase(text, '\r');
  EXPECT_EQ(text, want);
}

TEST(SharedProcessTest, MissingDirAndMissingProgramAreStartErrors) {
  PortableTempDir dir;
  auto cmd = Cmd::Command(selfPath());
  cmd->Dir = (dir.path() / "absent").string();
  auto st = cmd->Start();
  ASSERT_FALSE(st);
  auto* pe = As<PathError>(st.error());
  ASSERT_NE(pe, nullptr) << st.error().Message();
  EXPECT_EQ(pe->op(), "chdir");
  EXPECT_TRUE(IsNotExist(st.error())) << st.error().Message();

  auto missing = Cmd::Command("kelm-no-such-program-here");
  auto st2 = missing->Start();
  ASSERT_FALSE(st2);
  EXPECT_TRUE(Is(st2.error(), ErrNotFound())) << st2.error().Message();
}

TEST(SharedProcessTest, GrandchildHoldingOutputDoesNotHoldWaitPastDelay) {
  auto cmd = Cmd::Command(selfPath());
  cmd->Env = childEnv("spawn");
  PrepareOwnedStart(cmd->SysProcAttr);
  auto out = std::make_shared<BufferWriter>();
  cmd->Stdout = out;
  cmd->WaitDelay = 300ms;
  ASSERT_TRUE(cmd->Start());
  auto tree = OwnedTree::Own(*cmd);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_TRUE(ResumeProcess(cmd->Pid()));
  auto t0 = std::chrono::steady_clock::now();
  auto st = cmd->Wait();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrWaitDelay())) << st.error().Message();
  EXPECT_LT(took, 20s);
  std::string text = out->String();
  std::erase(text, '\r');
  EXPECT_EQ(text, "spawned\n");
  // The grandchild is still in the tree; ending the tree ends it.
  EXPECT_TRUE(eventually([&] { return (*tree)->ActiveProcesses().value_or(-1) == 1; }));
  ASSERT_TRUE((*tree)->Terminate(1));
  EXPECT_TRUE(eventually([&] { return (*tree)->ActiveProcesses().value_or(-1) == 0; }));
}

// A stdin write that blocks on a pipe a grandchild holds without reading,
// and that no cancellation reaches, holds Wait only until the limit has
// passed on the command's clock: the feeder is then left behind, with a
// warning, and the command can go while its write is still blocked.
TEST(SharedProcessTest, StdinWriteNoCancelReachesHoldsWaitOnlyToTheLimit) {
#ifndef _WIN32
  GTEST_SKIP() << "a POSIX stdin feeder ends on its own once Wait wakes it; nothing is cancelled";
#else
  auto logged = std::make_shared<CaptureHandler>(LogLevel::kWarn);
  struct Restore {
    Logger logger = DefaultLogger();
    ~Restore() { SetDefaultLogger(logger); }
  } restore;
  SetDefaultLogger(Logger(logged));
  StdinCancelMissesForTesting(true);

  FakeClock clock;
  auto cmd = Cmd::Command(selfPath());
  cmd->Env = childEnv("spawn");
  cmd->StdinData = std::string(size_t(8) << 20, 'x');  // more than the pipe holds
  cmd->clock = &clock;
  PrepareOwnedStart(cmd->SysProcAttr);
  ASSERT_TRUE(cmd->Start());
  auto tree = OwnedTree::Own(*cmd);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_TRUE(ResumeProcess(cmd->Pid()));

  const uint64_t before = StdinCancelAttemptsForTesting();
  auto waited = std::async(std::launch::async, [&] { return cmd->Wait(); });
  // Whatever fails below, a Wait still held ends once cancellations are
  // made again (before the future is dropped, which waits for it).
  struct Unmiss {
    ~Unmiss() { StdinCancelMissesForTesting(false); }
  } unmiss;
  // Cancelling has begun (the limit is set by then) and goes on in vain.
  ASSERT_TRUE(eventually([&] { return StdinCancelAttemptsForTesting() > before + 1; }));
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "Wait returned before the limit";
  clock.Advance(kStdinCancelLimit);
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready) << "Wait held by a feeder that no cancellation reaches";
  auto st = waited.get();
  EXPECT_TRUE(st) << st.error().Message();
  ASSERT_EQ(logged->Count("stdin feeder still blocked after its write was cancelled; left behind"), 1u)
      << ::testing::PrintToString(logged->Messages());

  // The command goes while its feeder still blocks on the grandchild; the
  // grandchild's end then fails the write and the feeder ends on its own.
  cmd.reset();
  ASSERT_TRUE((*tree)->Terminate(1));
  EXPECT_TRUE(eventually([&] { return (*tree)->ActiveProcesses().value_or(-1) == 0; }));
#endif
}

// Starts this program as a child that starts a grandchild and stays, the
// two in an owned tree, and waits until both run inside it. The grandchild
// counts in the tree before the child's start of it returns; ended in that
// window under wine, the child's CreateProcess fails (the child exits) and
// wine 8's server may crash, leaving every program of the prefix hanging.
// So the wait is for the child to say it has started it.
void startChildAndGrandchild(std::unique_ptr<Cmd>& cmd, std::unique_ptr<OwnedTree>& tree) {
  cmd = Cmd::Command(selfPath());
  cmd->Env = childEnv("spawn", {"KELM_PT_STAY=1"});
  PrepareOwnedStart(cmd->SysProcAttr);
  auto out = std::make_shared<BufferWriter>();
  cmd->Stdout = out;
  cmd->WaitDelay = 2s;
  ASSERT_TRUE(cmd->Start());
  auto owned = OwnedTree::Own(*cmd);
  ASSERT_TRUE(owned) << owned.error().Message();
  tree = std::move(*owned);
  ASSERT_TRUE(ResumeProcess(cmd->Pid()));
  ASSERT_TRUE(eventually([&] { return out->String().find("spawned") != std::string::npos; })) << out->String();
  ASSERT_TRUE(eventually([&] { return tree->ActiveProcesses().value_or(-1) == 2; }))
      << tree->ActiveProcesses().value_or(-1);
}

TEST(SharedProcessTest, OwnedTreeTerminateEndsChildAndGrandchild) {
  std::unique_ptr<Cmd> cmd;
  std::unique_ptr<OwnedTree> tree;
  ASSERT_NO_FATAL_FAILURE(startChildAndGrandchild(cmd, tree));
  ASSERT_TRUE(tree->Terminate(1));
  auto st = cmd->Wait();
  EXPECT_FALSE(st);
  EXPECT_TRUE(eventually([&] { return tree->ActiveProcesses().value_or(-1) == 0; }))
      << tree->ActiveProcesses().value_or(-1);
}

// Everything but the leader goes; the leader runs on, then ends with the tree.
TEST(SharedProcessTest, SignalAllButEndsTheOtherMembersAndKeepsTheLeader) {
  std::unique_ptr<Cmd> cmd;
  std::unique_ptr<OwnedTree> tree;
  ASSERT_NO_FATAL_FAILURE(startChildAndGrandchild(cmd, tree));

  auto st = tree->SignalAllBut(cmd->Pid(), SIGKILL);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(eventually([&] { return tree->ActiveProcesses().value_or(-1) == 1; }))
      << tree->ActiveProcesses().value_or(-1);
  EXPECT_TRUE(ProcessAlive(cmd->Pid()));
  EXPECT_FALSE(cmd->exited());
  // Nothing is left to end but the leader, which a second call keeps too.
  EXPECT_TRUE(tree->SignalAllBut(cmd->Pid(), SIGKILL));
  EXPECT_TRUE(ProcessAlive(cmd->Pid()));
  EXPECT_FALSE(tree->SignalAllBut(0, SIGKILL));

  ASSERT_TRUE(tree->Terminate(1));
  EXPECT_FALSE(cmd->Wait());
  EXPECT_TRUE(eventually([&] { return tree->ActiveProcesses().value_or(-1) == 0; }));
}

TEST(SharedProcessTest, ClosingTheTreeEndsItsMembers) {
  auto cmd = Cmd::Command(selfPath());
  cmd->Env = childEnv("sleep");
  PrepareOwnedStart(cmd->SysProcAttr);
  ASSERT_TRUE(cmd->Start());
  {
    auto tree = OwnedTree::Own(*cmd);
    ASSERT_TRUE(tree) << tree.error().Message();
    ASSERT_TRUE(ResumeProcess(cmd->Pid()));
  }
  // The child sleeps a minute; it ends now only because the tree closed.
  // (Its exit status is the system's choice: Windows ends job members with
  // status 0, POSIX reports the kill signal.)
  auto t0 = std::chrono::steady_clock::now();
  (void)cmd->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(cmd->exited());
}

// A cancel during the start ends the tree before the child was let run:
// resuming it then is no failure, and its wait reports the end.
TEST(SharedProcessTest, ResumingAChildWhoseTreeEndedFirstSucceeds) {
  auto cmd = Cmd::Command(selfPath());
  cmd->Env = childEnv("sleep");
  PrepareOwnedStart(cmd->SysProcAttr);
  ASSERT_TRUE(cmd->Start());
  auto tree = OwnedTree::Own(*cmd);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_TRUE((*tree)->Terminate(1));
  ASSERT_TRUE(eventually([&] { return (*tree)->ActiveProcesses().value_or(-1) == 0; }));
  auto resumed = ResumeProcess(cmd->Pid());
  EXPECT_TRUE(resumed) << resumed.error().Message();
  auto t0 = std::chrono::steady_clock::now();
  (void)cmd->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(cmd->exited());
}

// The same cancel racing the start: the tree is ended while the child is
// being let run, so its threads vanish between being listed and resumed.
TEST(SharedProcessTest, ResumingAChildWhoseTreeEndsMeanwhileSucceeds) {
  for (int i = 0; i < 20; ++i) {
    auto cmd = Cmd::Command(selfPath());
    cmd->Env = childEnv("sleep");
    PrepareOwnedStart(cmd->SysProcAttr);
    ASSERT_TRUE(cmd->Start());
    auto tree = OwnedTree::Own(*cmd);
    ASSERT_TRUE(tree) << tree.error().Message();
    std::thread cancel([&] { (void)(*tree)->Terminate(1); });
    auto resumed = ResumeProcess(cmd->Pid());
    cancel.join();
    EXPECT_TRUE(resumed) << "round " << i << ": " << resumed.error().Message();
    (void)cmd->Wait();
    EXPECT_TRUE(cmd->exited());
  }
}

// The opened process stays the one it was opened as: it reads as ended once
// that process has ended, before and after its parent collects it, and a
// kill through it ends that process only.
TEST(SharedProcessTest, AnOpenedProcessTellsWhenItEndedAndKillsOnlyIt) {
  auto cmd = Cmd::Command(selfPath());
  cmd->Env = childEnv("sleep");
  ASSERT_TRUE(cmd->Start());
  const pid_t pid = cmd->Pid();
  auto opened = OpenedProcess::Open(pid);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Pid(), pid);
  EXPECT_FALSE(opened->Ended());

  ASSERT_TRUE(opened->Kill());
  // Ended before its parent has collected it.
  EXPECT_TRUE(eventually([&] { return opened->Ended(); }));
  auto waited = cmd->Wait();
  EXPECT_FALSE(waited);
  EXPECT_TRUE(opened->Ended());
  // Ending an ended process again is no error.
  EXPECT_TRUE(opened->Kill());
#ifndef _WIN32
  // Collected: nothing to open under its id. (Windows keeps the process
  // object while a handle to it is open, as ours still is.)
  EXPECT_FALSE(OpenedProcess::Open(pid));
#endif
  EXPECT_FALSE(OpenedProcess::Open(0));
  EXPECT_TRUE(OpenedProcess().Ended());
}

TEST(SharedProcessTest, PipeReaderAbandonWakesBlockedRead) {
  auto p = MakePipe();
  ASSERT_TRUE(p);
  PipeReader r(std::move(p->read));
  std::thread reader([&] {
    char buf[8];
    auto n = r.Read(buf, sizeof buf);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrPipeAbandoned()));
    }
  });
  std::this_thread::sleep_for(50ms);
  r.Abandon();
  reader.join();
  EXPECT_TRUE(r.finished());
}

TEST(SharedProcessTest, PipeCarriesDataThenEndOfFile) {
  auto p = MakePipe();
  ASSERT_TRUE(p);
  PipeReader r(std::move(p->read));
  PipeWriter w(std::move(p->write));
  ASSERT_TRUE(w.Write("hello"));
  w.Close();
  std::string got;
  char buf[3];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  EXPECT_FALSE(w.Write("late"));
}

TEST(SharedProcessTest, DetachedChildWritesToItsOutputFile) {
  PortableTempDir dir;
  fs::path file = dir.path() / "out.txt";
  DetachedSpec spec;
  spec.path = selfPath();
  spec.args = {spec.path, "hello", "detached"};
  spec.env = childEnv("write", {"KELM_PT_FILE=" + file.string()});
  spec.output_file = (dir.path() / "log.txt").string();
  auto pid = StartDetached(spec);
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_GT(*pid, 0);
  std::string text;
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(file);
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return text.find('\n') != std::string::npos;
  }));
  std::erase(text, '\r');
  EXPECT_EQ(text, "hello detached\n");
  // Let it finish before the folder goes.
  std::this_thread::sleep_for(200ms);
}

// A child whose input or output thread cannot be made must not run on: the
// start fails with the refusal, and the child is killed and reaped at once,
// whichever of its threads was refused (the first, or one after others had
// started and must be joined).
TEST(SharedProcessTest, AChildWhoseIOThreadCannotBeMadeIsEndedAndItsStartFails) {
  struct Case {
    const char* name;
    bool stdin_data, stdout_writer, stderr_writer, owned;
    int threads_allowed;
  };
  const Case cases[] = {
      {"output copier", false, true, false, false, 0},
      {"second output copier", false, true, true, false, 1},
      {"stdin feeder", true, false, false, false, 0},
      {"output copier after the feeder", true, true, false, false, 1},
      {"owned tree", true, true, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = Cmd::Command(selfPath());
    cmd->Env = childEnv("sleep");
    if (c.stdin_data) cmd->StdinData = std::string(1 << 20, 'x');  // more than a pipe holds
    auto out = std::make_shared<BufferWriter>();
    if (c.stdout_writer) cmd->Stdout = out;
    if (c.stderr_writer) cmd->Stderr = std::make_shared<BufferWriter>();
    if (c.owned) PrepareOwnedStart(cmd->SysProcAttr, OwnedStart::kRunning);
    const std::set<pid_t> before = ownChildren();
    Status st;
    std::int64_t refused = 0;
    const auto t0 = std::chrono::steady_clock::now();
    {
      ScopedThreadLimit limit(c.threads_allowed);
      st = cmd->Start();
      refused = limit.Refused();
    }
    // The child sleeps a minute: a start that returns well before only
    // because it ended the child, not because it waited for its end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "the child was waited for, not killed";
    ASSERT_FALSE(st) << "started with a thread refused";
    EXPECT_NE(st.error().Message().find("start thread"), std::string::npos) << st.error().Message();
    EXPECT_EQ(refused, 1);
    EXPECT_FALSE(cmd->started());
    EXPECT_EQ(ownChildren(), before) << "the child (or its zombie) is left";
    auto waited = cmd->Wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Message(), "exec: not started");
  }
}

TEST(SharedProcessTest, ADetachedChildWhoseWatcherCannotBeMadeIsEndedAndItsStartFails) {
  DetachedSpec spec;
  spec.path = selfPath();
  spec.env = childEnv("sleep");
  std::atomic<int> exits{0};
  spec.on_exit = [&](Error) { ++exits; };
  const std::set<pid_t> before = ownChildren();
  Result<pid_t> pid = 0;
  const auto t0 = std::chrono::steady_clock::now();
  {
    ScopedThreadLimit limit(0);
    pid = StartDetached(spec);
    EXPECT_EQ(limit.Refused(), 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "the child was waited for, not killed";
  ASSERT_FALSE(pid) << "started without a thread to watch it";
  EXPECT_EQ(pid.error().Message(), "start thread: Resource temporarily unavailable");
  EXPECT_EQ(ownChildren(), before) << "the child (or its zombie) is left";
  EXPECT_EQ(exits.load(), 0);
}

// PATHEXT completion is Windows' own rule; POSIX lookup (execute bit, ':'
// lists) is covered by LookPathTest in posix/process_test.cpp.
TEST(SharedProcessTest, LookPathCompletesWithPathExtAndSkipsDirectories) {
#ifndef _WIN32
  GTEST_SKIP() << "PATHEXT lookup exists only on Windows";
#else
  PortableTempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a / "tool.cmd") << "@echo off\n";
  std::ofstream(b / "tool.exe") << "MZ";
  fs::create_directories(a / "dironly.exe");  // a directory is never the executable
  std::ofstream(b / "dironly.exe") << "MZ";
  std::ofstream(a / "plain") << "no extension";
  const char* oldExt = std::getenv("PATHEXT");
  std::string saved = oldExt ? oldExt : "";
  // Empty entries and lower case are tolerated; order decides.
  _putenv_s("PATHEXT", ";.EXE;;.cmd;");
  const std::string list = a.string() + ";;" + b.string();
  struct Case {
    std::string name;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"tool", (a / "tool.cmd").string()},  // first directory wins over the earlier extension
      {"TOOL.EXE", (b / "TOOL.EXE").string()},
      {"dironly", (b / "dironly.exe").string()},
      {"plain", ""},  // no PATHEXT extension and none given
      {"absent", ""},
  };
  for (const auto& c : cases) {
    auto got = LookPath(c.name, &list);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name << " -> " << got.value_or("");
      if (!got) {
        EXPECT_TRUE(Is(got.error(), ErrNotFound())) << got.error().Message();
      }
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(fs::path(*got), fs::path(c.want)) << c.name;
    }
  }
  // A path names its file directly, completed by PATHEXT too.
  auto direct = LookPath((a / "tool").string());
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(fs::path(*direct), a / "tool.cmd");
  auto isDir = LookPath((a / "dironly.exe").string());
  EXPECT_FALSE(isDir);
  _putenv_s("PATHEXT", saved.c_str());
#endif
}

}  // namespace
}  // namespace process_shared_test
}  // namespace kelm::platform
