#include "agent/acp/acp_terminal.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/acp/acp_json.h"
#include "agent/process/child_env.h"
#include "agent/process/command.h"
#include "agent/hermes/hermes_client.h"
#include "agent/process/process_tree.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

using ojson = nlohmann::ordered_json;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The start of the character at or after i.
size_t nextCharStart(std::string_view s, size_t i) {
  while (i < s.size() && isContinuation(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Bytes at the end of s that begin a character whose remaining bytes have
// not arrived yet (and are valid as far as they go); 0 when s ends on a
// whole character or on bytes that can never become one.
size_t incompleteTail(std::string_view s) {
  size_t n = s.size();
  size_t i = n;
  while (i > 0 && n - i < 4) {
    --i;
    if (!isContinuation(static_cast<unsigned char>(s[i]))) break;
  }
  if (i == n) return 0;
  auto lead = static_cast<unsigned char>(s[i]);
  if (isContinuation(lead)) return 0;
  size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  size_t have = n - i;
  if (need == 0 || have >= need) return 0;
  if (have >= 2) {
    // The second byte's range depends on the first (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    unsigned char lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
  }
  return have;
}

// The name of an environment entry: the text before its first "=" (a
// leading "=" belongs to the name, as Windows drive entries have one).
std::string envKey(std::string_view entry) {
  auto eq = entry.find('=', entry.empty() ? 0 : 1);
  std::string name(eq == std::string_view::npos ? entry : entry.substr(0, eq));
  if (kHostEnvNameRule == EnvNameRule::CaseInsensitive) {
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return name;
}

// One entry per name, the last one given, where it stands: the process
// start itself would keep whichever one it pleases.
std::vector<std::string> lastEntryWins(const std::vector<std::string>& env) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(envKey(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

struct terminalCreateParams {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;
  int64_t outputByteLimit = 0;
};

Error paramsError(std::string_view why) { return Error::New(std::string(why)); }

kelm::Result<terminalCreateParams> decodeCreateParams(std::string_view raw) {
  terminalCreateParams p;
  if (TrimSpace(raw).empty()) return Fail(paramsError("unexpected end of JSON input"));
  if (acpRawIsEmpty(raw)) return p;
  auto m = acpDecodeObject(raw);
  if (!m) return Fail(paramsError("params are not a JSON object"));
  if (!acpReadText(*m, "command", p.command)) return Fail(paramsError("\"command\" is not a string"));
  if (!acpReadText(*m, "cwd", p.cwd)) return Fail(paramsError("\"cwd\" is not a string"));
  std::vector<std::string_view> items;
  if (!acpReadList(*m, "args", items)) return Fail(paramsError("\"args\" is not a list of strings"));
  for (std::string_view a : items) {
    auto v = nlohmann::json::parse(a, nullptr, false);
    if (!v.is_string() && !v.is_null()) return Fail(paramsError("\"args\" is not a list of strings"));
    p.args.push_back(v.is_string() ? v.get<std::string>() : std::string());
  }
  if (!acpReadList(*m, "env", items)) return Fail(paramsError("\"env\" is not a list"));
  for (std::string_view e : items) {
    std::pair<std::string, std::string> kv;
    if (!acpRawIsEmpty(e)) {
      auto o = acpDecodeObject(e);
      if (!o || !acpReadText(*o, "name", kv.first) || !acpReadText(*o, "value", kv.second)) {
        return Fail(paramsError("\"env\" entries must be {\"name\", \"value\"} strings"));
      }
    }
    p.env.push_back(std::move(kv));
  }
  std::string_view limit = TrimSpace(acpRawMember(*m, "outputByteLimit"));
  if (!acpRawIsEmpty(limit)) {
    auto v = nlohmann::json::parse(limit, nullptr, false);
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
      p.outputByteLimit = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      p.outputByteLimit = v.get<int64_t>();
    } else {
      return Fail(paramsError("\"outputByteLimit\" is not an integer"));
    }
  }
  return p;
}

kelm::Result<std::string> decodeTerminalID(std::string_view raw) {
  if (TrimSpace(raw).empty()) return Fail(paramsError("unexpected end of JSON input"));
  std::string id;
  if (acpRawIsEmpty(raw)) return id;
  auto m = acpDecodeObject(raw);
  if (!m) return Fail(paramsError("params are not a JSON object"));
  if (!acpReadText(*m, "terminalId", id)) return Fail(paramsError("\"terminalId\" is not a string"));
  return id;
}

// Waits for the terminal's command, records how it ended, then ends what is
// left of its tree.
void waitTerminal(const std::shared_ptr<acpTerminal>& t) {
  Status st = t->cmd->Wait();
  acpTerminalExitStatus es;
  if (st) {
    es.exitCode = 0;
  } else if (const auto* ee = As<platform::ExitError>(st.error())) {
    if (ee->Signal() != 0) {
      es.signal = acpSignalName(ee->Signal());
    } else {
      es.exitCode = static_cast<uint32_t>(ee->ExitCode());
    }
  } else if (t->cmd->exited() && t->cmd->ExitCode() >= 0) {
    es.exitCode = static_cast<uint32_t>(t->cmd->ExitCode());
  }
  auto waiters = t->recordExit(es);
  releaseProcessGroup(*t->cmd);
  for (auto& answer : waiters) answer();
}

}  // namespace

std::string acpSignalName(int sig) {
#ifdef _WIN32
  // Windows has no signal names of its own; the POSIX names of the numbers
  // the process layer carries.
  switch (sig) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 3: return "SIGQUIT";
    case 9: return "SIGKILL";
    case 15: return "SIGTERM";
  }
#else
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
#endif
  return fmt::format("signal {}", sig);
}

ojson acpTerminalExitStatusResult(const acpTerminalExitStatus& st) {
  ojson out = ojson::object();
  out["exitCode"] = st.exitCode ? ojson(*st.exitCode) : ojson(nullptr);
  out["signal"] = st.signal ? ojson(*st.signal) : ojson(nullptr);
  return out;
}

acpShellCommand acpTerminalShell(const std::string& line, bool windows) {
  if (windows) return {"cmd.exe", {"/d", "/s", "/c", line}, "cmd.exe /d /s /c \"" + line + "\""};
  return {"/bin/sh", {"-c", line}, {}};
}

kelm::Result<size_t> acpTerminalOutputWriter::Write(std::string_view data) {
  std::lock_guard l(terminal->mu);
  std::string& out = terminal->output;
  out.append(data);
  auto limit = static_cast<uint64_t>(terminal->limit);
  if (terminal->limit > 0 && out.size() > limit) {
    // Keep the newest bytes, starting on a whole character.
    size_t cut = nextCharStart(out, out.size() - limit);
    out = out.substr(cut);
    terminal->truncated = true;
  }
  return data.size();
}

acpTerminal::snapshotResult acpTerminal::snapshot() {
  snapshotResult r;
  int64_t lim;
  {
    std::lock_guard l(mu);
    r.output = output;
    r.truncated = truncated;
    r.exitStatus = exitStatus;
    lim = limit;
  }
  // A character still arriving is shown once it is whole.
  r.output.resize(r.output.size() - incompleteTail(r.output));
  r.output = ToValidUTF8(r.output, "\uFFFD");
  if (lim > 0 && r.output.size() > static_cast<uint64_t>(lim)) {
    // Replacement characters are longer than the bytes they stand for.
    r.output = r.output.substr(nextCharStart(r.output, r.output.size() - static_cast<uint64_t>(lim)));
    r.truncated = true;
  }
  return r;
}

Status acpTerminal::kill() {
  platform::Cmd* c = nullptr;
  {
    std::lock_guard l(mu);
    c = cmd.get();
  }
  if (!c || !c->started()) return {};
  Clock& clk = clock ? *clock : RealClock();
  const TimePoint deadline = clk.Now() + kACPTerminalEndBound;
  for (;;) {
    // The tree stays on record until the terminal has ended, so every round
    // reaches whatever joined it since the last.
    signalProcessGroup(*c, SIGKILL);
    auto poll = clk.NewTimer(kACPTerminalEndPoll);
    auto which = Select(Background(), {RecvCase(done), TimerCase(*poll)});
    poll->Stop();
    if (which && *which == 0) return {};
    if (clk.Now() >= deadline) {
      return Fail(Errorf("process tree still running after {}", FormatDuration(kACPTerminalEndBound)));
    }
  }
}

std::vector<std::function<void()>> acpTerminal::recordExit(acpTerminalExitStatus st) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard l(mu);
    exitStatus = std::move(st);
    waiters.swap(exitWaiters);
  }
  done.close();
  return waiters;
}

void acpTerminal::onExit(std::function<void()> fn) {
  {
    std::lock_guard l(mu);
    if (!exitStatus) {
      exitWaiters.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void acpTerminal::wait() { (void)done.recv(Background()); }

bool acpTerminal::wait(const Context& ctx) {
  (void)done.recv(ctx);
  return done.closed();
}

// ---- the client's side ------------------------------------------------------

std::string hermesClient::nextACPTerminalID() {
  std::lock_guard l(terminalMu);
  return fmt::format("kelm-terminal-{}", ++nextTerminalID);
}

std::pair<std::shared_ptr<acpTerminal>, bool> hermesClient::acpTerminalFor(const std::string& id) {
  std::lock_guard l(terminalMu);
  auto it = terminals.find(id);
  if (it == terminals.end()) return {nullptr, false};
  return {it->second, true};
}

kelm::Result<ojson> hermesClient::acpTerminalCreate(std::string_view params) {
  auto p = decodeCreateParams(params);
  if (!p) return Fail(Wrap(p.error(), "terminal/create params"));
  if (TrimSpace(p->command).empty()) return Fail(Errorf("terminal/create requires command"));

  std::string cwd = !p->cwd.empty() ? p->cwd : !terminalCwd.empty() ? terminalCwd : ".";
  // Without an environment of the run's own the command gets the daemon's
  // environment filtered as for an agent: the raw one carries the daemon's
  // KELM_ secrets and markers that mislead agent programs.
  std::vector<std::string> env = terminalEnv.empty() ? buildEnv({}) : terminalEnv;
  for (const auto& [name, value] : p->env) {
    if (!name.empty()) env.push_back(name + "=" + value);
  }

  // Every terminal must be ended with the run: without that task none starts.
  if (auto st = startTerminalEnder(); !st) {
    logger().Warn("could not serve an agent terminal request", {{"method", "terminal/create"}, {"error", st.error()}});
    return Fail(Wrap(st.error(), "terminal/create"));
  }

  auto t = std::make_shared<acpTerminal>();
  t->clock = terminalClock;
  if (!p->args.empty()) {
    t->cmd = newRuntimeCmd(terminalContext(), p->command, p->args);
  } else {
    acpShellCommand sh = acpTerminalShell(p->command);
    t->cmd = newRuntimeCmd(terminalContext(), sh.program, sh.args);
    t->cmd->SysProcAttr.cmd_line = sh.commandLine;
  }
  hideAgentWindow(*t->cmd);
  t->cmd->Dir = cwd;
  t->cmd->Env = lastEntryWins(env);
  t->limit = p->outputByteLimit > 0 ? p->outputByteLimit : kACPTerminalDefaultOutputLimit;
  auto out = std::make_shared<acpTerminalOutputWriter>(t.get());
  t->cmd->Stdout = out;
  t->cmd->Stderr = out;  // one pipe: the streams interleave as written

  Logger log = logger();
  if (auto st = startOwnedProcessTree(*t->cmd, &log); !st) {
    return Fail(Wrap(st.error(), "terminal/create start"));
  }
  if (auto st = goTerminalTask([t] { waitTerminal(t); }); !st) {
    // Nothing would ever wait for the command or end it: end it here. Its
    // output goes unread, so a process out of reach cannot hold this up.
    signalProcessGroup(*t->cmd, SIGKILL);
    t->cmd->AbandonOutput();
    waitTerminal(t);
    logger().Warn("could not watch an agent terminal; ended it", {{"error", st.error()}});
    return Fail(Wrap(st.error(), "terminal/create"));
  }
  std::string id = nextACPTerminalID();
  {
    std::lock_guard l(terminalMu);
    terminals[id] = t;
  }
  return ojson{{"terminalId", id}};
}

Status hermesClient::startTerminalEnder() {
  std::lock_guard l(terminalTasksMu_);
  if (terminalEnderStarted_) return {};
  if (auto st = goTerminalTask([this] { endTerminalsWithRun(); }); !st) return st;
  terminalEnderStarted_ = true;
  return {};
}

kelm::Result<ojson> hermesClient::acpTerminalResponse(const std::string& method, std::string_view params) {
  auto id = decodeTerminalID(params);
  if (!id) return Fail(Wrapf(id.error(), "{} params", method));
  auto [t, found] = acpTerminalFor(*id);
  if (!found) return Fail(Errorf("unknown terminal {}", Quote(*id)));

  if (method == "terminal/output") {
    auto snap = t->snapshot();
    ojson out = {{"output", std::move(snap.output)}, {"truncated", snap.truncated}};
    if (snap.exitStatus) out["exitStatus"] = acpTerminalExitStatusResult(*snap.exitStatus);
    return out;
  }
  return Fail(Errorf("unsupported terminal method {}", Quote(method)));
}

void hermesClient::acpTerminalAwaitEnd(const std::string& method, std::string_view params,
                                       std::function<void(kelm::Result<ojson>)> answer) {
  auto id = decodeTerminalID(params);
  if (!id) return answer(Fail(Wrapf(id.error(), "{} params", method)));
  auto [t, found] = acpTerminalFor(*id);
  if (!found) return answer(Fail(Errorf("unknown terminal {}", Quote(*id))));

  if (method == "terminal/wait_for_exit") {
    t->onExit([t, id = *id, answer = std::move(answer)] {
      auto snap = t->snapshot();
      if (!snap.exitStatus) return answer(Fail(Errorf("terminal {} exited without status", Quote(id))));
      answer(acpTerminalExitStatusResult(*snap.exitStatus));
    });
    return;
  }
  if (method != "terminal/kill" && method != "terminal/release") {
    return answer(Fail(Errorf("unsupported terminal method {}", Quote(method))));
  }
  const bool release = method == "terminal/release";
  auto ended = [this, t, id = *id, release, answer = std::move(answer)](const Status& st) {
    if (!st) return answer(Fail(Wrapf(st.error(), "{} terminal {}", release ? "release" : "kill", Quote(id))));
    if (release) {
      std::lock_guard l(terminalMu);
      if (auto it = terminals.find(id); it != terminals.end() && it->second == t) terminals.erase(it);
    }
    answer(ojson::object());
  };
  {
    std::lock_guard l(t->mu);
    t->enders.push_back(std::move(ended));
    if (t->ending) return;  // the kill under way answers it too
    t->ending = true;
  }
  if (auto st = goTerminalTask([this, t] { endTerminal(t); }); !st) {
    // The signal needs no thread: the tree is killed once, here, and the
    // terminal's exit watcher answers every kill that waits once the command
    // has ended. The run's ender still ends a tree this kill missed.
    logger().Warn("could not start a thread to end an agent terminal; killing it on the reader",
                  {{"method", method}, {"error", st.error()}});
    signalProcessGroup(*t->cmd, SIGKILL);
    t->onExit([t] {
      std::vector<std::function<void(const Status&)>> waiting;
      {
        std::lock_guard l(t->mu);
        waiting.swap(t->enders);
        t->ending = false;
      }
      for (auto& e : waiting) e(Status{});
    });
  }
}

void hermesClient::endTerminal(const std::shared_ptr<acpTerminal>& t) {
  for (;;) {
    Status st = t->kill();
    std::vector<std::function<void(const Status&)>> waiting;
    {
      std::lock_guard l(t->mu);
      waiting.swap(t->enders);
      if (waiting.empty()) {
        t->ending = false;
        return;
      }
    }
    for (auto& e : waiting) e(st);
  }
}

Status hermesClient::goTerminalTask(std::function<void()> fn) {
  // No limit, so only a thread that cannot be made refuses it.
  return terminalTasks_.Go(Background(), std::move(fn));
}

std::size_t hermesClient::terminalTaskThreads() { return terminalTasks_.Running(); }

std::vector<std::pair<std::string, std::shared_ptr<acpTerminal>>> hermesClient::liveTerminals() {
  std::lock_guard l(terminalMu);
  return {terminals.begin(), terminals.end()};
}

void hermesClient::endTerminalsWithRun() {
  const Context ctx = terminalContext();
  (void)Select(ctx, {RecvCase(terminalsStopping_)});
  if (!ctx.Done()) return;  // the client stops them itself
  for (auto& [id, t] : liveTerminals()) {
    if (auto st = t->kill(); !st) {
      // Its command has been ended; only its output is held, by a process
      // out of reach (wine leaves a process that was starting when its
      // parent was ended stuck before it ever runs, outside every job), and
      // every wait for the terminal would last as long as that process.
      logger().Warn("could not end an agent terminal at the end of the run; giving up its output",
                    {{"terminalId", id}, {"error", st.error()}});
      t->cmd->AbandonOutput();
    }
  }
}

void hermesClient::stopTerminals() {
  terminalsStopping_.close();
  for (auto& [id, t] : liveTerminals()) {
    if (auto st = t->kill(); !st) {
      // Its waiter, and with it this client's end, would wait for as long
      // as the process holding the output runs.
      logger().Warn("could not end an agent terminal; giving up its output",
                    {{"terminalId", id}, {"error", st.error()}});
      t->cmd->AbandonOutput();
    }
  }
  // Every terminal has ended, so every wait for one returns.
  if (auto st = terminalTasks_.Wait(); !st) {
    logger().Warn("agent terminal task failed", {{"error", st.error()}});
  }
}

}  // namespace kelm::agent
