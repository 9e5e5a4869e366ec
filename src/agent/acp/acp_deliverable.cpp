/*
 * Gathers an agent's text in full and, separately, the part since its last tool use; result falls
 * back to the last non-blank block when that part is blank.
 */
#include "agent/acp/acp_deliverable.h"

#include "agent/acp/acp_json.h"

namespace kelm::agent {

void acpDeliverableTracker::observe(const Message& msg) {
  std::lock_guard lock(mu);
  if (msg.Type == MessageText) {
    full += msg.Content;
    deliverable += msg.Content;
  } else if (msg.Type == MessageToolUse) {
    // Blank text between tool uses must not replace an earlier block.
    if (!TrimSpace(deliverable).empty()) lastTextBlock = deliverable;
    deliverable.clear();
  }
}

std::pair<std::string, std::string> acpDeliverableTracker::result() const {
  std::lock_guard lock(mu);
  return {TrimSpace(deliverable).empty() ? lastTextBlock : deliverable, full};
}

}  // namespace kelm::agent
