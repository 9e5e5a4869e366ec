/*
 * Checks both directions of the protocol without a runtime process. The encoding tests compare
 * whole lines byte for byte, so key order, left-out members and escaping are all fixed by them.
 * The frame tests feed raw JSON lines through apply, which decodes and applies them to one
 * dazRunState, and then look at that state and at the messages drained from the channel. Within
 * such a test the order of the lines matters, since later frames build on what earlier ones left.
 */
#include "agent/backends/daz/daz_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::agent {
namespace daz_protocol_test {
namespace {

TEST(DazExecuteCommandTest, Bytes) {
  struct Case {
    const char* name;
    const char* model;
    std::vector<dazMCPServer> servers;
    std::string want;
  };
  // The environment is given as B then A, but the wanted line has A first: std::map sorts the
  // keys.
  dazMCPServer stdio{"fs", "stdio", "npx", {"-y", "srv"}, {{"B", "2"}, {"A", "1"}}, "", "", {}, 0};
  dazMCPServer http{"web", "streamable-http", "", {}, {}, "", "https://x/mcp", {{"Authorization", "t"}}, 0};
  std::vector<Case> cases = {
      {"no model, no servers", "", {},
       R"({"v":1,"type":"execute","request_id":"r1","cwd":"","prompt":"hi <b>","mcp_servers":[]})"},
      {"escaped slash in the id", " openai/gpt%2F5 ", {},
       R"({"v":1,"type":"execute","request_id":"r1","cwd":"","prompt":"hi <b>","model":{"provider":"openai","id":"gpt/5"},"mcp_servers":[]})"},
      {"servers", "", {stdio, http},
       R"({"v":1,"type":"execute","request_id":"r1","cwd":"","prompt":"hi <b>","mcp_servers":[)"
       R"({"name":"fs","transport":"stdio","command":"npx","args":["-y","srv"],"env":{"A":"1","B":"2"}},)"
       R"({"name":"web","transport":"streamable-http","url":"https://x/mcp","headers":{"Authorization":"t"}}]})"},
  };
  for (const auto& c : cases) {
    auto model = parseDazModelID(c.model);
    ASSERT_TRUE(model) << c.name << ": " << model.error().Message();
    // *model is itself an optional, empty for the cases with a blank model text, and the "model"
    // key is then missing from the line.
    dazExecuteCommand cmd{"r1", "", "hi <b>", "", *model, "", c.servers};
    std::string want = c.want;
    // Prompts go out with the same escaping as every other JSON the daemon writes.
    auto pos = want.find("hi <b>");
    // The cases spell the prompt plainly to stay readable. The 6 is the length of "hi <b>", which
    // is swapped for its escaped form before comparing.
    want.replace(pos, 6, "hi \\u003cb\\u003e");
    EXPECT_EQ(encodeDazExecute(cmd), want + "\n") << c.name;
  }
  // Covers the optional members the cases leave empty: a session to resume, and an effort written
  // at the top level although no model is chosen.
  dazExecuteCommand full{"r2", "/w", "p", "sess", std::nullopt, "high", {}};
  EXPECT_EQ(encodeDazExecute(full),
            R"({"v":1,"type":"execute","request_id":"r2","cwd":"/w","prompt":"p","resume_session_id":"sess",)"
            R"("reasoning_effort":"high","mcp_servers":[]})"
            "\n");
  EXPECT_EQ(encodeDazCancel("r2"), "{\"v\":1,\"type\":\"cancel\",\"request_id\":\"r2\"}\n");
}

TEST(DazModelIDTest, Errors) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The first three fail on shape: no slash, nothing before it, nothing after it. The next two
  // fail while decoding, and the last two have parts that look filled but decode to a single
  // space.
  for (const Case& c : std::vector<Case>{
           {"gpt-5", "daz model must use the provider/model ID advertised by DAZ"},
           {"/gpt", "daz model must use the provider/model ID advertised by DAZ"},
           {"openai/", "daz model must use the provider/model ID advertised by DAZ"},
           {"open%zzai/gpt", "decode dsh model provider: invalid URL escape \"%zz\""},
           {"openai/g%z", "decode dsh model ID: invalid URL escape \"%z\""},
           {"%20/gpt", "daz model provider is empty"},
           {"openai/%20", "daz model ID is empty"},
       }) {
    auto got = parseDazModelID(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
  }
  auto kept = parseDazModelID("a%20b/%20x");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Provider, "a b");
  EXPECT_EQ((*kept)->ID, " x");  // decoded parts are not trimmed
}

TEST(DazMCPServersTest, TransportsAndRefusal) {
  // "b" is listed first on purpose: the checks below expect "a" at index 0, so the servers come
  // out by name and not in the order written.
  auto got = buildDazMCPServers(R"({"mcpServers":{
      "b":{"url":"https://h/mcp","headers":{"X":"1"}},
      "a":{"command":"srv","env":{"K":"v"}}}})",
                                nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "a");
  EXPECT_EQ((*got)[0].Transport, "stdio");
  EXPECT_EQ((*got)[0].Command, "srv");
  EXPECT_EQ((*got)[0].Env, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_EQ((*got)[1].Transport, "streamable-http");
  EXPECT_EQ((*got)[1].URL, "https://h/mcp");
  EXPECT_EQ((*got)[1].Headers, (std::map<std::string, std::string>{{"X", "1"}}));

  // The entry has a usable URL as well, so this also shows that the SSE type is tested before the
  // URL.
  auto sse = buildDazMCPServers(R"({"mcpServers":{"ev":{"type":"sse","url":"https://h/sse"}}})", nullptr);
  ASSERT_FALSE(sse);
  EXPECT_EQ(sse.error().Message(),
            "daz MCP server \"ev\" uses SSE, but the DAZ runtime supports stdio and streamable HTTP only");

  // An empty configuration gives an empty list, while text that is not JSON is an error.
  auto empty = buildDazMCPServers("", nullptr);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(buildDazMCPServers("{not json", nullptr));
}

// Takes what is queued at the moment and stops at the first empty read, so it does not wait for
// more.
std::vector<Message> drain(Chan<Message>& ch) {
  std::vector<Message> out;
  while (auto m = ch.try_recv()) out.push_back(std::move(*m));
  return out;
}

// Applies lines as the run worker does: undecodable ones are counted apart.
void apply(dazRunState& st, Chan<Message>& ch, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    auto f = decodeDazFrame(l);
    if (!f) {
      ++st.invalidFrames;
      continue;
    }
    // Counts decoded lines, whether or not handleDazFrame then acts on them.
    ++st.frames;
    handleDazFrame("req", ch, st, *f);
  }
}

TEST(DazFrameTest, RunFrames) {
  // The capacity is far above the number of messages sent, so none is lost to a full queue, as
  // handleDazFrame does not wait for room.
  Chan<Message> ch(256);
  dazRunState st;
  apply(st, ch,
        {
            R"({"v":1,"type":"ready","runtime":"daz"})",
            R"({"v":1,"type":"session","session_id":"s1"})",
            R"({"v":1,"type":"text","content":"hello","request_id":"req"})",
            R"({"v":1,"type":"text","content":"foreign","request_id":"other"})",
            R"({"v":1,"type":"text","content":""})",
            R"({"v":1,"type":"tool_call","name":"Bash","call_id":"c1","arguments":"{\"cmd\":\"ls\"}"})",
            R"({"v":1,"type":"tool_call","name":"Bash","call_id":"c2","arguments":"not json"})",
            R"({"v":1,"type":"tool_result","name":"Bash","call_id":"c1","output":"a.txt"})",
            R"({"v":1,"type":"usage","provider":"openai","model":"gpt","input_tokens":3,"output_tokens":4})",
            R"({"v":1,"type":"usage","model":"local","cache_read_tokens":5,"cache_write_tokens":6})",
            R"({"v":1,"type":"usage","provider":"","model":""})",
            R"({"v":1,"type":"text","content":5})",
            R"(not json)",
            R"({"v":1,"type":"result","status":"completed","output":"done","error":{"code":"E","message":"m "}})",
            R"({"v":1,"type":"usage","provider":"openai","model":"gpt","input_tokens":10})",
        });
  EXPECT_TRUE(st.ready);
  // Of the 15 lines, the one with a number as content and the one that is not JSON fail to decode.
  // The foreign, empty and unnamed usage frames count among the 13, though they change nothing.
  EXPECT_EQ(st.frames, 13);
  EXPECT_EQ(st.invalidFrames, 2);
  auto msgs = drain(ch);
  // The status, "hello", two tool calls and one tool result. The foreign text and the empty text
  // queue nothing.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].Type, MessageStatus);
  EXPECT_EQ(msgs[0].SessionID, "s1");
  EXPECT_EQ(msgs[1].Content, "hello");
  EXPECT_EQ(msgs[2].Type, MessageToolUse);
  EXPECT_EQ(msgs[2].Input.at("cmd"), "ls");
  // Arguments that do not parse reach the message unchanged under "raw".
  EXPECT_EQ(msgs[3].Input.at("raw"), "not json");
  EXPECT_EQ(msgs[4].Output, "a.txt");
  ASSERT_TRUE(st.result);
  EXPECT_EQ(st.result->Status, "completed");
  EXPECT_EQ(st.result->Error, "E: m");
  EXPECT_EQ(st.result->SessionID, "s1");  // the result named none
  // 3 from before the result and 10 from the usage frame after it, so late usage still reaches a
  // result already stored.
  EXPECT_EQ(st.result->Usage.at("openai/gpt").InputTokens, 13);
  EXPECT_EQ(st.result->Usage.at("openai/gpt").OutputTokens, 4);
  EXPECT_EQ(st.result->Usage.at("local"), (TokenUsage{0, 0, 5, 6, 0}));
  // The usage frame with an empty provider and model adds no entry of its own.
  EXPECT_EQ(st.result->Usage.size(), 2u);
}

TEST(DazFrameTest, VersionReadyAndProtocolErrors) {
  Chan<Message> ch(256);
  dazRunState st;
  // Neither line takes effect as sent: the first has another version, so its result is not stored,
  // and the second names another runtime.
  apply(st, ch,
        {R"({"v":2,"type":"result","status":"completed"})", R"({"v":1,"type":"ready","runtime":"other"})"});
  EXPECT_FALSE(st.result);
  EXPECT_FALSE(st.ready);
  EXPECT_EQ(st.protocolError, "daz returned unsupported protocol version 2");
  // The same state is used on, so this shows that a protocol error replaces the version error and
  // that a result is still accepted after both.
  apply(st, ch, {R"({"v":1,"type":"protocol_error","code":"bad","message":"frame"})",
                 R"({"v":1,"type":"result","status":"weird","session_id":"s9","resume_rejected":true})"});
  EXPECT_EQ(st.protocolError, "bad: frame");
  ASSERT_TRUE(st.result);
  EXPECT_EQ(st.result->Status, "weird");  // passed on as sent
  EXPECT_EQ(st.result->SessionID, "s9");
  EXPECT_TRUE(st.result->ResumeRejected);
  // The frame has no "error" member, so the text stays empty and does not become a bare separator.
  EXPECT_EQ(st.result->Error, "");
}

}  // namespace
}  // namespace daz_protocol_test
}  // namespace kelm::agent
