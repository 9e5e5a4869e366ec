#pragma once
// Labels: the `label` family (workspace label definitions) and the helpers
// it shares with `issue label` (labels of one issue).

#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/command.h"

namespace kelm::cmd {

// Exactly "issue" or "skill", else "resource type must be issue or skill".
Status validateLabelResourceType(std::string_view resourceType);

// ID, NAME, COLOR of each label object (other entries skipped); ids cut to
// 8 characters unless fullID.
void printLabelTable(std::ostream& w, const nlohmann::json& labels, bool fullID);

// The "labels" member of an answer; null when it has none or the answer is
// no object.
nlohmann::json labelsOf(const nlohmann::json& answer);

// `issue label list|add|remove` (cmd_issue_label.cpp).
void AttachIssueLabel(cli::Command& root);

}  // namespace kelm::cmd
