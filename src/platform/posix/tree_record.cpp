#include "platform/tree_record.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/hash.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/proc_scan.h"
#include "platform/process.h"
#include "platform/process_state.h"

namespace kelm::platform {

namespace {

constexpr std::string_view kTreeRecordSuffix = ".tree";
// A record is one short line; anything longer is not ours.
constexpr size_t kTreeRecordLimit = 4096;

struct treeRecordSwitch {
  std::mutex mu;
  std::string dir;  // empty: recording is off
};

treeRecordSwitch& treeRecordState() {
  // Never destroyed: commands released while the process exits still
  // consult it.
  static treeRecordSwitch& s = *new treeRecordSwitch;
  return s;
}

Status writeTreeRecord(const std::string& path, const RecordedTree& t) {
  // Temporary names start with a dot so a reader of the directory never
  // takes a half-written record for a whole one. No flush to disk: the
  // record must outlive this process, which the page cache does; after a
  // crash of the machine no recorded process is left to end (and a leader's
  // start time keeps a pid of the new boot from being taken for it). Every
  // git command of the repository cache runs in a tree of its own, and two
  // flushes each would cost more than the command.
  return WriteFileAtomic(path, FormatTreeRecord(t), 0600, ".owned-tree-*.tmp", false);
}

}  // namespace

TreeRecordFile::~TreeRecordFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

Status EnableTreeRecord(const std::string& dir) {
  if (auto st = MkdirAll(dir, 0700); !st) return st;
  (void)Chmod(dir, 0700);
  std::lock_guard l(treeRecordState().mu);
  treeRecordState().dir = dir;
  return {};
}

void DisableTreeRecord() {
  std::lock_guard l(treeRecordState().mu);
  treeRecordState().dir.clear();
}

Result<std::shared_ptr<TreeRecordFile>> RecordTreeBeforeSpawn(const std::string& cookie, const std::string& cgroup) {
  std::string dir;
  {
    std::lock_guard l(treeRecordState().mu);
    dir = treeRecordState().dir;
  }
  if (dir.empty() || cookie.empty()) return std::shared_ptr<TreeRecordFile>();
  auto f = std::make_shared<TreeRecordFile>();
  f->tree.cookie = cookie;
  f->tree.cgroup = cgroup;
  std::string path = JoinPath({dir, cookie + std::string(kTreeRecordSuffix)});
  auto st = writeTreeRecord(path, f->tree);
  if (!st && IsNotExist(st.error())) {
    // The folder went away under a running process (a profile folder
    // cleared by hand): made again rather than refusing every start.
    if (MkdirAll(dir, 0700)) st = writeTreeRecord(path, f->tree);
  }
  if (!st) return Fail(Wrap(st.error(), "record owned process tree"));
  f->path = std::move(path);
  return f;
}

void RecordTreeLeader(TreeRecordFile& file, pid_t leader) {
  // The child cannot have been reaped yet, so its entry is readable.
  auto info = ReadProcInfo(leader);
  if (!info) return;
  file.tree.leader = leader;
  file.tree.leader_start = info->start_time;
  (void)writeTreeRecord(file.path, file.tree);
}

namespace {

// Ends what is left of one recorded tree; nullopt when nothing was found.
std::optional<ReapedTree> endRecordedTree(const RecordedTree& t, Duration wait_bound, Clock& clock,
                                          std::vector<Error>& problems) {
  auto tree = OwnedTree::Adopt(t);
  if (!tree) {
    problems.push_back(Wrapf(tree.error(), "adopt recorded tree {}", t.cookie));
    return std::nullopt;
  }
  auto n = (*tree)->ActiveProcesses();
  if (!n) {
    problems.push_back(Wrapf(n.error(), "recorded tree {}", t.cookie));
    return std::nullopt;
  }
  if (*n == 0) return std::nullopt;
  ReapedTree r{t, *n, false};
  const TimePoint deadline = clock.Now() + wait_bound;
  for (;;) {
    if (auto st = (*tree)->Terminate(1); !st) {
      problems.push_back(Wrapf(st.error(), "end recorded tree {}", t.cookie));
      break;
    }
    auto left = (*tree)->ActiveProcesses();
    if (left && *left == 0) {
      r.gone = true;
      break;
    }
    if (!left || clock.Now() >= deadline) break;
    if (!Sleep(Background(), std::chrono::milliseconds(10), clock)) break;
  }
  return r;
}

}  // namespace

ReapReport ReapRecordedTrees(const std::string& dir, Duration wait_bound, Clock& clock) {
  ReapReport report;
  auto names = ReadDirNames(dir);
  if (!names) {
    if (!IsNotExist(names.error())) report.problems.push_back(Wrap(names.error(), "read owned-tree record"));
    return report;
  }
  for (const auto& name : *names) {
    const std::string path = JoinPath({dir, name});
    const bool temp = name.starts_with('.') && name.ends_with(".tmp");
    if (!temp && !name.ends_with(kTreeRecordSuffix)) continue;
    // A temporary file is a write that never finished: the record it would
    // have replaced is still there, and a tree's first record is in place
    // before its child is spawned, so it is only removed. A whole record's
    // file goes only after its tree has been ended, so a successor killed
    // while reaping finds the rest still recorded.
    if (!temp) {
      auto text = ReadRegularFile(path, kTreeRecordLimit);
      if (!text) {
        report.problems.push_back(Wrapf(text.error(), "read owned-tree record {}", name));
      } else if (auto t = ParseTreeRecord(*text); !t) {
        report.problems.push_back(Wrapf(t.error(), "owned-tree record {}", name));
      } else if (auto r = endRecordedTree(*t, wait_bound, clock, report.problems)) {
        report.ended.push_back(std::move(*r));
      }
    }
    if (auto st = Remove(path); !st && !IsNotExist(st.error())) {
      report.problems.push_back(Wrap(st.error(), "clear owned-tree record"));
    } else {
      ++report.cleared;
    }
  }
  return report;
}

}  // namespace kelm::platform
