#pragma once

// A small HTTP server for the service's diagnostic endpoints, on cpp-httplib:
// exact-path routes, a JSON error answer for every path without a route, a
// recovery layer that turns a failing handler into a 500 answer, and a start
// and a graceful stop that only log their failures.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace computed::app {

// An error answer: the JSON object {"code", "message", "field", "detail"}
// sent with HTTP status `status`.
struct HttpError {
  int status = 500;
  int64_t code = 500;
  std::string message;
  std::string detail;  // the error's text; empty: the message
  std::string field;
};

// The answer to a path without a route.
HttpError NotFoundError();

// Writes `error` as the answer and logs it at error level: with its stack as
// the "stack" field when the status is 500 or above and `stack` is given.
void WriteError(httplib::Response& res, const HttpError& error, const std::string& stack = "");

// The current call stack, one "%s:%d (0x%x)" line per frame followed by a
// line "\t%s: %s" with the function and "???" for the source line, which a
// build without debug information cannot read. `skip` leaves out the
// innermost frames.
std::string CallStack(int skip = 0);

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `name` starts the log lines ("Pprof" gives "Pprof HTTP server is running
  // at %s."); request threads take `thread_name` (at most 15 bytes).
  HttpServer(std::string name, std::string thread_name);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes for one exact path; register them before Start.
  void Get(std::string path, Handler handler);
  void Post(std::string path, Handler handler);

  // Serves on `host`:`port` from a thread of its own. A failure to listen is
  // logged ("<name> HTTP server err %s.") and leaves the service running.
  void Start(const std::string& host, int64_t port);

  // Wakes handlers waiting in WaitUnlessStopping, stops accepting and closes
  // idle keep-alive connections, then waits at most `limit` for requests in
  // progress; a stop that takes longer is logged ("<name> HTTP server is
  // close err %s."). Does nothing when not started; safe to call twice.
  void Shutdown(std::chrono::seconds limit);

  // Waits `duration`, or less when the server is shutting down; false then.
  bool WaitUnlessStopping(std::chrono::milliseconds duration);

 private:
  struct State;
  void Dispatch(const std::map<std::string, Handler>& routes, const httplib::Request& req, httplib::Response& res);

  std::string name_;
  std::string thread_name_;
  std::map<std::string, Handler> get_routes_;
  std::map<std::string, Handler> post_routes_;
  // Shared with the serving thread, which may outlive the server when it
  // does not stop in time.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace computed::app
