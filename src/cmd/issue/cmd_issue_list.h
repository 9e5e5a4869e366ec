#pragma once
// `kelm issue list` and its paging rule: whether another page exists, and
// the hint that tells a reader of the table where it is.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/command.h"

namespace kelm::cmd {

// The decision over one page of the list.
struct issuePage {
  int64_t count = 0;                   // elements of "issues" (0 when not a list)
  int64_t total = 0;                   // "total" as an integer (printed even when untrusted)
  std::optional<int64_t> trustedTotal;  // the total when it exceeds count
  bool hasMore = false;
};

// "total" of an answer as an integer: fraction dropped, saturating at the
// int64 range; 0 when not a number.
int64_t issueTotalAsInteger(const nlohmann::json& total);
// has_more is false for an empty page; else offset + count < total with a
// trusted total, else whether the page is full.
issuePage decideIssuePage(const nlohmann::json& issues, const nlohmann::json& total, int64_t limit, int64_t offset);
// The stderr line after the table (with its line end), or "" for none.
std::string issuePageHint(const issuePage& page, int64_t offset);

void AttachIssueList(cli::Command& root);

}  // namespace kelm::cmd
