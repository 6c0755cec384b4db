#include "quellin/quellin.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "quellin/internal/reply.hpp"
#include "tavrin/core/errors.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/test_helpers.hpp"
#include "tests/support/tls_server.hpp"

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using tavrin::testing::LoopbackServer;
using tavrin::testing::ok_json;
using tavrin::testing::Reply;
using tavrin::testing::reply_with;
using tavrin::testing::run;
using tavrin::testing::tls_file;
using tavrin::testing::TlsServer;
using tavrin::testing::TrustOnly;
using namespace std::chrono_literals;

const Json kHeaders = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-1"}};
const Json kPayload = {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "你好"}}}}};

LoopbackServer answering(std::string bytes, Reply::Then then = Reply::Then::kClose) {
  return LoopbackServer([bytes, then](const std::string&) { return Reply{bytes, then}; });
}

TEST(AsyncCallApi, SendsRequestLineHostHeadersInOrderLengthAndBody) {
  auto server = answering(ok_json(R"({"ok":true})"));
  const Json headers = {{"X-B", "2"}, {"Authorization", "Bearer  k "}, {"a-lower", ""}};
  const Json reply =
      run(quellin::async_call_api(server.url("/v1/chat?q=1&r=%20"), headers, kPayload));
  EXPECT_EQ(reply, Json({{"ok", true}}));
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"你好"}]})";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /v1/chat?q=1&r=%20 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "X-B: 2\r\n"
                "Authorization: Bearer  k \r\n"
                "a-lower: \r\n"
                "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "\r\n" +
                body);
}

TEST(AsyncCallApi, EmptyPathBecomesSlashAndAGivenHostReplacesTheOwn) {
  auto server = answering(ok_json("{}"));
  quellin::ClientTimeout unlimited;
  unlimited.total = unlimited.sock_read = std::chrono::milliseconds::max();
  run(quellin::async_call_api(server.url(""), {{"A", "1"}, {"host", "api.example"}}, Json::object(),
                              unlimited));
  EXPECT_EQ(server.requests()[0],
            "POST / HTTP/1.1\r\nA: 1\r\nhost: api.example\r\nContent-Length: 2\r\n\r\n{}");
}

struct FramingCase {
  const char* name;
  std::string bytes;
  Reply::Then then;
};

TEST(AsyncCallApi, DecodesEveryBodyFraming) {
  const std::string json = R"({"choices":[{"message":{"content":"x"}}]})";
  const std::vector<FramingCase> cases = {
      {"content-length, closed", ok_json(json), Reply::Then::kClose},
      {"content-length, kept alive", ok_json(json), Reply::Then::kKeepOpen},
      {"chunked, kept alive",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + json.substr(0, 5) + "\r\n" +
           [&] {
             std::string rest = json.substr(5);
             char size[16];
             std::snprintf(size, sizeof size, "%zx", rest.size());
             return std::string(size) + "\r\n" + rest + "\r\n0\r\n\r\n";
           }(),
       Reply::Then::kKeepOpen},
      {"delimited by close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + json,
       Reply::Then::kClose},
      {"HTTP/1.0", "HTTP/1.0 201 Created\r\n\r\n" + json, Reply::Then::kClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = answering(c.bytes, c.then);
    EXPECT_EQ(run(quellin::async_call_api(server.url(), kHeaders, kPayload)), Json::parse(json));
    if (c.then == Reply::Then::kKeepOpen) {
      EXPECT_TRUE(server.wait_closed_by_client(1));
    }
  }
}

TEST(AsyncCallApi, InterimRepliesAreReadPastToTheFinalOne) {
  const std::string interim =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  auto server = answering(interim + ok_json(R"({"final":true})"), Reply::Then::kKeepOpen);
  EXPECT_EQ(run(quellin::async_call_api(server.url(), kHeaders, kPayload)),
            Json({{"final", true}}));
  EXPECT_EQ(quellin::internal::parse_reply(interim + ok_json("[1]")), Json::parse("[1]"));
  // 101 would switch protocols, which no request asks for: it is the reply, and a failure.
  auto switching =
      answering("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
                Reply::Then::kKeepOpen);
  tavrin::testing::expect_error<quellin::HttpError>(
      [&] { run(quellin::async_call_api(switching.url(), kHeaders, kPayload)); },
      "HTTP status 101 Switching Protocols: ");
}

TEST(AsyncCallApi, ErrorStatusIsHttpErrorWithoutRequestHeaders) {
  const std::string long_body(3000, 'e');
  struct Case {
    std::string status_line;
    std::string body;
    unsigned status;
    std::string reason;
  };
  for (const Case& c :
       std::vector<Case>{{"404 Not Found", R"({"error":"no model"})", 404, "Not Found"},
                         {"500 Internal Server Error", long_body, 500, "Internal Server Error"},
                         {"302 Found", "", 302, "Found"}}) {
    SCOPED_TRACE(c.status_line);
    auto server = answering(reply_with(c.status_line, c.body));
    try {
      run(quellin::async_call_api(server.url(), kHeaders, kPayload));
      ADD_FAILURE() << "no HttpError";
    } catch (const quellin::HttpError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.body(), c.body.substr(0, 1024));
      EXPECT_EQ(std::string(e.what()).find("sk-1"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("HTTP status " + std::to_string(c.status)),
                std::string::npos);
    }
  }
}

TEST(AsyncCallApi, SuccessBodyThatIsNotJsonIsValueErrorWithStatusAndStart) {
  auto server =
      answering(reply_with("200 OK", "<html>\x1b[31m" + std::string(300, 'x'), "text/html"));
  try {
    run(quellin::async_call_api(server.url(), kHeaders, kPayload));
    FAIL() << "no ValueError";
  } catch (const quellin::ValueError& e) {
    const std::string expected =
        R"(reply of status 200 is not JSON: "<html>\x1b[31m)" + std::string(189, 'x') + "...\"";
    EXPECT_EQ(e.what(), expected);
  }
}

// A server that echoes the request, headers and all, in its reply.
LoopbackServer echoing(std::string status_line) {
  return LoopbackServer([status_line](const std::string& request) {
    return Reply{reply_with(status_line, request, "text/plain")};
  });
}

const Json kSecretHeaders = {{"Authorization", "Bearer SECRETKEY123"},
                             {"X-Api-Key", "other-secret"},
                             {"Content-Type", "application/json"}};

void expect_no_secret(const std::string& text) {
  for (const char* secret : {"SECRETKEY123", "SECRETKEY", "other-secret", "application/json"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST(AsyncCallApi, AnEchoedRequestIsQuotedWithEveryHeaderValueReplaced) {
  auto server = echoing("401 Unauthorized");
  try {
    run(quellin::async_call_api(server.url(), kSecretHeaders, kPayload));
    FAIL() << "no HttpError";
  } catch (const quellin::HttpError& e) {
    EXPECT_EQ(e.status(), 401u);
    expect_no_secret(e.body());
    expect_no_secret(e.what());
    EXPECT_NE(e.body().find("\r\nAuthorization: ***\r\nX-Api-Key: ***\r\nContent-Type: ***\r\n"),
              std::string::npos)
        << e.body();
    EXPECT_NE(std::string(e.what()).find("Authorization: ***"), std::string::npos) << e.what();
  }
  auto not_json = echoing("200 OK");
  try {
    run(quellin::async_call_api(not_json.url(), kSecretHeaders, kPayload));
    FAIL() << "no ValueError";
  } catch (const quellin::ValueError& e) {
    expect_no_secret(e.what());
    EXPECT_NE(std::string(e.what()).find("Authorization: ***"), std::string::npos) << e.what();
  }
}

TEST(AsyncCallApi, TheKeyAloneInReasonOrBodyIsReplacedEvenWhereTheBodyIsCut) {
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
  };
  const std::string padding(1020, 'p');
  const std::vector<Case> cases = {
      {"key in the body", reply_with("401 Unauthorized", R"({"error":"bad key SECRETKEY123"})"),
       R"({"error":"bad key ***"})"},
      {"key across the cut", reply_with("403 Forbidden", padding + "SECRETKEY123 and more"),
       padding + "*** "},
      {"key as the reason", reply_with("429 SECRETKEY123", ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = answering(c.reply);
    try {
      run(quellin::async_call_api(server.url(), kSecretHeaders, kPayload));
      ADD_FAILURE() << "no HttpError";
    } catch (const quellin::HttpError& e) {
      EXPECT_EQ(e.body(), c.body);
      expect_no_secret(e.reason());
      expect_no_secret(e.what());
    }
  }
}

struct BadArgumentCase {
  const char* name;
  std::string url;
  Json headers;
  std::string message;
  bool type_error;
};

TEST(AsyncCallApi, BadArgumentsSendNothing) {
  auto server = answering(ok_json("{}"));
  const std::string url = server.url();
  const std::vector<BadArgumentCase> cases = {
      {"CR LF in a value",
       url,
       {{"Authorization", "Bearer k\r\nX-Evil: 1"}},
       R"(header "Authorization" value holds CR, LF or NUL)",
       false},
      {"NUL in a value",
       url,
       {{"A", std::string("a\0b", 3)}},
       R"(header "A" value holds CR, LF or NUL)",
       false},
      {"LF in a name",
       url,
       {{"X\nEvil", "1"}},
       R"(header name "X\x0aEvil" is not an HTTP token)",
       false},
      {"colon in a name",
       url,
       {{"X: y", "1"}},
       R"(header name "X: y" is not an HTTP token)",
       false},
      {"empty name", url, {{"", "1"}}, R"(header name "" is not an HTTP token)", false},
      {"own length",
       url,
       {{"content-length", "0"}},
       R"(header "content-length" is set by the transport)",
       false},
      {"own framing",
       url,
       {{"Transfer-Encoding", "chunked"}},
       R"(header "Transfer-Encoding" is set by the transport)",
       false},
      {"number value", url, {{"X", 1}}, R"(header "X" must be text, not number)", true},
      {"headers a list", url, Json::array({"X"}), "headers must be a mapping, not array", true},
      {"headers null", url, nullptr, "headers must be a mapping, not null", true},
      {"ftp scheme", "ftp://127.0.0.1/", Json::object(),
       R"(url scheme must be http or https, not "ftp")", false},
      {"relative", "/v1/chat", Json::object(), R"(url is not an absolute URL: "/v1/chat")", false},
      // Cut to 40 bytes, but never inside a character: "é" would straddle the limit.
      {"long relative", "/" + std::string(38, 'a') + "\xC3\xA9z", Json::object(),
       "url is not an absolute URL: \"/" + std::string(38, 'a') + "...\"", false},
      {"no host", "http:///x", Json::object(), R"(url has no host: "http:///x")", false},
      {"user info", "http://u:secret@127.0.0.1/", Json::object(),
       "url must not carry user information", false},
      {"port out of range", "http://127.0.0.1:70000/", Json::object(),
       R"(url port is out of range: "70000")", false},
      // Boost.URL alone reads this one as 34463.
      {"port that wraps around", "http://127.0.0.1:99999/", Json::object(),
       R"(url port is out of range: "99999")", false},
      {"empty port", "http://127.0.0.1:/v1", Json::object(), R"(url port after ":" is empty)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(quellin::async_call_api(c.url, c.headers, kPayload));
      ADD_FAILURE() << "accepted";
    } catch (const quellin::TypeError& e) {
      EXPECT_TRUE(c.type_error);
      EXPECT_EQ(e.what(), c.message);
    } catch (const quellin::ValueError& e) {
      EXPECT_FALSE(c.type_error);
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(RequireEndpointUrl, AcceptsEveryHttpAndHttpsEndpoint) {
  for (const char* url : {"http://127.0.0.1:1/v1", "https://api.example.com/v1?x=1",
                          "http://[::1]:65535", "HTTP://localhost:00080/"}) {
    EXPECT_NO_THROW(quellin::require_endpoint_url(url)) << url;
  }
}

TEST(RequireEndpointUrl, NamesTheBadPartWithoutCredentialsOrQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:65536/v1", R"(url port is out of range: "65536")"},
      {"http://127.0.0.1:0/v1", R"(url port is out of range: "0")"},
      {"http://h:123456789012345678901234567890/", R"(url port is out of range: )"
                                                   R"("123456789012345678901234567890")"},
      {"https://h:/v1", R"(url port after ":" is empty)"},
      {"file:///etc/passwd", R"(url scheme must be http or https, not "file")"},
      {"http://user:sk-secret@h/v1", "url must not carry user information"},
      // Not a URL at all (a blank in the password): what stands before the '@' is hidden.
      {"http://user:p ss@h/v1?key=sk-secret", R"(url is not an absolute URL: "http://***@h/v1")"},
      {"localhost:8080/v1", R"(url scheme must be http or https, not "localhost")"},
      {"http:///v1?key=sk-secret", R"(url has no host: "http:///v1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    tavrin::testing::expect_error<quellin::ValueError>(
        [&] { quellin::require_endpoint_url(c.first); }, c.second);
  }
}

TEST(AsyncCallApi, ArgumentErrorsAreCaughtAsTavrinsOwn) {
  EXPECT_THROW(run(quellin::async_call_api("gopher://x/", kHeaders, kPayload)), tavrin::ValueError);
  EXPECT_THROW(run(quellin::async_call_api("http://127.0.0.1/", Json::array(), kPayload)),
               tavrin::TypeError);
}

TEST(AsyncCallApi, PayloadWithInvalidUtf8IsValueError) {
  auto server = answering(ok_json("{}"));
  EXPECT_THROW(run(quellin::async_call_api(server.url(), kHeaders, Json("\xff"))),
               quellin::ValueError);
  EXPECT_TRUE(server.requests().empty());
}

TEST(AsyncCallApi, ConnectionRefusedNamesTheAddress) {
  const auto port = std::to_string(tavrin::testing::unused_port());
  try {
    run(quellin::async_call_api("http://127.0.0.1:" + port + "/", kHeaders, kPayload));
    FAIL() << "connected";
  } catch (const quellin::TransportError& e) {
    EXPECT_EQ(e.code(), asio::error::connection_refused);
    // The code stays; the asio source line that detected the failure does not. Between the two,
    // the C library's wording of the code.
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("quellin: connect to 127.0.0.1:" + port + ": ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(" [system:111]")) << message;
  }
}

struct BrokenReplyCase {
  const char* name;
  std::string bytes;
  std::string message_start;
};

TEST(AsyncCallApi, BrokenRepliesAreTransportErrors) {
  const std::vector<BrokenReplyCase> cases = {
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"choices\":",
       "quellin: connection closed before the reply ended"},
      {"closed mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"a\"",
       "quellin: connection closed before the reply ended"},
      {"closed before a status", "", "quellin: connection closed before the reply ended"},
      {"closed after an interim reply", "HTTP/1.1 100 Continue\r\n\r\n",
       "quellin: connection closed before the reply ended"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "quellin: malformed reply"},
      {"body over 64 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n{",
       "quellin: reply body over 64 MiB"},
      {"header over 64 KiB",
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70 * 1024, 'h') + "\r\n\r\n{}",
       "quellin: malformed reply"},
      {"endless chunk line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(200 * 1024, 'x'),
       "quellin: malformed reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = answering(c.bytes);
    try {
      run(quellin::async_call_api(server.url(), kHeaders, kPayload));
      ADD_FAILURE() << "accepted";
    } catch (const quellin::TransportError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(c.message_start, 0), 0u) << what;
      EXPECT_EQ(what.find("/usr/include"), std::string::npos) << what;
      EXPECT_EQ(what.find(" at "), std::string::npos) << what;
    }
  }
}

TEST(AsyncCallApi, StalledServerRunsIntoTheReadLimit) {
  auto server = answering("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{", Reply::Then::kKeepOpen);
  quellin::ClientTimeout timeout;
  timeout.sock_read = 200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run(quellin::async_call_api(server.url(), kHeaders, kPayload, timeout)),
               quellin::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(server.wait_closed_by_client(1));
}

TEST(AsyncCallApi, TrickleWithinReadLimitStillEndsAtTotal) {
  // Each read is quick, but the server never finishes: only `total` ends it.
  auto server = answering("", Reply::Then::kKeepOpen);
  quellin::ClientTimeout timeout;
  timeout.total = 300ms;
  const auto start = std::chrono::steady_clock::now();
  try {
    run(quellin::async_call_api(server.url(), kHeaders, kPayload, timeout));
    FAIL() << "no timeout";
  } catch (const quellin::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("quellin: read the reply from 127.0.0.1:", 0), 0u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(AsyncCallApi, CancellationClosesTheConnectionAndEndsTheCall) {
  auto server = answering("", Reply::Then::kKeepOpen);
  asio::io_context context;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(context, quellin::async_call_api(server.url(), kHeaders, kPayload),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Json) {
                   failure = e;
                   done = true;
                 }));
  while (server.requests().empty()) context.run_for(10ms);
  cancel.emit(asio::cancellation_type::terminal);
  context.run_for(2s);
  ASSERT_TRUE(done);
  try {
    std::rethrow_exception(failure);
  } catch (const quellin::TransportError& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(server.wait_closed_by_client(1));
}

TEST(AsyncCallApi, ThousandCallsInFlightOnOneContext) {
  LoopbackServer server([](const std::string& request) {
    const Json payload = Json::parse(request.substr(request.find("\r\n\r\n") + 4));
    return Reply{ok_json(Json({{"n", payload["n"]}}).dump())};
  });
  asio::io_context context;
  constexpr int kCalls = 1000;
  std::vector<std::optional<Json>> answers(kCalls);
  int failures = 0;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(context, quellin::async_call_api(server.url(), kHeaders, Json({{"n", i}})),
                   [&, i](std::exception_ptr e, Json reply) {
                     if (e) {
                       ++failures;
                     } else {
                       answers[i] = std::move(reply);
                     }
                   });
  }
  context.run();
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(answers[i].has_value()) << i;
    EXPECT_EQ((*answers[i])["n"], i);
  }
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kCalls));
}

TEST(AsyncCallApiTls, SelfSignedServerIsRefused) {
  TlsServer server("localhost");
  try {
    run(quellin::async_call_api(server.url("127.0.0.1"), kHeaders, kPayload));
    FAIL() << "accepted a self-signed certificate";
  } catch (const quellin::TransportError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("quellin: TLS handshake with 127.0.0.1:", 0), 0u)
        << e.what();
  }
}

TEST(AsyncCallApiTls, TrustedCertificateIsAcceptedByNameAndAddress) {
  TlsServer server("localhost");
  TrustOnly trust(tls_file("localhost.crt"));
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    EXPECT_EQ(run(quellin::async_call_api(server.url(host), kHeaders, kPayload)),
              Json({{"tls", true}}))
        << host;
  }
}

TEST(AsyncCallApiTls, TrustedCertificateForAnotherNameIsRefused) {
  TlsServer server("wrong-name");
  TrustOnly trust(tls_file("wrong-name.crt"));
  EXPECT_THROW(run(quellin::async_call_api(server.url("localhost"), kHeaders, kPayload)),
               quellin::TransportError);
}

TEST(ParseReply, SameDecodingWithoutASocket) {
  EXPECT_EQ(quellin::internal::parse_reply(ok_json("[1,2]")), Json::parse("[1,2]"));
  EXPECT_THROW(quellin::internal::parse_reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n1"),
               quellin::TransportError);
  EXPECT_THROW(quellin::internal::parse_reply(reply_with("503 Busy", "")), quellin::HttpError);
  // A number beyond double's range is refused like any other non-JSON body.
  EXPECT_THROW(quellin::internal::parse_reply(ok_json("[1e1111]")), quellin::ValueError);
}

TEST(ParseReply, NestingIsAcceptedUpToAThousandLevels) {
  const auto nested = [](std::size_t levels) {
    std::string body;
    for (std::size_t i = 0; i < levels; ++i) body += i % 2 == 0 ? "[" : "{\"k\":";
    body += "0";
    for (std::size_t i = levels; i-- > 0;) body += i % 2 == 0 ? "]" : "}";
    return body;
  };
  EXPECT_EQ(quellin::internal::parse_reply(ok_json(nested(1000))), Json::parse(nested(1000)));
  // Refused when the 1001st level opens, before the parser reaches the end of the body.
  for (const std::string& body : {nested(1001), std::string(1001, '[')}) {
    tavrin::testing::expect_error<quellin::ValueError>(
        [&] { quellin::internal::parse_reply(ok_json(body)); },
        "reply of status 200 nests arrays and objects deeper than 1000 levels");
  }
}

}  // namespace

namespace {

TEST(AsyncCallApi, CancellationDuringTheNameLookupIsATransportErrorToo) {
  auto server = answering(ok_json("{}"));
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  asio::io_context context;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  asio::co_spawn(context, quellin::async_call_api(url, kHeaders, kPayload),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, Json) { failure = e; }));
  context.run_one();  // up to the lookup, which runs on the resolver's own thread
  cancel.emit(asio::cancellation_type::terminal);
  context.run();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const quellin::TransportError& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a TransportError: " << e.what();
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
