#pragma once
// Child processes: a command that is prepared, started with pipes, a working
// directory and an environment, then waited for. Modelled on the shape the
// backends need: arguments include the program name as element 0, output can
// go to a Writer or to a pipe the caller reads, and a "wait delay" bounds how
// long Wait keeps draining output pipes after the child exited (a grandchild
// that inherited the pipe would otherwise hold the caller forever).
//
// Every descriptor is close-on-exec and the child receives exactly its three
// standard streams.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/pipe.h"

#ifdef _WIN32
// Windows has no signals beyond what the C runtime emulates; the POSIX
// numbers let callers state intent once. Cmd::Signal and OwnedTree::Signal
// end the process (tree) for SIGKILL and SIGTERM alike.
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGQUIT
#define SIGQUIT 3
#endif
#endif

namespace kelm::platform {

struct RecordedTree;
struct TreeRecordFile;
struct TreeCgroup;
class OwnedTree;

// ---- errors ---------------------------------------------------------------

// An operating-system error number ("exec format error").
class ErrnoError : public ErrorNode {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  std::string Message() const override;
  int code() const { return code_; }

 private:
  int code_;
};
Error ErrnoErr(int code);

// Start failures about one file are PathError values (platform/fs.h):
// "fork/exec <path>: <cause>", "chdir <dir>: <cause>".

// An executable that could not be found on the search path.
class LookupError : public ErrorNode {
 public:
  LookupError(std::string name, Error cause) : name_(std::move(name)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Error cause_;
};

// "executable file not found in $PATH"
const Error& ErrNotFound();
// Wait gave up on output pipes still held open after the child exited.
const Error& ErrWaitDelay();
// The child has already exited and been waited for.
const Error& ErrProcessDone();

// A child that ended with a non-zero status or by a signal.
class ExitError : public ErrorNode {
 public:
  ExitError(int exit_code, int signal, std::string stderr_tail = {})
      : exit_code_(exit_code), signal_(signal), Stderr(std::move(stderr_tail)) {}
  std::string Message() const override;
  // -1 when ended by a signal.
  int ExitCode() const { return signal_ ? -1 : exit_code_; }
  int Signal() const { return signal_; }

 private:
  int exit_code_;
  int signal_;

 public:
  // Kept standard error, attached by runners that collect a tail of it.
  std::string Stderr;
};

// ---- executable lookup ----------------------------------------------------

// Finds an executable: a name containing a slash is checked as it stands,
// any other is searched in PATH (or in path_list when given). Fails with a
// LookupError wrapping ErrNotFound, or the access error.
Result<std::string> LookPath(const std::string& file, const std::string* path_list = nullptr);

// The environment of this process as NAME=value entries.
std::vector<std::string> Environ();

// Sets a variable of this process's environment (os.Setenv), as Getenv
// (platform/env.h), Environ and children started afterwards see it; the
// value is UTF-8 and goes through the wide interface on Windows. UnsetEnv
// removes it; a missing variable is success. Neither is safe while another
// thread reads or changes the environment (Getenv, Environ, a child's
// start). Names compare without case on Windows. Errors: EINVAL (POSIX) or
// ERROR_INVALID_PARAMETER (Windows) for an empty name or one holding '='.
// Windows: a variable set to "" stays in the system's environment (Getenv,
// Environ, children) but the C runtime's getenv no longer finds it, as it
// holds no empty values.
Status SetEnv(const std::string& name, const std::string& value);
Status UnsetEnv(const std::string& name);

// ---- process attributes ---------------------------------------------------

// Process-creation flags of the Windows interface. They are carried on every
// platform so callers can state intent once; POSIX maps what has a meaning.
inline constexpr uint32_t kCreateSuspended = 0x4;
inline constexpr uint32_t kCreateNewConsole = 0x10;

struct ProcAttr {
  uint32_t creation_flags = 0;    // Windows creation flags (see above)
  bool hide_window = false;       // Windows: start without a visible window
  bool new_process_group = false; // POSIX: the child leads a new process group
  bool new_session = false;       // POSIX: the child starts a new session (detached)
  // POSIX: the cookie of the owned tree the child starts (set by
  // PrepareOwnedStart). Start adds it to the child's environment after every
  // other setting, so no filtering of Env can drop it; descendants inherit it.
  std::string owned_tree_cookie;
  // Set by PrepareOwnedStart: the child may be taken into an owned tree.
  bool owned_start = false;
  // Windows: when not empty, the child's whole command line exactly as
  // written, in place of the one quoted from Args (Args then only names the
  // command for logs). For programs that read their line by rules of their
  // own, such as cmd.exe, which does not take \" for a quote. POSIX: unused.
  std::string cmd_line;
};

// ---- command --------------------------------------------------------------

class Cmd {
 public:
  // Path is looked up like LookPath when it has no slash; a lookup failure
  // is kept and reported by Start.
  static std::unique_ptr<Cmd> Command(std::string name, std::vector<std::string> args = {});
  // Bound to ctx: Start fails with ctx's error once it is done, and a done
  // ctx interrupts the running child (see Interrupt).
  static std::unique_ptr<Cmd> CommandContext(const Context& ctx, std::string name,
                                             std::vector<std::string> args = {});

  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;
  ~Cmd();

  // Settings; change them only before Start.
  std::string Path;
  std::vector<std::string> Args;               // Args[0] is the program name
  std::optional<std::vector<std::string>> Env;  // absent: inherit this process's
  std::string Dir;                              // empty: this process's
  std::optional<std::string> StdinData;         // fed to the child, then closed
  std::shared_ptr<Writer> Stdout;               // absent and no pipe: discarded
  std::shared_ptr<Writer> Stderr;               // same Writer as Stdout: one shared pipe
  Duration WaitDelay{0};                        // 0: wait for output without bound
  Clock* clock = nullptr;                       // times WaitDelay; absent: the real clock
  ProcAttr SysProcAttr;
  Error LookupErr;                              // set by Command when the lookup failed

  // Hook run when Interrupt is called (or the bound context ends) while the
  // child runs. Default: kill the direct child. Returning an error is
  // reported by Wait.
  std::function<Error()> Cancel;

  // Pipes the caller drains itself. Call before Start.
  Result<std::shared_ptr<PipeReader>> StdoutPipe();
  Result<std::shared_ptr<PipeReader>> StderrPipe();
  Result<std::shared_ptr<PipeWriter>> StdinPipe();

  // Starts the child and the threads that copy its input and output. When
  // one of those threads cannot be made, the child (with its tree when it
  // was prepared with PrepareOwnedStart) is killed and reaped before this
  // returns "start thread: …": nothing is left running, and the command
  // counts as not started, as after any failed start.
  Status Start();
  // Reaps the child, then drains its output within WaitDelay. The error is
  // "wait: <cause>" when the child's status could not be collected (another
  // waiter took it), else an ExitError for a failed child, else the
  // cancellation error recorded by Interrupt, else ErrWaitDelay when output
  // was cut short. Before every start SIGCHLD is restored to its default
  // disposition if this process inherited it ignored, which would otherwise
  // discard every status.
  Status Wait();
  Status Run();

  // Runs Cancel once if the child is still running and records cause as the
  // result of Wait for an otherwise successful child. With a WaitDelay the
  // direct child is killed when it has not exited that long after.
  void Interrupt(Error cause);

  // Gives up the child's output: the pipes this command copies into Stdout
  // and Stderr are abandoned now, so a Wait held by one that a process out
  // of the caller's reach keeps open returns; what that process writes from
  // then on is lost. For a caller that tried to end every holder and could
  // not. Nothing before Start. Safe to call from any thread while the
  // command lives, during Wait included.
  void AbandonOutput();

  // Sends a signal to the direct child; ErrProcessDone once it was reaped.
  Status Signal(int sig);
  Status Kill();

  // The context the command was bound to (Background for Command).
  const Context& context() const { return ctx_; }
  bool started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  bool exited() const;
  // Exit code of the reaped child, -1 while running, after a signal or when
  // the wait failed.
  int ExitCode() const;

 private:
  Cmd() = default;
  friend class OwnedTree;  // takes over the tree's record file
  struct State;
  struct Copier;
  Status startPosix();
  Status setupIO(std::vector<Fd>& child_ends);
  void watchReader(const std::shared_ptr<PipeReader>& r);
  void reap();
  void finishIO();
  Error cleanupAfterFailedStart(Error err);
  // A spawned child whose I/O threads could not all be made: kills and
  // reaps it, joins the threads already made and returns err as a failed
  // start. killAfterFailedStart is the per-system kill; the tree it returns
  // (if any) is released once the child is reaped.
  Error abortStartedChild(Error err);
  std::unique_ptr<OwnedTree> killAfterFailedStart();
  // The per-system parts of the shared Cmd logic (process_common.cpp).
  // forceKill ends a child the WaitDelay timer found still running (st.mu
  // held); stopFeeder unblocks a stdin copier before it is joined;
  // exitStatus turns the reaped status into Wait's error (st_->mu held).
  static void forceKill(State& st, pid_t pid);
  void stopFeeder(Copier& c);
  Status exitStatus() const;
  // After a successful spawn: cancellation by the context, the watched
  // readers and the copier threads; startFeeder runs the stdin copier.
  // Both fail with "start thread: …" when a thread cannot be made.
  Status startCopiers();
  Status startFeeder(Copier& c);

  pid_t pid_ = -1;
  bool waited_ = false;
  Context ctx_;
  DoneRegistration ctx_reg_;
  std::shared_ptr<State> st_;
  std::shared_ptr<Timer> killer_;

  std::shared_ptr<PipeReader> user_stdout_, user_stderr_;
  std::shared_ptr<PipeWriter> user_stdin_;
  Fd user_stdout_child_, user_stderr_child_, user_stdin_child_;
  std::vector<std::unique_ptr<Copier>> copiers_;
  // The owned tree's record file (platform/tree_record.h) while recording is
  // on; shared with the OwnedTree, removed when both let go.
  std::shared_ptr<TreeRecordFile> tree_record_;
  // POSIX, cgroup form (platform/tree_cgroup.h): the cgroup the child was
  // spawned into; shared with the OwnedTree, removed when both let go.
  std::shared_ptr<TreeCgroup> tree_cgroup_;
};

// The id of this process. Cheap; cannot fail.
pid_t CurrentProcessID();

// ---- process groups and owned trees -----------------------------------------

// Sends sig to every member of a process group. A raw group operation: the
// id may name an unrelated group once the original one emptied, so owned
// trees never use it.
Status SignalProcessGroup(pid_t pgid, int sig);
// Live (not zombie) members of a process group.
Result<int> ProcessGroupMembers(pid_t pgid);
// Makes this process adopt orphaned descendants so they stay reachable
// (Linux: PR_SET_CHILD_SUBREAPER). Adopted orphans that have ended are reaped
// by ReapAdoptedOrphans, which every owned-tree scan runs.
Status BecomeChildSubreaper();
// Reaps ended children of this process that it did not start through Cmd or
// StartDetached (orphans it adopted as a subreaper) and returns how many.
// Does nothing unless this process is a subreaper. A subreaper must start
// its own children through this layer, or their exit status may be taken
// here. Safe for concurrent use.
int ReapAdoptedOrphans();

// The environment variables an owned tree's members must keep for the tree
// to find them (POSIX: the cookie variable, see ProcAttr::owned_tree_cookie;
// Windows: none, a job object needs no mark). A program that filters the
// environment of the processes it starts (an agent's shell tool) must let
// these through, or whatever those processes start can escape the tree
// where the cookie is the only mark.
std::vector<std::string> OwnedTreeEnvNames();

// How the child of an owned start runs before it joins its tree (Windows;
// POSIX children always run at once and are in their tree from the start).
enum class OwnedStart {
  // Started suspended; the caller lets it run with ResumeProcess once
  // OwnedTree::Own took it, so every process it starts is in the tree.
  kSuspended,
  // Started running; it joins the tree when OwnedTree::Own takes it, and
  // processes it started before that stay outside. Never resumed.
  kRunning,
};

// Prepares a command so that the tree it starts can be owned whole: Windows
// starts it as `how` says; POSIX starts it as the leader of a new process
// group and gives it a fresh tree cookie (ProcAttr::owned_tree_cookie).
void PrepareOwnedStart(ProcAttr& attr, OwnedStart how = OwnedStart::kSuspended);

// A process and all its descendants, owned as one unit. Windows: a job
// object with kill-on-close, the reference behaviour. Linux, where the
// cgroup form is on (platform/tree_cgroup.h): the cgroup the child was
// spawned into; members are what the kernel lists in it, and ending the
// tree kills the cgroup. Otherwise membership is worked out by scanning /proc (see
// platform/proc_scan.h): the leader's descendants by parent links, every process of
// this user whose environment carries the tree's cookie (orphans adopted by a
// subreaper included), and every process in a group or session led by a
// member. A process recorded as a member is named by pid and start time, so a
// pid reused by an unrelated process is never signalled or counted. The one
// process it cannot see is a descendant that cleared its environment and
// escaped by double-fork before any scan saw it; a subreaper still adopts it.
// Scans happen only when the tree is signalled or counted.
//
// Safe for concurrent use.
class OwnedTree {
 public:
  // Takes ownership of the tree of a started, not yet waited-for command
  // prepared with PrepareOwnedStart. Fails when the child does not lead its
  // own process group or /proc cannot be read (POSIX), or when it cannot be
  // opened or assigned to the job (Windows). A child started running that
  // has already exited is no failure: the tree owns what joined it, nothing.
  static Result<std::unique_ptr<OwnedTree>> Own(const Cmd& cmd);
  // A tree recorded by an earlier process (platform/tree_record.h), to end
  // what is left of it: its members are found by the recorded cookie and by
  // descent from the leader while the leader's pid and start time both
  // match. POSIX only; Windows fails (its job objects need no record).
  static Result<std::unique_ptr<OwnedTree>> Adopt(const RecordedTree& recorded);
  OwnedTree(const OwnedTree&) = delete;
  OwnedTree& operator=(const OwnedTree&) = delete;
  // Closing ends every process still in the tree (it does not wait; in the
  // cgroup form the cgroup is removed, which waits up to about half a
  // second for members still exiting).
  ~OwnedTree();

  // Kills every member, scanning again until a scan finds no member that was
  // not yet signalled. Members may still be exiting when it returns.
  Status Terminate(int exit_code);
  // POSIX: sends sig to every member the same way. Windows: terminates the
  // job. An empty tree is not an error.
  Status Signal(int sig);
  // Sends sig to every member but the one process keep (the tree's leader,
  // say), so that keep may still end by itself while everything else of
  // the tree ends now: POSIX as Signal does (in the cgroup form always by a
  // signal to each listed process); Windows terminates each process of the
  // job but keep, as Signal ends the whole job. Keep is named by pid alone,
  // so the caller must hold it (a child not yet waited for); its
  // descendants are members like any other. What keep starts after the
  // last look at the members is not reached. An empty tree, or a keep that
  // is no member, is not an error; a keep of 0 or below fails ("signal
  // process tree but pid 0: invalid pid") before anything is signalled.
  // Windows: a member that could not be checked or ended is reported after
  // the others were ended.
  Status SignalAllBut(pid_t keep, int sig);
  // Live (not zombie) members.
  Result<int> ActiveProcesses() const;
  // Windows: the job object's handle (owned by the tree, valid while it
  // lives), for job queries this class does not offer; POSIX: 0.
  uintptr_t NativeJob() const;

 private:
  struct Impl;
  explicit OwnedTree(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Lets a child started suspended run. POSIX children never start suspended;
// this only checks that the child still exists. A child that already ended
// (and is not yet waited for) is not an error: its wait reports the end.
Status ResumeProcess(pid_t pid);

// ---- detached children -------------------------------------------------------

struct DetachedSpec {
  std::string path;
  std::vector<std::string> args;  // args[0] is the program name
  std::string dir;
  std::optional<std::vector<std::string>> env;
  std::string output_file;        // standard output and error append here; empty: discarded
  // Called once, on a thread of its own, when the child ends: with an empty
  // Error for a zero exit status, an ExitError for a non-zero status or a
  // signal, or the wait's failure. The child is reaped either way (a
  // long-lived parent collects no zombie), so this is the only way to learn
  // how it ended. It must not block for long; when this process exits first
  // it is never called.
  std::function<void(Error)> on_exit;
};

// Starts a child that outlives this process (its own session, no console,
// standard input from the null device) and returns its id. When the thread
// that waits for its end (POSIX always; Windows for on_exit) cannot be
// made, the child is killed and reaped and this fails with "start thread:
// …"; on_exit is then never called. Windows launches
// it breaking away from this process's job; when the job refuses that
// (access denied), it launches again inside the job, and a failure of that
// second launch is a NoBreakawayLaunchError.
Result<pid_t> StartDetached(const DetachedSpec& spec);

// StartDetached's failure when the launch without breakaway failed too. Its
// text is that launch's error, which it wraps; callers find it with As to
// say which launch failed. POSIX never returns it.
class NoBreakawayLaunchError : public WrappedError {
 public:
  explicit NoBreakawayLaunchError(Error cause) : WrappedError(cause.Message(), cause) {}
};

// The launch of a detached child, replaceable in tests: StartDetached.
using DetachedLauncher = std::function<Result<pid_t>(const DetachedSpec&)>;

// Kills the one process pid at once (POSIX SIGKILL, Windows
// TerminateProcess), whoever started it; its children are left alone. A pid
// of 0 or below is refused with EINVAL before anything is signalled: on POSIX
// those name process groups (kill(-1) reaches every process of the user).
// Errors: ESRCH (POSIX) when no such process exists, EPERM when it is not
// ours to end, or the system's error.
Status KillProcess(pid_t pid);

// Whether a process with this pid runs now (POSIX: one this user may
// signal; Windows: any, including one not ours to open). A process that has
// ended but is not yet collected by its parent (a zombie) does not run. For
// a pid read from a record file: the answer is only as good as pids are
// unique.
bool ProcessAlive(pid_t pid);

// ---- a process opened by its id ------------------------------------------------

// A process opened by its id, for a caller that waits for it to end or ends
// it: however long it stays open, it names the process that had the id when
// it was opened, never a later one given the same id (Linux: a pidfd;
// Windows: a process handle). Where POSIX gives no pidfd (a Linux before
// 5.3, or a sandbox that refuses pidfd_open) it falls back to the bare id,
// which is only as good as ids are unique. Move-only; closed when
// destroyed. Requires external synchronisation.
class OpenedProcess {
 public:
  OpenedProcess() = default;
  OpenedProcess(OpenedProcess&&) noexcept = default;
  OpenedProcess& operator=(OpenedProcess&&) noexcept = default;

  // Opens the process with this id. Errors: EINVAL for an id of 0 or
  // below; when no process has the id, ESRCH (POSIX) or the system's error
  // (Windows: invalid parameter); otherwise the system's error (Windows;
  // POSIX falls back to the bare id instead).
  static Result<OpenedProcess> Open(pid_t pid);

  pid_t Pid() const { return pid_; }
  // Whether the process has ended; never waits. A process that ended but
  // is not yet collected by its parent (a zombie) has ended.
  bool Ended() const;
  // Ends the process at once (SIGKILL, TerminateProcess); its children are
  // left alone. An ended process is not an error. Errors: EPERM (or access
  // denied) when it is not ours to end, the system's error otherwise.
  Status Kill() const;

 private:
  pid_t pid_ = 0;
  Fd handle_;  // invalid only on the bare-id fall-back
};

// Makes pidfd_open fail with err in OpenedProcess::Open (0, the default:
// the real call), so that tests play a system that refuses it. POSIX only;
// nothing on Windows. Not for use outside tests.
void OpenedProcessFailPidfdOpenForTesting(int err);

}  // namespace kelm::platform
