#pragma once
// The client side of the Agent Client Protocol: JSON-RPC 2.0, one JSON object
// per line, over the standard input and output of an agent program. A
// backend builds one client per run, starts its reader over the agent's
// output, then drives the session with request(); everything the agent sends
// on its own arrives through the callbacks, all of which run on the reader
// thread, one line at a time.
//
// Once the reader has ended no answer can arrive any more: every waiting
// request fails with the reader's error, and so does every later request, at
// once, instead of waiting for a deadline that may never come.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/acp/acp_agent_requests.h"
#include "agent/acp/acp_terminal.h"
#include "agent/acp/acp_updates.h"
#include "agent/backend.h"
#include "agent/line_scanner.h"
#include "agent/raw_json.h"
#include "agent/rpc_pending.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/io.h"
#include "platform/pipe.h"

namespace kelm::agent {

// A queue used only as a signal: a value, or its closing.
using signalQueue = Chan<std::monostate>;

// The end of a turn: updates the agent sends just after answering a prompt
// still belong to the run.
inline constexpr Duration kACPQuiescenceQuiet = std::chrono::milliseconds(250);
inline constexpr Duration kACPQuiescenceMax = std::chrono::seconds(2);
// How long the output pipes may stay open after the agent's input closed.
inline constexpr Duration kHermesPipeDrainGrace = std::chrono::seconds(2);

// The failure of one request as the agent reported it.
class acpRPCError : public ErrorNode {
 public:
  acpRPCError(std::string method, int64_t code, std::string message, std::string data)
      : Method(std::move(method)), Code(code), Msg(std::move(message)), Data(std::move(data)) {}
  // "session/load: not here (code=-32002, data={...})"; no data part when
  // Data is empty.
  std::string Message() const override;

  std::string Method;  // the request's method
  int64_t Code;
  std::string Msg;   // the agent's message
  std::string Data;  // text data as its value, other JSON as received
};

// The agent's standard input as a byte writer.
std::shared_ptr<platform::Writer> pipeStdinWriter(std::shared_ptr<platform::PipeWriter> w);

class hermesClient {
 public:
  // terminalThreads makes the threads of terminal tasks; tests pass one
  // that fails.
  explicit hermesClient(ThreadStarter terminalThreads = StartThread) : terminalTasks_(0, terminalThreads) {}
  hermesClient(const hermesClient&) = delete;
  hermesClient& operator=(const hermesClient&) = delete;
  // Stops a reader that is still running (abandoning its pipe) and joins it.
  ~hermesClient();

  // Filled by the backend before the reader starts; not replaced afterwards.
  Config cfg;
  std::shared_ptr<platform::Writer> agentStdin;
  std::mutex writeMu;  // one whole line per write
  std::mutex mu;       // nextID, pending, closedErr
  int64_t nextID = 0;  // the first request ("initialize") carries id 0
  std::map<int64_t, pendingRPC> pending;
  std::string sessionID;

  // Notifications and prompt answers become run messages, usage and prompt
  // results here; its callbacks (onMessage, onPromptDone, onNotification,
  // onActivity, acceptNotification) run on the reader thread.
  acpSessionUpdates updates;
  // Raw params to (option id, granted, found); absent: the default policy.
  std::function<std::tuple<std::string, bool, bool>(std::string_view)> selectPermission;

  // Terminals served to the agent (see acp_terminal.h). An empty
  // terminalEnv means the daemon's environment without the variables agent
  // programs must not see, never the raw one.
  bool terminalEnabled = false;
  Context terminalCtx;  // cancelling it ends every terminal
  std::string terminalCwd;
  std::vector<std::string> terminalEnv;
  std::mutex terminalMu;  // terminals, nextTerminalID
  std::map<std::string, std::shared_ptr<acpTerminal>> terminals;
  int64_t nextTerminalID = 0;  // the last id number handed out
  Clock* terminalClock = nullptr;  // times the end of terminals; absent: the real clock

  // The longest line the reader accepts; tests lower it.
  std::size_t maxLineBytes = kLineBufferMax;

  // Sends one request and waits for its answer: the raw result, an
  // acpRPCError, the reader's error, or ctx's error. sent, when given, runs
  // once under the writer's lock just before the line is written: whatever
  // the agent answers to the line comes after it, and a line another thread
  // writes once it has seen sent's effect goes out behind this one.
  kelm::Result<std::string> requestAndNotifySent(const Context& ctx, const std::string& method,
                                           const nlohmann::ordered_json& params,
                                           const std::function<void()>& sent);
  kelm::Result<std::string> request(const Context& ctx, const std::string& method, const nlohmann::ordered_json& params);

  // Writes line to the agent in one write under writeMu.
  Status writeLine(std::string_view line, const std::function<void()>& beforeWrite = {});
  // One line of the agent's output (already trimmed).
  void handleLine(std::string_view line);
  // Fails every pending request with err and closes the client: later
  // requests fail with err at once.
  void closeAllPending(Error err);

  // Encodes an answer to an agent request and writes it as one line; a
  // failure is logged and dropped.
  void writeAgentRequestResponse(const std::string& method, const acpAgentAnswer& answer);

  // Terminal requests: the answer object, or the error text to answer with.
  kelm::Result<nlohmann::ordered_json> acpTerminalCreate(std::string_view params);
  kelm::Result<nlohmann::ordered_json> acpTerminalResponse(const std::string& method, std::string_view params);
  // "terminal/wait_for_exit", "terminal/kill" and "terminal/release", which
  // are answered only once the command has ended (a kill or release at most
  // kACPTerminalEndBound later): answer runs then, on the thread that saw
  // the end, or at once on this one for a request that needs no wait. No
  // request holds a thread of its own: waits for one terminal are answered
  // by its exit watcher, and kills of one terminal share one thread. A kill
  // whose thread cannot be made signals the tree on this thread and is
  // answered by the exit watcher once the command has ended.
  void acpTerminalAwaitEnd(const std::string& method, std::string_view params,
                           std::function<void(kelm::Result<nlohmann::ordered_json>)> answer);
  std::string nextACPTerminalID();
  std::pair<std::shared_ptr<acpTerminal>, bool> acpTerminalFor(const std::string& id);
  Context terminalContext() const { return terminalCtx; }
  // Terminal tasks (exit watchers, kills, the run's ender) running now, each on
  // a thread that ends with it. For tests and diagnostics; safe for
  // concurrent use.
  std::size_t terminalTaskThreads();

  // Reads the agent's output to its end, one line at a time, then fails
  // what is pending with "<agent> process exited" and closes done.
  void readLoop(lineScanner::ReadFunc read, const std::string& agentName, signalQueue& done);
  // readLoop on a thread of the client's own; the returned queue is closed
  // when the reader has finished. Fails with "start thread: …" when that
  // thread cannot be made: nothing reads out then, and the client is closed
  // (requests fail at once).
  kelm::Result<std::shared_ptr<signalQueue>> startReader(std::shared_ptr<platform::PipeReader> out,
                                                         const std::string& agentName);

 private:
  Logger logger() const;
  void handleResponse(const rawMembers& msg);
  void handleAgentRequest(const rawMembers& msg);
  void deliver(int64_t id, const std::function<rpcResult(const std::string& method)>& make);
  void forget(int64_t id);
  // Runs fn at once on a thread of its own, which ends with fn:
  // stopTerminals waits for every one still running. Fails with "start
  // thread: …" when that thread cannot be made (fn never runs).
  Status goTerminalTask(std::function<void()> fn);
  // Starts endTerminalsWithRun once, before the first terminal starts.
  Status startTerminalEnder();
  // Kills t's tree (acpTerminal::kill) and runs every callback of t->enders
  // with the outcome, until none is left.
  void endTerminal(const std::shared_ptr<acpTerminal>& t);
  // Kills every terminal and waits for their tasks. A terminal it cannot
  // end (acpTerminal::kill) is reported and its output given up, so that
  // a process out of reach holding it does not hold the client's end.
  void stopTerminals();
  // The task that ends every terminal once terminalCtx ends, thoroughly
  // (acpTerminal::kill): the command's cancellation terminates each tree
  // once, which a member still starting survives. A terminal it cannot end
  // is reported and its output given up, so that it still ends. Returns at
  // once when the client stops first.
  void endTerminalsWithRun();
  // Each live terminal with its id.
  std::vector<std::pair<std::string, std::shared_ptr<acpTerminal>>> liveTerminals();

  Error closedErr_;
  std::shared_ptr<platform::PipeReader> readerPipe_;
  std::thread reader_;
  // Each terminal's exit watcher and kill, and the run's ender, run here, so
  // a finished task must not keep its thread (a joinable one keeps its stack
  // until joined). No limit: a watcher lasts as long as its command and must
  // not hold up a kill of that command.
  WorkerGroup terminalTasks_;
  std::mutex terminalTasksMu_;
  bool terminalEnderStarted_ = false;  // guarded by terminalTasksMu_
  Chan<std::monostate> terminalsStopping_{0};  // closed when the client stops its terminals
};

// Waits until the session has been quiet for quiet (restarted by every
// activity signal), at most maxWait, or until done is closed or ctx ends.
// A null queue is never ready.
void waitForACPNotificationQuiescence(const Context& ctx, signalQueue* activity, signalQueue* done, Duration quiet,
                                      Duration maxWait, Clock& clock = RealClock());

// True when both queues have been closed (a null queue counts as closed)
// within grace.
bool waitForHermesPipeDrain(signalQueue* stdoutDone, signalQueue* stderrDone, Duration grace,
                            Clock& clock = RealClock());

// Tests on an acpRPCError anywhere in err's chain.
bool isACPSessionNotFound(const Error& err);
bool isACPHeldByProcess(const Error& err);
bool acpSessionNotFoundWording(std::string_view text);
bool isACPSessionErrorCode(int64_t code);

}  // namespace kelm::agent
