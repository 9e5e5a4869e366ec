/*
 * Sends the service's HTTP requests and turns the answers into JSON values, attachment records or
 * file bytes. Most JSON calls encode their body and meet in doJSON, which adds the identity
 * headers, sends, sorts the answer by status and hands it to decodeBody; the array-member call
 * follows its own path so that it can decode element by element. Attachment and skill uploads
 * share upload, which returns an answer whose body is still unread. Downloads first settle whether
 * the target may receive the identity headers. The client version is process-wide state behind a
 * mutex, read when headers are set.
 */
#include "cli/transport/client.h"

#include <charconv>
#include <mutex>

#include "base/strings.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/utf8.h"
#include "cli/errors.h"
#include "cli/stall.h"
#include "net/multipart.h"
#include "net/transport_error.h"
#include "net/url.h"
#include "platform/path_rules.h"

namespace kelm::cli {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultHTTPTimeout = 30s;
constexpr size_t kMaxErrorBodyBytes = 4096;
// No JSON answer of the service comes near this; it only keeps a broken or
// hostile server from filling memory.
constexpr size_t kMaxJSONBodyBytes = 256u << 20;

// Guards the string in versionValue, so hold it for every access. Both are function-local statics,
// created on first use, which lets other static initialisers call them in any order.
std::mutex& versionMu() {
  static std::mutex mu;
  return mu;
}
std::string& versionValue() {
  static std::string v = "dev";
  return v;
}

// The name an upload carries: the path's last element under this system's
// rules, so that on POSIX systems a backslash stays part of the name.
std::string baseName(std::string_view path) { return platform::BaseName(platform::HostPathRules(), path); }

// One JSON value from raw, read as Go reads into `any`; what follows it is
// ignored.
Result<nlohmann::json> parseFirstValue(std::string_view raw) { return DecodeJSON(raw); }

// Reads one JSON value from the body into out (when given) and checks it
// against the shape the caller expects. Transfer failures become
// NetworkErrors; malformed JSON and a wrong shape stay plain errors. An
// answer expected to have no body may have none at all.
Status decodeBody(HTTPResponse& resp, const std::string& op, nlohmann::json* out,
                  AnswerShape shape = AnswerShape::any) {
  // The body is read whole before parsing, up to 268435456 bytes (256 << 20), so a broken transfer
  // is reported as such and not as malformed JSON.
  auto raw = resp.ReadAll(kMaxJSONBodyBytes);
  if (!raw) return Fail(wrapBodyRead(op, raw.error()));
  // Only shape none accepts a blank body; under any other shape the same text goes to the parser.
  // The target is set to null here so that the caller does not keep a value from before the call.
  if (shape == AnswerShape::none && TrimSpace(*raw).empty()) {
    if (out) *out = nullptr;
    return {};
  }
  auto j = parseFirstValue(*raw);
  if (!j) return Fail(Wrap(j.error(), "decode response"));
  // The shape is checked before the move, so an answer of the wrong shape leaves the caller's
  // target untouched.
  if (Error e = CheckAnswerShape(*j, shape)) return Fail(e);
  if (out) *out = std::move(*j);
  return {};
}

// Supplies the end of the message in CheckAnswerShape. The switch has no default, so a compiler
// that warns about unhandled enumerators can point here when a shape is added.
const char* shapeName(AnswerShape shape) {
  switch (shape) {
    case AnswerShape::object: return "object";
    case AnswerShape::list: return "array";
    case AnswerShape::none: return "object or no body";
    case AnswerShape::any: break;
  }
  return "any value";
}

// The identity headers come from flags, the environment and configuration
// files; one the HTTP layer cannot send is reported as the setting it is.
Status checkRequestHeaders(const net::HeaderFields& headers) {
  // Runs after setHeaders and before sending, and stops at the first field that is refused.
  for (const auto& [name, value] : headers.Fields()) {
    if (auto st = net::ValidateHeaderField(name, value); !st) return Fail(Wrap(st.error(), "build request"));
  }
  return {};
}

// A redirect reaches the caller only when the HTTP client could not follow
// it (no Location): its body is not the answer that was asked for.
Error unfollowedRedirect(const std::string& op, int status) {
  return Errorf("{}: server answered {} without a redirect that could be followed", op, status);
}

// A missing key and a JSON null both give an empty string, while another type is an error: {"id":
// 7} fails with "json: cannot unmarshal number into field id of type string". Callers must make
// sure j is an object first, because find on anything else returns end() and would pass as an
// empty value.
Result<std::string> getString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(),
                       key));
  }
  return it->get<std::string>();
}

// Where a relative download URL leads, and whether that is the base URL's
// own scheme, host and port (the only place the identity headers may go).
struct downloadTarget {
  std::string url;
  bool sameOrigin = false;
};

// The service's own paths ("/api/...") sit under the base URL's path, as the
// JSON calls' paths do; every other reference is resolved against the base
// by RFC 3986, so "//elsewhere/x" names another host and text such as
// "@elsewhere:80/x" can never become user information in front of one.
Result<downloadTarget> resolveDownloadURL(std::string_view baseURL, std::string_view ref) {
  auto base = net::ParseURL(baseURL);
  if (!base) return Fail(base.error());
  auto parsed = net::ParseURL(ref);
  if (!parsed) return Fail(Wrapf(parsed.error(), "download URL {}", Quote(ref)));
  net::URL rel = std::move(*parsed);
  if (rel.scheme.empty() && rel.host.empty() && !rel.has_user && rel.path.starts_with('/')) {
    rel.path = base->path + rel.path;
  }
  net::URL target = net::ResolveReference(*base, rel);
  downloadTarget out;
  out.url = target.String();
  // Computed on the resolved target, not on the reference, so that a reference naming another host
  // is seen for what it is. Host names are compared without regard to ASCII case, and an omitted
  // port counts as the default one.
  out.sameOrigin = target.scheme == base->scheme &&
                   AsciiToLower(target.Hostname()) == AsciiToLower(base->Hostname()) &&
                   target.PortOrDefault() == base->PortOrDefault();
  return out;
}

}  // namespace

// Shape none is held to the same rule as object, because decodeBody has already let the blank body
// through. A null answer where a list is expected gives "decode response: answer is null, expected
// array".
Error CheckAnswerShape(const nlohmann::json& answer, AnswerShape shape) {
  bool ok = shape == AnswerShape::any || (shape == AnswerShape::list ? answer.is_array() : answer.is_object());
  if (ok) return {};
  return Errorf("decode response: answer is {}, expected {}", answer.type_name(), shapeName(shape));
}

// ---- identity and limits ----

std::string ClientPlatform() { return "cli"; }

// Returns a copy made while the lock is held, so a later SetClientVersion cannot change the string
// under the caller.
std::string ClientVersion() {
  std::lock_guard l(versionMu());
  return versionValue();
}

// Takes effect from the next request on, also for existing clients, since setHeaders asks for the
// version each time; a client with its own Version keeps that.
void SetClientVersion(std::string version) {
  std::lock_guard l(versionMu());
  versionValue() = std::move(version);
}

// Chosen when the program is compiled. Every target that is neither Windows nor Apple reports
// "linux".
std::string ClientOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

Duration httpTimeout() { return durationFromEnv("KELM_HTTP_TIMEOUT").value_or(kDefaultHTTPTimeout); }

// With the default of 30 s this is 35 s, so the HTTP client's own limit normally runs out before
// the context's deadline. The saturating sum keeps a very large setting from overflowing.
Duration APITimeout() { return SaturatingAdd(httpTimeout(), 5s); }

Duration AtLeastAPITimeout(Duration min) { return std::max(min, APITimeout()); }

// A minimum of zero leaves APITimeout as the deciding value. The caller receives the cancel
// function along with the context.
std::pair<Context, CancelFunc> APIContext(const Context& parent, Clock& clock) {
  return WithTimeout(parent, AtLeastAPITimeout(Duration::zero()), clock);
}

// Every member is optional at this level: absent or null leaves the default, and the upload
// methods then insist on the id or URL they need. The first member of a wrong type ends the
// decoding. Unknown members are ignored.
Result<AttachmentResponse> decodeAttachmentResponse(const nlohmann::json& j) {
  if (!j.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into a value of type AttachmentResponse",
                       j.type_name()));
  }
  AttachmentResponse a;
  // Pairs a JSON key with a pointer to the text member it fills, so one loop serves all of them
  // and a new text member needs just one more row.
  struct Field {
    const char* key;
    std::string AttachmentResponse::*member;
  };
  static constexpr Field fields[] = {
      {"id", &AttachmentResponse::ID},
      {"url", &AttachmentResponse::URL},
      {"download_url", &AttachmentResponse::DownloadURL},
      {"markdown_url", &AttachmentResponse::MarkdownURL},
      {"filename", &AttachmentResponse::Filename},
      {"content_type", &AttachmentResponse::ContentType},
      {"created_at", &AttachmentResponse::CreatedAt},
  };
  for (const Field& f : fields) {
    auto v = getString(j, f.key);
    if (!v) return Fail(v.error());
    a.*f.member = std::move(*v);
  }
  if (auto it = j.find("size_bytes"); it != j.end() && !it->is_null()) {
    // A fraction such as 12.5 or a quoted "12" is refused here rather than converted.
    if (!it->is_number_integer()) {
      return Fail(Errorf("json: cannot unmarshal {} into field size_bytes of type int64",
                         it->type_name()));
    }
    a.SizeBytes = it->get<int64_t>();
  }
  return a;
}

// ---- errors of answers ----

bool requestUsedTaskToken(const net::HeaderFields& requestHeaders) {
  std::string auth = requestHeaders.Get("Authorization");
  // "Bearer " has 7 characters and the task prefix 4, so the full prefix is 11 long and a value of
  // 10 or fewer cannot match. The comparison below is case-sensitive and relies on the spelling
  // that setHeaders writes.
  if (auth.size() <= 10) return false;
  std::string want = "Bearer ";
  want += kTaskTokenPrefix;
  return auth.starts_with(want);
}

Error newHTTPError(std::string method, std::string path, HTTPResponse& resp,
                   const net::HeaderFields& requestHeaders) {
  // A broken read still reports what came before it.
  std::string body;
  (void)resp.Read([&](std::string_view chunk) -> Status {
    // body never grows past 4096 bytes, so the subtraction cannot wrap around. With 4000 bytes
    // collected and a chunk of 500, the first 96 are taken and the rest is dropped.
    size_t take = std::min(chunk.size(), kMaxErrorBodyBytes - body.size());
    body.append(chunk.substr(0, take));
    // This failure is a signal to stop reading; it goes no further, because the result of Read is
    // discarded.
    if (body.size() >= kMaxErrorBodyBytes) return Fail(Error::New("enough"));
    return {};
  });
  // The answer is used up at this point: its body may be partly unread, so callers must not read
  // from it after this function.
  resp.Close();
  return Error::Make<HTTPError>(std::move(method), std::move(path), resp.status(),
                                std::string(TrimSpace(body)), requestUsedTaskToken(requestHeaders));
}

// ---- APIClient ----

APIClient NewAPIClient(std::string_view baseURL, std::string workspaceID, std::string token) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  net::ClientOptions opts;
  // Read once, when the client is built. A later change of the environment variable moves
  // APITimeout but not the limit of an existing client.
  opts.timeout = httpTimeout();
  opts.connect_timeout = 30s;
  opts.tls_handshake_timeout = 10s;
  opts.idle_timeout = 90s;
  opts.follow_redirects = true;
  APIClient c;
  c.BaseURL = std::string(baseURL);
  c.WorkspaceID = std::move(workspaceID);
  c.Token = std::move(token);
  c.HTTPClient = std::make_unique<cli::HTTPClient>(std::move(opts));
  return c;
}

// Empty identity values are left out entirely instead of being sent as empty headers, whereas
// platform, version and OS fall back to the process-wide values. Content-Type is not touched, so
// callers set it themselves.
void APIClient::setHeaders(net::HeaderFields& h) const {
  h.Set("X-Client-Capabilities", "stable_attachment_urls");
  if (!Token.empty()) h.Set("Authorization", "Bearer " + Token);
  if (!WorkspaceID.empty()) h.Set("X-Workspace-ID", WorkspaceID);
  if (!AgentID.empty()) h.Set("X-Agent-ID", AgentID);
  if (!TaskID.empty()) h.Set("X-Task-ID", TaskID);
  h.Set("X-Client-Platform", Platform.empty() ? ClientPlatform() : Platform);
  h.Set("X-Client-Version", Version.empty() ? ClientVersion() : Version);
  h.Set("X-Client-OS", OS.empty() ? ClientOS() : OS);
}

// A null body means a request without body or Content-Type, which differs from a pointer to an
// empty string. The URL and headers are checked before anything is sent, and the body is copied
// into the request, so the caller's string need only last for this call.
Status APIClient::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                         const std::string* body, nlohmann::json* out,
                         net::HeaderFields* headers, AnswerShape shape) {
  net::Request req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  // Parsed just to reject a malformed URL early with its own error; the joined text is what gets
  // sent.
  if (auto u = net::ParseURL(req.url); !u) return Fail(u.error());
  if (body) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  setHeaders(req.headers);
  if (auto st = checkRequestHeaders(req.headers); !st) return st;
  std::string op = req.method + " " + urlPath(req.url);

  auto resp = HTTPClient->Do(ctx, req);
  if (!resp) return Fail(wrapTransport(op, resp.error()));
  // This test must come before the redirect test, which would otherwise also catch 400 and above.
  // The error carries the path as the caller gave it, query included, not the full URL.
  if (resp->status() >= 400) {
    return Fail(newHTTPError(req.method, std::string(path), *resp, req.headers));
  }
  if (resp->status() >= 300) return Fail(unfollowedRedirect(op, resp->status()));
  // Has to stay ahead of decodeBody: that is what lets a caller see the headers even when the body
  // turns out to be unusable.
  if (headers) *headers = resp->headers();
  // A missing target alone does not skip the body. With a declared shape it is still read and
  // checked, so DeleteJSON with shape object fails on an answer of "[]".
  if (!out && shape == AnswerShape::any) return {};
  return decodeBody(*resp, op, out, shape);
}

Status APIClient::GetJSON(const Context& ctx, std::string_view path, nlohmann::json* out,
                          AnswerShape shape) {
  return doJSON(ctx, "GET", path, nullptr, out, nullptr, shape);
}

Status APIClient::GetJSONArrayMember(const Context& ctx, std::string_view path,
                                     std::string_view member, const std::function<void()>& on_member,
                                     const std::function<Status(nlohmann::json&&)>& on_element) {
  net::Request req;
  req.method = "GET";
  req.url = BaseURL + std::string(path);
  if (auto u = net::ParseURL(req.url); !u) return Fail(u.error());
  setHeaders(req.headers);
  std::string op = req.method + " " + urlPath(req.url);

  auto resp = HTTPClient->Do(ctx, req);
  if (!resp) return Fail(wrapTransport(op, resp.error()));
  if (resp->status() >= 400) {
    return Fail(newHTTPError(req.method, std::string(path), *resp, req.headers));
  }
  // The answer's text is still held in memory whole; what the element-wise decoding saves is the
  // tree built from it.
  auto raw = resp->ReadAll(kMaxJSONBodyBytes);
  if (!raw) return Fail(wrapBodyRead(op, raw.error()));
  // Closed before the callbacks run, so slow work in on_element does not keep the answer open.
  resp->Close();
  // Tells a failure of the caller's callback from a failure of the parser, since both come back
  // through the same status. The callback's own error is returned as it is, while a parser error
  // gets the "decode response" prefix.
  bool stopped = false;
  auto st = DecodeArrayMember(*raw, member, on_member, [&](nlohmann::json&& element) -> Status {
    auto done = on_element(std::move(element));
    stopped = !done;
    return done;
  });
  if (!st && !stopped) return Fail(Wrap(st.error(), "decode response"));
  return st;
}

Status APIClient::GetJSONWithHeaders(const Context& ctx, std::string_view path,
                                     nlohmann::json* out, net::HeaderFields* headers,
                                     AnswerShape shape) {
  return doJSON(ctx, "GET", path, nullptr, out, headers, shape);
}

Status APIClient::PostJSON(const Context& ctx, std::string_view path, const nlohmann::json& body,
                           nlohmann::json* out, AnswerShape shape) {
  // An encoding failure returns before any request is made. The pointer passed on refers to the
  // local encoded text, which outlives the call.
  auto enc = MarshalJSON(body);
  if (!enc) return Fail(enc.error());
  return doJSON(ctx, "POST", path, &*enc, out, nullptr, shape);
}

// The ordered_json overloads keep object keys in the order of insertion; plain nlohmann::json
// sorts them. They differ from their twins in nothing else.
Status APIClient::PostJSON(const Context& ctx, std::string_view path, const nlohmann::ordered_json& body,
                           nlohmann::json* out, AnswerShape shape) {
  auto enc = MarshalJSON(body);
  if (!enc) return Fail(enc.error());
  return doJSON(ctx, "POST", path, &*enc, out, nullptr, shape);
}

Status APIClient::PutJSON(const Context& ctx, std::string_view path, const nlohmann::json& body,
                          nlohmann::json* out, AnswerShape shape) {
  auto enc = MarshalJSON(body);
  if (!enc) return Fail(enc.error());
  return doJSON(ctx, "PUT", path, &*enc, out, nullptr, shape);
}

Status APIClient::PutJSON(const Context& ctx, std::string_view path, const nlohmann::ordered_json& body,
                          nlohmann::json* out, AnswerShape shape) {
  auto enc = MarshalJSON(body);
  if (!enc) return Fail(enc.error());
  return doJSON(ctx, "PUT", path, &*enc, out, nullptr, shape);
}

Status APIClient::PatchJSON(const Context& ctx, std::string_view path, const nlohmann::json& body,
                            nlohmann::json* out, AnswerShape shape) {
  auto enc = MarshalJSON(body);
  if (!enc) return Fail(enc.error());
  return doJSON(ctx, "PATCH", path, &*enc, out, nullptr, shape);
}

Status APIClient::PatchJSON(const Context& ctx, std::string_view path, const nlohmann::ordered_json& body,
                            nlohmann::json* out, AnswerShape shape) {
  auto enc = MarshalJSON(body);
  if (!enc) return Fail(enc.error());
  return doJSON(ctx, "PATCH", path, &*enc, out, nullptr, shape);
}

Status APIClient::DeleteJSONResponse(const Context& ctx, std::string_view path,
                                     nlohmann::json* out, AnswerShape shape) {
  return doJSON(ctx, "DELETE", path, nullptr, out, nullptr, shape);
}

// Has no target to fill, so an answer body matters just for the shape check.
Status APIClient::DeleteJSON(const Context& ctx, std::string_view path, AnswerShape shape) {
  return DeleteJSONResponse(ctx, path, nullptr, shape);
}

Status APIClient::DeleteJSONWithBody(const Context& ctx, std::string_view path,
                                     const nlohmann::json& body, AnswerShape shape) {
  // Here the DELETE carries a JSON body and its Content-Type; the null target means the answer is
  // judged by shape and then dropped.
  auto enc = MarshalJSON(body);
  if (!enc) return Fail(enc.error());
  return doJSON(ctx, "DELETE", path, &*enc, nullptr, nullptr, shape);
}

Status APIClient::DeleteJSONWithBody(const Context& ctx, std::string_view path,
                                     const nlohmann::ordered_json& body, AnswerShape shape) {
  auto enc = MarshalJSON(body);
  if (!enc) return Fail(enc.error());
  return doJSON(ctx, "DELETE", path, &*enc, nullptr, nullptr, shape);
}

// ---- uploads ----

Result<HTTPResponse> APIClient::upload(const Context& ctx, std::string_view path,
                                       std::string_view data, std::string_view file_path,
                                       std::string_view field, std::string_view value,
                                       std::string& op) {
  // The form is assembled completely in memory before the request exists, so an error in building
  // it costs no network traffic. op is filled shortly before sending and stays as it was on any
  // earlier failure.
  net::MultipartWriter form;
  if (auto st = form.CreateFormFile("file", baseName(file_path), data); !st) {
    return Fail(Wrap(st.error(), "create form file"));
  }
  // Both the name and the value must be present. An empty issue or task id therefore sends no
  // field at all rather than a blank one.
  if (!field.empty() && !value.empty()) {
    if (auto st = form.WriteField(field, value); !st) {
      return Fail(Wrapf(st.error(), "write {} field", field));
    }
  }
  auto body = form.Close();
  if (!body) return Fail(Wrap(body.error(), "close multipart writer"));

  net::Request req;
  req.method = "POST";
  req.url = BaseURL + std::string(path);
  if (auto u = net::ParseURL(req.url); !u) return Fail(u.error());
  req.body = std::move(*body);
  // The content type comes from the same form object as the body, because it names the boundary
  // that separates the parts.
  req.headers.Set("Content-Type", form.FormDataContentType());
  setHeaders(req.headers);
  if (auto st = checkRequestHeaders(req.headers); !st) return Fail(st.error());
  // Uploads may be granted more time than one plain call: a request deadline
  // further away than the client's own limit replaces that limit.
  if (auto dl = ctx.Deadline(); dl && HTTPClient->Timeout() > Duration::zero()) {
    // With a client limit of 30 s and a deadline 5 minutes away, the request gets about 300 s.
    // With 20 s left nothing is changed, and the context ends the call first. A client limit of
    // zero skips this block.
    Duration left = *dl - std::chrono::system_clock::now();
    if (left > HTTPClient->Timeout()) req.timeout = left;
  }
  op = req.method + " " + urlPath(req.url);

  auto resp = HTTPClient->Do(ctx, req);
  if (!resp) return Fail(wrapTransport(op, resp.error()));
  if (resp->status() >= 400) {
    return Fail(newHTTPError("POST", std::string(path), *resp, req.headers));
  }
  if (resp->status() >= 300) return Fail(unfollowedRedirect(op, resp->status()));
  // The status is below 300 and the body still unread; reading and decoding are left to the
  // caller.
  return std::move(*resp);
}

Result<AttachmentResponse> APIClient::uploadAttachment(const Context& ctx, std::string_view data,
                                                       std::string_view file_path,
                                                       std::string_view field,
                                                       std::string_view value) {
  // Needed to call upload; the messages here use "decode upload response" in its place.
  std::string op;
  auto resp = upload(ctx, "/api/upload-file", data, file_path, field, value, op);
  if (!resp) return Fail(resp.error());
  // Read and decode failures alike are reported as a bad upload answer.
  auto raw = resp->ReadAll(kMaxJSONBodyBytes);
  if (!raw) return Fail(Wrap(raw.error(), "decode upload response"));
  auto j = parseFirstValue(*raw);
  if (!j) return Fail(Wrap(j.error(), "decode upload response"));
  auto a = decodeAttachmentResponse(*j);
  if (!a) return Fail(Wrap(a.error(), "decode upload response"));
  return a;
}

Result<AttachmentResponse> APIClient::UploadIssueAttachment(const Context& ctx,
                                                            std::string_view data,
                                                            std::string_view file_path,
                                                            std::string_view issue_id) {
  auto a = uploadAttachment(ctx, data, file_path, "issue_id", issue_id);
  if (!a) return a;
  // Decoding accepts an answer without an id, so this check keeps a caller from taking an empty id
  // for a stored attachment.
  if (a->ID.empty()) return Fail(Errorf("upload response missing attachment id"));
  return a;
}

Result<std::string> APIClient::UploadFile(const Context& ctx, std::string_view data,
                                          std::string_view file_path,
                                          std::string_view issue_id) {
  // Inherits the id check, so a successful result is not empty.
  auto a = UploadIssueAttachment(ctx, data, file_path, issue_id);
  if (!a) return Fail(a.error());
  return a->ID;
}

Result<AttachmentResponse> APIClient::UploadChatAttachment(const Context& ctx,
                                                           std::string_view data,
                                                           std::string_view file_path,
                                                           std::string_view task_id) {
  auto a = uploadAttachment(ctx, data, file_path, "task_id", task_id);
  if (!a) return a;
  if (a->ID.empty()) return Fail(Errorf("upload response missing attachment id"));
  return a;
}

Result<UploadedFileRef> APIClient::UploadFileWithURL(const Context& ctx, std::string_view data,
                                                     std::string_view file_path) {
  auto a = uploadAttachment(ctx, data, file_path, "", "");
  if (!a) return Fail(a.error());
  // The URL is the required part here. The id is passed on as received and may be empty.
  if (a->URL.empty()) return Fail(Errorf("upload response missing attachment url"));
  return UploadedFileRef{a->ID, a->URL};
}

Status APIClient::ImportSkillFile(const Context& ctx, std::string_view data,
                                  std::string_view file_path, std::string_view on_conflict,
                                  nlohmann::json* out, AnswerShape shape) {
  std::string op;
  auto resp = upload(ctx, "/api/skills/import", data, file_path, "on_conflict", on_conflict, op);
  if (!resp) return Fail(resp.error());
  // Same rule as in doJSON: with neither a target nor a declared shape there is nothing to
  // examine, so the body stays unread.
  if (!out && shape == AnswerShape::any) return {};
  return decodeBody(*resp, op, out, shape);
}

// ---- downloads ----

Result<std::string> APIClient::DownloadFile(const Context& ctx, std::string_view url,
                                            size_t limit) {
  net::Request req;
  req.method = "GET";
  bool absolute = url.starts_with("http://") || url.starts_with("https://");
  if (absolute) {
    // Somebody else's storage: the token must not travel there.
    req.url = std::string(url);
    if (auto u = net::ParseURL(req.url); !u) return Fail(u.error());
  } else {
    if (BaseURL.empty()) {
      return Fail(Errorf("download URL {} is relative but client has no BaseURL", Quote(url)));
    }
    auto target = resolveDownloadURL(BaseURL, url);
    if (!target) return Fail(target.error());
    req.url = target->url;
    // A reference that leads to another origin is still fetched, but as an anonymous request
    // without token, workspace or task headers.
    if (target->sameOrigin) {
      setHeaders(req.headers);
      if (auto st = checkRequestHeaders(req.headers); !st) return Fail(st.error());
    }
  }
  std::string op = req.method + " " + urlPath(req.url);

  auto resp = HTTPClient->Do(ctx, req);
  if (!resp) return Fail(wrapTransport(op, resp.error()));
  if (resp->status() >= 400) return Fail(newHTTPError("GET", req.url, *resp, req.headers));
  if (resp->status() >= 300) return Fail(unfollowedRedirect(op, resp->status()));

  // A download cut at the limit would be a damaged file handed over as if it
  // were whole: refuse anything larger instead.
  Error tooLarge = WrapWithText(
      net::ErrBodyTooLarge(),
      fmt::format("download is larger than the {}-byte limit", limit));
  // An early refusal that spares the transfer. With a limit of 100, "101" fails before the body is
  // read and "100" goes on.
  std::string length = resp->headers().Get("Content-Length");
  if (!length.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // The whole text must be a number, so "12abc" is ignored and the read below decides. A value
    // too large for 64 bits exceeds any limit and is refused as well.
    bool parsed = ec == std::errc() && end == length.data() + length.size();
    if ((parsed && n > limit) || ec == std::errc::result_out_of_range) {
      return Fail(tooLarge);
    }
  }
  // The limit is applied again here because Content-Length may be absent or unusable. Both
  // refusals return the same error, which names the limit in bytes.
  auto body = resp->ReadAll(limit);
  if (!body) {
    if (Is(body.error(), net::ErrBodyTooLarge())) return Fail(tooLarge);
    // A transfer that broke or ran out of time is a network failure, as it
    // is for every other answer read.
    return Fail(wrapBodyRead(op, body.error()));
  }
  return body;
}

}  // namespace kelm::cli
