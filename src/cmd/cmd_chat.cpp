// `kelm chat`: an agent inside a chat task reads the conversation it
// answers. The service picks the conversation from the task identity the
// client sends, so a caller can never read another one.

#include <cmath>
#include <cstdint>

#include "base/gofmt.h"
#include "cli/output.h"
#include "cmd/answer.h"
#include "cmd/cmd_chat.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/families.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// Shared by both commands: builds the query from the thread id and the flags, and returns the
// answer only if it is a JSON object. Options left at their empty values are omitted, so the
// service applies its own defaults.
Result<json> fetchChatRead(cli::Command& cmd, std::string_view path, std::string_view threadID) {
  auto req = startRequest(cmd);
  if (!req) return Fail(req.error());
  // A reference into what req holds, so req has to stay alive until the call below is done.
  issueRequest& r = **req;
  QueryValues q;
  if (!threadID.empty()) q["id"] = {std::string(threadID)};
  // Zero is the flag's default and means no limit was given. Negative values are treated the same
  // way, so --limit -3 sends no limit at all.
  if (int64_t limit = cmd.Flags().GetInt("limit").value_or(0); limit > 0) q["limit"] = {std::to_string(limit)};
  if (std::string before = cmd.Flags().GetString("before").value_or(""); !before.empty()) q["before"] = {before};
  std::string target(path);
  // The question mark is added only when there is something to follow it. Encoding matters because
  // ids and cursors may hold blanks or slashes.
  if (!q.empty()) target += "?" + EncodeQuery(q);
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, target, &answer,
                                 cli::AnswerShape::object); !st) return Fail(Wrap(st.error(), "read chat"));
  return answer;
}

Error renderChatRead(cli::Command& cmd, const json& answer, bool withThreads) {
  // Any value but "table" gives JSON, so an unknown format such as yaml does not fail.
  if (outputFlag(cmd) != "table") return printJSONTo(cmd, answer);
  // A note stands in for the messages (nothing to show, no access …).
  if (std::string note = cli::strVal(answer, "note"); !note.empty()) {
    cli::Printf(cmd.OutOrStdout(), "{}\n", note);
    return {};
  }
  std::vector<std::string> header = {"TS", "ROLE", "AUTHOR"};
  // The two extra columns must go in at the same place here and in each row below, or the cells
  // would stand under the wrong headings.
  if (withThreads) header.insert(header.end(), {"THREAD_ID", "REPLIES"});
  header.push_back("TEXT");
  std::vector<std::vector<std::string>> rows;
  // Both the lookup and the array check guard against an answer of another shape; without messages
  // the table is just its header.
  auto messages = answer.is_object() ? answer.find("messages") : answer.end();
  if (messages != answer.end() && messages->is_array()) {
    for (const json& m : *messages) {
      // Entries that are not objects have no members to read and are skipped rather than failing
      // the whole table.
      if (!m.is_object()) continue;
      std::vector<std::string> row = {cli::strVal(m, "ts"), cli::strVal(m, "role"), cli::strVal(m, "author")};
      if (withThreads) row.insert(row.end(), {cli::strVal(m, "thread_id"), numVal(m, "reply_count")});
      row.push_back(cli::strVal(m, "text"));
      rows.push_back(std::move(row));
    }
  }
  cli::PrintTable(cmd.OutOrStdout(), header, rows);
  return {};
}

Error runChatHistory(cli::Command& cmd, const std::vector<std::string>&) {
  auto answer = fetchChatRead(cmd, "/api/chat/history", "");
  if (!answer) return answer.error();
  return renderChatRead(cmd, *answer, true);
}

Error runChatThread(cli::Command& cmd, const std::vector<std::string>& args) {
  // The argument rule set in AttachChat allows at most one id. An empty string tells fetchChatRead
  // to leave the id out.
  auto answer = fetchChatRead(cmd, "/api/chat/thread", args.size() == 1 ? args[0] : std::string());
  if (!answer) return answer.error();
  return renderChatRead(cmd, *answer, false);
}

void chatFlags(cli::Command& c) {
  c.Flags().Int("limit", "", 0, "Maximum number of messages to return (the server clamps the range)");
  c.Flags().String("before", "", "", "Opaque cursor (a next_cursor from a prior page) to read older messages");
  c.Flags().String("output", "", "json", "Output format: table or json");
}

}  // namespace

// Floats, unsigned and signed integers take separate paths because each needs its own guard before
// the value fits an int64_t.
std::string numVal(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return "";
  int64_t n = 0;
  if (it->is_number_float()) {
    // Zero is tested before the fraction is cut, so 0.0 gives an empty text while 0.5 gives "0".
    if (it->get<double>() == 0) return "";
    double d = std::trunc(it->get<double>());
    // Held inside 64 bits; no count of replies comes near either end.
    if (d >= 9223372036854775807.0) {
      n = INT64_MAX;
    } else if (d <= -9223372036854775808.0) {
      n = INT64_MIN;
    } else {
      n = static_cast<int64_t>(d);
    }
  } else if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    // A plain cast of a value above INT64_MAX would come out negative.
    n = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  } else {
    n = it->get<int64_t>();
  }
  // Floats are left out because their zero was handled above; testing n for them would also drop
  // 0.5, which was cut to 0.
  if (!it->is_number_float() && n == 0) return "";
  return std::to_string(n);
}

void AttachChat(cli::Command& root) {
  // A chat command that already exists is extended instead of added a second time.
  cli::Command* chat = root.Child("chat");
  if (!chat) chat = &root.Add("chat", "Work with the current chat conversation");

  cli::Command& history =
      chat->Add("history", "Overview of the channel this conversation is in (messages + thread list)");
  history.long_desc =
      "Show the table of contents of the channel this conversation is in: its top-level messages and, for each\n"
      "thread, the thread id, its reply count and its latest reply. Threads are not expanded here; read one with\n"
      "\"kelm chat thread <id>\", taking the id from this list. Only the conversation you are running for can be\n"
      "read.";
  history.args = cli::NoArgs();
  history.run = runChatHistory;
  history.define_flags = chatFlags;

  cli::Command& thread = chat->Add("thread [id]", "Read one thread's messages (the current thread, or a specific id)");
  thread.long_desc =
      "Read the messages of one thread. Without an id this is the thread you were mentioned in; an id comes from\n"
      "\"kelm chat history\". Threads of another channel cannot be read.";
  thread.args = cli::MaximumNArgs(1);
  thread.run = runChatThread;
  thread.define_flags = chatFlags;
}

}  // namespace kelm::cmd
