/*
 * Tests an HTTP server end to end over real loopback sockets. Most cases start a server through
 * Served, which registers the routes, starts serving and polls until an answer comes back.
 * Requests then go either through the httplib client, when only the method and path matter, or
 * through Exchange, which sends raw bytes and splits the answer into status, head and body. Cases
 * sit in tables and run in order against one server, or against a new one per table row when the
 * settings differ. The tests cover routing, refusals before the body, credentials, the logged
 * address, shutdown and the call stack's text.
 */
#include "app/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/captured_log.h"

namespace computed::app {
namespace {

using namespace std::chrono_literals;

// Binds a socket to port 0 on loopback, so that the system picks the port, and asks getsockname
// which one it was. The socket is closed before returning because the server has to bind the same
// port itself; nothing reserves the number after that.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // The port comes back in network byte order and is turned into host order for use as a plain
  // number.
  return ntohs(address.sin_port);
}

// A started server on a free port with a few routes, answering once ready.
struct Served {
  // Members are initialised in the order they are declared, so the server exists before the port
  // is chosen. The body then registers all routes before Start, as the server requires.
  explicit Served(HttpServerLimits limits = {}) : server("Test", "test-request", std::move(limits)), port(FreePort()) {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    // The explicit void return type is spelled out although the body only throws; the exception
    // has to be caught by the server for the test process to go on.
    server.Get("/throws", [](const httplib::Request&, httplib::Response&) -> void {
      throw std::runtime_error("handler broke");
    });
    // The handler captures this, so a Served must stay where it was built. It fulfils the promise
    // on entry, and a promise can be fulfilled only once, so one Served takes a single request for
    // /waits.
    server.Get("/waits", [this](const httplib::Request&, httplib::Response& res) {
      waiting.set_value();
      // False from WaitUnlessStopping means that the shutdown cut the wait short, so the body
      // tells the test which of the two ends happened.
      res.set_content(server.WaitUnlessStopping(600s) ? "waited" : "stopped early", "text/plain");
    });
    server.Start("127.0.0.1", port);
    httplib::Client client("127.0.0.1", port);
    // Start serves from another thread, so the first requests may find nobody listening. Up to 200
    // tries with 25 ms between them give about 5 s; when they run out, the constructor returns
    // anyway and the test's own requests fail.
    for (int i = 0; i < 200 && !client.Get("/ok"); ++i) std::this_thread::sleep_for(25ms);
  }
  HttpServer server;
  int port;
  std::promise<void> waiting;
};

TEST(HttpServerTest, RoutesErrorAnswersAndRecovery) {
  // The detail equals the message because an error without a detail of its own reports its message
  // there.
  const std::string kNotFound = R"({"code":100030003,"detail":"未找到请求路由","field":"","message":"未找到请求路由"})";
  Served s;
  httplib::Client client("127.0.0.1", s.port);
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/ok", 200, "fine"},
      {"GET", "/throws", 500,
       R"({"code":500,"detail":"handler broke","field":"","message":"服务器发生错误"})"},
      {"GET", "/missing", 404, kNotFound},
      {"POST", "/ok", 405, R"({"code":405,"detail":"method POST is not allowed","field":"","message":"method POST is not allowed"})"},
      {"DELETE", "/ok", 405, R"({"code":405,"detail":"method DELETE is not allowed","field":"","message":"method DELETE is not allowed"})"},
      {"DELETE", "/missing", 404, kNotFound},
      // The server goes on after a failing handler.
      {"GET", "/ok", 200, "fine"},
  };
  // The rows share one server and run in order, which is what gives the last row its meaning: it
  // comes after the handler that threw.
  for (const auto& c : cases) {
    // Any method other than GET and POST is sent as DELETE, so a row with a further method needs a
    // branch here.
    httplib::Result res = std::string(c.method) == "GET"    ? client.Get(c.path)
                          : std::string(c.method) == "POST" ? client.Post(c.path, "", "text/plain")
                                                            : client.Delete(c.path);
    // This has to be an ASSERT: without an answer the result holds nothing, and the lines below
    // dereference it.
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
  }
}

// One exchange on a connection of its own: `request` as written, then the
// answer read until the server closes the connection.
struct Reply {
  int status = -1;  // -1: no answer
  std::string head;
  std::string body;
};

// Writes the request over a plain socket so that a test can send what a regular client would not,
// such as a declared body that never follows or two requests in one go. The request must be
// complete as given, since no header is added.
Reply Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Bounds each receive to 10 s, so that a server which keeps the connection open makes the test
  // fail instead of hang.
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Reply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // The reply still has status -1, which no expected status equals.
    return reply;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Ends on 0, when the server has closed the connection, and on -1, after a timeout or a reset;
  // whatever arrived until then is still examined.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  ::close(fd);
  const size_t end = answer.find("\r\n\r\n");
  // An answer without the blank line after its headers counts as no answer, so a cut-off head
  // leaves the status at -1.
  if (!answer.starts_with("HTTP/1.1 ") || end == std::string::npos) return reply;
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 405 ..." has its three status digits at
  // positions 9 to 11.
  reply.status = std::stoi(answer.substr(9, 3));
  // Two of the four separator characters stay in the head, so that the last header also ends in
  // CRLF and a search for "Allow: POST\r\n" finds it wherever it stands.
  reply.head = answer.substr(0, end + 2);
  reply.body = answer.substr(end + 4);
  return reply;
}

// A body is read only for a POST route and only when its declared length is
// within the limit; other methods are refused before it is read.
TEST(HttpServerTest, BodiesAndMethodsAreCheckedBeforeTheBodyIsRead) {
  // With a limit of 1024 the table tests both sides: a body of exactly 1024 bytes is accepted and
  // one of 2000 is refused.
  Served s({.body_limit = 1024});
  // Its length is also the chunk size 7d0 of the chunked request, 7 * 256 + 13 * 16 = 2000; change
  // the two together.
  const std::string kBody(2000, 'x');
  struct Case {
    std::string request;
    int status;
    std::string in_head;
    std::string body;  // part of the answer's body
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789", 200, "", "10"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + kBody.substr(0, 1024), 200, "", "1024"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" + kBody, 413, "",
       "a request body may have at most 1024 bytes"},
      // Declared but not sent: the answer does not wait for it.
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n", 413, "", R"("code":413)"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + kBody + "\r\n0\r\n\r\n", 411, "",
       "a request body needs a Content-Length"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" + kBody, 411, "", R"("code":411)"},
      {"PUT /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" + kBody, 405, "Allow: POST\r\n",
       "method PUT is not allowed"},
      {"GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", 405, "Allow: POST\r\n", R"("code":405)"},
      {"POST /ok HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" + kBody, 405, "Allow: GET, HEAD\r\n",
       "method POST is not allowed"},
      {"OPTIONS /ok HTTP/1.1\r\nHost: t\r\n\r\n", 405, "Allow: GET, HEAD\r\n", R"("code":405)"},
      {"PATCH /missing HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" + kBody, 404, "", "100030003"},
      {"HEAD /ok HTTP/1.1\r\nHost: t\r\n\r\n", 200, "Content-Length: 4\r\n", ""},
      // Every connection serves one request; the rest is not read.
      {"GET /ok HTTP/1.1\r\nHost: t\r\n\r\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n", 200, "Connection: close\r\n", "fine"},
  };
  for (const auto& c : cases) {
    // The request line alone labels a failure, which keeps the long bodies out of the messages.
    const std::string line = c.request.substr(0, c.request.find('\r'));
    Reply reply = Exchange(s.port, c.request);
    EXPECT_EQ(reply.status, c.status) << line << "\n" << reply.head << reply.body;
    // An empty expectation is found at position 0 and so passes for any head.
    EXPECT_NE(reply.head.find(c.in_head), std::string::npos) << line << "\n" << reply.head;
    EXPECT_NE(reply.body.find(c.body), std::string::npos) << line << "\n" << reply.body;
    // A search for an empty text would accept any body, so an empty expectation is checked for
    // equality. The HEAD row needs this: its head announces 4 bytes, yet none may follow.
    if (c.body.empty()) {
      EXPECT_EQ(reply.body, "") << line;
    }
  }
  // After all the refusals the same server must still serve an ordinary request.
  EXPECT_EQ(Exchange(s.port, "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n").body, "fine");
}

// No credentials configured: open. Configured: 401 with a challenge unless
// the request carries one of them.
TEST(HttpServerTest, CredentialsWhenConfigured) {
  const std::string kBasicRight = "Basic b3BzOnMzY3JldA==";  // ops:s3cret
  const std::string kBasicWrong = "Basic b3BzOmd1ZXNz";  // ops:guess
  const std::string kBearerRight = "Bearer t0ken";
  const std::string kBearer = "WWW-Authenticate: Bearer realm=\"computed\"\r\n";
  const std::string kBasic = "WWW-Authenticate: Basic realm=\"computed\", charset=\"UTF-8\"\r\n";
  struct Case {
    const char* name;
    HttpServerLimits limits;
    // The status is the one for /ok; the loop below derives the one for /missing from it.
    std::vector<std::pair<std::string, int>> answers;  // Authorization header ("" none) and status
    std::vector<std::string> challenges;                // in a 401's head
  } cases[] = {
      {"none", {}, {{"", 200}, {kBearerRight, 200}, {"Bearer wrong", 200}}, {}},
      {"token",
       {.token = "t0ken"},
       {{"", 401}, {"Bearer wrong", 401}, {"Bearer t0ken1", 401}, {"Bearer t0ke", 401}, {"t0ken", 401},
        {kBasicRight, 401}, {kBearerRight, 200}, {"bearer t0ken", 200}},
       {kBearer}},
      {"basic",
       {.user = "ops", .password = "s3cret"},
       {{"", 401}, {kBasicWrong, 401}, {"Basic !!!", 401}, {kBearerRight, 401}, {kBasicRight, 200}},
       {kBasic}},
      {"both",
       {.token = "t0ken", .user = "ops", .password = "s3cret"},
       {{"", 401}, {kBasicWrong, 401}, {"Bearer wrong", 401}, {kBasicRight, 200}, {kBearerRight, 200}},
       {kBearer, kBasic}},
  };
  for (const auto& c : cases) {
    // Credentials are fixed when a server is built, so each row gets a server of its own. The
    // readiness poll in Served sends no credentials, and a 401 ends it as well as a 200, since any
    // answer will do.
    Served s(c.limits);
    for (const auto& [authorization, status] : c.answers) {
      // An empty entry leaves the header out altogether instead of sending it with an empty value.
      const std::string header = authorization.empty() ? "" : "Authorization: " + authorization + "\r\n";
      // Asking for a missing path too shows that credentials are checked before routes: a caller
      // without them gets 401 for both paths and cannot tell which exists.
      for (const std::string path : {"/ok", "/missing"}) {
        Reply reply = Exchange(s.port, "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + header + "\r\n");
        const int expected = status == 200 && path == "/missing" ? 404 : status;
        EXPECT_EQ(reply.status, expected) << c.name << " " << path << " [" << authorization << "]\n" << reply.head;
        if (expected != 401) continue;
        EXPECT_NE(reply.body.find(R"("code":401)"), std::string::npos) << c.name << ": " << reply.body;
        for (const auto& challenge : c.challenges) {
          EXPECT_NE(reply.head.find(challenge), std::string::npos) << c.name << ": " << reply.head;
        }
      }
    }
  }
}

// A missing host is 127.0.0.1 and port 0 a free port; the log names the
// address bound, which answers.
TEST(HttpServerTest, LogsTheAddressItBound) {
  struct Case {
    std::string host;
    // When false, the test picks a port with FreePort and expects exactly that one in the log;
    // when true, it passes 0 and expects some positive port.
    bool any_port;
    // Empty where the host is not compared, as for "localhost", which may resolve to an IPv4 or an
    // IPv6 address.
    std::string logged_host;
  } cases[] = {{"", false, "127.0.0.1"}, {"", true, "127.0.0.1"}, {"127.0.0.1", true, "127.0.0.1"},
               {"localhost", true, ""}};
  for (const auto& c : cases) {
    // Set up before the server starts so that the start line is caught, and declared before the
    // server so that it outlives it.
    testing::LogCapture log(log::Level::kInfo);
    const int port = c.any_port ? 0 : FreePort();
    HttpServer server("Test", "test-request");
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
    server.Start(c.host, port);
    const std::string kStart = "Test HTTP server is running at ";
    bool found = false;
    // The line may be written after Start has returned, so it is polled for, again for about 5 s
    // at most.
    for (int i = 0; i < 200 && !found; ++i) {
      for (const auto& message : log.At("info")) found = found || message.starts_with(kStart);
      if (!found) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(found) << "host [" << c.host << "] port " << port;
    std::string address;
    for (const auto& message : log.At("info")) {
      if (message.starts_with(kStart)) address = message.substr(kStart.size());
    }
    // The full stop belongs to the log sentence and not to the address, and is removed before
    // parsing.
    ASSERT_TRUE(address.ends_with(".")) << address;
    address.pop_back();
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and 8080.
    const size_t colon = address.rfind(':');
    ASSERT_NE(colon, std::string::npos) << address;
    std::string host = address.substr(0, colon);
    const int bound_port = std::stoi(address.substr(colon + 1));
    if (!c.logged_host.empty()) {
      EXPECT_EQ(host, c.logged_host) << address;
    }
    if (c.any_port) {
      EXPECT_GT(bound_port, 0) << address;
    } else {
      EXPECT_EQ(bound_port, port) << address;
    }
    // The brackets only set an IPv6 host off from its port in the log; the client gets the bare
    // address, "::1" for "[::1]".
    if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
    httplib::Client client(host, bound_port);
    auto res = client.Get("/ok");
    ASSERT_TRUE(res) << address;
    EXPECT_EQ(res->body, "fine") << address;
    server.Shutdown(10s);
  }
}

TEST(HttpServerTest, ShutdownEndsAWaitingHandlerAndStopsServing) {
  Served s;
  // The launch policy forces a thread of its own. A deferred call would run only at get(), and the
  // wait for the handler below would not end.
  auto waited = std::async(std::launch::async, [&] {
    httplib::Client client("127.0.0.1", s.port);
    // As long as the handler's own wait, so that the client does not give up before the shutdown
    // ends the request.
    client.set_read_timeout(600s);
    auto res = client.Get("/waits");
    return res ? res->body : std::string("no answer");
  });
  // Shutting down before the handler has been entered could leave the request unanswered, so the
  // test first waits for the handler's signal.
  s.waiting.get_future().wait();
  s.server.Shutdown(10s);
  // The body proves both that the wait ended early and that the answer still reached the client
  // during the shutdown.
  EXPECT_EQ(waited.get(), "stopped early");
  httplib::Client client("127.0.0.1", s.port);
  EXPECT_FALSE(client.Get("/ok")) << "the server still answers after its shutdown";
}

TEST(HttpServerTest, CallStackNamesFramesInItsFormat) {
  std::string stack = CallStack();
  ASSERT_FALSE(stack.empty());
  // "<object>:<line> (0x<address>)" then "\t<function>: <source line>".
  EXPECT_NE(stack.find(":0 (0x"), std::string::npos) << stack;
  // The closing bracket of the address, the line break and the tab tie the two lines of one frame
  // together.
  EXPECT_NE(stack.find(")\n\t"), std::string::npos) << stack;
  EXPECT_NE(stack.find(": ???\n"), std::string::npos) << stack;
}

}  // namespace
}  // namespace computed::app
