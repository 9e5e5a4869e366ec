// `kelm issue comment`: reading an issue's discussion in bounded slices and
// posting, editing, deleting, resolving and unresolving comments. Threading,
// folding and cursors are the server's work; the client checks the flag
// combination, turns it into a query, relays the cursor headers and shapes
// the output.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "cli/transport/client.h"
#include "cli/input/command_input.h"
#include "cli/errors.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/issue/cmd_issue_attachment.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// The one object a write command prints: a list or a scalar where the comment
// belongs is a decoding failure.
Status checkObject(const json& answer) {
  // A null answer passes as well, so a write whose response carries no object still counts as
  // done; printAnswer then prints that null in JSON mode.
  if (answer.is_object() || answer.is_null()) return {};
  return Fail(Errorf("decode response: answer is {}, expected object", answer.type_name()));
}

Error printAnswer(cli::Command& cmd, const json& answer) {
  // Table mode leaves stdout empty, because the callers have already written their confirmation
  // line to stderr.
  if (outputFlag(cmd) == "table") return {};
  if (auto st = cli::PrintJSON(cmd.OutOrStdout(), answer); !st) return st.error();
  return {};
}

// ---- list ----

struct listFlags {
  // For these four an empty string means the flag was not given; checkListFlags and listQuery rely
  // on that and have no separate marker.
  std::string since, thread, before, beforeID;
  int64_t tail = 0, recent = 0;
  // The numbers alone cannot tell an absent flag from a typed 0, and `--tail 0` is a valid request
  // for just the thread root. These markers come from FlagSet::Changed.
  bool tailGiven = false, recentGiven = false;
  bool rootsOnly = false, summary = false, full = false;
};

// Refuses combinations that listQuery would otherwise send as a contradictory query. The first
// match returns, so order decides which message the user sees: `--roots-only --tail 3` is reported
// as a conflict between those two, although --tail without --thread would fail further down as
// well. An empty Error means the flags are usable.
Error checkListFlags(const listFlags& f) {
  const bool thread = !f.thread.empty(), before = !f.before.empty(), beforeID = !f.beforeID.empty();
  // The range is tested only when the flag was typed, since the unset value is 0 and would fail
  // it. Zero is refused here but accepted for --tail below.
  if (f.recentGiven && f.recent < 1) return Errorf("--recent must be a positive integer");
  if (f.tailGiven && f.tail < 0) return Errorf("--tail must be a non-negative integer (0 returns just the thread root)");
  if (thread && f.recentGiven) return Errorf("--thread and --recent are mutually exclusive");
  if (f.rootsOnly) {
    if (thread) return Errorf("--roots-only and --thread are mutually exclusive");
    if (f.recentGiven) return Errorf("--roots-only and --recent are mutually exclusive");
    if (f.tailGiven) return Errorf("--roots-only and --tail are mutually exclusive");
    if (before || beforeID) return Errorf("--roots-only does not support --before / --before-id");
  }
  // Together with the --thread/--recent conflict above, this means --tail and --recent cannot both
  // reach the query: with a thread the earlier check refuses them, without one this check does.
  if (f.tailGiven && !thread) return Errorf("--tail requires --thread (it is a thread-scoped limit)");
  // Exactly one of the two being set is the error. Past this point they are both set or both
  // empty, which is why the next check and listQuery test only before.
  if (before != beforeID) {
    return Errorf("--before and --before-id must be set together (composite cursor for stable pagination)");
  }
  // A cursor needs a limit that says what is being paged. `--thread T` without `--tail` is a
  // complete read, so a cursor there is refused; with `--tail 5` it pages through replies, and
  // with `--recent 5` through threads.
  if (before && !f.recentGiven && !(thread && f.tailGiven)) {
    return Errorf("--before / --before-id require --recent (thread cursor) or --thread + --tail (reply cursor)");
  }
  return {};
}

// Builds the query string from flags that have passed checkListFlags; it does not test
// combinations again. Only parameters in use are added, so a plain list asks for fold=true and
// nothing else, while `--thread T --tail 5` sends thread and tail without fold.
std::string listQuery(const listFlags& f) {
  QueryValues q;
  if (!f.since.empty()) q["since"] = {f.since};
  if (f.rootsOnly) q["roots_only"] = {"true"};
  if (f.summary) q["summary"] = {"true"};
  // Folding is requested only for reads that return complete threads. --since, --tail and
  // --roots-only each turn it off, as does --full. The test uses tailGiven, so `--tail 0` turns it
  // off too.
  if (!f.rootsOnly && f.since.empty() && !f.tailGiven && !f.full) q["fold"] = {"true"};
  if (!f.thread.empty()) q["thread"] = {f.thread};
  if (f.tailGiven) q["tail"] = {std::to_string(f.tail)};
  if (f.recentGiven) q["recent"] = {std::to_string(f.recent)};
  if (!f.before.empty()) {
    q["before"] = {f.before};
    // before_id needs no test of its own, because checkListFlags accepts the two only as a pair.
    q["before_id"] = {f.beforeID};
  }
  std::string enc = EncodeQuery(q);
  // The "?" is added only when there is something after it, so the caller can append the result to
  // the path as it is.
  return enc.empty() ? enc : "?" + enc;
}

// Drops what carries nothing for a reader: the echoed issue id, the source
// task, an updated_at equal to created_at, nulls and empty lists. Only the
// top level is visited; empty objects and strings are information.
void compactComment(json& c) {
  // A null entry can get here, since the list command accepts null among the comments; it has no
  // keys to drop.
  if (!c.is_object()) return;
  c.erase("issue_id");
  c.erase("source_task_id");
  auto u = c.find("updated_at"), cr = c.find("created_at");
  // Both fields must be present and equal. The comparison comes before the loop, which may erase
  // either of them when it is null.
  if (u != c.end() && cr != c.end() && *u == *cr) c.erase(u);
  for (auto it = c.begin(); it != c.end();) {
    if (it->is_null() || (it->is_array() && it->empty())) {
      // erase returns the iterator after the removed entry, so the loop advances by itself only
      // when it keeps one. Advancing after an erase would skip an entry or step past the end.
      it = c.erase(it);
    } else {
      ++it;
    }
  }
}

// Fetches one slice of an issue's comments and prints it as JSON or as a table. The flags are
// checked before the comments request is sent, and the whole answer is checked before anything
// goes to stdout, so a malformed list produces an error and no partial output. The next-page
// cursor goes to stderr. Expects the issue as args[0].
Error runIssueCommentList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  // r is a reference reached through req, so req has to stay in scope for as long as r.ctx and
  // r.client are used, which includes the author lookups at the end.
  issueRequest& r = **req;

  cli::FlagSet& fl = cmd.Flags();
  listFlags f;
  f.since = fl.GetString("since").value_or("");
  f.thread = fl.GetString("thread").value_or("");
  f.before = fl.GetString("before").value_or("");
  f.beforeID = fl.GetString("before-id").value_or("");
  f.tail = fl.GetInt("tail").value_or(0);
  f.recent = fl.GetInt("recent").value_or(0);
  // Changed reports whether the flag was typed, which the value cannot show: both an omitted
  // --tail and `--tail 0` arrive as 0.
  f.tailGiven = fl.Changed("tail");
  f.recentGiven = fl.Changed("recent");
  f.rootsOnly = fl.GetBool("roots-only").value_or(false);
  f.summary = fl.GetBool("summary").value_or(false);
  f.full = fl.GetBool("full").value_or(false);
  if (Error e = checkListFlags(f)) return e;

  json answer;
  net::HeaderFields headers;
  std::string path = "/api/issues/" + PathEscape(r.issueID) + "/comments" + listQuery(f);
  if (auto st = r.client.GetJSONWithHeaders(r.ctx, path, &answer, &headers, cli::AnswerShape::list); !st) {
    return Wrap(st.error(), "list comments");
  }
  // Null is taken as an empty list. Iterating over a null json value visits nothing, so the loops
  // below need no special case: table mode prints only the header row, and JSON mode prints null.
  if (!answer.is_array() && !answer.is_null()) {
    return Wrap(Errorf("decode response: answer is {}, expected array", answer.type_name()), "list comments");
  }
  for (const json& c : answer) {
    if (!c.is_object() && !c.is_null()) {
      return Wrap(Errorf("decode response: comment is {}, expected object", c.type_name()), "list comments");
    }
  }

  // The cursor is shown only when both halves arrived, because checkListFlags would refuse a
  // single half on the next call. It is printed to stderr so that stdout stays parseable in JSON
  // mode.
  std::string next = headers.Get("X-Kelm-Next-Before"), nextID = headers.Get("X-Kelm-Next-Before-Id");
  if (!next.empty() && !nextID.empty()) {
    // The label follows the kind of limit: `--thread T --tail 5` pages through replies, and the
    // other case that accepts a cursor, --recent, pages through threads.
    const char* label = !f.thread.empty() && f.tailGiven ? "Next reply cursor" : "Next thread cursor";
    cli::Printf(cmd.ErrOrStderr(), "{}: --before {} --before-id {}\n", label, next, nextID);
    cmd.ErrOrStderr().flush();
  }

  // Any --output value other than "json" falls through to the table below.
  if (outputFlag(cmd) == "json") {
    if (fl.GetBool("compact").value_or(false)) {
      // The loop takes references, so the comments are trimmed inside answer itself. This must
      // come after the shape checks and before printing. The table path skips it, so --compact has
      // no effect there.
      for (json& c : answer) compactComment(c);
    }
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), answer); !st) return st.error();
    return {};
  }
  // One state serves the author lookups of all rows. lookup keeps a pointer to it, so state is
  // declared first and must outlive lookup.
  cli::actorDisplayLookupState state;
  cli::actorDisplayLookup lookup{r.ctx, &r.client, &state};
  std::vector<std::vector<std::string>> rows;
  for (const json& c : answer) {
    std::string parent = cli::strVal(c, "parent_id");
    // A set deleted_at wins over the content, so the placeholder of a deleted comment reads
    // "(deleted)" whatever its content field holds.
    std::string content = cli::strVal(c, "deleted_at").empty() ? cli::strVal(c, "content") : "(deleted)";
    // The table keeps the first 16 characters of this value. In an RFC3339 timestamp that is ten
    // for the date, the "T" and five for hours and minutes; seconds and zone are cut, so the time
    // shown is in whatever zone the server used.
    std::string created = cli::strVal(c, "created_at");
    rows.push_back({cli::strVal(c, "id"), parent.empty() ? "\u2014" : parent,
                    lookup.actor(cli::strVal(c, "author_type"), cli::strVal(c, "author_id")), cli::strVal(c, "type"),
                    cli::previewText(content, 80), created.substr(0, std::min<size_t>(16, created.size()))});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "PARENT", "AUTHOR", "TYPE", "CONTENT", "CREATED"}, rows);
  return {};
}

// ---- add / update ----

Result<std::string> commentContent(cli::Command& cmd) {
  // Shared by add and update. The family name "content" makes it read --content, --content-stdin
  // and --content-file.
  auto content = cli::resolveTextFlag("content", readTextFlagValues(cmd, "content"));
  if (!content) return Fail(content.error());
  // The test is on given, not on the text being empty, so the message about a missing flag appears
  // only when none of the three sources was used.
  if (!content->given) return Fail(Errorf("--content, --content-stdin, or --content-file is required"));
  return std::move(content->text);
}

// Posts a comment, with its files if there are any. The order matters: the text is resolved and
// checked first, then all files are read, then they are uploaded one by one, and only then is the
// comment created with the resulting ids. A mistake in the text or in a path therefore ends the
// command before the first upload.
Error runIssueCommentAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  auto content = commentContent(cmd);
  if (!content) return content.error();
  // Runs before the request is set up, so a body with a refused link costs no upload. The last
  // argument is the advice for the user, and it differs from the one update gives because only add
  // can attach files.
  if (auto st = cli::guardLocalPathLinks(*content, "comment body",
                                         "Deliver the file itself with `kelm issue comment add <issue-id> "
                                         "--attachment <path>` (repeatable) and drop the link.");
      !st) {
    return st.error();
  }
  cli::FlagSet& fl = cmd.Flags();
  std::vector<std::string> attachments = fl.GetStringSlice("attachment").value_or(std::vector<std::string>{});

  // The deadline is chosen from the flag values before URLs are filtered out. One URL value alone
  // still gets the 60-second minimum, although nothing will be uploaded.
  auto req = startIssueRequest(cmd, args[0], uploadCommandTimeout(!attachments.empty()));
  if (!req) return req.error();
  issueRequest& r = **req;

  // Reads every file before the loop below uploads the first. With three paths of which the last
  // is bad, the command fails here and none of the three is sent.
  auto files = collectLocalAttachments(cmd.ErrOrStderr(), fl.GetBool("allow-external-file").value_or(false),
                                       attachments);
  if (!files) return files.error();
  std::vector<std::string> ids;
  for (const pendingAttachment& file : *files) {
    auto id = r.client.UploadFile(r.ctx, file.data, file.path, r.issueID);
    // The first failed upload ends the command before the POST, so a comment is not created with
    // only part of its files.
    if (!id) return Wrapf(id.error(), "upload attachment {}", file.path);
    ids.push_back(std::move(*id));
    cli::Printf(cmd.ErrOrStderr(), "Uploaded {}\n", file.path);
    cmd.ErrOrStderr().flush();
  }

  // ordered_json keeps keys in insertion order, so the body is content, then parent_id, then
  // attachment_ids. The last two are left out when empty instead of being sent as blank values.
  nlohmann::ordered_json body = {{"content", *content}};
  if (std::string parent = fl.GetString("parent").value_or(""); !parent.empty()) body["parent_id"] = parent;
  // ids follows the order of the --attachment values. It is empty when all of them were URLs; the
  // comment is then posted without this key.
  if (!ids.empty()) body["attachment_ids"] = ids;
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID) + "/comments", body, &answer,
                                  cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "add comment");
  }
  if (auto st = checkObject(answer); !st) return Wrap(st.error(), "add comment");
  // Confirmations go to stderr, so stdout carries only the JSON answer and can be piped.
  cli::Printf(cmd.ErrOrStderr(), "Comment added to issue {}.\n", r.issueDisplay);
  cmd.ErrOrStderr().flush();
  return printAnswer(cmd, answer);
}

// Replaces a comment's text under a revision check. The revision is validated first, then the text
// is resolved and checked for local links, and only then is the request set up, so misuse is
// reported without contacting the comment route. Expects the comment id as args[0].
Error runIssueCommentUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  cli::FlagSet& fl = cmd.Flags();
  // This comes before commentContent, so a missing revision is reported without first consuming
  // stdin for --content-stdin.
  if (!fl.Changed("expected-revision") || fl.GetInt("expected-revision").value_or(0) < 1) {
    return Errorf(
        "--expected-revision is required and must be a positive integer; read the current revision with `kelm "
        "issue comment list <issue-id> --output json`");
  }
  int64_t revision = fl.GetInt("expected-revision").value_or(0);
  auto content = commentContent(cmd);
  if (!content) return content.error();
  if (auto st = cli::guardLocalPathLinks(*content, "comment body",
                                         "Comment updates cannot attach files; deliver the file in a new comment "
                                         "with `kelm issue comment add <issue-id> --attachment <path>` and drop the "
                                         "link.");
      !st) {
    return st.error();
  }
  // No issue is resolved here: the comment id alone addresses the route, so startRequest is enough
  // where add needs startIssueRequest.
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  // expected_revision carries the number the user last read, and the server compares it. If the
  // user read revision 3 and someone else has edited since, the update is refused and the newer
  // text is not overwritten.
  nlohmann::ordered_json body = {{"content", *content}, {"expected_revision", revision}};
  json answer;
  if (auto st = r.client.PutJSON(r.ctx, "/api/comments/" + PathEscape(args[0]), body, &answer,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "update comment");
  }
  if (auto st = checkObject(answer); !st) return Wrap(st.error(), "update comment");
  cli::Printf(cmd.ErrOrStderr(), "Comment {} updated.\n", args[0]);
  cmd.ErrOrStderr().flush();
  return printAnswer(cmd, answer);
}

// ---- delete, resolve, unresolve ----

Error runIssueCommentDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  // The keep-replies route is what makes this a single-comment delete. Do not shorten the path to
  // the plain comment route, which would remove the replies as well. The null pointer and
  // AnswerShape::none say that no answer body is wanted.
  auto st = r.client.DeleteJSONResponse(r.ctx, "/api/comments/" + PathEscape(args[0]) + "/keep-replies", nullptr,
                                        cli::AnswerShape::none);
  if (!st) {
    // A server that predates the route answers with its router's plain 404.
    // Falling back to the plain delete would take the replies with it.
    if (const auto* he = As<cli::HTTPError>(st.error());
        he && he->StatusCode == 404 && !he->Body.starts_with("{")) {
      // Reached only for a 404 whose body does not start with "{". A 404 with a JSON object as its
      // body comes from the route itself, for instance for an unknown comment, and keeps its own
      // message through the Wrap below.
      return Errorf("delete comment: this server would delete the comment's replies too; upgrade the server first");
    }
    return Wrap(st.error(), "delete comment");
  }
  cli::Printf(cmd.ErrOrStderr(), "Comment {} deleted.\n", args[0]);
  cmd.ErrOrStderr().flush();
  return {};
}

// Does the work of both resolve and unresolve. They share one path and differ only in the method:
// POST sets the resolution, DELETE clears it. The flag also picks the words for errors and for the
// confirmation, so the two commands cannot drift apart in how they handle an answer.
Error runIssueCommentResolution(cli::Command& cmd, const std::string& id, bool resolve) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  const std::string path = "/api/comments/" + PathEscape(id) + "/resolve";
  const char* what = resolve ? "resolve comment" : "unresolve comment";
  json answer;
  // Only the chosen branch runs, so one request is sent. The POST passes a JSON null because the
  // path already says everything.
  auto st = resolve ? r.client.PostJSON(r.ctx, path, json(nullptr), &answer, cli::AnswerShape::object)
                    : r.client.DeleteJSONResponse(r.ctx, path, &answer, cli::AnswerShape::object);
  if (!st) return Wrap(st.error(), what);
  if (auto ok = checkObject(answer); !ok) return Wrap(ok.error(), what);
  cli::Printf(cmd.ErrOrStderr(), "Comment {} {}.\n", id, resolve ? "resolved" : "unresolved");
  cmd.ErrOrStderr().flush();
  return printAnswer(cmd, answer);
}

// The command table takes handlers of the form (cmd, args), so this wrapper and the next one fix
// the extra bool parameter.
Error runIssueCommentResolve(cli::Command& cmd, const std::vector<std::string>& args) {
  return runIssueCommentResolution(cmd, args[0], true);
}
Error runIssueCommentUnresolve(cli::Command& cmd, const std::vector<std::string>& args) {
  return runIssueCommentResolution(cmd, args[0], false);
}

// Help text that replaces the long description of update. It tells the user to merge after a
// rejected revision; if the meaning of --expected-revision changes, this text has to change with
// it.
constexpr const char* kUpdateLong =
    "Update a comment you authored. Workspace owners and admins can update any comment.\n\nPass the revision "
    "returned by `kelm issue comment list <issue-id> --output json`; the update is rejected if another editor "
    "changed the comment first. On that rejection, read the latest body and merge your change into it before "
    "retrying. Do not just resend with the newer revision: that overwrites the other edit.\n\nChanging the content "
    "is a new trigger, not a silent fix: the server cancels runs this comment triggered that are still in flight "
    "and re-enqueues every agent the new body mentions. Attachments are left as they are.";

constexpr const char* kDeleteLong =
    "Delete a single comment. Its replies are kept: a comment that has replies stays in the thread as an empty "
    "placeholder (deleted_at set) so they keep their place.";

}  // namespace

// Registers the six comment commands with their handlers and flags. Flag names are plain strings
// repeated in the handlers, which read them with value_or; a name changed only here would not fail
// to compile, it would make the handler see its fallback value. The list command defaults to table
// output, while the write commands that have --output default to JSON.
void AttachIssueComment(cli::Command& root) {
  const char* output = "Output format: table or json";

  cli::Command& list = attachIssueCommand(root, "comment list", runIssueCommentList);
  cli::FlagSet& lf = list.Flags();
  lf.String("output", "", "table", output);
  lf.String("since", "", "", "Only return comments created after this timestamp (RFC3339)");
  lf.String("thread", "", "",
            "Comment UUID \u2014 return the thread containing this comment (root + every descendant). May be a root "
            "or a reply id.");
  // The default 0 is also a valid value, so the handler asks Changed whether the flag was typed.
  // Changing the default would not turn on a limit, because listQuery sends tail only when the
  // flag was given.
  lf.Int("tail", "", 0,
         "Only valid with --thread. Cap reply count to the N most recent replies; the thread root is always "
         "included (even with --tail 0). Use --before/--before-id to scroll to older replies.");
  lf.Int("recent", "", 0,
         "Return the N most recently active threads. N caps THREADS, not comments: every thread carries its root "
         "plus EVERY descendant with no per-thread cap, so on an issue with fewer than N root threads this returns "
         "the entire history (minus folded resolved threads). Prefer two bounded reads: scan with --roots-only "
         "--summary, then open selected threads with --thread <id> --tail N. Use --before/--before-id from the "
         "previous response to scroll to older threads.");
  lf.Bool("roots-only", "", false,
          "Only return top-level comments (parent_id is null). Each root also carries reply_count + "
          "last_activity_at so you can triage which thread to open.");
  // Read only in the JSON branch of the list handler. As --output defaults to table, `--compact`
  // alone changes nothing.
  lf.Bool("compact", "", false,
          "JSON output only: drop response fields that carry no information for a reader \u2014 the issue_id "
          "echoed from the request path, source_task_id, updated_at when identical to created_at, null-valued "
          "fields, and empty arrays. Content and identity fields pass through untouched. Recommended for agent "
          "reads; composes with any mode.");
  lf.Bool("summary", "", false,
          "Clip each comment's content to a short preview (sets content_truncated) so you can scan a list without "
          "pulling full bodies. Composes with any mode.");
  lf.Bool("full", "", false,
          "Escape hatch: return every comment in resolved threads verbatim. By default the complete-thread reads "
          "(default list, --recent, --thread without --tail) are folded \u2014 a resolved thread collapses to its "
          "root + conclusion, with the dropped count reported on the root \u2014 so you do not pay tokens for "
          "settled discussion. Pass --full when you need the folded discussion. No effect on "
          "--since/--tail/--roots-only reads, which are never folded.");
  lf.String("before", "", "",
            "Cursor (RFC3339Nano timestamp). With --recent: thread cursor (last_activity_at). With --thread + "
            "--tail: reply cursor (reply created_at). Read from the X-Kelm-Next-Before response header, printed on "
            "stderr as \"Next thread cursor\" / \"Next reply cursor\"; must be paired with --before-id.");
  lf.String("before-id", "", "",
            "Cursor UUID. With --recent: thread root UUID. With --thread + --tail: oldest reply UUID. Read from the "
            "X-Kelm-Next-Before-Id response header; must be paired with --before.");

  cli::Command& add = attachIssueCommand(root, "comment add", runIssueCommentAdd);
  cli::FlagSet& af = add.Flags();
  // The three content flags must keep the names X, X-stdin and X-file, since readTextFlagValues
  // builds them from the base "content".
  af.String("content", "", "",
            "Comment content (decodes \\n, \\r, \\t, \\\\; pipe via --content-stdin for multi-line bodies or to "
            "preserve literal backslashes)");
  af.Bool("content-stdin", "", false, "Read comment content from stdin (preserves multi-line content verbatim)");
  af.String("content-file", "", "",
            "Read comment content from a UTF-8 file (preserves multi-line content verbatim; use this on Windows "
            "when stdin piping mangles non-ASCII bytes). The path must be inside the current working directory "
            "unless --allow-external-file is set.");
  // One flag governs two checks: readTextFlagValues passes it on for --content-file, and the add
  // handler hands it to collectLocalAttachments for --attachment.
  af.Bool("allow-external-file", "", false,
          "Allow --content-file / --attachment to read a path outside the current working directory. Off by "
          "default so a stale file from another run/environment can't be picked up");
  af.String("parent", "", "",
            "Parent comment ID to reply under. A comment-triggered agent run must reply under its trigger comment; "
            "omitting --parent to post a top-level comment is rejected");
  af.StringSlice("attachment", "", {},
                 "File path(s) to attach (can be specified multiple times). Non-image files, HTML included, show as "
                 "file cards that open in the viewer; to render a chart inside the comment, put a ```html or "
                 "```mermaid block in the content instead");
  af.String("output", "", "json", output);

  // Declares neither --attachment nor --parent: an update changes only the text, and its link
  // check tells the user to deliver files in a new comment.
  cli::Command& update = attachIssueCommand(root, "comment update", runIssueCommentUpdate);
  update.long_desc = kUpdateLong;
  cli::FlagSet& uf = update.Flags();
  uf.String("content", "", "",
            "New comment content (decodes \\n, \\r, \\t, \\\\; pipe via --content-stdin for multi-line bodies or to "
            "preserve literal backslashes)");
  uf.Bool("content-stdin", "", false, "Read new comment content from stdin (preserves multi-line content verbatim)");
  uf.String("content-file", "", "",
            "Read new comment content from a UTF-8 file (preserves multi-line content verbatim; use this on Windows "
            "when stdin piping mangles non-ASCII bytes). The path must be inside the current working directory "
            "unless --allow-external-file is set.");
  uf.Bool("allow-external-file", "", false,
          "Allow --content-file to read a path outside the current working directory. Off by default so a stale "
          "file from another run/environment can't be picked up");
  // The default 0 lies below the accepted range, which starts at 1, so an omitted flag and a typed
  // 0 end in the same error.
  uf.Int("expected-revision", "", 0,
         "Current positive comment revision from issue comment list --output json (required; prevents overwriting "
         "a concurrent edit)");
  uf.String("output", "", "json", output);

  // No --output flag here, because the delete handler prints nothing to stdout; its confirmation
  // goes to stderr.
  cli::Command& del = attachIssueCommand(root, "comment delete", runIssueCommentDelete);
  del.long_desc = kDeleteLong;

  // Both resolution commands need --output, since their shared handler ends in printAnswer, which
  // reads it. They take no other flags.
  attachIssueCommand(root, "comment resolve", runIssueCommentResolve)
      .Flags()
      .String("output", "", "json", output);
  attachIssueCommand(root, "comment unresolve", runIssueCommentUnresolve)
      .Flags()
      .String("output", "", "json", output);
}

}  // namespace kelm::cmd
