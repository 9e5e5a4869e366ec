/*
 * Pins down how failures turn into what a command prints and the code it exits with. Most tests
 * are tables: a loop builds an error, often wraps it for context, and compares the printed text,
 * class or exit code. Typed errors go in directly or through the wrapping helpers, and FormatError
 * and ExitCodeFor must find them again anywhere in the chain. The output also depends on the
 * process environment, so tests that print errors first fix the locale and debug variables with a
 * guard that lives as long as the test. Expected texts come partly from messageFor and partly from
 * literals, and the literals are what catch a changed wording.
 */
#include "cli/errors.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include "base/context.h"
#include "net/transport_error.h"

namespace kelm::cli {
namespace errors_test {
namespace {

using namespace std::chrono_literals;

// Sets (or clears, for nullopt) environment variables for one test and puts
// the old values back afterwards.
using test::ScopedEnv;

// English, no debug block, whatever the machine running the tests has set.
ScopedEnv neutralEnv() {
  // KELM_DEBUG has to be cleared as well as the locale, because FormatError adds the debug block
  // when that variable is on even if its debug argument is false. Keep the result in a named local
  // for the whole test: a discarded guard would restore the old values at once.
  return ScopedEnv{{"LC_ALL", std::nullopt},
                   {"LC_MESSAGES", std::nullopt},
                   {"LANG", std::nullopt},
                   {"KELM_DEBUG", std::nullopt}};
}

// The method and path are fixed, so tests that compare the full technical text can rely on "GET
// /api/issues/abc". With the default empty body there are no server words to show, and the fixed
// message of the class is printed.
Error httpErr(int status, std::string body = "", bool taskScoped = false) {
  return Error::Make<HTTPError>("GET", "/api/issues/abc", status, std::move(body), taskScoped);
}

TEST(ErrorKindTest, NamesAndNetworkClasses) {
  // The value is a plain int so that the table can also hold numbers that have no enumerator.
  struct Case {
    int value;
    std::string name;
    bool network;
  };
  // The numbers are written out rather than taken from the enumerators, so renumbering a class
  // fails here. The rows 16 and -1 sit just outside both ends of the table and must count as
  // non-network.
  const std::vector<Case> cases = {
      {0, "network_timeout", true},
      {1, "network_dns", true},
      {2, "network_refused", true},
      {3, "network_tls", true},
      {4, "network_offline", true},
      {5, "network_stalled", true},
      {6, "network_tls_handshake_timeout", true},
      {7, "auth_required", false},
      {8, "task_token_rejected", false},
      {9, "forbidden", false},
      {10, "not_found", false},
      {11, "conflict", false},
      {12, "validation", false},
      {13, "rate_limited", false},
      {14, "server_error", false},
      {15, "unknown", false},
      {16, "ErrorKind(16)", false},
      {-1, "ErrorKind(-1)", false},
  };
  for (const Case& c : cases) {
    // ErrorKind has int as its fixed underlying type, so casting 16 or -1 is well defined and
    // keeps the number for printing.
    auto k = static_cast<ErrorKind>(c.value);
    EXPECT_EQ(String(k), c.name) << c.value;
    EXPECT_EQ(IsNetwork(k), c.network) << c.value;
  }
  // A value outside the table speaks with the voice of unknown.
  EXPECT_EQ(messageFor(static_cast<ErrorKind>(42), Language::English),
            "An unexpected error occurred.");
  EXPECT_EQ(messageFor(static_cast<ErrorKind>(42), Language::Chinese), "发生未知错误。");
}

TEST(HTTPErrorTest, StatusDecidesMessageAndExitCode) {
  auto env = neutralEnv();
  struct Case {
    int status;
    bool taskScoped;
    ErrorKind messageKind;
    int exitCode;
  };
  // The two 401 rows differ in message but share exit code 3. HTTPError::Kind() looks at the
  // status alone, so the task-token class has to be chosen from TaskScoped while the message is
  // built. For 403 the flag changes nothing. The rows 418 and 499 show that 4xx statuses without a
  // class of their own fall to Unknown and exit code 1, not to Validation.
  const std::vector<Case> cases = {
      {400, false, ErrorKind::Validation, 5},
      {401, false, ErrorKind::AuthRequired, 3},
      {401, true, ErrorKind::TaskTokenRejected, 3},
      {403, false, ErrorKind::Forbidden, 3},
      {403, true, ErrorKind::Forbidden, 3},
      {404, false, ErrorKind::NotFound, 4},
      {409, false, ErrorKind::Conflict, 1},
      {418, false, ErrorKind::Unknown, 1},
      {422, false, ErrorKind::Validation, 5},
      {429, false, ErrorKind::RateLimited, 1},
      {499, false, ErrorKind::Unknown, 1},
      {500, false, ErrorKind::ServerError, 1},
      {503, false, ErrorKind::ServerError, 1},
  };
  for (const Case& c : cases) {
    Error err = httpErr(c.status, "", c.taskScoped);
    // The body is empty, so even the conflict and validation rows give the fixed class message
    // with no server text in it.
    EXPECT_EQ(FormatError(err, false), messageFor(c.messageKind, Language::English))
        << c.status;
    EXPECT_EQ(ExitCodeFor(err), c.exitCode) << c.status;
    // Wrapping for context must not change either.
    Error wrapped = Wrap(err, "list issues");
    EXPECT_EQ(ExitCodeFor(wrapped), c.exitCode) << c.status;
    EXPECT_EQ(FormatError(wrapped, false), FormatError(err, false)) << c.status;
  }
  // The loop compares FormatError with messageFor, which would still agree if the text itself
  // changed; this literal holds the wording.
  EXPECT_EQ(FormatError(httpErr(418), false), "An unexpected error occurred.");
}

TEST(HTTPErrorTest, TextTrimsBody) {
  // The body is handed over with its blanks and line feed, so the trimming seen in the next check
  // is done by Message() and not by whoever built the error.
  Error err = Error::Make<HTTPError>("POST", "/api/issues", 500, "  boom \n", false);
  EXPECT_EQ(err.Message(), "POST /api/issues returned 500: boom");
  EXPECT_EQ(As<HTTPError>(err)->Kind(), ErrorKind::ServerError);
}

TEST(HTTPErrorTest, ServerMessagePrefixes) {
  auto env = neutralEnv();
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // A sentence is preferred to a machine code: "title_required" is shown when it stands alone, but
  // gives way to "Title is required" when both are present. For 400 and 422 the text follows
  // "Invalid request: ", for 409 "Request conflict: ". An empty body, a body that is not JSON, a
  // number in place of a string and a blank string all lead back to the fixed class message.
  const std::vector<Case> cases = {
      {422, R"({"error":"title_required"})", "Invalid request: title_required"},
      {422, R"({"error":"title_required","message":"Title is required"})",
       "Invalid request: Title is required"},
      {400, R"(  {"detail":"  Bad due date  "} )", "Invalid request: Bad due date"},
      {409, R"({"error":"already_exists","title":"Issue exists"})",
       "Request conflict: Issue exists"},
      {409, "", messageFor(ErrorKind::Conflict, Language::English)},
      {400, "not json at all", messageFor(ErrorKind::Validation, Language::English)},
      {400, R"({"error": 12, "message": "   "})",
       messageFor(ErrorKind::Validation, Language::English)},
      // Only conflict and validation carry the server's words.
      {404, R"({"message":"Issue gone"})", messageFor(ErrorKind::NotFound, Language::English)},
      {500, R"({"message":"db down"})", messageFor(ErrorKind::ServerError, Language::English)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatError(httpErr(c.status, c.body), false), c.want) << c.body;
  }
}

TEST(ServerMessageTest, ExtractAndCode) {
  struct Case {
    std::string body;
    std::string message;
    std::string code;
  };
  // The whole body must be one JSON object: an array, broken JSON or text after the closing brace
  // yields nothing. If error and message both look like codes, as with "bad_thing" and "ok_too",
  // the one from error is returned. The code field is read separately and accepted only as a
  // string in machine-code form, so "Not A Code", 42 and "" give no code.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"[1,2]", "", ""},
      {"{broken", "", ""},
      {R"({"a":1} trailing)", "", ""},
      {R"({"error":"bad_thing","message":"ok_too"})", "bad_thing", ""},
      {R"({"error":"bad_thing","detail":"A sentence."})", "A sentence.", ""},
      {R"({"title":"Title Case"})", "Title Case", ""},
      {R"({"error":"","message":" x "})", "x", ""},
      {R"({"code":"autopilot.disabled","error":"nope"})", "nope", "autopilot.disabled"},
      {R"({"code":"Not A Code"})", "", ""},
      {R"({"code":42})", "", ""},
      {R"({"code":""})", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractServerMessage(c.body), c.message) << c.body;
    // The extra wrap checks that the HTTP error is searched for down the chain, not just at the
    // top.
    EXPECT_EQ(ServerErrorCode(Wrap(httpErr(422, c.body), "ctx")), c.code) << c.body;
  }
  // The code must come from the body of an HTTPError; a plain error whose text happens to be the
  // same JSON has none.
  EXPECT_EQ(ServerErrorCode(Error::New(R"({"code":"x"})")), "");
}

TEST(MachineCodeTest, Characters) {
  // Lower-case letters, digits, dot, underscore and hyphen pass. One upper-case letter, blank,
  // slash or non-ASCII character is enough to make the text count as prose, and the empty string
  // is not a code either.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},     {"abc", true},   {"a.b_c-9", true}, {"Abc", false},
      {"a b", false},  {"a/b", false},  {"é", false},      {"404", true},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(looksLikeMachineCode(s), want) << s;
}

TEST(LanguageTest, FirstNonEmptyVariableDecides) {
  struct Case {
    std::optional<std::string> lcAll, lcMessages, lang;
    Language want;
  };
  // A variable holding just blanks counts as empty and passes the choice on, as in the third row.
  // Any other value settles it, even one that names no Chinese locale: "C" in LC_ALL gives English
  // although LANG is zh_CN. The value " ZH_tw " shows that surrounding blanks and letter case are
  // ignored.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, Language::English},
      {std::nullopt, std::nullopt, "zh_CN.UTF-8", Language::Chinese},
      {"  ", "", "zh_CN.UTF-8", Language::Chinese},
      {"C", std::nullopt, "zh_CN.UTF-8", Language::English},
      {std::nullopt, "en_US.UTF-8", "zh_CN.UTF-8", Language::English},
      {std::nullopt, " ZH_tw ", "en_US", Language::Chinese},
      {"zh", "en_US", "en_US", Language::Chinese},
  };
  for (const Case& c : cases) {
    // The guard is built inside the loop, so each row's variables are put back before the next row
    // sets its own.
    ScopedEnv env{{"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}};
    EXPECT_EQ(DetectLanguage(), c.want)
        << c.lcAll.value_or("-") << "/" << c.lcMessages.value_or("-") << "/"
        << c.lang.value_or("-");
  }
}

TEST(LanguageTest, ChineseMessagesUnderChineseLocale) {
  // LC_MESSAGES is set but empty here, so the decision falls through to LANG.
  ScopedEnv env{{"LC_ALL", std::nullopt},
                {"LC_MESSAGES", ""},
                {"LANG", "zh_CN.UTF-8"},
                {"KELM_DEBUG", std::nullopt}};
  EXPECT_EQ(FormatError(httpErr(404), false),
            "未找到请求的资源。请核对 ID，或运行对应的 list 命令查看当前 workspace 中已有的内容。");
  // The Chinese prefix ends in a full-width colon with no blank after it, unlike the English ": ".
  // The server's own words are inserted untranslated.
  EXPECT_EQ(FormatError(httpErr(409, R"({"message":"标题重复"})"), false), "请求冲突：标题重复");
  EXPECT_EQ(FormatError(httpErr(422, R"({"error":"title_required"})"), false),
            "请求无效：title_required");
  Error net = Error::Make<NetworkError>(ErrorKind::NetworkRefused, "GET /api/me",
                                        Error::New("connection refused"));
  EXPECT_EQ(FormatError(net, false), "无法连接到 Tevalon 服务器。请确认服务器地址正确且网络可达。");
  // Every class has its own Chinese text, distinct from the English one.
  for (int k = 0; k <= 15; ++k) {
    // The loop runs over the numeric values up to 15, which is Unknown; a class added after it is
    // not covered until the bound is raised.
    auto kind = static_cast<ErrorKind>(k);
    std::string zh = messageFor(kind, Language::Chinese);
    EXPECT_FALSE(zh.empty()) << k;
    EXPECT_NE(zh, messageFor(kind, Language::English)) << k;
  }
  // A ready-made message is printed as given in every language.
  EXPECT_EQ(FormatError(WithUserMessage("Use --force.", httpErr(409)), false), "Use --force.");
}

TEST(HandshakeMessageTest, NamesTheSetting) {
  // A user can act on this message only if it names the settings to change, so both variable names
  // must survive translation. The first is taken from the shared constant, which keeps the text
  // and the network layer on the same name.
  for (Language lang : {Language::English, Language::Chinese}) {
    std::string m = messageFor(ErrorKind::NetworkTLSHandshakeTimeout, lang);
    EXPECT_NE(m.find(std::string(kTLSSmallHandshakeSetting)), std::string::npos);
    EXPECT_NE(m.find("KELM_HTTP_TIMEOUT"), std::string::npos);
  }
  EXPECT_TRUE(messageFor(ErrorKind::NetworkTLSHandshakeTimeout, Language::English)
                  .starts_with("TLS handshake timed out: "));
}

TEST(DebugTest, Switch) {
  // After trimming and ignoring case, an empty value, "0", "no", "off" and "false" mean off.
  // Anything else turns debugging on, including words with no special meaning such as "verbose".
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false},     {" 0 ", false}, {"no", false},
      {"OFF", false},        {"False", false}, {"1", true},   {"yes", true},
      {"true", true},        {"verbose", true},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env{{"KELM_DEBUG", value}};
    EXPECT_EQ(debugEnabled(), want) << value.value_or("<unset>");
  }
}

TEST(DebugTest, BlockForHTTPError) {
  auto env = neutralEnv();
  Error err = Wrap(Error::Make<HTTPError>("POST", "/api/issues", 400, " <html>bad</html> ", false),
                   "create issue");
  // The order is the user message, a blank line, the full error chain with its "create issue"
  // context, then one line with the HTTP fields. The body is trimmed in both debug lines.
  const std::string want =
      messageFor(ErrorKind::Validation, Language::English) +
      "\n\n[debug] create issue: POST /api/issues returned 400: <html>bad</html>"
      "\n[debug] http: POST /api/issues status=400 body=<html>bad</html>";
  EXPECT_EQ(FormatError(err, true), want);
  {
    // Sits on top of the neutral environment for this block alone, to show that the variable gives
    // the same output as the argument. At the closing brace KELM_DEBUG is cleared again, which the
    // last check of the test depends on.
    ScopedEnv dbg{{"KELM_DEBUG", "1"}};
    EXPECT_EQ(FormatError(err, false), want);
  }
  EXPECT_EQ(FormatError(err, false), messageFor(ErrorKind::Validation, Language::English));
}

TEST(DebugTest, BlockForNetworkError) {
  auto env = neutralEnv();
  // The quotes in the path are there for escaping: the chain line shows them as they are, while
  // the quoted op field must put a backslash before each.
  Error err = Error::Make<NetworkError>(ErrorKind::NetworkRefused, "GET /api/\"me\"",
                                        Error::New("dial tcp: connection refused"));
  EXPECT_EQ(debugDetail(err),
            "[debug] GET /api/\"me\": dial tcp: connection refused\n"
            "[debug] network: op=\"GET /api/\\\"me\\\"\" kind=network_refused "
            "cause=dial tcp: connection refused");
}

TEST(FormatErrorTest, OfflineClassNamesItsCause) {
  auto env = neutralEnv();
  const std::string offline = messageFor(ErrorKind::NetworkOffline, Language::English);
  // This text matches none of the timeout, DNS, refused or TLS patterns, so wrapTransport files it
  // as offline, the fallback class.
  Error scheme = wrapTransport("GET /api/me", Error::New("unsupported protocol scheme \"file\""));
  // Stops the test if the error was not taken for a network failure, since the cause line checked
  // below would then make no sense.
  ASSERT_EQ(ExitCodeFor(scheme), 2);
  EXPECT_EQ(FormatError(scheme, false), offline + "\nCause: unsupported protocol scheme \"file\"");
  // Classes whose message already names the cause stay one line.
  Error refused = Error::Make<NetworkError>(ErrorKind::NetworkRefused, "GET /x", Error::New("connection refused"));
  EXPECT_EQ(FormatError(refused, false), messageFor(ErrorKind::NetworkRefused, Language::English));
  // A ready user message wins over the cause line.
  EXPECT_EQ(FormatError(WithUserMessage("Sign-in failed.", scheme), false), "Sign-in failed.");
  {
    // Setting LANG is enough because the outer guard has cleared LC_ALL and LC_MESSAGES, which
    // would otherwise come first.
    ScopedEnv zh{{"LANG", "zh_CN.UTF-8"}};
    EXPECT_EQ(FormatError(scheme, false), messageFor(ErrorKind::NetworkOffline, Language::Chinese) +
                                              "\n原因：unsupported protocol scheme \"file\"");
  }
}

TEST(FormatErrorTest, ServerTextLosesItsControlCharacters) {
  auto env = neutralEnv();
  Error err = httpErr(422, "{\"message\": \"bad \\u001b]0;title\\u0007 \\u009b2J\"}");
  EXPECT_EQ(FormatError(err, false), "Invalid request: bad \\x1b]0;title\\x07 \\u009b2J");
  // The debug block repeats the server's body, so it needs the same check as the message. Line
  // feeds are let through because they separate the lines of the block.
  std::string withDebug = FormatError(err, true);
  for (char c : withDebug) {
    unsigned char b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b >= 0x20 || c == '\n') << "raw control byte " << int(b);
  }
  // Plain error texts carrying raw bytes are escaped too.
  EXPECT_EQ(FormatError(Error::New("tag v1\x1b[2J"), false), "tag v1\\x1b[2J");
}

TEST(ExitCodeTest, Chains) {
  auto env = neutralEnv();
  Error net = Error::Make<NetworkError>(ErrorKind::NetworkTimeout, "GET /x", Error::New("t"));
  // Stands for the failure of a JSON decoder: the answer arrived in full, so it must not be
  // reported as a network problem.
  Error malformed = Error::New("invalid character 'x' looking for beginning of value");
  struct Case {
    std::string name;
    Error err;
    int code;
  };
  // A ready message changes what is printed but not the exit code, so the one laid over a 404
  // still gives 4. The joined row needs a search through every branch, as its first member is a
  // plain error and the 403 comes second. The malformed body passes through wrapBodyRead unchanged
  // and ends with the general code 1.
  const std::vector<Case> cases = {
      {"nil", Error(), 0},
      {"plain", Error::New("boom"), 1},
      {"network", net, 2},
      {"wrapped network", Wrap(net, "list issues"), 2},
      {"user message over 404", WithUserMessage("Issue not found.", httpErr(404)), 4},
      {"user message over plain", WithUserMessage("Nope.", Error::New("x")), 1},
      {"user message unless network over 404",
       WithUserMessageUnlessNetwork("Sign-in failed.", httpErr(404)), 4},
      {"joined http", Join({Error::New("a"), httpErr(403)}), 3},
      {"malformed body", wrapBodyRead("GET /x", malformed), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitCodeFor(c.err), c.code) << c.name;
  // With no error there is nothing to print, not even an empty debug block when debugging is asked
  // for.
  EXPECT_EQ(FormatError(Error(), true), "");
  EXPECT_EQ(FormatError(Error::New("  something broke \n"), false), "something broke");
  EXPECT_EQ(FormatError(wrapBodyRead("GET /x", malformed), false), malformed.Message());
}

TEST(UserMessageTest, Wrappers) {
  auto env = neutralEnv();
  // No error in means no error out, so a caller can wrap a result without testing it first.
  EXPECT_FALSE(WithUserMessage("m", Error()));
  EXPECT_FALSE(WithUserMessageUnlessNetwork("m", Error()));

  // The network error lies beneath a context wrap, so the helper has to look down the chain to
  // recognise it.
  Error net = Wrap(Error::Make<NetworkError>(ErrorKind::NetworkDNS, "GET /x", Error::New("dns")),
                   "login");
  Error kept = WithUserMessageUnlessNetwork("Sign-in failed.", net);
  // The error comes back as it was, with the "login" context still on it, rather than inside a new
  // wrapper.
  EXPECT_EQ(kept, net);
  EXPECT_EQ(FormatError(kept, false), messageFor(ErrorKind::NetworkDNS, Language::English));

  Error um = WithUserMessageUnlessNetwork("Sign-in failed.", httpErr(404));
  EXPECT_EQ(FormatError(um, false), "Sign-in failed.");
  // The technical text joins the ready message and its cause with ": ", hence the full stop
  // followed by a colon. It ends in a blank because the HTTP body is empty.
  EXPECT_EQ(um.Message(), "Sign-in failed.: GET /api/issues/abc returned 404: ");
  // Without a cause the separator is left out too.
  EXPECT_EQ(Error::Make<UserMessageError>("Only this.", Error()).Message(), "Only this.");
}

Error transport(net::TransportErrorKind kind, std::string op, std::string text) {
  return net::MakeTransportError(kind, std::move(op), std::move(text));
}

TEST(ClassifyTest, Table) {
  // The cause reads like a cancellation, which would be classed as offline if the text were looked
  // at before the StallError type.
  Error stall = Error::Make<StallError>(15s, 10, "GET /x", Error::New("operation canceled"));
  struct Case {
    std::string name;
    Error err;
    ErrorKind want;
  };
  // The order of the checks matters. "TLS handshake timeout" also contains the word timeout, so
  // the handshake test must win over the general one. Text matching ignores case, as "Connection
  // refused" shows. A cancellation is offline and not a timeout, even during the handshake. In the
  // typed rows the texts are vague or misleading on purpose: "deadline" with the handshake kind
  // must still give the handshake class.
  const std::vector<Case> cases = {
      {"nil", Error(), ErrorKind::Unknown},
      {"stall wins over its cause text", Wrap(stall, "read body"), ErrorKind::NetworkStalled},
      {"deadline sentinel", Wrap(ErrDeadlineExceeded(), "get"), ErrorKind::NetworkTimeout},
      {"handshake text", Error::New("net/http: TLS handshake timeout"),
       ErrorKind::NetworkTLSHandshakeTimeout},
      {"timed out text", Error::New("read: connection timed out"), ErrorKind::NetworkTimeout},
      {"timeout text", Error::New("i/o timeout"), ErrorKind::NetworkTimeout},
      {"no such host", Error::New("dial tcp: lookup x.invalid: no such host"),
       ErrorKind::NetworkDNS},
      {"name resolution", Error::New("Temporary failure in name resolution"),
       ErrorKind::NetworkDNS},
      {"refused", Error::New("dial tcp 127.0.0.1:1: Connection refused"),
       ErrorKind::NetworkRefused},
      {"x509", Error::New("x509: certificate signed by unknown authority"),
       ErrorKind::NetworkTLS},
      {"tls alert", Error::New("remote error: tls: bad record mac"), ErrorKind::NetworkTLS},
      {"cancelled", Wrap(ErrCanceled(), "get"), ErrorKind::NetworkOffline},
      {"anything else", Error::New("network is unreachable"), ErrorKind::NetworkOffline},
      // Typed failures of the network layer go by their kind, not their text.
      {"transport dns", Wrap(transport(net::TransportErrorKind::kDNS, "lookup x.invalid", "bad"), "get"),
       ErrorKind::NetworkDNS},
      {"transport refused", transport(net::TransportErrorKind::kRefused, "dial 127.0.0.1:1", "x"),
       ErrorKind::NetworkRefused},
      {"transport tls", transport(net::TransportErrorKind::kTLS, "tls handshake", "bad cert"),
       ErrorKind::NetworkTLS},
      {"transport handshake timeout",
       transport(net::TransportErrorKind::kTLSHandshakeTimeout, "tls handshake", "deadline"),
       ErrorKind::NetworkTLSHandshakeTimeout},
      {"transport timeout", transport(net::TransportErrorKind::kTimeout, "read response headers", "slow"),
       ErrorKind::NetworkTimeout},
      {"transport cancelled during handshake",
       transport(net::TransportErrorKind::kCanceled, "tls handshake", "context canceled"),
       ErrorKind::NetworkOffline},
      {"transport offline with timeout-ish text",
       transport(net::TransportErrorKind::kOffline, "read response body", "unexpected EOF"),
       ErrorKind::NetworkOffline},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyNetworkError(c.err), c.want) << c.name;
}

TEST(WrapTest, TransportAndBodyRead) {
  EXPECT_FALSE(wrapTransport("GET /x", Error()));
  EXPECT_FALSE(wrapBodyRead("GET /x", Error()));

  Error sent = wrapTransport("GET /base/api/me", Error::New("connection refused"));
  const NetworkError* ne = As<NetworkError>(sent);
  // Must be an ASSERT, because the pointer is dereferenced right after.
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->Kind, ErrorKind::NetworkRefused);
  EXPECT_EQ(sent.Message(), "GET /base/api/me: connection refused");
  // An empty op drops its separator as well, leaving just the cause.
  EXPECT_EQ(Error::Make<NetworkError>(ErrorKind::NetworkOffline, "", Error::New("c")).Message(),
            "c");

  struct Case {
    std::string name;
    Error err;
    bool network;
  };
  // Stalls, expired deadlines, cancellations and typed transport failures mean the body did not
  // arrive whole, so they become network errors. A parse error says something about the content
  // and stays what it was.
  const std::vector<Case> cases = {
      {"stall", Error::Make<StallError>(1s, 1, "", Error::New("x")), true},
      {"deadline", ErrDeadlineExceeded(), true},
      {"cancel", Wrap(ErrCanceled(), "read"), true},
      {"broken body", transport(net::TransportErrorKind::kOffline, "read response body", "unexpected EOF"), true},
      {"malformed json", Error::New("parse error at line 1"), false},
  };
  for (const Case& c : cases) {
    Error got = wrapBodyRead("GET /x", c.err);
    EXPECT_EQ(As<NetworkError>(got) != nullptr, c.network) << c.name;
    if (!c.network) {
      // Beyond not being a network error, the result must equal the input, with no context added.
      EXPECT_EQ(got, c.err) << c.name;
    }
  }
}

TEST(StallErrorTest, Text) {
  struct Case {
    std::chrono::nanoseconds idle;
    int64_t bytes;
    std::string op;
    std::string want;
  };
  // The idle time is printed in the largest units that fit: 90s becomes 1m30s, and 2h keeps its
  // zero parts as 2h0m0s. Fractions stay in seconds from one second up, so 1500ms is 1.5s, while
  // 500ms is shown in milliseconds. An empty op leaves out the leading "op: ".
  const std::vector<Case> cases = {
      {15s, 1024, "GET /api/skills/x", "GET /api/skills/x: transfer stalled: no data received for 15s after 1024 bytes"},
      {90s, 0, "", "transfer stalled: no data received for 1m30s after 0 bytes"},
      {1500ms, 7, "", "transfer stalled: no data received for 1.5s after 7 bytes"},
      {500ms, 7, "", "transfer stalled: no data received for 500ms after 7 bytes"},
      {2h, 7, "", "transfer stalled: no data received for 2h0m0s after 7 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Error::Make<StallError>(c.idle, c.bytes, c.op, Error::New("cause")).Message(),
              c.want);
  }
  Error cause = Error::New("cause");
  // Is reaches the cause through Unwrap, so callers can still test for the original error under a
  // stall.
  EXPECT_TRUE(Is(Error::Make<StallError>(1s, 0, "", cause), cause));
}

}  // namespace
}  // namespace errors_test
}  // namespace kelm::cli
