#include "support/tree_members.h"

#include <map>
#include <set>

namespace kelm::test {

std::vector<TreeMember> LiveTreeMembers(const std::vector<SnapshotRow>& rows, const TreeQuery& query,
                                        const std::function<ProcessProbe(std::uint32_t)>& probe) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  std::map<std::uint32_t, const SnapshotRow*> listed;
  for (const SnapshotRow& r : rows) {
    listed[r.pid] = &r;
    if (r.pid != r.parent) children.emplace(r.parent, r.pid);
  }
  struct Visit {
    std::uint32_t pid;
    std::uint64_t notBefore;  // creation time of the live parent it was reached from (0: none)
    std::uint64_t before;     // created before this time to count (0: no bound)
  };
  std::vector<TreeMember> alive;
  std::set<std::uint32_t> seen;
  std::vector<Visit> todo{{query.leader, 0, 0}};
  auto below = [&](std::uint32_t pid, std::uint64_t notBefore, std::uint64_t before) {
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) todo.push_back({it->second, notBefore, before});
  };
  while (!todo.empty()) {
    const Visit v = todo.back();
    todo.pop_back();
    if (!seen.insert(v.pid).second) continue;
    auto row = listed.find(v.pid);
    if (row == listed.end()) {
      // Not running when the snapshot was taken (only the leader's id can
      // be reached so): what has the id now is younger than every process
      // below it.
      below(v.pid, 0, 0);
      continue;
    }
    const ProcessProbe p = probe(v.pid);
    const std::uint64_t created = p.opened ? p.created : 0;
    if (created != 0 && created >= query.snapshotTaken) {
      // The id's process ended after the snapshot and the handle reached
      // its next holder: the snapshot's children are the older one's.
      below(v.pid, 0, created);
      continue;
    }
    if (created != 0 && (created < query.notBefore || created < v.notBefore)) continue;  // older: not a member
    if (created != 0 && v.before != 0 && created >= v.before) continue;  // the newer holder's, not a member
    if (v.pid == query.leader && created != 0 && row->second->parent != query.self) {
      // The leader's id went to another process before the snapshot.
      below(v.pid, 0, created);
      continue;
    }
    if (p.opened && p.running) alive.push_back({v.pid, row->second->image});
    below(v.pid, created, 0);
  }
  return alive;
}

}  // namespace kelm::test
