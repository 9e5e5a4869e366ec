#include "support/cli_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/job_objects.h"
#include "platform/path.h"
#include "platform/remove_all.h"
#include "support/test_paths.h"

namespace kelm::test {

namespace {

// After the program exited, how long output still held open by something it
// left behind is collected.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);

// The program's file name and its first arguments, for the harness's lines.
std::string describeRun(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program.substr(program.find_last_of("/\\") + 1);
  for (const std::string& a : args) {
    if (s.size() > 100) break;
    s += " " + a;
  }
  return s;
}

// The last n lines of text (all of it when it has fewer).
std::string_view lastLines(std::string_view text, std::size_t n) {
  std::size_t at = text.size();
  // A final line end closes the last line; it starts no new one.
  if (at > 0 && text[at - 1] == '\n') --at;
  for (std::size_t seen = 0; at > 0; --at) {
    if (text[at - 1] == '\n' && ++seen == n) break;
  }
  return text.substr(at);
}

}  // namespace

// Starts program in a process group of its own (POSIX) or a job object
// (Windows: started suspended, put in the job, then resumed), so a time-out
// ends everything it started. The child's signal state is clean whatever the
// test runner's is (Cmd resets it). stdin_data empty: standard input is the
// null device. home: the harness's home, "" for a program started without
// one.
std::unique_ptr<CliProcess> startProcess(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& envp, const std::string& cwd,
                                         const std::string& stdin_data, const std::string& home,
                                         std::string* error) {
  std::unique_ptr<CliProcess> p(new CliProcess());
  p->cmd_ = platform::Cmd::Command(program, args);
  p->program_ = describeRun(program, args);
  p->home_ = home;
  platform::Cmd& cmd = *p->cmd_;
  cmd.Env = envp;
  cmd.Dir = cwd;
  if (!stdin_data.empty()) cmd.StdinData = stdin_data;
  p->out_ = std::make_shared<platform::BufferWriter>();
  p->err_ = std::make_shared<platform::BufferWriter>();
  cmd.Stdout = p->out_;
  cmd.Stderr = p->err_;
  cmd.WaitDelay = kDrainAfterExit;
#ifdef _WIN32
  platform::PrepareOwnedStart(cmd.SysProcAttr);
#else
  cmd.SysProcAttr.new_process_group = true;
#endif
  if (auto st = cmd.Start(); !st) {
    if (error) *error = "spawn " + program + ": " + st.error().Message();
    return nullptr;
  }
#ifdef _WIN32
  // The job may be left on request, as a POSIX process group is left by a
  // new session: a daemon the program starts in the background breaks away
  // and outlives the program, as it does outside the harness. Without it
  // the daemon would start inside the job and end when the job is closed.
  auto tree = platform::OwnedTree::Own(cmd);
  Status resumed = tree ? platform::jobs::AllowBreakaway((*tree)->NativeJob()) : Status(Fail(tree.error()));
  if (tree && !resumed) resumed = Fail(Wrap(resumed.error(), "allow breakaway from the job"));
  if (resumed) resumed = platform::ResumeProcess(cmd.Pid());
  if (!resumed) {
    if (error) *error = "spawn " + program + ": " + resumed.error().Message();
    (void)cmd.Kill();
    (void)cmd.Wait();
    return nullptr;
  }
  p->tree_ = std::move(*tree);
#endif
  CliProcess* self = p.get();
  p->waiter_ = std::thread([self] {
    Status st = self->cmd_->Wait();
    std::lock_guard lock(self->mu_);
    self->wait_status_ = std::move(st);
    self->wait_done_ = true;
    self->cv_.notify_all();
  });
  return p;
}

namespace {

// Negative (killed) or a Windows status code of the NTSTATUS error range:
// the program did not end by its own exit.
bool abnormalExit(int code) { return code < 0 || static_cast<unsigned>(code) >= 0xC0000000u; }

}  // namespace

std::string CliResult::Describe() const {
  std::string s;
  if (!spawn_error.empty()) {
    s = "spawn failed: " + spawn_error;
  } else if (timed_out) {
    s = "timed out";
  } else if (signal != 0) {
    s = "signal " + std::to_string(signal);
  } else if (abnormalExit(exit_code)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "exit %d (0x%08X)", exit_code, static_cast<unsigned>(exit_code));
    s = buf;
  } else {
    s = "exit " + std::to_string(exit_code);
  }
  if (output_cut) s += ", output cut";
  return s;
}

bool NotStartedUnderWine(const CliResult& r) {
  return r.exit_code == kDllInitFailedExit && r.signal == 0 && !r.timed_out && !r.output_cut &&
         r.spawn_error.empty() && r.out.empty() && r.err.empty();
}

CliResult RunOnceMoreIfNotStarted(std::string_view what, const std::function<CliResult()>& attempt) {
  CliResult first = attempt();
  if (!NotStartedUnderWine(first)) return first;
  std::fprintf(stderr,
               "cli harness: %.*s: %s and printed nothing: wine could not start the program "
               "(STATUS_DLL_INIT_FAILED); running it once more\n",
               static_cast<int>(what.size()), what.data(), first.Describe().c_str());
  std::fflush(stderr);
  return attempt();
}

std::string DaemonLogTails(const std::string& home, std::size_t lines) {
  const std::string state = platform::JoinPath({home, ".kelm"});
  std::vector<std::string> dirs = {state};
  const std::string profiles = platform::JoinPath({state, "profiles"});
  if (auto names = platform::ReadDirNames(profiles)) {
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) dirs.push_back(platform::JoinPath({profiles, name}));
  }
  std::string out;
  for (const std::string& dir : dirs) {
    for (const char* file : {"daemon.log", "daemon.err.log"}) {
      const std::string path = platform::JoinPath({dir, file});
      auto text = platform::ReadFile(path, size_t(1) << 30);
      if (!text) continue;
      std::string_view tail = lastLines(*text, lines);
      out += "--- last " + std::to_string(lines) + " lines of " + path + "\n";
      out += tail;
      if (!tail.empty() && tail.back() != '\n') out += '\n';
    }
  }
  return out;
}

namespace {

CliResult runOnce(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& envp, const std::string& stdin_data, const std::string& cwd,
                  std::chrono::milliseconds timeout, const std::string& home) {
  std::string error;
  auto p = startProcess(program, args, envp, cwd, stdin_data, home, &error);
  if (!p) {
    std::fprintf(stderr, "cli harness: %s\n", error.c_str());
    std::fflush(stderr);
    CliResult res;
    res.spawn_error = error;
    return res;
  }
  return p->Wait(timeout);
}

// RunProgram for a harness of that home ("" for none).
CliResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& envp, const std::string& stdin_data, const std::string& cwd,
                     std::chrono::milliseconds timeout, const std::string& home) {
  return RunOnceMoreIfNotStarted(describeRun(program, args),
                                 [&] { return runOnce(program, args, envp, stdin_data, cwd, timeout, home); });
}

}  // namespace

CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& envp, const std::string& stdin_data, const std::string& cwd,
                     std::chrono::milliseconds timeout) {
  return runProgram(program, args, envp, stdin_data, cwd, timeout, "");
}

CliHarness::CliHarness() : CliHarness(KELM_BINARY) {}

CliHarness::CliHarness(std::string binary) : binary_(std::move(binary)) {
  std::error_code ec;
  auto home = platform::MkdirTemp(std::filesystem::temp_directory_path(ec).string(), "kelm-cli-*");
  if (!home) throw std::runtime_error("cli harness: " + home.error().Message());
  root_ = *home;
  home_ = *home;
  const std::string path = platform::Getenv("PATH");
  env_["PATH"] = !path.empty() ? path : "/usr/local/bin:/usr/bin:/bin";
  env_["HOME"] = home_;
#ifdef _WIN32
  // The home directory programs look up there, and what the system's own
  // libraries need to start at all (Winsock looks for SystemRoot).
  env_["USERPROFILE"] = home_;
  for (const char* name : {"SystemRoot", "windir", "SystemDrive", "ComSpec", "PATHEXT", "TEMP", "TMP"}) {
    if (auto v = platform::LookupEnv(name)) env_[name] = *v;
  }
#endif
}

CliHarness::CliHarness(const HomeNamed& home) : CliHarness(KELM_BINARY) {
  home_ = platform::JoinPath({root_, home.name});
  if (auto st = platform::MkdirAll(home_, 0755); !st) throw std::runtime_error("cli harness: " + st.error().Message());
  env_["HOME"] = home_;
#ifdef _WIN32
  env_["USERPROFILE"] = home_;
#endif
}

CliHarness::~CliHarness() { (void)platform::RemoveAll(root_); }

// Paths are joined as UTF-8 strings and made through the platform layer: a
// std::filesystem::path made from a narrow string would read a non-ASCII
// home in the ANSI code page on Windows.
std::string CliHarness::ProfileDir(std::string_view profile) const {
  std::string p = platform::JoinPath({home_, ".kelm"});
  if (!profile.empty()) p = platform::JoinPath({p, "profiles", profile});
  (void)platform::MkdirAll(p, 0755);
  return p;
}

void CliHarness::WriteHomeFile(std::string_view relative, std::string_view text) const {
  std::string p = platform::JoinPath({home_, relative});
  (void)platform::MkdirAll(platform::DirPath(p), 0755);
  (void)platform::WriteFileFollowingLinks(p, text, 0644);
}

void CliHarness::SetEnv(std::string name, std::string value) { env_[std::move(name)] = std::move(value); }

void CliHarness::UnsetEnv(const std::string& name) { env_.erase(name); }

CliResult CliHarness::Run(const std::vector<std::string>& args, const CliRunOptions& options) const {
  std::map<std::string, std::string> merged = env_;
  for (const auto& [k, v] : options.env) merged[k] = v;
  std::vector<std::string> envp;
  for (const auto& [k, v] : merged) envp.push_back(k + "=" + v);
  return runProgram(binary_, args, envp, options.stdin_data, options.cwd.empty() ? home_ : options.cwd,
                    options.timeout, home_);
}

std::unique_ptr<CliProcess> StartProgram(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& envp, const std::string& cwd,
                                         std::string* error) {
  return startProcess(program, args, envp, cwd, {}, "", error);
}

pid_t CliProcess::pid() const { return cmd_->Pid(); }

bool CliProcess::Signal(int sig) const { return !reaped_ && cmd_->Signal(sig).has_value(); }

// The waiter thread is inside Cmd::Wait, which marks the child reaped as
// soon as it exited (before the output is drained).
bool CliProcess::Running() const { return !reaped_ && !cmd_->exited(); }

std::string CliProcess::Out() const { return out_->String(); }

std::string CliProcess::Err() const { return err_->String(); }

void CliProcess::killAll() {
#ifdef _WIN32
  if (tree_) (void)tree_->Terminate(1);
#else
  // The group outlives its leader while members remain.
  (void)platform::SignalProcessGroup(cmd_->Pid(), SIGKILL);
#endif
  (void)cmd_->Kill();
}

CliResult CliProcess::Wait(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [this] { return wait_done_; })) {
        result_.timed_out = true;
        lock.unlock();
        killAll();
      }
    }
    waiter_.join();
    reaped_ = true;
    // Leftovers of its group (or job) go.
    killAll();
    result_.exit_code = cmd_->ExitCode();
    if (!wait_status_) {
      if (const auto* ee = As<platform::ExitError>(wait_status_.error())) result_.signal = ee->Signal();
      result_.output_cut = Is(wait_status_.error(), platform::ErrWaitDelay());
    }
    if (result_.timed_out || abnormalExit(result_.exit_code) || result_.output_cut) {
      // A program that timed out (and was ended, exit 1 on Windows), died
      // of a crash (a Windows status code) or whose output was cut tells a
      // test's failure little by itself: say so in the test's log whatever
      // the test checks.
      std::fprintf(stderr, "cli harness: %s: %s\n", program_.c_str(), result_.Describe().c_str());
      std::fflush(stderr);
    }
    if (result_.timed_out && !home_.empty()) {
      // Whatever a daemon of the home was doing when the limit passed: its
      // log goes with the home at the end of the test.
      if (std::string tails = DaemonLogTails(home_); !tails.empty()) {
        std::fprintf(stderr, "cli harness: %s: the daemon logs of the harness's home:\n%s", program_.c_str(),
                     tails.c_str());
        std::fflush(stderr);
      }
    }
  }
  result_.out = out_->String();
  result_.err = err_->String();
  return result_;
}

CliProcess::~CliProcess() {
  // A start that failed never had a waiter.
  if (!reaped_ && waiter_.joinable()) {
    killAll();
    Wait(std::chrono::milliseconds(5000));
  }
}

std::unique_ptr<CliProcess> CliHarness::Start(const std::vector<std::string>& args,
                                              const CliRunOptions& options) const {
  std::map<std::string, std::string> merged = env_;
  for (const auto& [k, v] : options.env) merged[k] = v;
  std::vector<std::string> envp;
  for (const auto& [k, v] : merged) envp.push_back(k + "=" + v);
  std::string error;
  const std::string& cwd = options.cwd.empty() ? home_ : options.cwd;
#ifndef _WIN32
  if (options.open_files_limit > 0) {
    std::vector<std::string> shArgs = {"-c", "ulimit -n " + std::to_string(options.open_files_limit) +
                                                 " && exec \"$0\" \"$@\"",
                                       binary_};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    return startProcess("/bin/sh", shArgs, envp, cwd, {}, home_, &error);
  }
#endif
  return startProcess(binary_, args, envp, cwd, {}, home_, &error);
}

}  // namespace kelm::test
