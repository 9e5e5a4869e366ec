// Windows records no owned trees: each one is a job object with
// kill-on-close, and the system closes a killed process's handles, which
// ends every member. Nothing is left for a successor to end.
#include "platform/tree_record.h"

#include "platform/process_state.h"

namespace kelm::platform {

TreeRecordFile::~TreeRecordFile() = default;

Status EnableTreeRecord(const std::string&) { return {}; }
void DisableTreeRecord() {}

Result<std::shared_ptr<TreeRecordFile>> RecordTreeBeforeSpawn(const std::string&, const std::string&) {
  return std::shared_ptr<TreeRecordFile>();
}
void RecordTreeLeader(TreeRecordFile&, pid_t) {}

ReapReport ReapRecordedTrees(const std::string&, Duration, Clock&) { return {}; }

}  // namespace kelm::platform
