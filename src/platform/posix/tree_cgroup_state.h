// The cgroup of one owned tree (platform/tree_cgroup.h), as the POSIX
// process code and the owned-tree record use it. Internal to the platform
// layer's POSIX half.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelm::platform {

struct TreeRecordFile;

// One tree's cgroup directory. Held by the command that started the tree
// and by its OwnedTree; the last holder ends whatever is left in it and
// removes it. The tree's record file is held until the cgroup is gone, and
// kept on disk when the cgroup cannot be removed, so that a successor still
// finds it. Safe for concurrent use (every call is a few system calls on
// the cgroup's files).
struct TreeCgroup {
  std::string dir;
  bool kill_file = false;  // cgroup.kill is there
  std::shared_ptr<TreeRecordFile> record;

  TreeCgroup() = default;
  TreeCgroup(const TreeCgroup&) = delete;
  TreeCgroup& operator=(const TreeCgroup&) = delete;
  ~TreeCgroup();

  // Live members, in this cgroup and every cgroup below it (zombies are not
  // listed by the kernel). A cgroup already gone has none.
  Result<int> Members() const;
  // SIGKILL: cgroup.kill, or SIGKILL to every listed member until none is
  // listed. Any other signal: once to every listed member.
  Status Signal(int sig) const;
  // The same for every listed member but keep, always by signals to each
  // (cgroup.kill would take keep along).
  Status SignalAllBut(pid_t keep, int sig) const;
  // Removes the cgroup (and any below it) once it is empty; waits up to
  // about half a second for members that are still exiting. True when the
  // directory is gone.
  bool Remove() const;

 private:
  // Rounds of sig to every listed member but keep (0: none is kept).
  Status signalListed(int sig, pid_t keep) const;
};

// The cgroup a tree with cookie is to get while the cgroup form is on;
// empty while it is off.
std::string PlannedTreeCgroup(const std::string& cookie);
// Creates that cgroup (empty); the tree's record is held by the result.
Result<std::shared_ptr<TreeCgroup>> MakeTreeCgroup(const std::string& dir, std::shared_ptr<TreeRecordFile> record);
// The cgroup of a recorded tree, when dir is one a tree with cookie was
// given (its name is "kelm-tree-<cookie>") and it still exists; null
// otherwise.
std::shared_ptr<TreeCgroup> FindRecordedTreeCgroup(const std::string& dir, const std::string& cookie);

}  // namespace kelm::platform
