#pragma once
// `kelm issue search` and the `issue subscriber` group.

#include <string>
#include <string_view>

#include "cli/command.h"

namespace kelm::cmd {

// The MATCH cell of a search hit: the source alone without a snippet, else
// "source: snippet" with a snippet over 50 characters (code points) cut to
// 47 and "...".
std::string searchMatchCell(std::string_view source, std::string_view snippet);

void AttachIssueSearch(cli::Command& root);

}  // namespace kelm::cmd
