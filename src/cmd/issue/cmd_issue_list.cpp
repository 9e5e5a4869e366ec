// `kelm issue list`: one page of the workspace's issues. Every flag is
// checked and resolved before the one GET, so a bad filter never costs a
// listing; the page decides on the client side whether another one exists,
// because the server's total is only a hint.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/input/assignee.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/issue/cmd_issue_list.h"
#include "cmd/issue/cmd_issue_metadata.h"
#include "cmd/issue/cmd_issue_property.h"
#include "cmd/planning/cmd_property_filter.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// Turns the list flags into one query, fetches that page of issues and prints it as JSON or a
// table. runIssueList checks the page bounds first, then resolves assignee, project, metadata,
// properties, sort, direction and fields, returning at the first error. The answer's list and
// total go to decideIssuePage, whose result fills the JSON members or, through issuePageHint, the
// line on stderr after the table. The property catalog and member directory are kept for the whole
// run, so the filter, the sort and the JSON property rows can share them.
constexpr int64_t kMaxPageSize = 100;
constexpr int64_t kDefaultPageSize = 50;

// The list flags that need no server, in the order they are checked.
Status checkPage(int64_t limit, int64_t offset) {
  // Both ends are allowed: 1 and 100 pass, 0 and 101 are refused. A limit that is too large is an
  // error rather than being cut to the maximum.
  if (limit < 1 || limit > kMaxPageSize) {
    return Fail(Errorf(
        "--limit must be between 1 and {} (the server returns at most {} issues per request); use --offset to page "
        "through more",
        kMaxPageSize, kMaxPageSize));
  }
  if (offset < 0) return Fail(Errorf("--offset must be zero or greater"));
  return {};
}

// The --fields pieces, each one of the issue field names.
Result<std::vector<std::string>> parseFields(std::string_view text) {
  std::vector<std::string> out;
  auto names = issueFieldNames();
  // The loop ends after the piece behind the last comma, so empty pieces are checked like others:
  // "id,,title" fails on its middle piece and "id," on its last. Without a further comma the count
  // is npos and substr takes the rest of the text.
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    std::string_view p = TrimSpace(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // The match is exact once the spaces around a piece are trimmed, so "id, title" passes while
    // "ID" is refused.
    if (std::find(names.begin(), names.end(), p) == names.end()) {
      return Fail(Errorf("invalid --fields value {}; valid values: {}", Quote(p), fmt::join(names, ", ")));
    }
    out.emplace_back(p);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The positional arguments have no parameter name because they are ignored; extra words on the
// command line change nothing.
Error runIssueList(cli::Command& cmd, const std::vector<std::string>&) {
  cli::FlagSet& fl = cmd.Flags();
  auto str = [&](std::string_view name) { return fl.GetString(name).value_or(""); };

  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  if (r.client.WorkspaceID.empty()) {
    if (auto ws = cli::requireWorkspaceID(cmd); !ws) return ws.error();
  }
  const int64_t limit = fl.GetInt("limit").value_or(kDefaultPageSize);
  const int64_t offset = fl.GetInt("offset").value_or(0);
  if (auto st = checkPage(limit, offset); !st) return st.error();

  QueryValues q;
  q["workspace_id"] = {r.client.WorkspaceID};
  // Status and priority are sent as typed, with no check against known values, so an unknown one
  // is for the server to judge.
  if (std::string s = str("status"); !s.empty()) q["status"] = {s};
  if (std::string s = str("priority"); !s.empty()) q["priority"] = {s};
  q["limit"] = {std::to_string(limit)};
  // Offset 0 is left out, so the query of a first page carries the limit alone.
  if (offset > 0) q["offset"] = {std::to_string(offset)};

  cli::assigneeKinds kinds{.Member = true, .Agent = true, .Squad = true};
  cli::assigneeFlagChoice assignee = cli::pickAssigneeFromFlags(r.ctx, r.client, cmd, "assignee", "assignee-id", kinds);
  if (assignee.Err) return Wrap(assignee.Err, "resolve assignee");
  if (assignee.Given) q["assignee_id"] = {assignee.ID};

  // The query carries the ID that the prefix lookup returned, not the text the flag was given.
  if (std::string project = str("project"); !project.empty()) {
    auto p = cli::resolveIDByPrefix(r.ctx, r.client, "project", project, cli::fetchProjectCandidates);
    if (!p) return p.error();
    q["project_id"] = {p->ID};
  }

  const auto metadata = fl.GetStringSlice("metadata").value_or(std::vector<std::string>{});
  if (!metadata.empty()) {
    auto m = buildMetadataFilterQueryParam(metadata);
    if (!m) return m.error();
    q["metadata"] = {*m};
  }

  // One catalog and one member directory serve the filters, the sort and
  // --resolve-properties.
  const auto properties = fl.GetStringArray("property").value_or(std::vector<std::string>{});
  const std::string sort = str("sort");
  constexpr std::string_view kPropertySort = "property:";
  // Stays empty unless a property filter or property sort needs it. The JSON branch then passes a
  // null pointer to resolveIssueProperties in place of a catalog.
  std::optional<std::vector<propertyDTO>> catalog;
  memberDirectory dir;
  if (!properties.empty() || sort.starts_with(kPropertySort)) {
    auto c = fetchProperties(r.ctx, r.client);
    if (!c) return c.error();
    catalog = std::move(*c);
  }
  if (!properties.empty()) {
    auto p = buildPropertiesFilterQueryParam(r.ctx, r.client, dir, *catalog, properties);
    if (!p) return p.error();
    q["properties"] = {*p};
  }

  // The text behind the prefix may be a name or an ID, but the ID is what gets sent:
  // "property:Severity" goes out as "property:p-sev" when the catalog gives Severity that ID.
  if (sort.starts_with(kPropertySort)) {
    auto def = resolveSortableProperty(*catalog, std::string_view(sort).substr(kPropertySort.size()));
    if (!def) return def.error();
    q["sort"] = {std::string(kPropertySort) + (*def)->id};
  } else if (!sort.empty()) {
    // Column names are compared with their case, so "Title" is refused where "title" passes.
    const auto& columns = issueSortKeys();
    if (std::find(columns.begin(), columns.end(), sort) == columns.end()) {
      return Errorf("invalid --sort {}; valid values: {}, or property:<name-or-id> for a custom property", Quote(sort),
                    fmt::join(columns, ", "));
    }
    q["sort"] = {sort};
  }

  // Case is folded here, so "DESC" is sent as "desc". The word is checked before the sort, so
  // "--direction up" without --sort complains about the direction.
  if (std::string direction = str("direction"); !direction.empty()) {
    std::string lower = ToLower(direction);
    if (lower != "asc" && lower != "desc") {
      return Errorf("invalid --direction {}; valid values: asc, desc", Quote(direction));
    }
    // "position" is a valid --sort and has passed the check above, so it has to be ruled out here
    // by name.
    if (sort.empty() || sort == "position") {
      return Errorf(
          "--direction requires --sort to be one of {}, or a property:<name-or-id> sort; position (the default manual "
          "board order) is always ascending",
          fmt::join(issueListSortKeys(), ", "));
    }
    q["direction"] = {lower};
  }

  const bool jsonOut = outputFlag(cmd) == "json";
  const bool resolveProps = fl.GetBool("resolve-properties").value_or(false);
  std::optional<std::vector<std::string>> fields;
  // The names are checked for table output too, although only the JSON branch uses them; a wrong
  // name fails either way.
  if (std::string f = str("fields"); !f.empty()) {
    auto parsed = parseFields(f);
    if (!parsed) return parsed.error();
    fields = std::move(*parsed);
    // Pruning runs before the property rows are built, so without this check the map would already
    // be gone and --resolve-properties would have nothing to work on. Table output ignores both
    // flags and is let through.
    if (jsonOut && resolveProps && std::find(fields->begin(), fields->end(), "properties") == fields->end()) {
      return Errorf(
          "--resolve-properties needs the properties field, but --fields does not include it; add properties to "
          "--fields or drop --resolve-properties");
    }
  }

  json answer;
  if (auto st = r.client.GetJSON(r.ctx, "/api/issues?" + EncodeQuery(q), &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "list issues");
  }
  // A null answer is accepted: issues and total then stay null, which prints as a null list with
  // total 0.
  if (!answer.is_object() && !answer.is_null()) return Wrap(shapeError("answer", answer, "object"), "list issues");
  json issues;  // null when the answer has none
  json total;
  if (answer.is_object()) {
    // The list is moved out of the answer, so from here on issues is the one to read and change.
    if (auto it = answer.find("issues"); it != answer.end()) issues = std::move(*it);
    if (auto it = answer.find("total"); it != answer.end()) total = *it;
  }
  const issuePage page = decideIssuePage(issues, total, limit, offset);

  std::ostream& out = cmd.OutOrStdout();
  if (jsonOut) {
    if (fields && issues.is_array()) {
      // Pruning changes issues in place, after the page decision and before the property rows are
      // built. Elements that are not objects have no members to drop and are kept.
      const std::set<std::string, std::less<>> keep(fields->begin(), fields->end());
      for (json& issue : issues) {
        if (!issue.is_object()) continue;
        for (auto it = issue.begin(); it != issue.end();) {
          // erase returns the iterator behind the removed member. Stepping on from the removed one
          // would use an invalid iterator.
          it = keep.contains(it.key()) ? std::next(it) : issue.erase(it);
        }
      }
    }
    // ordered_json keeps members in the order of insertion, so the assignments below fix the
    // printed order: issues, total, limit, offset, has_more.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    if (resolveProps && issues.is_array()) {
      // Rows print in their member order, so the issues go out as ordered
      // documents (their own keys sorted, as before).
      // Elements that are not issue objects pass through untouched.
      std::vector<nlohmann::ordered_json> all, objects;
      all.reserve(issues.size());
      for (const json& issue : issues) {
        all.push_back(nlohmann::ordered_json::parse(ToJSON(issue)));
        if (issue.is_object()) objects.push_back(all.back());
      }
      if (auto st = resolveIssueProperties(r.ctx, r.client, catalog ? &*catalog : nullptr, dir, objects); !st) {
        return st.error();
      }
      // The second index moves only at objects, which matches how objects was filled. For an
      // object, "stray", 7 and another object, objects[0] returns to index 0 and objects[1] to
      // index 3. This relies on resolveIssueProperties keeping the length and order of the vector.
      for (size_t i = 0, o = 0; i < all.size(); ++i) {
        if (all[i].is_object()) all[i] = std::move(objects[o++]);
      }
      doc["issues"] = std::move(all);
    } else {
      doc["issues"] = nlohmann::ordered_json::parse(ToJSON(issues));
    }
    doc["total"] = page.total;
    doc["limit"] = limit;
    doc["offset"] = offset;
    doc["has_more"] = page.hasMore;
    if (auto st = cli::PrintJSON(out, doc); !st) return st.error();
    return {};
  }

  const bool fullID = fl.GetBool("full-id").value_or(false);
  std::vector<std::string> header = {"KEY", "TITLE", "STATUS", "PRIORITY", "ASSIGNEE", "START DATE", "DUE DATE"};
  // The ID column goes second, matching the push right after the key in each row below; the two
  // have to move together.
  if (fullID) header.insert(header.begin() + 1, "ID");
  std::vector<std::vector<std::string>> rows;
  // One lookup state is passed for all rows, so the agent and member lists need not be fetched
  // again for each assignee.
  cli::actorDisplayLookupState state;
  if (issues.is_array()) {
    for (const json& issue : issues) {
      if (!issue.is_object()) continue;
      std::vector<std::string> row = {cli::issueDisplayKey(issue)};
      if (fullID) row.push_back(cli::strVal(issue, "id"));
      // Dates are cut to their first ten characters, so "2026-01-02T00:00:00Z" shows as
      // 2026-01-02. An empty date stays empty, since substr from 0 is valid on any string.
      for (std::string cell :
           {cli::strVal(issue, "title"), cli::strVal(issue, "status"), cli::strVal(issue, "priority"),
            cli::formatAssignee(issue, r.ctx, r.client, &state), cli::strVal(issue, "start_date").substr(0, 10),
            cli::strVal(issue, "due_date").substr(0, 10)}) {
        row.push_back(std::move(cell));
      }
      rows.push_back(std::move(row));
    }
  }
  cli::PrintTable(out, header, rows);
  // The hint goes to stderr, which keeps stdout to the table alone. JSON output has returned by
  // now and reports has_more instead.
  if (std::string hint = issuePageHint(page, offset); !hint.empty()) {
    cli::PrintText(cmd.ErrOrStderr(), hint);
    cmd.ErrOrStderr().flush();
  }
  return {};
}

}  // namespace

int64_t issueTotalAsInteger(const nlohmann::json& total) {
  if (!total.is_number()) return 0;
  // This test has to come first: is_number_integer is also true for unsigned values, and reading
  // one above INT64_MAX as int64_t would not keep its value.
  if (total.is_number_unsigned()) {
    uint64_t u = total.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (total.is_number_integer()) return total.get<int64_t>();
  // trunc rounds towards zero, so 12.9 gives 12 and -3.5 gives -3.
  double d = std::trunc(total.get<double>());
  if (std::isnan(d)) return 0;
  // The constant is 2^63, one more than INT64_MAX, which has no exact double. Both bounds must be
  // tested before the cast, because converting a double outside the int64 range is undefined
  // behaviour.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

issuePage decideIssuePage(const nlohmann::json& issues, const nlohmann::json& total, int64_t limit, int64_t offset) {
  issuePage p;
  // Every element counts, even one that is not an object and that the table skips, because the
  // next offset follows what the server returned.
  p.count = issues.is_array() ? static_cast<int64_t>(issues.size()) : 0;
  // The comparison below uses the raw number while the integer is what gets stored. A total of 7.9
  // over 7 rows is trusted, is kept as 7, and at offset 0 gives no further page, as 0 + 7 < 7 is
  // false.
  p.total = issueTotalAsInteger(total);
  // A total counts only when it promises more than this page holds.
  if (total.is_number() && total.get<double>() > static_cast<double>(p.count)) p.trustedTotal = p.total;
  // A page whose end lies past the largest offset has no next page to ask
  // for; the comparisons stay clear of signed overflow.
  const bool nextOffsetFits = offset <= INT64_MAX - p.count;
  // An empty page ends the paging whatever the total promises, so a caller that advances by the
  // page's count can't loop on the same offset.
  if (p.count == 0 || !nextOffsetFits) {
    p.hasMore = false;
  } else if (p.trustedTotal) {
    // Offset 40 with 20 rows and a total of 130 gives 60 < 130, so there is more. The sum can't
    // overflow, because nextOffsetFits was checked first.
    p.hasMore = offset + p.count < *p.trustedTotal;
  } else {
    // Only a full page suggests more here. With 50 rows, limit 50 and total 50, the total doesn't
    // exceed the count and is not trusted, so another page is announced, and that one may turn out
    // empty.
    p.hasMore = p.count == limit;
  }
  return p;
}

std::string issuePageHint(const issuePage& page, int64_t offset) {
  if (page.count == 0 && offset > 0) {
    if (page.trustedTotal) return fmt::format("No issues at --offset {} ({} total).\n", offset, *page.trustedTotal);
    return fmt::format("No issues at --offset {}.\n", offset);
  }
  // A listing that starts at 0 and has no next page is complete and gets no line, which also
  // covers an empty first page. A last page further on still shows its range.
  if (!page.hasMore && offset <= 0) return "";
  // Positions counted in unsigned 64 bits: the last one of a page at the
  // largest offset still fits, where the signed sum would wrap.
  const uint64_t start = static_cast<uint64_t>(std::max<int64_t>(offset, 0));
  const uint64_t first = start + 1;
  const uint64_t last = start + static_cast<uint64_t>(std::max<int64_t>(page.count, 0));
  std::string line = page.trustedTotal ? fmt::format("Showing {}-{} of {} issues.", first, last, *page.trustedTotal)
                                       : fmt::format("Showing issues {}-{}.", first, last);
  // The last position doubles as the next offset, since an offset counts the issues skipped:
  // offset 40 with 20 rows shows 41-60 and continues at 60.
  if (page.hasMore) line += fmt::format(" Next page: --offset {}", last);
  return line + "\n";
}

namespace {

void defineIssueListFlags(cli::Command& c) {
  cli::FlagSet& f = c.Flags();
  f.String("output", "", "table", "Output format: table or json");
  f.Bool("full-id", "", false, "Show full UUIDs in table output");
  f.String("status", "", "", "Filter by status");
  f.String("priority", "", "", "Filter by priority");
  f.String("assignee", "", "", "Filter by assignee name (member, agent, or squad; fuzzy match)");
  f.String("assignee-id", "", "",
           "Filter by assignee UUID \u2014 member, agent, or squad (mutually exclusive with --assignee)");
  f.String("project", "", "", "Filter by project ID");
  // StringSlice splits one value at commas, so "a=1,b=x" makes two filters. --property below uses
  // StringArray, which keeps "Tags=x,y" as one filter whose value has a comma.
  f.StringSlice("metadata", "", {},
                "Filter by metadata key=value (repeatable; combined with AND). Value is JSON-parsed: 'true'/'false' "
                "\u2192 bool, numbers \u2192 number, otherwise string. Wrap as '\"42\"' to force a string when the "
                "value would otherwise sniff as a number.");
  f.StringArray(
      "property", "", {},
      "Filter by custom property, written as \"Name=Value\" (repeatable, one value per flag). Name is a property name "
      "(case-insensitive) or its UUID. Value depends on the type: an option name or id for select and multi_select, "
      "true or false for checkbox, a member name, email, or id for actor types, and the value itself for text, url, "
      "number, and date (YYYY-MM-DD). Use __none__ to match issues where the property is unset; it works for every "
      "type, so an option or member actually named __none__ has to be given by id, as does a property whose name "
      "contains \"=\" or ends in <, > or ! (the >=, <=, and != spellings are reserved for comparison filters). "
      "Repeating a property matches ANY of its values; different properties must ALL match.");
  // Default and maximum come from the constants that runIssueList and checkPage use, so the help
  // text follows when they change.
  f.Int("limit", "", kDefaultPageSize,
        fmt::format("Page size, 1 to {} (the server returns at most {} issues per request; use --offset to page "
                    "through more)",
                    kMaxPageSize, kMaxPageSize));
  f.Int("offset", "", 0,
        "Number of issues to skip (for pagination; while --output json reports has_more, advance it by the number of "
        "issues in that same response)");
  f.String("sort", "", "",
           "Sort column: position (default, manual board order), title, created_at, start_date, due_date, priority, "
           "or property:<name-or-id> to sort by a custom property (select properties sort by option order)");
  f.String("direction", "", "",
           "Sort direction (asc or desc); requires --sort to be a non-position column or a property sort (position "
           "is always ascending)");
  f.String("fields", "", "",
           fmt::format("JSON output only: comma-separated list of issue fields to include (e.g. "
                       "id,title,status,priority). Filtering happens client-side after the full response is "
                       "fetched, so this shrinks CLI output size and agent context cost, not network/server-side "
                       "cost. Omit for the full issue object (default, unchanged). Valid fields: {}",
                       fmt::join(issueFieldNames(), ", ")));
  f.Bool("resolve-properties", "", false,
         "JSON output only: replace the properties id map with the rows `issue property list` prints (property name "
         "and type, option and member names beside the stored ids). Omit for the raw map. No effect on --output "
         "table.");
}

}  // namespace

void AttachIssueList(cli::Command& root) {
  // The flag function is stored on the command here rather than called.
  attachIssueCommand(root, "list", runIssueList).define_flags = defineIssueListFlags;
}

}  // namespace kelm::cmd
