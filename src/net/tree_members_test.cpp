// Tests of the rules by which test support tells a run's processes on
// Windows (tests/support/tree_members.h), played on every system with a
// made-up snapshot and made-up handles.

#include "support/tree_members.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::test {
namespace tree_members_test {
namespace {

constexpr std::uint32_t kSelf = 100;
constexpr std::uint32_t kLeader = 160;
constexpr std::uint64_t kTestStart = 1000;
constexpr std::uint64_t kSnapshot = 5000;

std::string names(const std::vector<TreeMember>& members) {
  std::string out;
  for (const auto& m : members) out += (out.empty() ? "" : ", ") + std::to_string(m.pid) + " " + m.image;
  return out;
}

TEST(TreeMembersTest, OnlyWhatAHandleShowsToBeTheRunsCounts) {
  const ProcessProbe none;  // no handle: gone, or access denied
  auto live = [](std::uint64_t created) { return ProcessProbe{true, created, true}; };
  auto ended = [](std::uint64_t created) { return ProcessProbe{true, created, false}; };
  struct Case {
    const char* name;
    std::vector<SnapshotRow> rows;
    std::map<std::uint32_t, ProcessProbe> probes;
    std::string want;
  } cases[] = {
      {"the leader and its child run",
       {{kLeader, kSelf, "agent.exe"}, {200, kLeader, "tool.exe"}},
       {{kLeader, live(2000)}, {200, live(2100)}},
       "160 agent.exe, 200 tool.exe"},
      {"the leader has ended; its orphan runs",
       {{200, kLeader, "tool.exe"}},
       {{200, live(2100)}},
       "200 tool.exe"},
      // The leader ended before the snapshot and its id went to a process
      // of another program after it: no row, yet a handle on the id finds
      // a live process.
      {"an id not in the snapshot is no member",
       {{kSelf, 1, "test.exe"}},
       {{kLeader, live(6000)}},
       ""},
      // In the snapshot still, it ended before its handle was opened, and
      // the handle reached the next holder of the id; the old one's child
      // still counts, a younger child of the new one does not.
      {"a handle on a younger holder of a listed id",
       {{kLeader, kSelf, "agent.exe"}, {200, kLeader, "tool.exe"}},
       {{kLeader, live(6000)}, {200, live(2100)}},
       "200 tool.exe"},
      {"no handle is no proof of life",
       {{kLeader, kSelf, "agent.exe"}, {200, kLeader, "tool.exe"}},
       {{kLeader, none}, {200, none}},
       ""},
      {"an ended process does not count; its running child does",
       {{kLeader, kSelf, "agent.exe"}, {200, kLeader, "tool.exe"}},
       {{kLeader, ended(2000)}, {200, live(2100)}},
       "200 tool.exe"},
      {"a process older than the test is another's",
       {{kLeader, kSelf, "agent.exe"}, {200, kLeader, "services.exe"}},
       {{kLeader, ended(2000)}, {200, live(500)}},
       ""},
      {"a child older than its live parent is another holder's",
       {{kLeader, kSelf, "agent.exe"}, {200, kLeader, "tool.exe"}},
       {{kLeader, live(2000)}, {200, live(1500)}},
       "160 agent.exe"},
      // The leader's id went to another program's process before the
      // snapshot: only the children created before that process are the
      // leader's.
      {"a leader whose id another parent's process holds",
       {{kLeader, 7, "other.exe"}, {200, kLeader, "tool.exe"}, {201, kLeader, "others-child.exe"}},
       {{kLeader, live(3000)}, {200, live(2100)}, {201, live(3100)}},
       "200 tool.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeQuery q;
    q.leader = kLeader;
    q.self = kSelf;
    q.notBefore = kTestStart;
    q.snapshotTaken = kSnapshot;
    std::map<std::uint32_t, int> asked;
    auto members = LiveTreeMembers(c.rows, q, [&](std::uint32_t pid) {
      ++asked[pid];
      auto it = c.probes.find(pid);
      return it == c.probes.end() ? ProcessProbe{} : it->second;
    });
    EXPECT_EQ(names(members), c.want);
    for (const auto& [pid, n] : asked) EXPECT_EQ(n, 1) << "pid " << pid << " probed more than once";
  }
}

}  // namespace
}  // namespace tree_members_test
}  // namespace kelm::test
