/*
 * Tests the command line's API client by running it against a local fake HTTP server and looking
 * at both ends of each exchange. A test pins the environment, registers answers on the server,
 * builds a client from the server's URL and makes a call. It then compares the recorded requests
 * with what should have been sent, and the returned value or error with what the user would get,
 * down to message text and exit code. The environment has to be pinned before the calls because
 * limits, message language and proxy settings come from it. The tests also share one context and a
 * client version set outside any client, so they are not fully independent of each other.
 */
#include "cli/transport/client.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include "base/clock.h"
#include "cli/errors.h"
#include "net/transport_error.h"
#include "platform/target_os.h"
#include "support/fake_server.h"

namespace kelm::cli {
namespace client_test {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeServer;

using test::ScopedEnv;

// English messages, no debug block, default limits.
ScopedEnv plainEnv() {
  // Here nullopt means the variable is unset, which is not the same as set but empty. The proxy
  // variables are in the list because a proxy configured on the developer's machine could
  // otherwise stand between the client and the fake server. Callers keep the result in a named
  // local, so that the settings last for the whole test.
  return ScopedEnv{{"LC_ALL", std::nullopt},         {"LC_MESSAGES", std::nullopt},
                   {"LANG", std::nullopt},           {"KELM_DEBUG", std::nullopt},
                   {"KELM_HTTP_TIMEOUT", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                   {"http_proxy", std::nullopt}};
}

Context testContext() {
  // The static makes this one context for the whole process: its 20 seconds start at the first
  // call and are shared by the tests that use it, not granted to each. A new test that spends many
  // seconds here takes them from the tests that run after it.
  static auto ctx = WithTimeout(Background(), 20s).first;
  return ctx;
}

TEST(TimeoutTest, FromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    Duration want;
  };
  // A bare whole number counts as seconds, a number with units is read as a duration, and
  // surrounding blanks are ignored, so " 1m15s " gives 60 + 15 = 75s. Zero, negative and
  // unreadable values fall back to 30s instead of failing. "1.5" is among the unreadable ones,
  // since a number without a unit has to be whole.
  const std::vector<Case> cases = {
      {std::nullopt, 30s}, {"45s", 45s}, {"45", 45s}, {" 1m15s ", 75s}, {"0", 30s},
      {"-5", 30s},         {"abc", 30s}, {"", 30s},   {"1.5", 30s},     {"250ms", 250ms},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"KELM_HTTP_TIMEOUT", c.value}};
    EXPECT_EQ(httpTimeout(), c.want) << c.value.value_or("<unset>");
    // The limit for a whole API call stays 5s above the HTTP limit, so "45s" gives 50s and the 30s
    // fallback gives 35s. The HTTP limit is thus the first of the two to run out.
    EXPECT_EQ(APITimeout(), c.want + 5s) << c.value.value_or("<unset>");
  }
  // With 10 the API limit is 10 + 5 = 15s. AtLeastAPITimeout takes the larger of that and its
  // argument: 60s stays 60s, while 2s is raised to 15s.
  ScopedEnv env{{"KELM_HTTP_TIMEOUT", "10"}};
  EXPECT_EQ(AtLeastAPITimeout(60s), 60s);
  EXPECT_EQ(AtLeastAPITimeout(2s), 15s);
  // A fake clock lets the deadline be compared exactly and reached without waiting.
  FakeClock clock;
  auto [ctx, cancel] = APIContext(Background(), clock);
  // This has to stop the test on failure, because the next line dereferences the deadline.
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline() - clock.Now(), 15s);
  // Advancing by exactly 15s lands on the deadline itself, which already counts as expired.
  clock.Advance(15s);
  EXPECT_TRUE(ctx.Done());
  cancel();
}

// ---- identity headers ----

TEST(HeadersTest, PresenceFollowsFields) {
  auto env = plainEnv();
  FakeServer server;
  server.Route("GET", "/api/me", FakeResponse::Json(200, "{}"));
  // This sets the version a client reports when its own Version field is left empty, so it applies
  // to clients built later too.
  SetClientVersion("1.2.3");

  struct Case {
    std::string name;
    // The cases below fill these by position, so the order here must match theirs.
    std::string token, workspace, agent, task, platform, version, os;
    // header name -> expected value; nullopt means absent.
    std::vector<std::pair<std::string, std::optional<std::string>>> want;
  };
  // Two kinds of fields behave differently when left empty. Token, workspace, agent and task then
  // send no header at all, while platform, version and OS fall back to "cli", the version set
  // above and ClientOS(). The capabilities header goes out whether or not the client has an
  // identity.
  const std::vector<Case> cases = {
      {"empty identity",
       "", "", "", "", "", "", "",
       {{"Authorization", std::nullopt},
        {"X-Workspace-ID", std::nullopt},
        {"X-Agent-ID", std::nullopt},
        {"X-Task-ID", std::nullopt},
        {"X-Client-Capabilities", "stable_attachment_urls"},
        {"X-Client-Platform", "cli"},
        {"X-Client-Version", "1.2.3"},
        {"X-Client-OS", ClientOS()}}},
      {"full identity",
       "tok123", "ws-1", "agent-9", "task-4", "", "", "",
       {{"Authorization", "Bearer tok123"},
        {"X-Workspace-ID", "ws-1"},
        {"X-Agent-ID", "agent-9"},
        {"X-Task-ID", "task-4"},
        {"X-Client-Capabilities", "stable_attachment_urls"}}},
      {"overrides",
       "t", "", "", "", "desktop", "9.9", "plan9",
       {{"Authorization", "Bearer t"},
        {"X-Workspace-ID", std::nullopt},
        {"X-Client-Platform", "desktop"},
        {"X-Client-Version", "9.9"},
        {"X-Client-OS", "plan9"}}},
  };
  for (const Case& c : cases) {
    // The server is shared by the cases, so old requests must go before reqs[0] can stand for this
    // one.
    server.ClearRequests();
    APIClient client = NewAPIClient(server.URL(), c.workspace, c.token);
    client.AgentID = c.agent;
    client.TaskID = c.task;
    client.Platform = c.platform;
    client.Version = c.version;
    client.OS = c.os;
    ASSERT_TRUE(client.GetJSON(testContext(), "/api/me")) << c.name;
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    for (const auto& [header, value] : c.want) {
      // Presence is checked in both directions: a header that should be absent fails the test even
      // if it is sent with an empty value.
      EXPECT_EQ(reqs[0].headers.Has(header), value.has_value()) << c.name << " " << header;
      if (value) {
        // Comparing the whole list of values also catches a header that is sent twice.
        EXPECT_EQ(reqs[0].headers.Values(header), std::vector<std::string>{*value}) << c.name;
      }
    }
  }
  // The version is not tied to a client object, so it is set again here to keep 1.2.3 out of later
  // tests.
  SetClientVersion("dev");
}

TEST(RequestTest, BaseURLSlashesAndBodies) {
  auto env = plainEnv();
  FakeServer server;
  // One handler answers whatever verb and path arrive, so the test can look at the request target
  // alone. Its body has text after the JSON object, and the calls below must still succeed: the
  // client reads the first value and ignores the rest.
  server.RoutePrefix("", "/", [](const test::RecordedRequest&) {
    return FakeResponse::Json(200, R"({"ok":true} trailing)");
  });
  struct Case {
    std::string base;
    std::string path;
    std::string wantTarget;
  };
  // Trailing slashes of the base are dropped before the path is added, but a path within the base
  // is kept: "/base//" with "/api/me" becomes "/base/api/me", with no doubled slash. The query
  // string goes through unchanged.
  const std::vector<Case> cases = {
      {server.URL(), "/api/me", "/api/me"},
      {server.URL() + "/", "/api/me", "/api/me"},
      {server.URL() + "///", "/api/issues?limit=5", "/api/issues?limit=5"},
      {server.URL() + "/base//", "/api/me", "/base/api/me"},
  };
  for (const Case& c : cases) {
    server.ClearRequests();
    APIClient client = NewAPIClient(c.base, "", "");
    nlohmann::json out;
    ASSERT_TRUE(client.GetJSON(testContext(), c.path, &out)) << c.base;
    EXPECT_EQ(out, nlohmann::json({{"ok", true}}));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].target, c.wantTarget) << c.base;
  }

  // Each verb with its body: compact JSON with HTML-safe escapes.
  APIClient client = NewAPIClient(server.URL(), "", "");
  // ordered_json keeps members in the order written, so title comes before n on the wire. The
  // PATCH call below uses plain json, which sorts its keys, and z, b is sent as b, z.
  nlohmann::ordered_json body = {{"title", "a<b"}, {"n", 1}};
  server.ClearRequests();
  ASSERT_TRUE(client.PostJSON(testContext(), "/p", body));
  ASSERT_TRUE(client.PutJSON(testContext(), "/u", body));
  ASSERT_TRUE(client.PatchJSON(testContext(), "/a", nlohmann::json{{"z", 1}, {"b", 2}}));
  ASSERT_TRUE(client.DeleteJSONWithBody(testContext(), "/d", body));
  ASSERT_TRUE(client.DeleteJSON(testContext(), "/x"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  struct Want {
    std::string method, body, contentType;
  };
  const std::vector<Want> wants = {
      {"POST", R"({"title":"a\u003cb","n":1})", "application/json"},
      {"PUT", R"({"title":"a\u003cb","n":1})", "application/json"},
      {"PATCH", R"({"b":2,"z":1})", "application/json"},
      {"DELETE", R"({"title":"a\u003cb","n":1})", "application/json"},
      {"DELETE", "", ""},
  };
  for (size_t i = 0; i < wants.size(); ++i) {
    EXPECT_EQ(reqs[i].method, wants[i].method) << i;
    EXPECT_EQ(reqs[i].body, wants[i].body) << i;
    EXPECT_EQ(reqs[i].Header("Content-Type"), wants[i].contentType) << i;
  }
}

TEST(RequestTest, HeadersComeBackWithAnswer) {
  auto env = plainEnv();
  FakeServer server;
  server.Route("GET", "/page", FakeResponse{.status = 200,
                                            .headers = {{"X-Kelm-Next-Before", "c1"}},
                                            .body = R"([1,2])"});
  server.Route("GET", "/broken", FakeResponse{.status = 200,
                                              .headers = {{"X-Timeline-Truncated", "true"}},
                                              .body = "not json"});
  server.Route("GET", "/missing", FakeResponse{.status = 404,
                                               .headers = {{"X-Kelm-Next-Before", "c1"}},
                                               .body = "gone"});
  APIClient client = NewAPIClient(server.URL(), "", "");

  nlohmann::json out;
  net::HeaderFields headers;
  ASSERT_TRUE(client.GetJSONWithHeaders(testContext(), "/page", &out, &headers));
  EXPECT_EQ(headers.Get("X-Kelm-Next-Before"), "c1");
  EXPECT_EQ(out, nlohmann::json::parse("[1,2]"));

  // Clearing the fields first proves that what is found afterwards came from this call and not
  // from the one before.
  headers = {};
  auto st = client.GetJSONWithHeaders(testContext(), "/broken", &out, &headers);
  ASSERT_FALSE(st);
  // The headers are handed over even though decoding the body then fails, so a caller can still
  // read them next to the error.
  EXPECT_EQ(headers.Get("X-Timeline-Truncated"), "true");
  // A malformed answer is the command's own failure, not the network's.
  EXPECT_EQ(As<NetworkError>(st.error()), nullptr);
  EXPECT_EQ(ExitCodeFor(st.error()), 1);
  // An error outside the known kinds has no friendly text, and its own message is shown as it is.
  EXPECT_EQ(FormatError(st.error(), false), st.error().Message());

  headers = {};
  st = client.GetJSONWithHeaders(testContext(), "/missing", &out, &headers);
  ASSERT_FALSE(st);
  // For an error status the caller's headers stay untouched, although the server did send
  // X-Kelm-Next-Before with the 404. A paging loop therefore cannot pick up a cursor from a failed
  // answer.
  EXPECT_TRUE(headers.empty());
  EXPECT_EQ(ExitCodeFor(st.error()), 4);
}

// ---- failures as the user sees them ----

TEST(FailureTest, StatusesGiveMessagesAndExitCodes) {
  auto env = plainEnv();
  FakeServer server;
  struct Case {
    int status;
    std::string body;
    std::string token;
    std::string wantMessage;
    int wantExit;
  };
  const std::string taskToken = std::string(kTaskTokenPrefix) + "0123456789abcdef";
  // The exit code groups the statuses: 3 for 401 and 403, 4 for 404, 5 for 400 and 422, and 1 for
  // the others here. The token matters only for 401, where a task token gets its own message; with
  // 403 the same token gets the ordinary one. For 422 the body's "message" is shown to the user,
  // while a body that is not JSON, as in the 400 case, leaves the general validation text.
  const std::vector<Case> cases = {
      {401, "", taskToken, messageFor(ErrorKind::TaskTokenRejected, Language::English), 3},
      {401, "", "member-token-1234", messageFor(ErrorKind::AuthRequired, Language::English), 3},
      // The prefix without its underscore is somebody's member token.
      {401, "", std::string(kTaskTokenPrefix.substr(0, 3)) + "0123456789",
       messageFor(ErrorKind::AuthRequired, Language::English), 3},
      {403, "", taskToken, messageFor(ErrorKind::Forbidden, Language::English), 3},
      {404, R"({"error":"not_found"})", "", messageFor(ErrorKind::NotFound, Language::English), 4},
      {422, R"({"error":"title_required","message":"Title is required"})", "",
       "Invalid request: Title is required", 5},
      {400, "<html>oops</html>", "", messageFor(ErrorKind::Validation, Language::English), 5},
      {409, "", "", messageFor(ErrorKind::Conflict, Language::English), 1},
      {429, "", "", messageFor(ErrorKind::RateLimited, Language::English), 1},
      {500, "", "", messageFor(ErrorKind::ServerError, Language::English), 1},
      {503, "", "", messageFor(ErrorKind::ServerError, Language::English), 1},
      {418, "", "", "An unexpected error occurred.", 1},
  };
  for (const Case& c : cases) {
    // The same route is registered again for each case, and the test relies on the latest answer
    // replacing the earlier one.
    server.Route("GET", "/api/thing", FakeResponse::Text(c.status, c.body));
    APIClient client = NewAPIClient(server.URL(), "ws", c.token);
    auto st = client.GetJSON(testContext(), "/api/thing?x=1");
    ASSERT_FALSE(st) << c.status;
    const HTTPError* he = As<HTTPError>(st.error());
    ASSERT_NE(he, nullptr) << c.status;
    EXPECT_EQ(he->Method, "GET");
    // The error keeps the query string, although the route was matched without it.
    EXPECT_EQ(he->Path, "/api/thing?x=1");
    EXPECT_EQ(FormatError(st.error(), false), c.wantMessage) << c.status;
    EXPECT_EQ(ExitCodeFor(st.error()), c.wantExit) << c.status;
  }
}

TEST(FailureTest, ErrorBodyKeepsFirst4096Bytes) {
  auto env = plainEnv();
  FakeServer server;
  // The body is 2 + 4094 + 906 = 5002 bytes, laid out to show that cutting comes before trimming.
  // The first 4096 bytes are the two blanks and all the a's, and trimming leaves 4094 a's.
  // Trimming first would let two b's into the kept part.
  std::string body = "  " + std::string(4094, 'a') + std::string(906, 'b');
  server.Route("POST", "/api/big", FakeResponse::Text(500, body));
  APIClient client = NewAPIClient(server.URL(), "", "");
  auto st = client.PostJSON(testContext(), "/api/big", nlohmann::json::object());
  ASSERT_FALSE(st);
  const HTTPError* he = As<HTTPError>(st.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Body, std::string(4094, 'a'));
  EXPECT_EQ(st.error().Message(), "POST /api/big returned 500: " + std::string(4094, 'a'));
}

TEST(FailureTest, DebugBlockShowsServerAnswer) {
  auto env = plainEnv();
  FakeServer server;
  server.Route("POST", "/api/issues", FakeResponse::Text(400, "bad input\n"));
  APIClient client = NewAPIClient(server.URL(), "", "");
  auto st = client.PostJSON(testContext(), "/api/issues", nlohmann::json{{"a", 1}});
  ASSERT_FALSE(st);
  // The debug form starts with the usual message, then adds the error's own text and a line with
  // the request's details. The newline that ended the server's answer is trimmed in both, which
  // keeps each entry on one line.
  EXPECT_EQ(FormatError(st.error(), true),
            messageFor(ErrorKind::Validation, Language::English) +
                "\n\n[debug] POST /api/issues returned 400: bad input"
                "\n[debug] http: POST /api/issues status=400 body=bad input");
}

TEST(FailureTest, ChineseMessages) {
  // LANG is the variable that selects Chinese here, so it must not be overruled by a locale from
  // the machine running the test.
  ScopedEnv env{{"LC_ALL", ""}, {"LC_MESSAGES", std::nullopt}, {"LANG", "zh_CN.UTF-8"},
                {"KELM_DEBUG", std::nullopt}};
  FakeServer server;
  server.Route("GET", "/api/x", FakeResponse::Text(401, ""));
  APIClient client =
      NewAPIClient(server.URL(), "", std::string(kTaskTokenPrefix) + "abcdefghijkl");
  auto st = client.GetJSON(testContext(), "/api/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(FormatError(st.error(), false),
            messageFor(ErrorKind::TaskTokenRejected, Language::Chinese));
  // The check above compares the message table with itself and would pass with any text in it.
  // This one pins the opening words.
  EXPECT_TRUE(FormatError(st.error(), false).starts_with("这个 task token 已被拒绝"));
}

TEST(FailureTest, NoAnswerIsANetworkError) {
  auto env = plainEnv();
  // A port that was just listening and is now closed refuses connections.
  std::string refusedURL;
  {
    FakeServer gone;
    refusedURL = gone.URL();
    gone.Stop();
  }
  struct Case {
    std::string name;
    std::string base;
    ErrorKind kind;
  };
  // The .invalid top-level domain is reserved and never resolves, so the DNS case does not depend
  // on a real host.
  const std::vector<Case> cases = {
      {"refused", refusedURL, ErrorKind::NetworkRefused},
      {"dns", "http://kelm-test-host.invalid", ErrorKind::NetworkDNS},
  };
  for (const Case& c : cases) {
    APIClient client = NewAPIClient(c.base + "/base", "", "tok");
    auto st = client.GetJSON(testContext(), "/api/me?x=1");
    ASSERT_FALSE(st) << c.name;
    const NetworkError* ne = As<NetworkError>(st.error());
    ASSERT_NE(ne, nullptr) << c.name << ": " << st.error().Message();
    EXPECT_EQ(ne->Kind, c.kind) << c.name << ": " << st.error().Message();
    // Op includes the path of the base URL but leaves out the query, unlike the Path of an
    // HTTPError, which keeps "?x=1".
    EXPECT_EQ(ne->Op, "GET /base/api/me") << c.name;
    EXPECT_EQ(ExitCodeFor(st.error()), 2) << c.name;
    EXPECT_EQ(FormatError(st.error(), false), messageFor(c.kind, Language::English)) << c.name;
  }

  // A request cancelled before it goes out.
  FakeServer server;
  server.Route("GET", "/api/me", FakeResponse::Json(200, "{}"));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling before the call leaves no race: the server is up and would answer, so the failure
  // can only come from the context. It is classed as offline and shares exit code 2 with the other
  // network failures.
  cancel();
  APIClient client = NewAPIClient(server.URL(), "", "");
  auto st = client.GetJSON(ctx, "/api/me");
  ASSERT_FALSE(st);
  EXPECT_EQ(classifyNetworkError(st.error()), ErrorKind::NetworkOffline);
  EXPECT_EQ(ExitCodeFor(st.error()), 2);
}

TEST(FailureTest, BodyCutShortIsANetworkError) {
  auto env = plainEnv();
  FakeServer server;
  FakeResponse r = FakeResponse::Json(200, R"({"items":[1,2,3,4,5,6,7,8,9]})");
  // The status is 200 and only the body breaks off, after 5 bytes. What arrived is not valid JSON
  // either, yet the error must be a network one with exit code 2, unlike a complete but malformed
  // answer, which gives 1. The transfer failure has to be noticed before decoding is tried.
  r.drop_after = 5;
  server.Route("GET", "/api/list", r);
  APIClient client = NewAPIClient(server.URL(), "", "");
  nlohmann::json out;
  auto st = client.GetJSON(testContext(), "/api/list", &out);
  ASSERT_FALSE(st);
  EXPECT_NE(As<NetworkError>(st.error()), nullptr) << st.error().Message();
  EXPECT_EQ(ExitCodeFor(st.error()), 2);
}

// ---- uploads ----

TEST(UploadTest, MultipartAsTheServerReadsIt) {
  auto env = plainEnv();
  FakeServer server;
  // The answer has status 201 and an "extra" member the client does not know; neither may make the
  // upload fail.
  server.Route("POST", "/api/upload-file",
               FakeResponse::Json(201, R"({"id":"att-1","url":"https://files/x","download_url":"d",
                  "markdown_url":"m","filename":"report.txt","content_type":"text/plain",
                  "size_bytes":11,"created_at":"2024-01-01T00:00:00Z","extra":{"a":1}})"));
  server.Route("POST", "/api/skills/import", FakeResponse::Json(200, R"({"skill":"s1"})"));
  APIClient client = NewAPIClient(server.URL(), "ws-1", "tok");
  // The length is given because the data contains a zero byte: 5 + 1 + 5 = 11. Without it the
  // string would end after "hello", and the test could not show that binary content survives.
  const std::string data = std::string("hello\0world", 11);

  // Only this system's separators split the name: on POSIX systems a
  // backslash is part of it.
  const std::string named = "C:\\tmp\\dir/rep\\ort.txt";
  // On POSIX only the "/" splits the name, which leaves "rep\ort.txt". On Windows the last
  // backslash splits it as well, which leaves "ort.txt".
  const std::string sentName = platform::HostTargetOS() == platform::TargetOS::Windows ? "ort.txt" : "rep\\ort.txt";
  auto a = client.UploadIssueAttachment(testContext(), data, named, "iss-7");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->ID, "att-1");
  EXPECT_EQ(a->URL, "https://files/x");
  EXPECT_EQ(a->DownloadURL, "d");
  EXPECT_EQ(a->MarkdownURL, "m");
  EXPECT_EQ(a->Filename, "report.txt");
  EXPECT_EQ(a->ContentType, "text/plain");
  EXPECT_EQ(a->SizeBytes, 11);
  EXPECT_EQ(a->CreatedAt, "2024-01-01T00:00:00Z");

  ASSERT_TRUE(client.UploadChatAttachment(testContext(), data, "notes.md", "task-3"));
  auto id = client.UploadFile(testContext(), data, "plain.bin", "");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "att-1");
  auto ref = client.UploadFileWithURL(testContext(), data, "/abs/path/pic.png");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->URL, "https://files/x");
  nlohmann::json imported;
  ASSERT_TRUE(client.ImportSkillFile(testContext(), data, "skill.zip", "overwrite", &imported));
  EXPECT_EQ(imported, nlohmann::json({{"skill", "s1"}}));

  struct Want {
    std::string path, filename;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // The rows are matched to the recorded requests by position, so a new upload call above needs
  // its row at the same place here.
  const std::vector<Want> wants = {
      {"/api/upload-file", sentName, {{"issue_id", "iss-7"}}},
      {"/api/upload-file", "notes.md", {{"task_id", "task-3"}}},
      {"/api/upload-file", "plain.bin", {}},
      {"/api/upload-file", "pic.png", {}},
      {"/api/skills/import", "skill.zip", {{"on_conflict", "overwrite"}}},
  };
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    const auto& req = reqs[i];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, wants[i].path) << i;
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok") << i;
    EXPECT_EQ(req.Header("X-Workspace-ID"), "ws-1") << i;
    EXPECT_TRUE(req.Header("Content-Type").starts_with("multipart/form-data; boundary=")) << i;
    auto form = req.Form();
    ASSERT_TRUE(form) << i << ": " << form.error().Message();
    // The form holds the file part first and then the text fields, with nothing else. An upload
    // without a linked issue or task therefore has exactly one part.
    ASSERT_EQ(form->size(), 1 + wants[i].fields.size()) << i;
    EXPECT_EQ((*form)[0].name, "file") << i;
    EXPECT_EQ((*form)[0].filename, wants[i].filename) << i;
    EXPECT_EQ((*form)[0].content_type, "application/octet-stream") << i;
    EXPECT_EQ((*form)[0].data, data) << i;
    for (size_t f = 0; f < wants[i].fields.size(); ++f) {
      EXPECT_EQ((*form)[1 + f].name, wants[i].fields[f].first) << i;
      // An empty filename marks a plain form field; with a name, a server would take the part for
      // a second file.
      EXPECT_TRUE((*form)[1 + f].filename.empty()) << i;
      EXPECT_EQ((*form)[1 + f].data, wants[i].fields[f].second) << i;
    }
  }
}

TEST(UploadTest, AnswerChecks) {
  auto env = plainEnv();
  FakeServer server;
  APIClient client = NewAPIClient(server.URL(), "", "");
  struct Case {
    std::string name;
    FakeResponse answer;
    std::function<Error()> call;
    std::string wantPrefix;
    int wantExit;
  };
  // The upload methods return different result types. These wrappers reduce each to an Error,
  // where a default Error means success, so that one table can hold them all.
  auto issue = [&] { auto r = client.UploadIssueAttachment(testContext(), "x", "f", "i");
                     return r ? Error() : r.error(); };
  auto chat = [&] { auto r = client.UploadChatAttachment(testContext(), "x", "f", "t");
                    return r ? Error() : r.error(); };
  auto withURL = [&] { auto r = client.UploadFileWithURL(testContext(), "x", "f");
                       return r ? Error() : r.error(); };
  // What counts as missing depends on the call: issue and chat uploads need an id, while
  // UploadFileWithURL needs a url and rejects an answer that has only an id. Only the start of
  // each message is compared, because the rest can hold the JSON parser's wording or the server's
  // body. The refused uploads keep the exit codes of their status, 1 for 413 and 3 for 403.
  const std::vector<Case> cases = {
      {"issue without id", FakeResponse::Json(200, R"({"url":"u"})"), issue,
       "upload response missing attachment id", 1},
      {"chat without id", FakeResponse::Json(200, R"({"id":""})"), chat,
       "upload response missing attachment id", 1},
      {"url upload without url", FakeResponse::Json(200, R"({"id":"a"})"), withURL,
       "upload response missing attachment url", 1},
      {"malformed answer", FakeResponse::Json(200, "<html>"), issue, "decode upload response: ",
       1},
      {"wrong member type", FakeResponse::Json(200, R"({"id":5})"), issue,
       "decode upload response: ", 1},
      {"refused upload", FakeResponse::Json(413, R"({"error":"too big"})"), issue,
       "POST /api/upload-file returned 413: ", 1},
      {"forbidden upload", FakeResponse::Json(403, "{}"), withURL,
       "POST /api/upload-file returned 403: ", 3},
  };
  for (const Case& c : cases) {
    server.Route("POST", "/api/upload-file", c.answer);
    Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Message().starts_with(c.wantPrefix)) << c.name << ": " << err.Message();
    EXPECT_EQ(ExitCodeFor(err), c.wantExit) << c.name;
  }
}

TEST(UploadTest, RequestDeadlineExtendsClientLimit) {
  ScopedEnv env{{"KELM_HTTP_TIMEOUT", "150ms"}};
  FakeServer server;
  FakeResponse slow = FakeResponse::Json(200, R"({"id":"a","url":"u"})");
  // The delay lies between the two limits: longer than the client's 150ms and far shorter than the
  // ten minutes of the context. The upload can succeed only if the context's limit replaces the
  // client's.
  slow.delay = 400ms;
  server.Route("POST", "/api/upload-file", slow);
  // Long past the client's limit, so that only the limit can end the call
  // however late the client's thread gets to run.
  FakeResponse hanging = slow;
  hanging.delay = 60s;
  server.Route("GET", "/api/slow", hanging);
  APIClient client = NewAPIClient(server.URL(), "", "");
  // The client takes its limit from the environment when it is built. If it were not 150ms, the
  // rest of the test would prove nothing.
  ASSERT_EQ(client.HTTPClient->Timeout(), 150ms);

  auto [ctx, cancel] = WithTimeout(Background(), 10min);
  // A plain call keeps the client's own limit ...
  auto st = client.GetJSON(ctx, "/api/slow");
  ASSERT_FALSE(st);
  EXPECT_EQ(classifyNetworkError(st.error()), ErrorKind::NetworkTimeout) << st.error().Message();
  // ... while an upload gets the time its context allows.
  auto up = client.UploadFileWithURL(ctx, "data", "f.txt");
  EXPECT_TRUE(up) << up.error().Message();
  cancel();
}

// ---- downloads ----

TEST(DownloadTest, AbsoluteURLCarriesNoIdentity) {
  auto env = plainEnv();
  FakeServer server;
  server.Route("GET", "/files/a.bin", FakeResponse::Text(200, "payload"));
  APIClient client = NewAPIClient(server.URL(), "ws-1", "secret-token");
  client.TaskID = "task-1";

  // The absolute URL points at the client's own server, and still no identity header goes along.
  // Being written as absolute decides this, not the host.
  auto abs = client.DownloadFile(testContext(), server.URL() + "/files/a.bin");
  ASSERT_TRUE(abs) << abs.error().Message();
  EXPECT_EQ(*abs, "payload");
  auto rel = client.DownloadFile(testContext(), "/files/a.bin");
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(*rel, "payload");

  // The requests are in call order: index 0 is the absolute download and index 1 the relative one.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const char* h : {"Authorization", "X-Workspace-ID", "X-Task-ID", "X-Client-Platform",
                        "X-Client-Capabilities"}) {
    EXPECT_FALSE(reqs[0].headers.Has(h)) << h;
    EXPECT_TRUE(reqs[1].headers.Has(h)) << h;
  }
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer secret-token");

  // Only lower-case schemes are absolute; anything else goes under BaseURL.
  APIClient bare = NewAPIClient("", "", "secret-token");
  auto st = bare.DownloadFile(testContext(), "HTTP://elsewhere/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "download URL \"HTTP://elsewhere/x\" is relative but client has no BaseURL");
  // The count is still 2, so the bare client gave up before sending anything.
  EXPECT_EQ(server.RequestCount(), 2u);
}

// A relative download URL is a reference against the base URL, never text
// glued to it: "@host:port/x" after the base would turn the base's host into
// user information and send the token to host. Identity headers go only to
// the base's own scheme, host and port.
TEST(DownloadTest, RelativeURLKeepsTheTokenAtTheBase) {
  auto env = plainEnv();
  FakeServer base;
  FakeServer other;
  base.Route("GET", "/files/a.bin", FakeResponse::Text(200, "mine"));
  other.Route("GET", "/x", FakeResponse::Text(200, "theirs"));
  // No path on the base: text glued after it would continue its authority.
  APIClient client = NewAPIClient(base.URL(), "ws-1", "secret-token");
  client.AgentID = "agent-1";
  client.TaskID = "task-1";

  // Names the server that should record the request; nowhere means the download fails and neither
  // server sees one.
  enum class Lands { base, other, nowhere };
  struct Case {
    std::string url;
    Lands lands;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"@" + other.HostPort() + "/x", Lands::nowhere, ""},
      {"@localhost:" + std::to_string(other.Port()) + "/x", Lands::nowhere, ""},
      {"//" + other.HostPort() + "/x", Lands::other, "theirs"},
      {"//user@" + other.HostPort() + "/x", Lands::other, "theirs"},
      {"HTTP://" + other.HostPort() + "/x", Lands::other, "theirs"},
      {"/files/a.bin", Lands::base, "mine"},
      {"files/a.bin", Lands::base, "mine"},
      {"//" + base.HostPort() + "/files/a.bin", Lands::base, "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base.ClearRequests();
    other.ClearRequests();
    auto got = client.DownloadFile(testContext(), c.url);
    EXPECT_EQ(got.has_value(), c.lands != Lands::nowhere) << (got ? *got : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, c.body);
    }
    auto atBase = base.Requests();
    auto atOther = other.Requests();
    // Both servers are counted for each case, so a stray request to the wrong one fails the test
    // even when the right body comes back.
    EXPECT_EQ(atBase.size(), c.lands == Lands::base ? 1u : 0u);
    EXPECT_EQ(atOther.size(), c.lands == Lands::other ? 1u : 0u);
    for (const auto& r : atOther) {
      // User information written in the URL itself may still go along as
      // Basic credentials; the client's own token never does.
      EXPECT_EQ(r.Header("Authorization").find("secret-token"), std::string::npos) << r.Header("Authorization");
      for (const char* h : {"X-Workspace-ID", "X-Agent-ID", "X-Task-ID"}) {
        EXPECT_FALSE(r.headers.Has(h)) << h << ": " << r.Header(h);
      }
    }
    for (const auto& r : atBase) EXPECT_EQ(r.Header("Authorization"), "Bearer secret-token");
  }
}

TEST(DownloadTest, ErrorsNameTheFullURL) {
  auto env = plainEnv();
  FakeServer server;
  server.Route("GET", "/base/files/gone", FakeResponse::Text(404, "no such file"));
  APIClient client = NewAPIClient(server.URL() + "/base", "", "");
  auto st = client.DownloadFile(testContext(), "/files/gone");
  ASSERT_FALSE(st);
  const HTTPError* he = As<HTTPError>(st.error());
  ASSERT_NE(he, nullptr);
  // A download error names the whole URL, not just the path as the JSON calls do. It also shows
  // that "/files/gone" is placed under "/base" despite its leading slash, and not at the root of
  // the host.
  EXPECT_EQ(he->Path, server.URL() + "/base/files/gone");
  EXPECT_EQ(ExitCodeFor(st.error()), 4);
}

// A body that never finishes is a network failure (exit code 2) like any
// other answer that does not arrive, not a plain error.
TEST(DownloadTest, BrokenOrSlowBodyIsANetworkFailure) {
  ScopedEnv env{{"KELM_HTTP_TIMEOUT", "300ms"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                {"LANG", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}};
  FakeServer server;
  // The headers come at once; the body trickles past the request's limit.
  FakeResponse trickle = FakeResponse::Text(200, std::string(40, 't'));
  trickle.trickle_bytes = 1;
  trickle.trickle_delay = 50ms;
  server.Route("GET", "/trickle", trickle);
  FakeResponse cut = FakeResponse::Text(200, std::string(64, 'c'));
  cut.drop_after = 10;
  server.Route("GET", "/cut", cut);
  APIClient client = NewAPIClient(server.URL(), "", "");

  struct Case {
    std::string path;
    std::optional<ErrorKind> kind;  // nullopt: any network class
  };
  const std::vector<Case> cases = {{"/trickle", ErrorKind::NetworkTimeout}, {"/cut", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = client.DownloadFile(testContext(), c.path);
    ASSERT_FALSE(got);
    EXPECT_NE(As<NetworkError>(got.error()), nullptr) << got.error().Message();
    // The error is wrapped as a command would do it: the exit code must still be found beneath the
    // added text.
    EXPECT_EQ(ExitCodeFor(Wrap(got.error(), "download file")), 2) << got.error().Message();
    if (c.kind) {
      EXPECT_EQ(classifyNetworkError(got.error()), *c.kind) << got.error().Message();
    }
  }
}

TEST(DownloadTest, OverLimitFailsInsteadOfTruncating) {
  auto env = plainEnv();
  FakeServer server;
  FakeResponse chunked = FakeResponse::Text(200, std::string(3000, 'z'));
  chunked.chunked = true;  // no length announced: the reader must count
  server.Route("GET", "/chunked", chunked);
  FakeResponse lying = FakeResponse::Text(200, "tiny");
  // The header announces far more than the four bytes of the body. The download must be refused on
  // the announced length alone, since counting what arrives would never reach the limit.
  lying.headers = {{"Content-Length", "104857601"}};
  server.Route("GET", "/announced", lying);
  server.Route("GET", "/exact", FakeResponse::Text(200, std::string(1024, 'e')));
  APIClient client = NewAPIClient(server.URL(), "", "");

  struct Case {
    std::string path;
    size_t limit;
    bool ok;
  };
  // The limit is inclusive: 1024 bytes pass with a limit of 1024 and fail with 1023. The chunked
  // answer announces no length, so its 3000 bytes are found to exceed 1024 only while reading.
  const std::vector<Case> cases = {
      {"/chunked", 1024, false},
      {"/chunked", 3000, true},
      {"/announced", kMaxDownloadBytes, false},
      {"/exact", 1024, true},
      {"/exact", 1023, false},
  };
  for (const Case& c : cases) {
    auto got = client.DownloadFile(testContext(), c.path, c.limit);
    EXPECT_EQ(got.has_value(), c.ok) << c.path << " " << c.limit;
    if (!got) {
      // The error carries a message of its own that names the limit, yet still matches the
      // transport's error, so callers can test for the cause without comparing text.
      EXPECT_TRUE(Is(got.error(), net::ErrBodyTooLarge())) << got.error().Message();
      EXPECT_EQ(got.error().Message(),
                "download is larger than the " + std::to_string(c.limit) + "-byte limit");
    }
  }
}

}  // namespace
}  // namespace client_test
}  // namespace kelm::cli
