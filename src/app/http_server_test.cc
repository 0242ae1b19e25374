#include "app/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace computed::app {
namespace {

using namespace std::chrono_literals;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A started server on a free port with a few routes, answering once ready.
struct Served {
  Served() : server("Test", "test-request"), port(FreePort()) {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
    server.Get("/throws", [](const httplib::Request&, httplib::Response&) -> void {
      throw std::runtime_error("handler broke");
    });
    server.Get("/waits", [this](const httplib::Request&, httplib::Response& res) {
      waiting.set_value();
      res.set_content(server.WaitUnlessStopping(600s) ? "waited" : "stopped early", "text/plain");
    });
    server.Start("127.0.0.1", port);
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 200 && !client.Get("/ok"); ++i) std::this_thread::sleep_for(25ms);
  }
  HttpServer server;
  int port;
  std::promise<void> waiting;
};

TEST(HttpServerTest, RoutesErrorAnswersAndRecovery) {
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
      {"POST", "/ok", 404, kNotFound},
      {"DELETE", "/ok", 404, kNotFound},
      // The server goes on after a failing handler.
      {"GET", "/ok", 200, "fine"},
  };
  for (const auto& c : cases) {
    httplib::Result res = std::string(c.method) == "GET"    ? client.Get(c.path)
                          : std::string(c.method) == "POST" ? client.Post(c.path, "", "text/plain")
                                                            : client.Delete(c.path);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
  }
}

TEST(HttpServerTest, ShutdownEndsAWaitingHandlerAndStopsServing) {
  Served s;
  auto waited = std::async(std::launch::async, [&] {
    httplib::Client client("127.0.0.1", s.port);
    client.set_read_timeout(600s);
    auto res = client.Get("/waits");
    return res ? res->body : std::string("no answer");
  });
  s.waiting.get_future().wait();
  s.server.Shutdown(10s);
  EXPECT_EQ(waited.get(), "stopped early");
  httplib::Client client("127.0.0.1", s.port);
  EXPECT_FALSE(client.Get("/ok")) << "the server still answers after its shutdown";
}

TEST(HttpServerTest, CallStackNamesFramesInItsFormat) {
  std::string stack = CallStack();
  ASSERT_FALSE(stack.empty());
  // "<object>:<line> (0x<address>)" then "\t<function>: <source line>".
  EXPECT_NE(stack.find(":0 (0x"), std::string::npos) << stack;
  EXPECT_NE(stack.find(")\n\t"), std::string::npos) << stack;
  EXPECT_NE(stack.find(": ???\n"), std::string::npos) << stack;
}

}  // namespace
}  // namespace computed::app
