#pragma once
// How the processes of a run are told on Windows, where there are no
// process groups (process_group.cpp): from one snapshot of every process
// (id, parent id, image) and what a handle opened on each id reached after
// the snapshot says of the process it names. Kept apart from the system
// calls so that the rules are tested on every system.
//
// Ids are handed out again soon after their process ends (under wine at
// once, and to another test program's processes), so an id is never taken
// for proof: a process counts only through one handle whose creation time
// shows it is the process the snapshot saw, and whose state shows it runs.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelm::test {

// One process of the snapshot.
struct SnapshotRow {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string image;
};

// What one handle, opened on an id after the snapshot was taken, says of the
// process it names. Creation times are FILETIME counts (100 ns since 1601).
struct ProcessProbe {
  // False when no handle could be had: the process is gone, or it is not
  // ours to open (access denied is no proof of life either).
  bool opened = false;
  std::uint64_t created = 0;  // 0: the handle could not tell
  bool running = false;
};

struct TreeQuery {
  std::uint32_t leader = 0;         // started by this program
  std::uint32_t self = 0;           // this program's id
  std::uint64_t notBefore = 0;      // every process of the run was created at or after this
  std::uint64_t snapshotTaken = 0;  // read just before the snapshot was taken
};

struct TreeMember {
  std::uint32_t pid = 0;
  std::string image;
};

// The running processes of the leader's tree, in the order they were
// reached. Processes are reached from the leader's id down the snapshot's
// parent links (the children of a leader that has ended still name it), and
// one counts when the snapshot lists it and its probe (called once for each
// listed id reached) says:
// - it was created before the snapshot was taken: a later one has the id of
//   one that ended since, and only its older children are reached below it;
// - it was created at or after notBefore and, below a live parent, not
//   before that parent;
// - for the leader, that the snapshot names this program as its parent:
//   another holder of its id has only the processes created before it below
//   it;
// and it runs. An id the snapshot does not list did not run when it was
// taken: whatever has it now came later and is no member.
std::vector<TreeMember> LiveTreeMembers(const std::vector<SnapshotRow>& rows, const TreeQuery& query,
                                        const std::function<ProcessProbe(std::uint32_t)>& probe);

}  // namespace kelm::test
