// `kelm issue timeline`: the server sends the whole merged history in one
// answer (possibly cut at its own cap); every filter runs here, after it
// arrived, and a cut answer is announced on stderr whatever the output form,
// because durations read from it would be wrong.

#include "cmd/issue/cmd_issue_timeline.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/words.h"
#include "cli/output.h"
#include "cmd/issue/cmd_issue.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// An id of eight or fewer characters comes back whole, so "short" stays "short".
std::string shortID(std::string_view id) { return std::string(id.substr(0, std::min<size_t>(8, id.size()))); }

// Runs in a fixed order: flags, issue id, one GET, shape check, truncation warning, filter,
// output. Each step returns on failure, so nothing reaches stdout until the answer has been
// decoded and filtered.
Error runIssueTimeline(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  // Parsed before the issue is looked up, so a bad --tail or --since fails without a request.
  auto filter = timelineFilterFromFlags(cmd);
  if (!filter) return filter.error();
  auto ref = cli::resolveIssueRef(r.ctx, r.client, args[0]);
  if (!ref) return Wrap(ref.error(), "resolve issue");
  // The argument may be a key such as ZQT-1, while the timeline path below is built from the
  // resolved id.
  r.issueID = ref->ID;
  json answer;
  net::HeaderFields headers;
  if (auto st = r.client.GetJSONWithHeaders(r.ctx, "/api/issues/" + PathEscape(r.issueID) + "/timeline", &answer,
                                            &headers, cli::AnswerShape::list);
      !st) {
    return Wrap(st.error(), "list issue timeline");
  }
  // Refuses an answer that is not a list of objects, such as {"entries":[]} or [1]. From here on
  // the filter and the table can treat each entry as an object.
  auto entries = cli::decodeObjectList(answer, "timeline");
  if (!entries) return Wrap(entries.error(), "list issue timeline");
  // A non-empty header value is the sign of a cut answer, and its text goes into the warning
  // unchanged. The check runs before filtering, so the user is warned even when no entry is kept.
  if (std::string cut = headers.Get("X-Timeline-Truncated"); !cut.empty()) {
    cli::Printf(cmd.ErrOrStderr(), 
      "warning: timeline truncated by the server cap ({}): older entries are missing. Durations and \"first "
      "entered <status>\" cannot be concluded from this read.\n",
      cut);
    // Pushes the warning out before the first byte of the result is written to stdout.
    cmd.ErrOrStderr().flush();
  }
  std::vector<json> kept = filter->apply(*entries);

  if (outputFlag(cmd) == "json") {
    // Starts as an explicit array because a default json value is null. With nothing kept, the
    // output is then [] and not null.
    json list = json::array();
    for (auto& e : kept) list.push_back(std::move(e));
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), list); !st) return st.error();
    return {};
  }
  const bool fullID = cmd.Flags().GetBool("full-id").value_or(false);
  // One state serves all rows, so lists of names loaded for one row are reused by the next. The
  // lookup keeps a pointer to it, so the state has to live as long as the loop does.
  cli::actorDisplayLookupState state;
  cli::actorDisplayLookup lookup{r.ctx, &r.client, &state};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(kept.size());
  for (const json& e : kept) {
    // The text is cut, not converted: "2026-01-01T10:20:30Z" shows as "2026-01-01T10:20", and an
    // offset at the end is dropped. A value shorter than 16 characters is shown whole.
    std::string created = cli::strVal(e, "created_at");
    // Comments have no action, so their TYPE cell falls back to the entry's type.
    std::string action = cli::strVal(e, "action");
    rows.push_back({created.substr(0, std::min<size_t>(16, created.size())),
                    action.empty() ? cli::strVal(e, "type") : action,
                    timelineActor(lookup, cli::strVal(e, "actor_type"), cli::strVal(e, "actor_id"),
                                  cli::strVal(e, "actor_name"), fullID),
                    timelineDetail(lookup, e, fullID)});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"TIME", "TYPE", "ACTOR", "DETAIL"}, rows);
  return {};
}

constexpr const char* kTimelineLong =
    "Chronological history of an issue: the activity log \u2014 status / priority /\nassignee / title / date changes, "
    "plus whatever task_completed / task_failed\nrecords the server already writes \u2014 merged with comments, "
    "oldest first.\n\nUse it for the questions the current issue fields cannot answer:\n\n  - When did this issue "
    "move to in_review?\n  - How long has it been sitting in its current status?\n  - What changed on this issue "
    "since yesterday?\n\nFor \"what is the state RIGHT NOW\", prefer `issue get` \u2014 that is the authoritative\n"
    "current snapshot. This command explains how it got there, which comments alone\ncannot: a status change writes "
    "an activity record, never a comment, so a merge\nthat flipped the issue to done leaves no trace in the comment "
    "stream.\n\nComments are included by default. --activity-only drops comment bodies and\nkeeps every activity "
    "record; to isolate the state transitions behind \"how long\nhas this been stuck\", filter by action instead.\n\n"
    "The server caps how far back it will read. When it reports that the response\nwas truncated, a warning naming "
    "the affected kinds is printed to stderr \u2014\ndurations and \"first entered <status>\" cannot be concluded "
    "from a truncated\nread, because the transition you are looking for may be the one that fell off.\n\nExamples:\n"
    "  # How long has ZQT-123 been in its current status?\n  kelm issue timeline ZQT-123 --action status_changed\n\n"
    "  # Every state change, no comment bodies\n  kelm issue timeline ZQT-123 --activity-only --output json\n\n"
    "  # What changed since yesterday?\n  kelm issue timeline ZQT-123 --since 2026-08-19T00:00:00Z";

}  // namespace

// Copies the matching entries and leaves the input as it was. The tail is cut after the loop, not
// during it, so it counts matches only: for an activity followed by a comment, activityOnly with a
// tail of 1 keeps the activity.
std::vector<nlohmann::json> timelineFilter::apply(const std::vector<nlohmann::json>& entries) const {
  std::vector<json> out;
  for (const json& e : entries) {
    if (activityOnly && cli::strVal(e, "type") != "activity") continue;
    // Actions are compared whole, so an unknown name is no error and just matches nothing.
    if (!actions.empty() && !actions.contains(cli::strVal(e, "action"))) continue;
    if (since) {
      auto t = ParseRFC3339(cli::strVal(e, "created_at"));
      // Instants are compared, not texts: 2026-01-06T01:00:00+01:00 equals a since of
      // 2026-01-06T00:00:00Z and is dropped as not later. Without since, an unreadable time does
      // no harm and the entry stays.
      if (!t || !(*t > *since)) continue;
    }
    out.push_back(e);
  }
  // Both tests protect the erase below: a tail of 0 means no limit, and a tail of 20 over 6
  // entries must not step back past the beginning.
  if (tail > 0 && static_cast<size_t>(tail) < out.size()) {
    // Entries arrive oldest first, so dropping from the front leaves the most recent ones.
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(tail));
  }
  return out;
}

Result<timelineFilter> timelineFilterFromFlags(cli::Command& cmd) {
  cli::FlagSet& fl = cmd.Flags();
  timelineFilter f;
  f.activityOnly = fl.GetBool("activity-only").value_or(false);
  f.tail = fl.GetInt("tail").value_or(0);
  // Refused here because apply would take a negative tail for "no limit".
  if (f.tail < 0) return Fail(Errorf("--tail must be >= 0"));
  // "status_changed, priority_changed" is split at the comma and the second part keeps its leading
  // space, hence the trim. The set absorbs repeated names.
  for (const std::string& a : fl.GetStringSlice("action").value_or(std::vector<std::string>{})) {
    std::string_view t = TrimSpace(a);
    // A blank value is skipped, so --action "  " neither filters nor turns activityOnly on.
    if (!t.empty()) f.actions.emplace(t);
  }
  // Comments carry no action, so naming actions means activities only.
  if (!f.actions.empty()) f.activityOnly = true;
  // An empty --since counts as not given.
  if (std::string since = fl.GetString("since").value_or(""); !since.empty()) {
    auto t = ParseRFC3339(since);
    if (!t) return Fail(Errorf("invalid --since {}: expected RFC3339, e.g. 2026-08-19T00:00:00Z", Quote(since)));
    f.since = *t;
  }
  return f;
}

std::string timelineActor(const cli::actorDisplayLookup& lookup, std::string_view type, std::string_view id,
                          std::string_view name, bool fullID) {
  if (type.empty() && id.empty()) return "";
  if (id.empty()) return std::string(type);
  if (type.empty()) return fullID ? std::string(id) : shortID(id);
  // A name carried by the entry wins and spares the lookup, which may have to ask the server.
  if (!name.empty()) return fmt::format("{}:{}", type, name);
  std::string text = lookup.actor(type, id);
  // The lookup answers "type:id" when it knows no name. Comparing with that form tells an id,
  // which may be shortened, from a real name, which must stay whole: "agent:a9e70000-..." becomes
  // "agent:a9e70000", while "agent:Builder" is left alone.
  const std::string unnamed = fmt::format("{}:{}", type, id);
  if (!fullID && text == unnamed) return fmt::format("{}:{}", type, shortID(id));
  return text;
}

std::string timelineDetail(const cli::actorDisplayLookup& lookup, const nlohmann::json& entry, bool fullID) {
  constexpr std::string_view kArrow = " \u2192 ";
  if (cli::strVal(entry, "type") == "comment") {
    // Checked before the content, so a deleted comment never shows text that is still in the
    // entry.
    if (!cli::strVal(entry, "deleted_at").empty()) return "(deleted)";
    // Runs of whitespace become one space first, so "  a\n\n\tb  " gives "a b" and the table row
    // stays on one line.
    return cli::previewText(JoinFields(cli::strVal(entry, "content")), 60);
  }
  if (!entry.is_object()) return "";
  auto it = entry.find("details");
  // Details that are missing, empty or not an object leave the cell blank instead of failing the
  // whole table.
  if (it == entry.end() || !it->is_object() || it->empty()) return "";
  const json& d = *it;
  auto orNone = [](std::string s) { return s.empty() ? std::string("(none)") : s; };
  // The key's presence decides, not its value: a null "from" with "to" in_review still reads
  // "(none) → in_review".
  if (d.contains("from")) {
    return orNone(cli::strVal(d, "from")) + std::string(kArrow) + orNone(cli::strVal(d, "to"));
  }
  if (d.contains("to")) return "(none)" + std::string(kArrow) + orNone(cli::strVal(d, "to"));
  // One of the four keys is enough. With only to_type "agent", the empty side is filled in and the
  // text is "(none) → agent".
  if (d.contains("from_type") || d.contains("from_id") || d.contains("to_type") || d.contains("to_id")) {
    auto side = [&](const char* t, const char* i) {
      // The name is passed as empty, so an actor with both type and id is named through the
      // lookup.
      return orNone(timelineActor(lookup, cli::strVal(d, t), cli::strVal(d, i), "", fullID));
    };
    return side("from_type", "from_id") + std::string(kArrow) + side("to_type", "to_id");
  }
  // nlohmann::json keeps object members in byte order of their keys.
  std::string all;
  for (auto m = d.begin(); m != d.end(); ++m) {
    if (!all.empty()) all += ' ';
    all += m.key() + "=" + cli::strVal(d, m.key());
  }
  // Keys count toward the 60 as well: a long value under "k" keeps 55 characters after "k=", then
  // "...".
  return cli::previewText(all, 60);
}

namespace {

void defineIssueTimelineFlags(cli::Command& c) {
  cli::FlagSet& f = c.Flags();
  f.String("output", "", "table", "Output format: table or json");
  f.Bool("activity-only", "", false,
         "Drop comments and return every activity record \u2014 including the task_completed / task_failed entries "
         "the server already writes, not just field changes. Much cheaper to read than the full timeline; use "
         "--action when you want only state transitions.");
  f.StringSlice("action", "", {},
                "Only return activities with these actions (repeatable or comma-separated). Implies --activity-only, "
                "since comments carry no action. Known actions: created, status_changed, priority_changed, "
                "assignee_changed, title_changed, description_updated, start_date_changed, due_date_changed, "
                "task_completed, task_failed, squad_leader_evaluated, duplicate_marked, duplicate_unmarked, "
                "duplicate_added, duplicate_removed.");
  f.String("since", "", "", "Only return entries created after this timestamp (RFC3339)");
  f.Int("tail", "", 0, "Only return the N most recent entries (applied after every other filter)");
  f.Bool("full-id", "", false, "Show full UUIDs in table output");
}

}  // namespace

void AttachIssueTimeline(cli::Command& root) {
  // Has to be a reference: the help text and flags set below would otherwise land on a copy.
  cli::Command& c = attachIssueCommand(root, "timeline", runIssueTimeline);
  c.long_desc = kTimelineLong;
  c.define_flags = defineIssueTimelineFlags;
}

}  // namespace kelm::cmd
