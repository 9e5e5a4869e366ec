// The state a started Cmd shares between its own calls, its copier threads
// and its timers. Internal to the platform layer: the shared Cmd logic in
// process_common.cpp and both system halves use it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/tree_record.h"

#ifdef _WIN32
#include "platform/windows/wide.h"
#endif

namespace kelm::platform {

// One owned tree's file in the record directory (platform/tree_record.h).
// Held by the command that started the tree and by its OwnedTree; the last
// holder to let go removes the file (by then the tree has been ended, or it
// was never owned and nothing more can be done for it in this process).
struct TreeRecordFile {
  std::string path;
  RecordedTree tree;
  TreeRecordFile() = default;
  TreeRecordFile(const TreeRecordFile&) = delete;
  TreeRecordFile& operator=(const TreeRecordFile&) = delete;
  ~TreeRecordFile();
};
// While recording is on: writes the record of a tree about to be spawned
// with cookie (and into cgroup, when not empty; nothing else is known yet)
// and returns its file; nullptr while recording is off. Fails when the file
// cannot be written: the caller must not spawn an unrecorded tree then.
Result<std::shared_ptr<TreeRecordFile>> RecordTreeBeforeSpawn(const std::string& cookie,
                                                              const std::string& cgroup = {});
// Adds the spawned leader to the record. Best effort: the cookie alone still
// finds every member that kept its environment.
void RecordTreeLeader(TreeRecordFile& file, pid_t leader);

struct Cmd::State {
  std::mutex mu;
  std::condition_variable cv;
  int open_readers = 0;  // readers Wait must see finish (copiers and caller pipes)
  bool reaped = false;
  bool interrupted = false;
  bool delay_expired = false;
  Error interrupt_err;
  Error wait_err;  // the wait itself failed: the status is unknown
#ifdef _WIN32
  DWORD exit_code = 0;
  OwnedHandle process;
#else
  int status = 0;
#endif
};

#ifdef _WIN32
// What a stdin feeder thread writes from and through (windows/process.cpp),
// shared with that thread: one whose write no cancellation reaches is left
// behind by Wait and may outlive its command.
struct StdinFeed;

// How long Wait keeps cancelling a stdin write blocked on a pipe before it
// leaves the feeder thread behind (a warning is logged then). Measured on
// the command's clock.
inline constexpr Duration kStdinCancelLimit = std::chrono::seconds(1);

// Tests only: while on, Wait's cancellations of a blocked stdin write are
// not made, as if each one missed the write; they are counted all the same.
void StdinCancelMissesForTesting(bool on);
// The cancellations made (or, while missing, not made) so far.
uint64_t StdinCancelAttemptsForTesting();
#endif

struct Cmd::Copier {
  std::shared_ptr<PipeReader> reader;  // output copier
  std::shared_ptr<Writer> writer;
  Fd stdin_fd;                          // stdin feeder
  std::string stdin_data;
  Waker stdin_waker;
  std::thread thread;
  bool is_stdin = false;
#ifdef _WIN32
  std::shared_ptr<StdinFeed> feed;  // shared with the stdin thread once started
  OwnedHandle feeder_thread;        // the stdin thread, for CancelSynchronousIo
#endif
};

// Whether Cmd::Command resolves name through LookPath; otherwise it is
// used as it stands.
bool LookedUpByCommand(const std::string& name);

// The null device opened for reading or writing, not inherited.
Result<Fd> OpenNullDevice(bool write);
// A second, not inherited descriptor for fd; fails as "dup: <cause>".
Result<Fd> DupFd(const Fd& fd);
// Readies the parent's end of a stdin pipe for the feeder thread.
void PrepareStdinFeed(const Fd& write_end);

// Copies a child's output pipe into w until end of file or abandonment.
void CopyOutput(PipeReader& r, Writer& w);

}  // namespace kelm::platform
