/*
 * Runs kiro-cli over ACP by handing a spec and a set of hooks to the shared session runner. Each
 * Execute creates one tracker that two hooks share: the message hook records finishing tool calls
 * and their results, and the failure hook reads the last recorded status when session/prompt
 * fails. The failure hook also classifies the error, to tell a completed task from a resume that
 * must be given up. The title and command parsers decide which calls the tracker counts.
 */
#include "agent/backends/kiro.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/hermes/hermes_client.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/words.h"

namespace kelm::agent {

using ojson = nlohmann::ordered_json;

namespace {

// The finishing tools of one run: written by the output reader, the status
// read by the driver once the prompt request failed.
struct kiroFinishingTools {
  std::mutex mu;
  // IDs of finishing calls still waiting for a result. The result erases its ID, so a repeated
  // result for the same call leaves the status alone.
  std::set<std::string> goalComplete;
  std::set<std::string> commentAdd;
  // Status of the latest finishing result, empty until one arrives; a later failure replaces an
  // earlier success.
  std::string status;

  void observe(const Message& m) {
    if (m.CallID.empty()) return;
    std::lock_guard l(mu);
    if (m.Type == MessageToolUse) {
      if (m.Tool == "goal_complete") goalComplete.insert(m.CallID);
      if (auto it = m.Input.find("command");
          it != m.Input.end() && it->second.is_string() &&
          isKiroIssueCommentAddCommand(it->second.get_ref<const std::string&>())) {
        commentAdd.insert(m.CallID);
      }
    } else if (m.Type == MessageToolResult) {
      bool tracked = goalComplete.erase(m.CallID) > 0;
      // The erase stands left of || so that it runs even when goalComplete held the ID; the other
      // order would leave a stale entry here.
      tracked = commentAdd.erase(m.CallID) > 0 || tracked;
      if (tracked) status = m.Status;
    }
  }
  std::string lastStatus() {
    std::lock_guard l(mu);
    return status;
  }
};

// Finds the RPC error even inside a wrapping error. Checking the method keeps the same code from
// session/new from counting as a prompt failure.
const acpRPCError* promptRPCError(const Error& err) {
  const acpRPCError* e = As<acpRPCError>(err);
  if (!e || e->Method != "session/prompt" || e->Code != -32603) return nullptr;
  return e;
}

// Stops at the first word that is no assignment: "A=1 B_2=x kelm" leaves "kelm". Assignments alone
// leave an empty list, so callers check the size afterwards.
void dropEnvAssignments(std::vector<std::string_view>& words) {
  auto it = std::find_if(words.begin(), words.end(), [](std::string_view w) { return !isEnvAssignment(w); });
  words.erase(words.begin(), it);
}

acpSessionHooks kiroSessionHooks(std::shared_ptr<kiroFinishingTools> tools) {
  acpSessionHooks h;
  h.observeMessage = [tools](const Message& m) { tools->observe(m); };
  h.promptParams = [](acpSessionRun&, ojson& params) {
    // Copied out before params is replaced. The new object repeats the blocks under both keys and
    // drops any other key params had.
    ojson blocks = params["prompt"];
    ojson p = {{"sessionId", params["sessionId"]}, {"content", blocks}, {"prompt", blocks}};
    params = std::move(p);
  };
  h.promptFailure = [tools](acpSessionRun& run, const Error& err, acpStepOutcome& o) {
    // Both conditions are needed: the status alone would hide unrelated prompt errors, and the
    // error alone would complete a task whose finishing tool failed.
    if (tools->lastStatus() == ResultCompleted && isKiroGoalCompleteCloseError(err)) {
      run.log.Warn("kiro session/prompt failed after a completed finishing-tool result; preserving completed task status",
                   {{"error", err}});
      o = acpStepOutcome{ResultCompleted, "", false, true};
      return true;
    }
    if (run.resumed && isACPSessionNotFound(err)) return false;  // the template's rule
    if (run.resumed && isKiroOversizedHistoryImage(err)) {
      run.log.Warn(
          "resumed session has an oversized historical image the provider rejects; signaling resume rejection so the "
          "daemon retries with a fresh session",
          {{"backend", "kiro"}, {"session_id", run.sessionID}});
      // Only the flags change; the status and error text already in o stay, so the run is still
      // reported as failed.
      o.resumeRejected = true;
      o.keepSessionID = true;
      return true;
    }
    return false;
  };
  return h;
}

}  // namespace

bool isKiroGoalCompleteCloseError(const Error& err) {
  const acpRPCError* e = promptRPCError(err);
  // The message must match whole, so "Internal error: boom" is refused, while the data need only
  // contain the phrase.
  return e && ToLower(TrimSpace(e->Msg)) == "internal error" &&
         ToLower(e->Data).find("failed to generate a response") != std::string::npos;
}

bool isKiroOversizedHistoryImage(const Error& err) {
  const acpRPCError* e = promptRPCError(err);
  if (!e) return false;
  std::string data = ToLower(e->Data);
  return data.find("image.source.base64.data") != std::string::npos &&
         data.find("image dimensions exceed max allowed size") != std::string::npos;
}

bool isEnvAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool isKiroIssueCommentAddCommand(std::string_view command) {
  std::vector<std::string_view> words = Fields(command);
  dropEnvAssignments(words);
  std::string inner;  // owns the words of a "sh -c" script
  if (words.size() >= 3) {
    std::string_view shell = words[0];
    if (size_t slash = shell.rfind('/'); slash != std::string_view::npos) shell = shell.substr(slash + 1);
    if ((shell == "sh" || shell == "bash" || shell == "zsh" || shell == "dash") && words[1] == "-c") {
      // Fields also split the quoted script, so its words are joined again and the outer quotes
      // cut: "kelm … x" in quotes becomes plain kelm … x. A script of quotes alone becomes empty
      // and fails the size check below.
      for (size_t i = 2; i < words.size(); ++i) {
        if (i > 2) inner += ' ';
        inner += words[i];
      }
      size_t b = inner.find_first_not_of("\"'");
      size_t e = inner.find_last_not_of("\"'");
      inner = b == std::string::npos ? "" : inner.substr(b, e - b + 1);
      words = Fields(inner);
      dropEnvAssignments(words);
    }
  }
  if (words.size() < 4) return false;
  std::string_view prog = words[0];
  if (prog.starts_with("./")) prog.remove_prefix(2);
  if (prog != "kelm" && !prog.ends_with("/kelm")) return false;
  return words[1] == "issue" && words[2] == "comment" && words[3] == "add";
}

std::string kiroToolNameFromTitle(const std::string& title) {
  std::string_view t = TrimSpace(title);
  if (t.empty()) return "";
  if (size_t colon = t.find(':'); colon != std::string_view::npos && colon > 0) t = TrimSpace(t.substr(0, colon));
  std::string lower = ToLower(t);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"bash", "terminal"},       {"shell", "terminal"},          {"terminal", "terminal"},
      {"run command", "terminal"}, {"run shell command", "terminal"}, {"code", "code"},
      {"edit", "edit_file"},      {"patch", "edit_file"},         {"find", "search_files"},
      {"grep", "search_files"},   {"search", "search_files"},     {"glob", "glob"},
      {"read", "read_file"},      {"read file", "read_file"},     {"write", "write_file"},
      {"write file", "write_file"}, {"fetch", "web_fetch"},       {"web fetch", "web_fetch"},
      {"web search", "web_search"}, {"todo", "todo_write"},       {"todo write", "todo_write"},
      {"todo list", "todo_write"}, {"todo_list", "todo_write"},
  };
  for (const auto& [from, to] : table) {
    if (lower == from) return std::string(to);
  }
  // "Goal complete" has no table row and becomes "goal_complete" here, the name the tracker
  // compares with.
  std::replace(lower.begin(), lower.end(), ' ', '_');
  return lower;
}

acpBackendSpec kiroACPSpec() {
  acpBackendSpec s;
  s.name = "kiro";
  s.defaultExecutable = "kiro-cli";
  s.fixedArgs = {"acp", "--trust-all-tools"};
  s.trusted = {{0, "acp"}};
  s.blocked = blockedArgsFor("kiro");
  s.resumeMethod = "session/load";
  s.gate = acpMessageGate::PromptFlag;
  s.toolName = kiroToolNameFromTitle;
  s.modelKeyFromSession = true;
  return s;
}

kelm::Result<Session> kiroBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  // A new tracker for each run keeps a completed status from carrying over into the next run.
  return runACPSession(kiroACPSpec(), kiroSessionHooks(std::make_shared<kiroFinishingTools>()), cfg, timings, ctx,
                       prompt, std::move(opts));
}

std::unique_ptr<Backend> newKiroBackend(Config cfg) { return std::make_unique<kiroBackend>(std::move(cfg)); }

}  // namespace kelm::agent
