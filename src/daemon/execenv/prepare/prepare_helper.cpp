// The protocol of the preparation helper and its child side.

#include "daemon/execenv/prepare/prepare_helper.h"

#include <istream>
#include <ostream>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "daemon/execenv/openclaw/openclaw_config.h"
#include "daemon/execenv/prepare/prepare.h"

namespace kelm::daemon::execenv {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the text of the first JSON value of in, and not a byte further when
// the value is an object, array or string: the parent may keep the pipe open
// after its request, and nothing after the request is ours to consume.
// A bare number or literal has no closing mark and is read to end of input,
// where decoding rejects it anyway.
Result<std::string> readOneValue(std::istream& in) {
  // Going through the stream buffer takes exactly one byte per step, so no read-ahead swallows
  // what follows the request. Leading whitespace is kept in the text and counts towards the size
  // limit.
  std::string text;
  auto* buf = in.rdbuf();
  if (buf == nullptr) return Fail(Errorf("no input"));
  int depth = 0;
  bool started = false, inString = false, escaped = false, container = false;
  for (;;) {
    int ci = buf->sbumpc();
    // End of input is not an error here: empty or cut-off input returns whatever was read, and the
    // JSON decoder judges it. The test must come before the cast to char, since a 0xFF byte could
    // otherwise look like end of input.
    if (ci == std::char_traits<char>::eof()) break;
    char c = static_cast<char>(ci);
    // Checked before the byte is appended, so a request of exactly kMaxPreparationRequestBytes
    // passes and one more byte fails. This bounds memory even when a string or container never
    // closes.
    if (text.size() >= kMaxPreparationRequestBytes) {
      return Fail(Errorf("request exceeds {} bytes", kMaxPreparationRequestBytes));
    }
    text.push_back(c);
    if (!started) {
      if (isJSONSpace(c)) continue;
      started = true;
      if (c == '{' || c == '[') {
        container = true;
        depth = 1;
        continue;
      }
      if (c == '"') {
        inString = true;
        continue;
      }
      continue;  // a scalar: read on to the end
    }
    // Brackets inside strings must not change the depth: in {"a":"}"} the first } is text, and
    // only the second ends the value. The escaped flag covers one byte, so \" does not close a
    // string, while in \\" the quote does.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        if (!container) break;  // a lone string value is complete
      }
      continue;
    }
    if (!container) continue;
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // For {"a":[1]} the depth runs 1, 2, 1, 0, and reading stops at the last brace. Bracket
      // kinds are not matched here, so [} also ends the scan and is left to the decoder.
      if (--depth == 0) break;
    }
  }
  return text;
}

// The record is parsed into a fresh local and moved out only on success, so a repeated member
// replaces the earlier one whole instead of merging with it. An explicit null counts the same as
// an absent member.
Status readOptionalPrepare(JSONReader& r, std::optional<PrepareParams>& out) {
  if (r.TryNull()) {
    out.reset();
    return {};
  }
  PrepareParams p;
  if (auto st = ReadJSON(r, p); !st) return st;
  out = std::move(p);
  return {};
}

Status readOptionalReuse(JSONReader& r, std::optional<ReuseParams>& out) {
  if (r.TryNull()) {
    out.reset();
    return {};
  }
  ReuseParams p;
  if (auto st = ReadJSON(r, p); !st) return st;
  out = std::move(p);
  return {};
}

// A string member (null leaves it as it was, as Go's decoder does).
Status readStringMember(JSONReader& r, std::string& out, std::string_view field) {
  if (r.TryNull()) return {};
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind != JSONReader::Kind::kString) return Fail(JSONReader::Mismatch(*kind, field, "string"));
  return r.String(out);
}

// On success the opening brace is already consumed, so the caller goes straight on to NextMember.
Status expectObject(JSONReader& r, std::string_view type) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind != JSONReader::Kind::kObject) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type {}", JSONReader::KindName(*kind), type));
  }
  return r.ObjectBegin();
}

}  // namespace

// A null pointer leaves its member out. Nothing here checks that the action matches the record
// given; RunPreparationHelper does that on the receiving side.
Result<std::string> marshalPreparationRequest(std::string_view action, const PrepareParams* prepare,
                                              const ReuseParams* reuse) {
  // The parameter records' wire form already writes the gateway pin with
  // its token in clear (the pin's own MarshalJSON would mask it and the
  // helper could not reach the gateway).
  std::string out = "{\"action\":";
  AppendJSONString(out, action);
  if (prepare != nullptr) {
    out += ",\"prepare\":";
    AppendJSON(out, *prepare);
  }
  if (reuse != nullptr) {
    out += ",\"reuse\":";
    AppendJSON(out, *reuse);
  }
  out += '}';
  return out;
}

Result<preparationRequest> decodePreparationRequest(std::istream& in) {
  auto text = readOneValue(in);
  if (!text) return Fail(text.error());
  JSONReader r(*text);
  preparationRequest req;
  if (auto st = expectObject(r, "execenv.preparationRequest"); !st) return Fail(st.error());
  for (;;) {
    std::string_view key;
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) break;
    Status st;
    // Names match without regard to case, so "Action" is accepted as well.
    if (JSONNameEqualFold(key, "action")) {
      st = readStringMember(r, req.action, "preparationRequest.action");
    } else if (JSONNameEqualFold(key, "prepare")) {
      st = readOptionalPrepare(r, req.prepare);
    } else if (JSONNameEqualFold(key, "reuse")) {
      st = readOptionalReuse(r, req.reuse);
    } else if (auto raw = r.Raw(); !raw) {
      // Raw has already consumed an unknown member's value in the condition above, which keeps the
      // reader in step for the next name. Unknown members are therefore ignored, and only an
      // unreadable value fails.
      st = Fail(raw.error());
    }
    if (!st) return Fail(st.error());
  }
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return req;
}

// Empty fields are left out, so a response with nothing set becomes {}. That is the normal answer
// when Reuse gives no environment, not a failure.
std::string encodePreparationResponse(const preparationResponse& resp) {
  std::string out = "{";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (resp.environment) {
    sep();
    out += "\"environment\":";
    AppendJSON(out, *resp.environment);
  }
  if (!resp.error.empty()) {
    sep();
    out += "\"error\":";
    AppendJSONString(out, resp.error);
  }
  if (!resp.error_kind.empty()) {
    sep();
    out += "\"error_kind\":";
    AppendJSONString(out, resp.error_kind);
  }
  out += '}';
  return out;
}

// Takes the whole text rather than a stream. {} decodes to no environment and empty error strings,
// and a null environment means the same as a missing one.
Result<preparationResponse> decodePreparationResponse(std::string_view text) {
  JSONReader r(text);
  preparationResponse resp;
  if (auto st = expectObject(r, "execenv.preparationResponse"); !st) return Fail(st.error());
  for (;;) {
    std::string_view key;
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) break;
    Status st;
    if (JSONNameEqualFold(key, "environment")) {
      if (r.TryNull()) {
        resp.environment.reset();
      } else {
        Environment env;
        st = ReadJSON(r, env);
        if (st) resp.environment = std::move(env);
      }
    } else if (JSONNameEqualFold(key, "error")) {
      st = readStringMember(r, resp.error, "preparationResponse.error");
    } else if (JSONNameEqualFold(key, "error_kind")) {
      st = readStringMember(r, resp.error_kind, "preparationResponse.error_kind");
    } else if (auto raw = r.Raw(); !raw) {
      st = Fail(raw.error());
    }
    if (!st) return Fail(st.error());
  }
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return resp;
}

// Failures split in two: a bad request or a failed write comes back as the Status, while a failed
// Prepare travels inside the response and the helper itself still succeeds.
Status RunPreparationHelper(std::istream& in, std::ostream& out, const Logger& logger) {
  auto req = decodePreparationRequest(in);
  if (!req) return Fail(Wrap(req.error(), "decode preparation request"));

  preparationResponse resp;
  if (req->action == "reuse") {
    // Exactly the record belonging to the action must be present; a request carrying both is
    // refused before any work starts.
    if (!req->reuse || req->prepare) return Fail(Errorf("invalid reuse request"));
    resp.environment = Reuse(logger, *req->reuse);
  } else if (req->action == "prepare") {
    if (!req->prepare || req->reuse) return Fail(Errorf("invalid prepare request"));
    auto env = Prepare(logger, *req->prepare);
    if (env) {
      resp.environment = std::move(*env);
    } else {
      resp.error = env.error().Message();
      // Only the message text crosses to the parent, so the identity that Is tests would be lost.
      // The kind string carries it separately.
      if (Is(env.error(), ErrOpenclawCLITimeout())) resp.error_kind = std::string(kOpenclawCLITimeoutKind);
    }
  } else {
    return Fail(Errorf("unknown preparation action {}", Quote(req->action)));
  }

  std::string line = encodePreparationResponse(resp);
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Flushing before the check makes a write error still held back by buffering show up here
  // instead of being reported as success.
  out.flush();
  if (!out) return Fail(Errorf("encode preparation response: write standard output failed"));
  return {};
}

}  // namespace kelm::daemon::execenv
