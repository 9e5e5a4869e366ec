// Every owned tree is a job object on Windows; there are no cgroups.
#include "platform/tree_cgroup.h"

namespace kelm::platform {

namespace {
TreeContainment jobForm() { return TreeContainment{.form = "job object"}; }
}  // namespace

TreeContainment EnableTreeCgroups(const std::string&) { return jobForm(); }
void DisableTreeCgroups() {}
TreeContainment CurrentTreeContainment() { return jobForm(); }
Result<std::string> OwnCgroupDir() { return Fail(Error::New("own cgroup: not supported on this system")); }

}  // namespace kelm::platform
