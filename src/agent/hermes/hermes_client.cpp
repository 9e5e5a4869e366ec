#include "agent/hermes/hermes_client.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "agent/stream/json_fields.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

nlohmann::json hermesDecode(std::string_view raw) { return nlohmann::json::parse(raw, nullptr, false); }

// A response id: an integer, a number truncated toward zero, or null (0).
// Anything else (a text id) matches no request.
std::optional<int64_t> responseID(std::string_view raw) {
  nlohmann::json v = hermesDecode(raw);
  if (v.is_null()) return int64_t{0};
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double t = std::trunc(v.get<double>());
    // Only values that convert exactly; 2^63 itself does not fit.
    if (std::isfinite(t) && t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
      return static_cast<int64_t>(t);
    }
  }
  return std::nullopt;
}

// A member looked up the way a record decoder matches names: the exact name,
// else one that differs only in letter case.
std::optional<std::string_view> hermesMember(const rawMembers& m, std::string_view name) {
  if (auto it = m.find(name); it != m.end()) return it->second;
  std::string want = AsciiToLower(name);
  for (const auto& [k, v] : m) {
    if (AsciiToLower(k) == want) return v;
  }
  return std::nullopt;
}

// The agent's error object; members that do not decode stay empty.
acpRPCError hermesDecodeRPCError(const std::string& method, std::string_view raw) {
  int64_t code = 0;
  std::string message, data;
  if (auto m = rawObjectMembers(raw)) {
    if (auto c = hermesMember(*m, "code")) {
      nlohmann::json v = hermesDecode(*c);
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        code = v.get<int64_t>();
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        code = static_cast<int64_t>(v.get<uint64_t>());
      }
    }
    if (auto t = hermesMember(*m, "message")) {
      nlohmann::json v = hermesDecode(*t);
      if (v.is_string()) message = v.get<std::string>();
    }
    if (auto d = hermesMember(*m, "data")) {
      nlohmann::json v = hermesDecode(*d);
      if (v.is_string()) {
        data = v.get<std::string>();
      } else if (!v.is_null()) {
        data = std::string(*d);
      }
    }
  }
  return acpRPCError(method, code, std::move(message), std::move(data));
}

class pipeWriterAdapter : public platform::Writer {
 public:
  explicit pipeWriterAdapter(std::shared_ptr<platform::PipeWriter> w) : w_(std::move(w)) {}
  kelm::Result<size_t> Write(std::string_view data) override {
    if (auto st = w_->Write(data); !st) return Fail(st.error());
    return data.size();
  }

 private:
  std::shared_ptr<platform::PipeWriter> w_;
};

}  // namespace

std::string acpRPCError::Message() const {
  if (!Data.empty()) return fmt::format("{}: {} (code={}, data={})", Method, Msg, Code, Data);
  return fmt::format("{}: {} (code={})", Method, Msg, Code);
}

std::shared_ptr<platform::Writer> pipeStdinWriter(std::shared_ptr<platform::PipeWriter> w) {
  return std::make_shared<pipeWriterAdapter>(std::move(w));
}

hermesClient::~hermesClient() {
  if (reader_.joinable()) {
    if (readerPipe_) readerPipe_->Abandon();
    reader_.join();
  }
  // The reader has stopped, so no new terminal or task can appear.
  stopTerminals();
}

Logger hermesClient::logger() const { return cfg.Logger ? *cfg.Logger : DefaultLogger(); }

kelm::Result<std::string> hermesClient::request(const Context& ctx, const std::string& method,
                                          const nlohmann::ordered_json& params) {
  return requestAndNotifySent(ctx, method, params, nullptr);
}

kelm::Result<std::string> hermesClient::requestAndNotifySent(const Context& ctx, const std::string& method,
                                                       const nlohmann::ordered_json& params,
                                                       const std::function<void()>& sent) {
  auto ch = std::make_shared<Chan<rpcResult>>(1);
  int64_t id;
  {
    std::lock_guard l(mu);
    // Nothing can answer once the reader has ended.
    if (closedErr_) return Fail(closedErr_);
    id = nextID++;
    pending[id] = pendingRPC{ch, method};
  }
  auto params_text = MarshalJSON(params);
  if (!params_text) {
    forget(id);
    return Fail(params_text.error());
  }
  // Members in name order, as the encoder writes a generic object.
  std::string line = fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":{},"params":{}}})", id, QuoteJSON(method),
                                 *params_text);
  line += '\n';
  if (auto st = writeLine(line, sent); !st) {
    forget(id);
    return Fail(Wrapf(st.error(), "write {}", method));
  }

  std::optional<rpcResult> got;
  auto r = Select(ctx, {RecvCase(*ch, [&](std::optional<rpcResult> v) { got = std::move(v); })});
  if (!r) {
    forget(id);
    return Fail(r.error());
  }
  if (!got) return Fail(Errorf("{}: answer queue closed", method));  // never closed; kept total
  if (got->err) return Fail(got->err);
  return std::move(got->result);
}

void hermesClient::forget(int64_t id) {
  std::lock_guard l(mu);
  pending.erase(id);
}

Status hermesClient::writeLine(std::string_view line, const std::function<void()>& beforeWrite) {
  std::lock_guard l(writeMu);
  if (!agentStdin) return Fail(Errorf("agent standard input is not connected"));
  if (beforeWrite) beforeWrite();
  auto n = agentStdin->Write(line);
  if (!n) return Fail(n.error());
  return {};
}

void hermesClient::handleLine(std::string_view line) {
  // Agents relay bytes from files and tools. A line with invalid UTF-8 is
  // read as the agents' own JSON libraries read it, each invalid byte taken
  // as U+FFFD; refused as a whole, it would silently lose the update (text
  // of the answer, a tool's result, even the prompt's answer).
  // The check refuses invalid UTF-8 on its way, so the repair costs a pass
  // over the line only when it is needed.
  std::string repaired;
  auto msg = rawObjectFields(line);
  if (!msg && !ValidUTF8(line)) {
    line = LenientJSONText(line, repaired);
    msg = rawObjectFields(line);
  }
  if (!msg) return;  // agents may print other text on their output
  // Members are looked up by their exact names, the last of repeated ones
  // counting; answers and requests are rare and read as a map.
  const auto has = [&](std::string_view name) { return !msg->exact(name).empty(); };
  bool has_id = has("id");
  if (has_id && (has("result") || has("error"))) {
    handleResponse(rawMembersOf(*msg));
  } else if (has_id && has("method")) {
    handleAgentRequest(rawMembersOf(*msg));
  } else if (has("method")) {
    updates.handleNotification(*msg);
  }
}

void hermesClient::deliver(int64_t id, const std::function<rpcResult(const std::string& method)>& make) {
  pendingRPC p;
  {
    std::lock_guard l(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return;  // never sent, answered already, or given up
    p = std::move(it->second);
    pending.erase(it);
  }
  p.ch->try_send(make(p.method));
}

void hermesClient::handleResponse(const rawMembers& msg) {
  auto id = responseID(msg.at("id"));
  if (!id) return;
  auto result = msg.find("result");
  auto error = msg.find("error");
  // An explicit null error beside a result is a success: JSON-RPC leaves the
  // member out, but some servers write it anyway.
  bool failed = error != msg.end() && !(error->second == "null" && result != msg.end());
  if (failed) {
    std::string_view raw = error->second;
    deliver(*id, [&](const std::string& method) {
      return rpcResult{"", Error::Make<acpRPCError>(hermesDecodeRPCError(method, raw))};
    });
    return;
  }
  std::string_view raw = result->second;
  deliver(*id, [&](const std::string& method) {
    // The prompt result is handed on before the requester wakes.
    if (method == "session/prompt") updates.extractPromptResult(raw);
    return rpcResult{std::string(raw), {}};
  });
}

void hermesClient::closeAllPending(Error err) {
  std::lock_guard l(mu);
  if (!closedErr_) closedErr_ = err;
  for (auto& [id, p] : pending) p.ch->try_send(rpcResult{"", err});
  pending.clear();
}

void hermesClient::readLoop(lineScanner::ReadFunc read, const std::string& agentName, signalQueue& done) {
  lineScanner sc(std::move(read), std::min(kLineBufferInitial, maxLineBytes), maxLineBytes);
  while (auto line = sc.Next()) {
    std::string_view t = TrimSpace(*line);
    if (!t.empty()) handleLine(t);
  }
  if (sc.err() && !Is(sc.err(), platform::ErrPipeAbandoned())) {
    logger().Warn("agent output reader stopped", {{"agent", agentName}, {"error", sc.err()}});
  }
  closeAllPending(Errorf("{} process exited", agentName));
  done.close();
}

kelm::Result<std::shared_ptr<signalQueue>> hermesClient::startReader(std::shared_ptr<platform::PipeReader> out,
                                                                      const std::string& agentName) {
  auto done = std::make_shared<signalQueue>(0);
  auto reader = StartThread([this, out, agentName, done] {
    readLoop([out](char* buf, size_t n) { return out->Read(buf, n); }, agentName, *done);
    // Nobody reads the pipe any more (a line too long ends reading early);
    // an abandoned pipe counts as finished, so waiting for the agent does
    // not hold on to it for the whole wait delay.
    out->Abandon();
  });
  if (!reader) {
    // Nothing will read the agent's answers: requests fail at once instead
    // of waiting for them.
    closeAllPending(Wrapf(reader.error(), "{} output reader", agentName));
    return Fail(reader.error());
  }
  readerPipe_ = out;
  reader_ = std::move(*reader);
  return done;
}

void waitForACPNotificationQuiescence(const Context& ctx, signalQueue* activity, signalQueue* done, Duration quiet,
                                      Duration maxWait, Clock& clock) {
  auto quiet_timer = clock.NewTimer(quiet);
  auto max_timer = clock.NewTimer(maxWait);
  for (;;) {
    bool active = false;
    auto r = Select(ctx, {
                             RecvCase(activity,
                                      [&](std::optional<std::monostate> v) {
                                        active = true;
                                        // A closed queue signals nothing more.
                                        if (!v) {
                                          activity = nullptr;
                                          return;
                                        }
                                        quiet_timer->Reset(quiet);  // also drops a fire not yet taken
                                      }),
                             TimerCase(*quiet_timer),
                             RecvCase(done),
                             TimerCase(*max_timer),
                         });
    if (!r || !active) break;
  }
  quiet_timer->Stop();
  max_timer->Stop();
}

bool waitForHermesPipeDrain(signalQueue* stdoutDone, signalQueue* stderrDone, Duration grace, Clock& clock) {
  if (!stdoutDone && !stderrDone) return true;
  auto timer = clock.NewTimer(grace);
  bool expired = false;
  auto closedInto = [](signalQueue*& q) {
    return [&q](std::optional<std::monostate> v) {
      if (!v) q = nullptr;
    };
  };
  while ((stdoutDone || stderrDone) && !expired) {
    (void)Select(Background(), {
                                   RecvCase(stdoutDone, closedInto(stdoutDone)),
                                   RecvCase(stderrDone, closedInto(stderrDone)),
                                   TimerCase(*timer, [&] { expired = true; }),
                               });
  }
  timer->Stop();
  return !stdoutDone && !stderrDone;
}

bool isACPSessionErrorCode(int64_t code) {
  return code == -32603 || code == -32602 || code == -32002 || code == -32000;
}

bool acpSessionNotFoundWording(std::string_view text) {
  std::string t = AsciiToLower(text);
  for (std::string_view phrase : {"session not found", "no session found", "unknown session"}) {
    if (t.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool isACPSessionNotFound(const Error& err) {
  const acpRPCError* e = As<acpRPCError>(err);
  return e && isACPSessionErrorCode(e->Code) && acpSessionNotFoundWording(e->Msg + " " + e->Data);
}

bool isACPHeldByProcess(const Error& err) {
  const acpRPCError* e = As<acpRPCError>(err);
  return e && AsciiToLower(e->Msg + " " + e->Data).find("held by another process") != std::string::npos;
}

}  // namespace kelm::agent
