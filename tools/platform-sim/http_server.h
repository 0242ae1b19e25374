#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform-sim/dispatcher.h"
#include "util/result.h"

namespace httplib {
class Server;
}

namespace computed::platform_sim {

// The HTTP side: GET /core/t/schema (models of the project in the header
// x-request-project) and GET /spm/project (projects), each with the query
// document in the URL parameter "query" and "Authorization: Bearer <token>".
// Calls are logged and faults applied like those of gRPC, under the method
// names "GET /core/t/schema" and "GET /spm/project".
class HttpServer {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port).
  static util::Result<std::unique_ptr<HttpServer>> Start(const std::string& address, Dispatcher& dispatcher);
  ~HttpServer();

  int port() const { return port_; }
  void Stop();

 private:
  HttpServer();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// "host:port" taken apart; false when it is not of that form.
bool SplitHostPort(const std::string& address, std::string& host, int& port);

}  // namespace computed::platform_sim
