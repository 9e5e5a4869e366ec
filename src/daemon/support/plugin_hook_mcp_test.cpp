/*
 * Drives the plugin-hook endpoint over HTTP and compares its answers byte for byte. The
 * PluginHookMCP fixture starts one server with three tools, two of them sharing a name, and an
 * invoker that records its arguments and returns the output or error the test has set. Tests post
 * to the URL found in the returned config. Requests are handled on server threads, so the recorded
 * calls and log records are guarded by mutexes. TearDown cancels the task's context, which makes
 * the server close.
 */
#include "daemon/support/plugin_hook_mcp.h"

#include <gtest/gtest.h>

#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/raw_http.h"

namespace kelm::daemon {
namespace plugin_hook_mcp_test {
namespace {

using namespace std::chrono_literals;

class RecordingLog : public LogHandler {
 public:
  // Accepts all levels, since a failed tool call is logged only at Info.
  bool Enabled(LogLevel) const override { return true; }
  void Handle(const LogRecord& r) override {
    std::lock_guard l(mu_);
    records_.push_back(r);
  }
  std::vector<LogRecord> Records() {
    // Returns a copy, so a test can walk the records without holding the lock while server threads
    // add more.
    std::lock_guard l(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

// What the invoker was given, copied out because its parameters are references that need not
// outlive the call.
struct HookCall {
  std::string task, installation, hook, args;
  bool has_deadline = false;
};

class PluginHookMCP : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second echo must be dropped, bare has no schema and so gets the default, the angle
    // brackets show HTML-safe escaping, and the spaces in the first schema show compaction.
    std::vector<PluginHookTool> tools = {
        {.InstallationID = "inst-1", .HookKey = "echo-hook", .Name = "echo", .Description = "Echo <it>",
         .InputSchema = RawJSON{R"({ "type": "object" })"}},
        {.InstallationID = "inst-2", .HookKey = "shadow", .Name = "echo", .Description = "dropped"},
        {.InstallationID = "inst-1", .HookKey = "bare", .Name = "bare", .Description = ""},
    };
    auto [ctx, cancel] = WithCancel(Background());
    task_ctx_ = ctx;
    cancel_task_ = cancel;
    auto started = startTaskPluginHookMCP(
        task_ctx_, "task-9", tools,
        [this](const Context& c, const std::string& task, const std::string& inst, const std::string& hook,
               const RawJSON& args) -> Result<RawJSON> {
          std::lock_guard l(mu_);
          // Recorded before the error is considered, so failed calls are counted too.
          calls_.push_back({task, inst, hook, args.text, c.Deadline().has_value()});
          if (hook_error_) return Fail(*hook_error_);
          return RawJSON{hook_output_};
        },
        Logger(log_));
    ASSERT_TRUE(started) << started.error().Message();
    start_ = std::move(*started);
    // Fatal, because the tests go on to use the set without checking it.
    ASSERT_NE(start_.set, nullptr);
    auto doc = nlohmann::json::parse(start_.json);
    url_ = doc["mcpServers"]["kelm-plugins"]["url"].get<std::string>();
  }
  void TearDown() override { cancel_task_(); }

  // An empty url means the fixture's own. A transport failure is reported here and yields a
  // default response, so the caller's checks can still run.
  net::BufferedResponse Post(const std::string& body, const std::string& url = {}, const std::string& method = "POST") {
    net::Request req;
    req.method = method;
    req.url = url.empty() ? url_ : url;
    req.body = body;
    auto resp = client_.DoBuffered(Background(), req, 1 << 20);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : net::BufferedResponse{};
  }

  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  Context task_ctx_;
  CancelFunc cancel_task_;
  PluginHookMCPStart start_;
  std::string url_;
  net::Client client_;
  std::mutex mu_;
  std::vector<HookCall> calls_;
  std::string hook_output_;
  std::optional<Error> hook_error_;
};

// Each call leaves out one thing: the first has an invoker but no tools, the second a tool but no
// invoker. Neither is an error.
TEST(PluginHookMCPStartTest, NothingToServe) {
  auto none = startTaskPluginHookMCP(Background(), "t", {}, [](auto&&...) -> Result<RawJSON> { return RawJSON{}; },
                                     Logger());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->json.empty());
  EXPECT_EQ(none->set, nullptr);
  auto no_invoker = startTaskPluginHookMCP(Background(), "t", {{.Name = "x"}}, nullptr, Logger());
  ASSERT_TRUE(no_invoker);
  EXPECT_EQ(no_invoker->set, nullptr);
}

TEST_F(PluginHookMCP, ConfigAndDuplicates) {
  const std::string prefix = "http://127.0.0.1:" + std::to_string(start_.set->Ports().at(0)) + "/";
  ASSERT_TRUE(url_.starts_with(prefix)) << url_;
  std::string token = url_.substr(prefix.size());
  // Two hex characters for each of the 24 random bytes.
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(start_.json, R"({"mcpServers":{"kelm-plugins":{"type":"http","url":")" + url_ + R"("}}})");
  int warnings = 0;
  for (const auto& r : log_->Records()) {
    if (r.message == "plugin hook tool name collided; ignoring the duplicate") {
      ++warnings;
      EXPECT_EQ(r.Find("tool")->Text(), "echo");
      EXPECT_EQ(r.Find("task_id")->Text(), "task-9");
    }
  }
  // Three tools with one repeated name give exactly one warning.
  EXPECT_EQ(warnings, 1);
  // Two draws of 192 random bits; an accidental match is too unlikely to matter.
  EXPECT_NE(randomBrokerToken(), randomBrokerToken());
}

TEST_F(PluginHookMCP, Answers) {
  const std::string base = url_.substr(0, url_.rfind('/'));
  // The batch row sends an array where one request object is expected, and the too large row sends
  // 1048577 spaces, one over the limit. Both end in the same -32700 with a null id, since no id
  // was decoded.
  struct Case {
    std::string name, url, method, body;
    int status;
    std::string want;
  } cases[] = {
      {"root path", base + "/", "POST", "{}", 404, ""},
      {"GET", url_, "GET", "", 404, ""},
      {"token suffix", url_ + "x", "POST", "{}", 404, ""},
      {"initialize", url_, "POST", R"({"jsonrpc":"2.0","id":"a<b","method":"initialize"})", 200,
       R"({"jsonrpc":"2.0","id":"a\u003cb","result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
       R"("serverInfo":{"name":"kelm-plugins","version":"1"}}})"
       "\n"},
      {"tools/list", url_, "POST", R"({"jsonrpc":"2.0","id":[1, 2],"method":"tools/list"})", 200,
       R"({"jsonrpc":"2.0","id":[1,2],"result":{"tools":[)"
       R"({"name":"echo","description":"Echo \u003cit\u003e","inputSchema":{"type":"object"}},)"
       R"({"name":"bare","description":"","inputSchema":{"type":"object","properties":{}}}]}})"
       "\n"},
      {"initialized", url_, "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"ping", url_, "POST", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"unsupported method ping"}})"
       "\n"},
      {"batch", url_, "POST", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"request is not valid JSON-RPC"}})"
       "\n"},
      {"too large", url_, "POST", std::string((1 << 20) + 1, ' '), 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"request is not valid JSON-RPC"}})"
       "\n"},
      {"no params", url_, "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid tool call parameters"}})"
       "\n"},
      {"unknown tool", url_, "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})",
       200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool nope"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    auto resp = Post(c.body, c.url, c.method);
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.body, c.want) << c.name;
    // The 404 and 202 answers send a status only, so they have no content type to check.
    if (c.status == 200) {
      EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json") << c.name;
    }
  }
  std::lock_guard l(mu_);
  // None of these requests may reach the invoker, not even the two tools/call rows, which are
  // refused before a hook is chosen.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PluginHookMCP, ToolCalls) {
  // The rows cover a JSON string output, whose quotes must be escaped inside the text, an empty
  // output, which gets the stock sentence, and an error, whose message becomes the text.
  struct Case {
    std::string output;
    std::optional<std::string> error;
    std::string want_result;
  } cases[] = {
      {R"("done")", std::nullopt, R"({"content":[{"type":"text","text":"\"done\""}]})"},
      {"", std::nullopt, R"({"content":[{"type":"text","text":"The hook completed and returned nothing."}]})"},
      {"", "the plugin hook did not succeed",
       R"({"isError":true,"content":[{"type":"text","text":"the plugin hook did not succeed"}]})"},
  };
  for (const Case& c : cases) {
    hook_output_ = c.output;
    // Cleared for rows without an error, so that one row's failure cannot leak into the next.
    hook_error_ = c.error ? std::optional<Error>(Errorf(*c.error)) : std::nullopt;
    auto resp = Post(
        R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"echo","arguments":{"x": [1]}}})");
    EXPECT_EQ(resp.body, R"({"jsonrpc":"2.0","id":"c1","result":)" + c.want_result + "}\n");
  }
  std::lock_guard l(mu_);
  // Three posts, three calls: the failing one reached the invoker as well.
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].task, "task-9");
  EXPECT_EQ(calls_[0].installation, "inst-1");  // the first "echo", not the dropped one
  EXPECT_EQ(calls_[0].hook, "echo-hook");
  EXPECT_EQ(calls_[0].args, R"({"x": [1]})");  // exactly as received
  EXPECT_TRUE(calls_[0].has_deadline);
  bool logged = false;
  // The comparison binds tighter than |=, so a single matching record is enough to set logged.
  for (const auto& r : log_->Records()) logged |= r.message == "plugin hook tool call failed";
  EXPECT_TRUE(logged);
}

// Bodies the server cannot read whole: -32700 with a null id instead of the
// HTTP server's own 400 or a silent close.
TEST_F(PluginHookMCP, UnreadableBodies) {
  const int port = start_.set->Ports().at(0);
  // Keeps the leading slash, giving /TOKEN, as the request line needs it.
  const std::string path = url_.substr(url_.rfind('/'));
  for (const auto& [name, r] : test::PostUnreadableBodies(port, path)) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"could not read the request"}})"
                       "\n");
  }
}

// A server whose listener breaks says so once; the task's end does not.
TEST_F(PluginHookMCP, BrokenListenerIsLogged) {
  // Takes a fresh copy of the log on each use, so it can be called again after Close.
  auto count = [&] {
    int n = 0;
    for (const auto& r : log_->Records()) n += r.message == "plugin hook MCP server stopped unexpectedly";
    return n;
  };
  start_.set->Server(0).FailAcceptForTesting(std::errc::bad_file_descriptor);
  // Checked with no wait, so the callback must have logged by the time the forced failure returns.
  // It is fatal because the loop below would check nothing if there were no record.
  ASSERT_EQ(count(), 1);
  for (const auto& r : log_->Records()) {
    if (r.message != "plugin hook MCP server stopped unexpectedly") continue;
    EXPECT_EQ(r.level, LogLevel::kWarn);
    EXPECT_EQ(r.Find("task_id")->Text(), "task-9");
    EXPECT_EQ(r.Find("error")->Text(),
              "accept tcp 127.0.0.1:" + std::to_string(start_.set->Ports().at(0)) + ": bad file descriptor");
  }
  start_.set->Close();
  // Closing a server whose listener has already failed must not log a second time.
  EXPECT_EQ(count(), 1);
}

TEST_F(PluginHookMCP, TaskEndClosesTheServer) {
  // Shows that the server answers before the cancel, so a later failure to connect can be put down
  // to the closing. An unsupported method still gets status 200.
  ASSERT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
  cancel_task_();
  // The watcher closes the set on its own thread; wait for the port to go.
  bool closed = false;
  // Up to 200 tries with 10 ms between them, about 2 s of sleeping in all, and it stops at the
  // first failed request.
  for (int i = 0; i < 200 && !closed; ++i) {
    // A new client each time, so that a connection kept open from an earlier try cannot hide a
    // closed listener.
    net::Client fresh(net::ClientOptions{});
    net::Request req;
    req.method = "POST";
    req.url = url_;
    closed = !fresh.Do(Background(), req);
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
  start_.set->Close();  // a later Close does nothing
  // The port is free again.
  net::HttpServerOptions o;
  // Listening again on the number the system picked fails if the closed server still holds it.
  o.port = start_.set->Ports().at(0);
  net::HttpServer again(o);
  EXPECT_TRUE(again.Listen());
}

}  // namespace
}  // namespace plugin_hook_mcp_test
}  // namespace kelm::daemon
