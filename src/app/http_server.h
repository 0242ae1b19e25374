#pragma once

// A small HTTP server for the service's diagnostic endpoints, on cpp-httplib:
// exact-path routes, a JSON error answer for every path without a route, a
// recovery layer that turns a failing handler into a 500 answer, and a start
// and a graceful stop that only log their failures. Before a request's body
// is read it checks the credentials, the method and the body's length, so
// that an unwanted body is never read; every connection serves one request.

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

// How a server guards itself. Zero or empty values take the defaults.
struct HttpServerLimits {
  // How long a connection may wait to read or write a piece; 0 means 5 s.
  std::chrono::seconds timeout{0};
  // Request threads; a slow client holds one. 0 means 8.
  int64_t threads = 0;
  // The longest request body; a longer one is refused with 413, a body
  // without a Content-Length with 411. 0 means 64 KiB.
  int64_t body_limit = 0;
  // When set, every request needs "Authorization: Bearer <token>" or, when
  // `user` is set, Basic credentials `user`:`password` (either does when
  // both are set); others are answered 401.
  std::string token;
  std::string user;
  std::string password;
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `name` starts the log lines ("Pprof" gives "Pprof HTTP server is running
  // at %s."); request threads take `thread_name` (at most 15 bytes).
  HttpServer(std::string name, std::string thread_name, HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes for one exact path; register them before Start.
  void Get(std::string path, Handler handler);
  void Post(std::string path, Handler handler);

  // Serves on `host`:`port` from a thread of its own: host empty means
  // 127.0.0.1, port 0 a free port. The address bound is logged. A failure to
  // listen is logged ("<name> HTTP server err %s.") and leaves the service
  // running.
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
  // The answer to a request refused before its body is read; false to go on.
  bool Refuse(const httplib::Request& req, httplib::Response& res) const;

  std::string name_;
  std::string thread_name_;
  HttpServerLimits limits_;
  std::map<std::string, Handler> get_routes_;
  std::map<std::string, Handler> post_routes_;
  // Shared with the serving thread, which may outlive the server when it
  // does not stop in time.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace computed::app
