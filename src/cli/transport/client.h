#pragma once
// APIClient: the one client through which every command talks to the
// service's REST API. JSON requests carry the caller's identity headers, JSON
// answers are decoded into the caller's target, attachments and skill
// archives go up as multipart forms, attachments come down. One client per
// command run; it never retries. Failures come back as NetworkError (no
// complete answer) or HTTPError (status 400 and more), see cli/errors.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/transport/http_transport.h"
#include "net/http_server.h"  // HeaderFields

namespace kelm::cli {

// Every task-scoped token the service issues begins with this.
inline constexpr std::string_view kTaskTokenPrefix = "kat_";
// A person's own personal access token, and a machine's (node) token: the
// two forms that sign-in accepts, in this order.
inline constexpr std::string_view kUserTokenPrefix = "kup_";
inline constexpr std::string_view kNodeTokenPrefix = "knp_";

// The largest attachment DownloadFile takes (100 MiB).
inline constexpr size_t kMaxDownloadBytes = 104857600;

// Client identity sent with every request: platform "cli", the build version
// ("dev" until the program's start sets it) and the host's OS.
std::string ClientPlatform();
std::string ClientVersion();
void SetClientVersion(std::string version);
std::string ClientOS();

// KELM_HTTP_TIMEOUT (a duration such as 45s or 1m30s, or whole seconds),
// read afresh at every use; 30 s when unset or unusable.
Duration httpTimeout();
// httpTimeout + 5 s: what a command allows for one API call.
Duration APITimeout();
// The larger of min and APITimeout.
Duration AtLeastAPITimeout(Duration min);
// A cancellable child of parent whose deadline is APITimeout from now.
std::pair<Context, CancelFunc> APIContext(const Context& parent = Background(),
                                          Clock& clock = RealClock());

// The answer of an upload.
struct AttachmentResponse {
  std::string ID;
  std::string URL;
  std::string DownloadURL;
  std::string MarkdownURL;
  std::string Filename;
  std::string ContentType;
  int64_t SizeBytes = 0;
  std::string CreatedAt;
};
Result<AttachmentResponse> decodeAttachmentResponse(const nlohmann::json& j);

// What UploadFileWithURL returns.
struct UploadedFileRef {
  std::string ID;
  std::string URL;
};

// The top-level shape a call expects its answer to have, declared by the
// command that makes the call. An answer of another shape (null, a text, a
// list where an object belongs) is a decoding failure, "decode response:
// answer is <type>, expected <shape>", and so fails the command with the
// exit code of a plain error instead of passing as an empty result.
enum class AnswerShape {
  any,     // not checked (helpers that judge the answer themselves)
  object,  // a JSON object
  list,    // a JSON array
  none,    // no body, or an object whose members are not used
};

// No error when answer has the shape; otherwise the decoding failure above.
// For none, answer is the decoded body of an answer that had one.
Error CheckAnswerShape(const nlohmann::json& answer, AnswerShape shape);

class APIClient {
 public:
  std::string BaseURL;      // no trailing "/"
  std::string WorkspaceID;  // may be empty
  std::string Token;        // bearer token, may be empty
  std::string AgentID;      // may be empty
  std::string TaskID;       // may be empty
  std::unique_ptr<cli::HTTPClient> HTTPClient;
  // Override the identity headers when not empty.
  std::string Platform;
  std::string Version;
  std::string OS;

  // ---- JSON calls; path is appended to BaseURL as it is, query included.
  // shape is the answer the caller expects (see AnswerShape); with
  // AnswerShape::any a null target leaves the answer's body unread.

  Status GetJSON(const Context& ctx, std::string_view path, nlohmann::json* out = nullptr,
                 AnswerShape shape = AnswerShape::any);
  // Also hands back the answer's headers (for paging), when an answer below
  // 400 came, even together with a decoding failure.
  Status GetJSONWithHeaders(const Context& ctx, std::string_view path, nlohmann::json* out,
                            net::HeaderFields* headers, AnswerShape shape = AnswerShape::any);
  // GetJSON for answers that carry a long list as the member `member` of
  // their top-level object: hands over the list's elements one at a time
  // (see DecodeArrayMember in base/json.h for on_member and the order of
  // calls) instead of building the whole answer, whose tree takes about 3.5
  // times its text. A failure of on_element comes back as it is.
  Status GetJSONArrayMember(const Context& ctx, std::string_view path, std::string_view member,
                            const std::function<void()>& on_member,
                            const std::function<Status(nlohmann::json&& element)>& on_element);
  Status PostJSON(const Context& ctx, std::string_view path, const nlohmann::json& body,
                  nlohmann::json* out = nullptr, AnswerShape shape = AnswerShape::any);
  Status PostJSON(const Context& ctx, std::string_view path, const nlohmann::ordered_json& body,
                  nlohmann::json* out = nullptr, AnswerShape shape = AnswerShape::any);
  Status PutJSON(const Context& ctx, std::string_view path, const nlohmann::json& body,
                 nlohmann::json* out = nullptr, AnswerShape shape = AnswerShape::any);
  Status PutJSON(const Context& ctx, std::string_view path, const nlohmann::ordered_json& body,
                 nlohmann::json* out = nullptr, AnswerShape shape = AnswerShape::any);
  Status PatchJSON(const Context& ctx, std::string_view path, const nlohmann::json& body,
                   nlohmann::json* out = nullptr, AnswerShape shape = AnswerShape::any);
  Status PatchJSON(const Context& ctx, std::string_view path, const nlohmann::ordered_json& body,
                   nlohmann::json* out = nullptr, AnswerShape shape = AnswerShape::any);
  Status DeleteJSONResponse(const Context& ctx, std::string_view path,
                            nlohmann::json* out = nullptr, AnswerShape shape = AnswerShape::any);
  Status DeleteJSON(const Context& ctx, std::string_view path, AnswerShape shape = AnswerShape::any);
  Status DeleteJSONWithBody(const Context& ctx, std::string_view path, const nlohmann::json& body,
                            AnswerShape shape = AnswerShape::any);
  Status DeleteJSONWithBody(const Context& ctx, std::string_view path,
                            const nlohmann::ordered_json& body, AnswerShape shape = AnswerShape::any);

  // ---- Uploads: multipart POSTs of data under the last element of
  // file_path by this system's path rules (on POSIX systems only "/"
  // separates elements; a backslash belongs to the name).

  // "/api/upload-file" with "issue_id" when not empty; the answer must name
  // an id.
  Result<AttachmentResponse> UploadIssueAttachment(const Context& ctx, std::string_view data,
                                                   std::string_view file_path,
                                                   std::string_view issue_id);
  // As UploadIssueAttachment, the attachment's id only.
  Result<std::string> UploadFile(const Context& ctx, std::string_view data,
                                 std::string_view file_path, std::string_view issue_id);
  // "/api/upload-file" with "task_id" (the current chat task) when not empty.
  Result<AttachmentResponse> UploadChatAttachment(const Context& ctx, std::string_view data,
                                                  std::string_view file_path,
                                                  std::string_view task_id);
  // "/api/upload-file" without extra field; the answer must name a URL.
  Result<UploadedFileRef> UploadFileWithURL(const Context& ctx, std::string_view data,
                                            std::string_view file_path);
  // "/api/skills/import" with "on_conflict" when not empty.
  Status ImportSkillFile(const Context& ctx, std::string_view data, std::string_view file_path,
                         std::string_view on_conflict, nlohmann::json* out = nullptr,
                         AnswerShape shape = AnswerShape::any);

  // An absolute http(s) URL is fetched as it is, without any identity
  // header; anything else is relative to BaseURL. A body over limit fails
  // rather than coming back cut short. A body whose transfer breaks, stalls
  // or outlasts the time limit fails with a NetworkError (wrapBodyRead).
  Result<std::string> DownloadFile(const Context& ctx, std::string_view url,
                                   size_t limit = kMaxDownloadBytes);

  // Sets the identity headers on a request's headers.
  void setHeaders(net::HeaderFields& headers) const;

 private:
  Status doJSON(const Context& ctx, std::string_view method, std::string_view path,
                const std::string* body, nlohmann::json* out, net::HeaderFields* headers,
                AnswerShape shape);
  Result<HTTPResponse> upload(const Context& ctx, std::string_view path, std::string_view data,
                              std::string_view file_path, std::string_view field,
                              std::string_view value, std::string& op);
  Result<AttachmentResponse> uploadAttachment(const Context& ctx, std::string_view data,
                                              std::string_view file_path, std::string_view field,
                                              std::string_view value);
};

// A client for baseURL (trailing "/" removed) with the standard transport
// and a whole-exchange limit of httpTimeout.
APIClient NewAPIClient(std::string_view baseURL, std::string workspaceID, std::string token);

// The HTTPError of an answer of 400 or more: at most 4096 bytes of its body,
// trimmed; TaskScoped when the request carried a task-scoped bearer token.
Error newHTTPError(std::string method, std::string path, HTTPResponse& resp,
                   const net::HeaderFields& requestHeaders);
bool requestUsedTaskToken(const net::HeaderFields& requestHeaders);

}  // namespace kelm::cli
