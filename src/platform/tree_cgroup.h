#pragma once
// How owned process trees (platform/process.h, OwnedTree) are held.
//
// Windows: a job object per tree, always.
//
// Linux, where a writable cgroup v2 subtree is at hand (the cgroup this
// process was started in, writable by it: a user subtree delegated by
// systemd, or a container's own cgroup): every tree gets a cgroup of its
// own, "kelm-tree-<cookie>" under that cgroup, created empty before the
// child exists; the child is spawned straight into it (clone3 with
// CLONE_INTO_CGROUP; on a kernel without it the child moves itself in
// before exec). Membership is then the kernel's: whatever a member starts
// stays in the cgroup whatever it does to its environment, session or
// parentage, and ending the tree is cgroup.kill (kernel 5.14+), or SIGKILL
// to every listed process until none is left. The cgroup is removed when
// the tree is released. No controller is enabled anywhere, so the rule that
// a cgroup with controllers for its children holds no processes of its own
// never applies: this process stays where it is, beside its trees.
//
// Elsewhere (cgroup v1 only, a read-only or foreign cgroup, a cgroup owned
// by another user) the process-group-and-cookie form of process.h stays.
//
// The choice is process-wide and made once by the process that owns trees
// (the daemon); a process that never calls EnableTreeCgroups keeps the
// cookie form. Safe for concurrent use.

#include <string>

#include "base/error.h"

namespace kelm::platform {

// The form trees started from now on are held in.
struct TreeContainment {
  // "job object", "cgroup", or "process group and cookie".
  std::string form;
  // cgroup form: the cgroup directory under which each tree gets its own.
  std::string cgroup_dir;
  // cgroup form: the kernel offers cgroup.kill (else trees are ended by
  // signalling every listed member).
  bool kill_file = false;
  // cookie form on Linux: why no cgroup is used.
  Error reason;
};

// Turns the cgroup form on when parent (by default: the cgroup this process
// runs in) is a cgroup v2 directory this process may create cgroups in and
// move its children into: it must be this process's own cgroup or below it,
// writable by this process (and, for a process not run by root, owned by
// its user), and a probe cgroup made in it must come and go. Otherwise the
// cookie form stays and the result says why. Windows: always the job object.
TreeContainment EnableTreeCgroups(const std::string& parent = {});
// Back to the cookie form for trees started from now on.
void DisableTreeCgroups();
// The form in effect.
TreeContainment CurrentTreeContainment();

// The cgroup v2 directory this process runs in (from /proc/self/cgroup and
// the cgroup2 mount). Fails where there is none (Windows, cgroup v1 only,
// a cgroup outside this process's cgroup namespace).
Result<std::string> OwnCgroupDir();

}  // namespace kelm::platform
