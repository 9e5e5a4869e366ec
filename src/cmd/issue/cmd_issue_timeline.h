#pragma once
// `kelm issue timeline` (alias `history`): an issue's activity records and
// comments, oldest first, filtered on the client side after the one answer.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "cli/command.h"
#include "cli/input/id_resolve.h"

namespace kelm::cmd {

// What the flags keep of a timeline. Built before any request.
struct timelineFilter {
  bool activityOnly = false;
  std::set<std::string, std::less<>> actions;  // empty: any
  std::optional<SysTime> since;               // strictly later entries only
  int64_t tail = 0;                           // 0: all

  // The entries kept, in the server's order: activities only, then the
  // actions, then since (an unparsable created_at is dropped), then the last
  // `tail` of what is left.
  std::vector<nlohmann::json> apply(const std::vector<nlohmann::json>& entries) const;
};

// "--tail must be >= 0"; trimmed non-empty actions (which turn activity-only
// on); "invalid --since %q: expected RFC3339, e.g. 2026-08-19T00:00:00Z".
Result<timelineFilter> timelineFilterFromFlags(cli::Command& cmd);

// The ACTOR text: "" for neither; the type alone without an id; the id
// (8 characters unless fullID) without a type; "type:name" with a name;
// else the lookup's text, its id shortened to 8 characters unless fullID.
std::string timelineActor(const cli::actorDisplayLookup& lookup, std::string_view type, std::string_view id,
                          std::string_view name, bool fullID);

// The DETAIL text of one entry: a comment's single-line preview (60 code
// points, cut to 57 and "...") or "(deleted)"; a change "from → to" (with
// "(none)" for empty sides, actors by name); else the details' members as
// key=value in byte order, cut alike.
std::string timelineDetail(const cli::actorDisplayLookup& lookup, const nlohmann::json& entry, bool fullID);

void AttachIssueTimeline(cli::Command& root);

}  // namespace kelm::cmd
