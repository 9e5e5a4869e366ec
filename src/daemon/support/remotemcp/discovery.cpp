// MCP session with a Remote MCP endpoint (streamable HTTP: one JSON-RPC
// message per POST, the answer as JSON or as an event stream), and the
// canonical schema form whose digests the server pinned when it approved
// the tools. The canonical bytes must match the server's exactly, so every
// step of the form (number text, escapes, member order, repair of broken
// text) follows the server's own JSON library.

#include <algorithm>
#include <set>

#include "base/gofmt.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/support/remotemcp/remotemcp.h"

namespace kelm::daemon::remotemcp {

namespace {

// Opens a session with a Remote MCP endpoint, lists its tools and returns them with digests over a
// canonical JSON form. Discover drives the steps in a fixed order: check the URL, send initialize,
// confirm it, ask for tools/list. The session id from the first answer is carried into the later
// requests. Requests that expect an answer go through call, which reads a capped body, unwraps an
// event stream and decodes the JSON-RPC envelope, while notify checks the status and discards the
// body. Schemas then pass through canonicalJSON before they are hashed, one by one and as a set.
constexpr std::string_view kEmptySchema = R"({"type":"object"})";
constexpr std::string_view kSizeLimitText = "remote MCP response exceeds size limit";
constexpr std::string_view kClientName = "kelm-plugin-review";

// Gives -1 for a character that is no hex digit, which hex4 uses to detect malformed escapes.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits starting at `at`, so "00e9" gives 233. On failure v may hold a partial
// value and must not be used.
bool hex4(std::string_view s, size_t at, unsigned& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hexDigit(s[at + k]);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return true;
}

// The server's decoder turns a \u escape of a UTF-16 surrogate that is not
// part of a valid pair into U+FFFD, where our parser refuses the text; so
// such escapes are rewritten before parsing. A high surrogate followed by an
// escape that is not a low one is replaced alone, and the next escape is
// judged on its own. Malformed escapes are left for the parser to report.
std::string repairLoneSurrogates(std::string_view s) {
  if (s.find("\\u") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // A backslash means an escape only inside a string. Elsewhere it is copied unchanged and left
    // for the parser to refuse.
    if (!in_string || (c != '\\' && c != '"')) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    // This quote really ends the string, because an escaped quote is consumed together with its
    // backslash by the branch below.
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    unsigned v = 0;
    if (i + 1 >= s.size() || s[i + 1] != 'u' || !hex4(s, i + 2, v)) {
      size_t n = std::min<size_t>(2, s.size() - i);
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (v >= 0xD800 && v < 0xDC00) {
      unsigned w = 0;
      // A pair takes 12 characters, two escapes of six. It is copied whole, so that its low half
      // is not judged alone and replaced.
      if (i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hex4(s, i + 8, w) && w >= 0xDC00 &&
          w < 0xE000) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
      out.append("\\ufffd");
    } else if (v >= 0xDC00 && v < 0xE000) {
      out.append("\\ufffd");
    } else {
      out.append(s.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

// A JSON null is accepted and leaves `out` as it was, so a null name or description stays empty
// unless an earlier duplicate member has set it.
Status readString(JSONReader& r, std::string& out) {
  if (r.TryNull()) return {};
  return r.String(out);
}

std::string rawOrEmpty(std::string_view raw) { return std::string(raw); }

struct ListedTool {
  std::string name;
  std::string description;
  std::string input_schema;  // raw, empty when absent
};

// Decodes the result of tools/list and keeps each input schema as raw text, so that canonicalJSON
// later works on the bytes that were sent. Unknown members are still read, as the reader has to
// move past their values.
Result<std::vector<ListedTool>> decodeToolsList(std::string_view text) {
  std::vector<ListedTool> tools;
  JSONReader r(text);
  auto st = ReadObjectMembers(r, "tools/list result", [&](std::string_view key) -> Status {
    if (!JSONNameEqualFold(key, "tools")) {
      auto skip = r.Raw();
      if (!skip) return Fail(skip.error());
      return {};
    }
    // When the member is repeated the last one wins, so tools from an earlier list must not
    // remain. A null leaves the list empty.
    tools.clear();
    if (r.TryNull()) return {};
    if (auto s = r.ArrayBegin(); !s) return s;
    while (true) {
      auto more = r.NextElement();
      if (!more) return Fail(more.error());
      if (!*more) return {};
      ListedTool t;
      auto es = ReadObjectMembers(r, "tools", [&](std::string_view k) -> Status {
        if (JSONNameEqualFold(k, "name")) return readString(r, t.name);
        if (JSONNameEqualFold(k, "description")) return readString(r, t.description);
        auto raw = r.Raw();
        if (!raw) return Fail(raw.error());
        if (JSONNameEqualFold(k, "inputSchema")) t.input_schema = rawOrEmpty(*raw);
        return {};
      });
      if (!es) return Fail(es.error());
      tools.push_back(std::move(t));
    }
  });
  if (!st) return Fail(st.error());
  if (auto fin = r.Finish(); !fin) return Fail(fin.error());
  return tools;
}

// `present` is kept apart from the code because an error object without a code is still an error,
// while "error": null is not.
struct AnswerError {
  bool present = false;
  int64_t code = 0;
  std::string message;
};

// Splits the envelope into raw id and result text, and reports the error member through `err`,
// leaving it to the caller to turn that into a failure.
Result<RPCAnswer> decodeAnswer(std::string_view text, AnswerError& err) {
  RPCAnswer a;
  JSONReader r(text);
  auto st = ReadObjectMembers(r, "response", [&](std::string_view key) -> Status {
    if (JSONNameEqualFold(key, "jsonrpc")) return readString(r, a.jsonrpc);
    if (JSONNameEqualFold(key, "error")) {
      // Starts afresh for a repeated member, so a later null also cancels an error read before it.
      err = AnswerError{};
      if (r.TryNull()) return {};
      err.present = true;
      return ReadObjectMembers(r, "error", [&](std::string_view k) -> Status {
        if (JSONNameEqualFold(k, "code")) {
          if (r.TryNull()) return {};
          return r.Int64(err.code);
        }
        if (JSONNameEqualFold(k, "message")) return readString(r, err.message);
        auto skip = r.Raw();
        if (!skip) return Fail(skip.error());
        return {};
      });
    }
    auto raw = r.Raw();
    if (!raw) return Fail(raw.error());
    if (JSONNameEqualFold(key, "id")) a.id = std::string(*raw);
    if (JSONNameEqualFold(key, "result")) a.result = std::string(*raw);
    return {};
  });
  if (!st) return Fail(st.error());
  if (auto fin = r.Finish(); !fin) return Fail(fin.error());
  return a;
}

// Reads the body in pieces, stopping quietly once `limit` bytes are in
// (what lies beyond is never looked at). on_bytes sees each piece; it
// returns true to stop early.
Status readCapped(net::Response& response, size_t limit,
                  const std::function<bool(std::string_view piece)>& on_bytes, size_t& total) {
  // Failing the callback is how reading is ended early. This one shared error lets the check after
  // ReadBody tell a wanted stop from a real read failure.
  static const Error stop = Error::New("stop reading");
  total = 0;
  auto st = response.ReadBody([&](std::string_view chunk) -> Status {
    // Cannot underflow, because the callback stops the reading as soon as total reaches the limit.
    // With a limit of 10 and 8 bytes in, a chunk of 5 is cut to 2.
    size_t take = std::min(chunk.size(), limit - total);
    total += take;
    // The piece is handed over before the limit is tested, so the bytes that reach the limit are
    // still delivered. Callers recognise a capped body by total being equal to the limit.
    if (on_bytes(chunk.substr(0, take)) || total >= limit) return Fail(stop);
    return {};
  });
  if (!st && !Is(st.error(), stop)) return st;
  return {};
}

}  // namespace

// Hashes the bytes as given. Two spellings of one schema agree only when both have gone through
// canonicalJSON first.
std::string DigestBytes(std::string_view bytes) { return "sha256:" + Sha256Hex(bytes); }

Result<std::string> canonicalJSON(std::string_view raw) {
  // A tool without a schema gets the digest of {"type":"object"}, the same as one that sends
  // exactly that.
  if (raw.empty()) raw = kEmptySchema;
  std::string text = repairLoneSurrogates(raw);
  // DecodeJSON bounds the nesting before it builds anything, and reads as
  // the server does (invalid UTF-8 as U+FFFD, last duplicate wins, large
  // integers as doubles). It stops after the first value, so the strict
  // reader then checks that nothing but white space follows.
  auto value = DecodeJSON(text);
  if (!value) return Fail(value.error());
  // For "{} x" the decoder above is content with {}, and it is Finish that refuses the rest.
  JSONReader strict(text);
  if (auto skip = strict.Raw(); !skip) return Fail(skip.error());
  if (auto fin = strict.Finish(); !fin) return Fail(fin.error());
  // Writes compact text with sorted members, so { "b":1, "a":2 } becomes {"a":2,"b":1} and layout
  // or member order cannot change a digest.
  return ToJSON(*value);
}

// Hashes the tools as one JSON array, so a change in a name, description, schema, digest or risk
// changes the result. The order of the input does not matter as long as the names differ, and an
// empty list hashes "[]".
Result<std::string> ToolSetDigest(const std::vector<Tool>& tools) {
  // A copy, since the schemas are rewritten and the order changed while the caller's list must
  // stay as it is.
  std::vector<Tool> sorted = tools;
  for (Tool& t : sorted) {
    auto canon = canonicalJSON(t.InputSchema.text);
    if (!canon) return Fail(Wrapf(canon.error(), "tool {} input schema", Quote(t.Name)));
    t.InputSchema.text = std::move(*canon);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Tool& a, const Tool& b) { return a.Name < b.Name; });
  std::string out = "[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Tool& t = sorted[i];
    if (i > 0) out.push_back(',');
    out.append(R"({"name":)");
    AppendJSONString(out, t.Name);
    // An empty description is left out and not written as "", and the same goes for risk below.
    // These bytes are hashed, so the omissions and the fixed member order are part of the digest.
    if (!t.Description.empty()) {
      out.append(R"(,"description":)");
      AppendJSONString(out, t.Description);
    }
    out.append(R"(,"input_schema":)");
    // Appended without quoting, because the text is already canonical JSON.
    out.append(t.InputSchema.text);
    out.append(R"(,"schema_digest":)");
    AppendJSONString(out, t.SchemaDigest);
    if (!t.Risk.empty()) {
      out.append(R"(,"risk":)");
      AppendJSONString(out, t.Risk);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return DigestBytes(out);
}

net::HeaderFields requestHeaders(const net::HeaderFields& caller, const std::string& session_id) {
  net::HeaderFields h;
  // The caller's headers go in first under canonical names, and the protocol's own values are set
  // afterwards so that they take precedence.
  for (const auto& [name, value] : caller.Fields()) h.Add(net::CanonicalHeaderKey(name), value);
  h.Set("Content-Type", "application/json");
  h.Set("Accept", "application/json, text/event-stream");
  // There is no session before initialize has been answered, and an endpoint may not hand one out
  // at all; the header is then not added here.
  if (!session_id.empty()) h.Set("Mcp-Session-Id", session_id);
  return h;
}

// Returns the JSON text of one answer, either the whole body or the first data line of an event
// stream that is not blank.
Result<std::string> readResponse(net::Response& response) {
  std::string content_type = AsciiToLower(response.headers.Get("Content-Type"));
  size_t total = 0;
  if (content_type.starts_with("text/event-stream")) {
    // Lines are judged as they complete, so the answer is taken as soon as
    // its data line is in; the event stream may stay open after it.
    std::string line;
    std::optional<std::string> found;
    auto judge = [&](std::string_view l) {
      // Lines are split at LF, so a CR from a CRLF ending is still attached and is removed here.
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (!l.starts_with("data:")) return false;
      std::string_view payload = TrimSpace(l.substr(5));
      if (payload.empty()) return false;
      found = std::string(payload);
      return true;
    };
    auto st = readCapped(response, kMaxResponseBytes,
                         [&](std::string_view piece) {
                           while (!piece.empty()) {
                             size_t nl = piece.find('\n');
                             if (nl == std::string_view::npos) {
                               // A chunk can end in the middle of a line, so the start is kept in
                               // `line` until a later chunk brings the LF.
                               line.append(piece);
                               return false;
                             }
                             line.append(piece.substr(0, nl));
                             piece.remove_prefix(nl + 1);
                             if (judge(line)) return true;
                             line.clear();
                           }
                           return false;
                         },
                         total);
    if (!st) return Fail(st.error());
    // The last line may lack an LF, in which case nothing has judged it yet.
    if (!found && !line.empty()) judge(line);
    if (!found) return Fail(Errorf("remote MCP SSE response contained no data"));
    return std::move(*found);
  }
  std::string body;
  body.reserve(std::min(net::BodySizeHint(response.headers, kMaxResponseBytes), kMaxResponseBytes));
  auto st = readCapped(
      response, kMaxResponseBytes,
      [&](std::string_view piece) {
        body.append(piece);
        return false;
      },
      total);
  if (!st) return Fail(st.error());
  // A body of exactly the limit is refused as well, because reading stopped there and it cannot be
  // told from a longer one.
  if (total >= kMaxResponseBytes) return Fail(Errorf(std::string(kSizeLimitText)));
  return body;
}

// Sends one request and waits for its answer. A transport failure, a status outside 2xx,
// undecodable text and a JSON-RPC error all come back as errors, so a CallResult holds an answer
// without an error member.
Result<CallResult> call(net::Client& client, const Context& ctx, const std::string& url,
                        const net::HeaderFields& headers, const std::string& session_id,
                        const nlohmann::json& message) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = requestHeaders(headers, session_id);
  req.body = ToJSON(message);
  auto resp = SecureDo(client, ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    resp->Close();
    return Fail(Errorf("remote MCP returned HTTP {}", resp->status));
  }
  auto body = readResponse(*resp);
  // Closed as soon as the text is in, before errors are looked at, so each path below leaves the
  // response closed even if its event stream was still open.
  resp->Close();
  if (!body) return Fail(body.error());
  AnswerError err;
  auto answer = decodeAnswer(*body, err);
  if (!answer) return Fail(Wrap(answer.error(), "decode JSON-RPC response"));
  if (err.present) return Fail(Errorf("remote MCP error {}: {}", err.code, err.message));
  // The headers travel with the answer because Discover takes the session id from them.
  return CallResult{std::move(resp->headers), std::move(*answer)};
}

// Sends a message that has no JSON-RPC answer. The body is read up to the cap and thrown away, so
// an empty 202 is as good as any other 2xx.
Status notify(net::Client& client, const Context& ctx, const std::string& url, const net::HeaderFields& headers,
              const std::string& session_id, const nlohmann::json& message) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = requestHeaders(headers, session_id);
  req.body = ToJSON(message);
  auto resp = SecureDo(client, ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    resp->Close();
    return Fail(Errorf("remote MCP returned HTTP {}", resp->status));
  }
  size_t total = 0;
  auto st = readCapped(*resp, kMaxResponseBytes, [](std::string_view) { return false; }, total);
  resp->Close();
  if (!st) return st;
  if (total >= kMaxResponseBytes) return Fail(Errorf(std::string(kSizeLimitText)));
  return {};
}

Result<DiscoveryResult> Discover(const Context& ctx, std::string_view endpoint,
                                 const std::vector<std::string>& allowed_hosts, const net::HeaderFields& headers,
                                 const std::vector<std::string>& protocol_versions, Resolver* resolver) {
  auto url = ValidatePublicHTTPSEndpoint(ctx, endpoint, allowed_hosts, resolver);
  if (!url) return Fail(url.error());
  std::unique_ptr<net::Client> client = NewSecureHTTPClient(*url);
  // Later requests use the URL that came out of validation, not the caller's text.
  const std::string target = url->String();

  std::vector<std::string> versions = protocol_versions;
  // The first version is the one offered, and the endpoint may answer with any other in the list.
  // With these defaults 2025-03-26 is offered and a reply of 2024-11-05 is accepted.
  if (versions.empty()) versions = {"2025-03-26", "2024-11-05"};

  nlohmann::json init = {{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "initialize"},
                         {"params",
                          {{"protocolVersion", versions.front()},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", kClientName}, {"version", "1"}}}}}};
  auto initialized = call(*client, ctx, target, headers, "", init);
  if (!initialized) return Fail(Wrap(initialized.error(), "initialize remote MCP"));
  const std::string session_id = initialized->headers.Get("Mcp-Session-Id");

  std::string negotiated;
  {
    JSONReader r(initialized->answer.result);
    std::string version;
    auto st = ReadObjectMembers(r, "initialize result", [&](std::string_view key) -> Status {
      if (JSONNameEqualFold(key, "protocolVersion")) return readString(r, version);
      auto skip = r.Raw();
      if (!skip) return Fail(skip.error());
      return {};
    });
    // A result that cannot be decoded leaves `negotiated` empty, so it ends in the
    // unsupported-version error below and not in a decoding error of its own.
    if (st && r.Finish()) negotiated = std::move(version);
  }
  if (std::find(versions.begin(), versions.end(), negotiated) == versions.end()) {
    return Fail(Errorf("remote MCP negotiated unsupported protocol version {}", Quote(negotiated)));
  }

  // Has no id because it is a notification. It must follow the initialize answer and come before
  // tools/list, as the protocol requires.
  nlohmann::json note = {
      {"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", nlohmann::json::object()}};
  if (auto st = notify(*client, ctx, target, headers, session_id, note); !st) {
    return Fail(Wrap(st.error(), "confirm remote MCP initialization"));
  }

  nlohmann::json list = {
      {"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", nlohmann::json::object()}};
  auto listed = call(*client, ctx, target, headers, session_id, list);
  if (!listed) return Fail(Wrap(listed.error(), "list remote MCP tools"));
  auto decoded = decodeToolsList(listed->answer.result);
  if (!decoded) return Fail(Wrap(decoded.error(), "decode tools/list result"));

  DiscoveryResult out;
  std::set<std::string> seen;
  for (ListedTool& t : *decoded) {
    // Pins are looked up by name, so a blank name or a second tool of the same name would make an
    // approval ambiguous. One such tool fails the whole discovery.
    if (TrimSpace(t.name).empty() || !seen.insert(t.name).second) {
      return Fail(Errorf("remote MCP returned an invalid or duplicate tool name"));
    }
    // Done before the name is moved out below, because the error message still needs it.
    auto canon = canonicalJSON(t.input_schema);
    if (!canon) return Fail(Wrapf(canon.error(), "tool {} input schema", Quote(t.name)));
    Tool tool;
    tool.Name = std::move(t.name);
    tool.Description = std::move(t.description);
    // The digest has to be taken before the next line moves the canonical text away.
    tool.SchemaDigest = DigestBytes(*canon);
    tool.InputSchema = RawJSON{std::move(*canon)};
    out.Tools.push_back(std::move(tool));
  }
  // Makes the returned order independent of the order in which the endpoint lists its tools.
  std::stable_sort(out.Tools.begin(), out.Tools.end(),
                   [](const Tool& a, const Tool& b) { return a.Name < b.Name; });
  auto digest = ToolSetDigest(out.Tools);
  if (!digest) return Fail(digest.error());
  out.ToolSetDigest = std::move(*digest);
  return out;
}

}  // namespace kelm::daemon::remotemcp
