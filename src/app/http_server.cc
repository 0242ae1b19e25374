/*
 * Serves exact-path GET and POST routes on a thread of its own, with limits on credentials, time,
 * threads and body size. A request first passes Refuse, which answers the bad ones before their
 * body is read; the others go through Dispatch, which finds the handler and turns an exception
 * into a 500. Routes must be registered before Start, because request threads read the maps
 * without a lock. The serving thread and the object share a State, whose mutex guards the stopping
 * and served flags that Shutdown relies on.
 */
#include "app/http_server.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "config/secret.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/logger.h"
#include "util/context.h"
#include "util/format.h"

namespace computed::app {

namespace {

constexpr char kJsonContentType[] = "application/json; charset=utf-8";
// Used for an empty host, so the server is reachable from other machines only when a host is
// configured.
constexpr char kDefaultHost[] = "127.0.0.1";
constexpr int64_t kDefaultTimeoutSeconds = 5;
// Enough that a few slow clients, each holding one, leave room for probes.
constexpr int64_t kDefaultThreads = 8;
constexpr int64_t kDefaultBodyLimit = 64 * 1024;

// Equal texts, compared in a time that does not depend on where they differ.
bool SameSecret(std::string_view given, std::string_view expected) {
  // A length mismatch sets a bit that nothing clears, so the zeros standing in for missing bytes
  // below cannot make a shorter text equal.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  }
  return difference == 0;
}

// The rest of an Authorization value after "<scheme> " (any case), if it
// starts so.
std::optional<std::string_view> Credentials(std::string_view value, std::string_view scheme) {
  // The value must be longer than the scheme: "Bearer" alone is no match, while "Bearer " matches
  // with empty credentials.
  if (value.size() <= scheme.size() || value[scheme.size()] != ' ') return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return std::nullopt;
    }
  }
  return value.substr(scheme.size() + 1);
}

// cpp-httplib's server, able to tell the address it listens on.
class Listener : public httplib::Server {
 public:
  // "host:port" or "[host]:port" of the listening socket; empty when unknown.
  std::string BoundAddress() const {
    // Large enough for either address family; the family is known only after the call.
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // Asks the socket itself, so a configured port 0 shows as the port the system chose. The
    // socket is a protected member of the library's class, hence the subclass.
    if (::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      // The brackets keep the port apart from the colons of an IPv6 address, as in "[::1]:6060".
      return util::Format("[%s]:%d", std::string(host), int64_t{ntohs(in6->sin6_port)});
    }
    if (address.ss_family != AF_INET) return "";
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    return util::Format("%s:%d", std::string(host), int64_t{ntohs(in4->sin_port)});
  }
};

}  // namespace

// Held by shared pointer in both the object and the serving thread, so a thread that Shutdown had
// to detach still has its server and mutex.
struct HttpServer::State {
  Listener server;
  std::mutex mutex;
  // Signalled for either flag, so each wait names the flag it needs in its predicate.
  std::condition_variable changed;
  bool stopping = false;
  bool served = false;  // the serving thread has ended
};

HttpError NotFoundError() {
  return {.status = 404, .code = 100030003, .message = "未找到请求路由", .detail = "未找到请求路由"};
}

void WriteError(httplib::Response& res, const HttpError& error, const std::string& stack) {
  // Without a detail the message stands in for it, both in the answer and in the log.
  const std::string detail = error.detail.empty() ? error.message : error.detail;
  json::Object body;
  body.emplace("code", error.code);
  body.emplace("message", error.message);
  body.emplace("field", error.field);
  body.emplace("detail", detail);
  std::string text;
  json::AppendValue(text, json::Value(std::move(body)));  // texts and an integer: always writable
  res.status = error.status;
  res.set_content(text, kJsonContentType);

  auto entry = log::WithContext(util::Context::Background());
  // The stack goes to the log and never into the answer, and only for server errors.
  if (error.status >= 500 && !stack.empty()) entry = std::move(entry).WithField("stack", stack);
  entry.Errorf("%s", detail);
}

std::string CallStack(int skip) {
  // Calls nested deeper than 64 frames are cut off at the outer end.
  void* frames[64];
  const int count = backtrace(frames, 64);
  std::string stack;
  // Frame 0 is this function.
  for (int i = 1 + skip; i < count; ++i) {
    Dl_info info{};
    const bool found = dladdr(frames[i], &info) != 0;
    const char* object = found && info.dli_fname != nullptr ? info.dli_fname : "???";
    std::string function = "???";
    if (found && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      // A name that does not demangle, such as that of a C function, is shown as it is. The
      // demangled buffer comes from malloc, hence the free below, which accepts null.
      function = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
      std::free(demangled);
    }
    const auto address = reinterpret_cast<uint64_t>(frames[i]);
    stack += util::Format("%s:%d (0x%x)\n\t%s: %s\n", object, int64_t{0}, address, function, "???");
  }
  return stack;
}

HttpServer::HttpServer(std::string name, std::string thread_name, HttpServerLimits limits)
    : name_(std::move(name)),
      thread_name_(std::move(thread_name)),
      limits_(std::move(limits)),
      state_(std::make_shared<State>()) {
  // Zero and negative settings count as unset and take the default, which also keeps the casts to
  // size_t below from seeing a negative number.
  if (limits_.timeout.count() <= 0) limits_.timeout = std::chrono::seconds(kDefaultTimeoutSeconds);
  if (limits_.threads <= 0) limits_.threads = kDefaultThreads;
  if (limits_.body_limit <= 0) limits_.body_limit = kDefaultBodyLimit;
  httplib::Server& server = state_->server;
  // The library takes ownership of the returned pool.
  server.new_task_queue = [threads = static_cast<size_t>(limits_.threads)] { return new httplib::ThreadPool(threads); };
  server.set_read_timeout(limits_.timeout);
  server.set_write_timeout(limits_.timeout);
  server.set_keep_alive_timeout(limits_.timeout.count());
  // One request per connection: an idle kept-alive connection would hold a
  // request thread, and the unread body of a refused request must not be
  // read as a next request.
  server.set_keep_alive_max_count(1);
  // cpp-httplib's own limit, behind the check of Content-Length in Refuse.
  server.set_payload_max_length(static_cast<size_t>(limits_.body_limit));
  // Runs before routing and before the body is read, so a refused request costs little. The thread
  // is named here because the library creates the pool threads; Linux accepts at most 15
  // characters.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    pthread_setname_np(pthread_self(), thread_name_.c_str());
    return Refuse(req, res) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });
  // The library matches any path and Dispatch does the exact lookup. HEAD requests arrive here as
  // well.
  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Dispatch(get_routes_, req, res); });
  server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Dispatch(post_routes_, req, res); });
  // A 404 of cpp-httplib's own gets the JSON answer too.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // An answer that already has a body, from a handler or from WriteError, is left alone.
    if (res.status != 404 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    WriteError(res, NotFoundError());
    return httplib::Server::HandlerResponse::Handled;
  }));
}

// Does nothing when Shutdown has already run or the server was never started.
HttpServer::~HttpServer() { Shutdown(std::chrono::seconds(10)); }

// A second handler for the same path replaces the first.
void HttpServer::Get(std::string path, Handler handler) { get_routes_[std::move(path)] = std::move(handler); }
void HttpServer::Post(std::string path, Handler handler) { post_routes_[std::move(path)] = std::move(handler); }

// Returns true when `res` already holds the final answer. Credentials are checked before the
// route, so a client without them gets 401 for any path and does not learn which ones exist.
bool HttpServer::Refuse(const httplib::Request& req, httplib::Response& res) const {
  // With neither a token nor a user configured, requests need no credentials.
  if (!limits_.token.empty() || !limits_.user.empty()) {
    const std::string given = req.get_header_value("Authorization");
    bool authorized = false;
    if (auto token = Credentials(given, "Bearer"); token && !limits_.token.empty()) {
      authorized = SameSecret(*token, limits_.token);
    }
    if (auto basic = Credentials(given, "Basic"); basic && !limits_.user.empty()) {
      std::string decoded;
      // Compares the decoded "user:password" as a whole, so no split at a colon is needed and a
      // password may contain one.
      authorized = config::DecodeBase64(*basic, decoded) && SameSecret(decoded, limits_.user + ":" + limits_.password);
    }
    if (!authorized) {
      // The library keeps repeated headers, so with both kinds configured the client is offered
      // both challenges.
      if (!limits_.token.empty()) res.set_header("WWW-Authenticate", "Bearer realm=\"computed\"");
      if (!limits_.user.empty()) res.set_header("WWW-Authenticate", "Basic realm=\"computed\", charset=\"UTF-8\"");
      WriteError(res, {.status = 401, .code = 401, .message = "missing or wrong credentials"});
      return true;
    }
  }

  const bool get = req.method == "GET" || req.method == "HEAD";
  const auto& routes = get ? get_routes_ : post_routes_;
  // For a method such as PUT the map chosen above does not matter, as the method test already
  // fails.
  if (!(get || req.method == "POST") || !routes.contains(req.path)) {
    // Collects the methods the path does have: "GET, HEAD", "POST" or "GET, HEAD, POST". An empty
    // result means the path is unknown and the answer is 404, not 405.
    std::string allow;
    if (get_routes_.contains(req.path)) allow = "GET, HEAD";
    if (post_routes_.contains(req.path)) allow += allow.empty() ? "POST" : ", POST";
    if (allow.empty()) {
      WriteError(res, NotFoundError());
    } else {
      res.set_header("Allow", allow);
      WriteError(res, {.status = 405, .code = 405, .message = util::Format("method %s is not allowed", req.method)});
    }
    return true;
  }

  // Only a POST body is read. cpp-httplib reads a chunked body, or one
  // without a length, in full whatever its size: such bodies are refused.
  if (req.method != "POST") return false;
  if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) {
    WriteError(res, {.status = 411, .code = 411, .message = "a request body needs a Content-Length"});
    return true;
  }
  const std::string length = req.get_header_value("Content-Length");
  uint64_t bytes = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bytes);
  // The whole value must be a number in range: "12x" stops early, "-1" does not parse and an
  // overflow sets ec. With the default limit 65536 bytes pass and 65537 are refused.
  if (length.empty() || ec != std::errc() || end != length.data() + length.size() ||
      bytes > static_cast<uint64_t>(limits_.body_limit)) {
    WriteError(res, {.status = 413,
                     .code = 413,
                     .message = util::Format("a request body may have at most %d bytes", limits_.body_limit)});
    return true;
  }
  return false;
}

void HttpServer::Dispatch(const std::map<std::string, Handler>& routes, const httplib::Request& req,
                          httplib::Response& res) {
  // Refuse has already turned unknown paths away, so the 404 here is a second line of defence.
  auto route = routes.find(req.path);
  if (route == routes.end()) {
    WriteError(res, NotFoundError());
    return;
  }
  // The recovery layer: a failing handler costs its request, not the service.
  std::string failure;
  try {
    route->second(req, res);
    return;
  } catch (const std::exception& e) {
    // Copied, because the exception and its text end with the catch block.
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  const std::string stack = CallStack();
  log::WithContext(util::Context::Background()).WithField("stack", stack).Errorf("[panic]: %v", failure);
  // Drops whatever the handler had written before it failed, so that headers or half a body do not
  // mix with the error.
  res = httplib::Response();
  WriteError(res, {.status = 500, .code = 500, .message = "服务器发生错误", .detail = failure}, stack);
}

// Returns before the socket is bound. A failure to listen is logged by the thread and not reported
// to the caller.
void HttpServer::Start(const std::string& configured_host, int64_t port) {
  const std::string host = configured_host.empty() ? kDefaultHost : configured_host;
  const std::string address = util::Format("%s:%d", host, port);
  // Captures copies and the shared state instead of `this`, so the thread may outlive the object.
  thread_ = std::thread([state = state_, name = name_, address, host, port] {
    // Must run on every way out of the thread, otherwise Shutdown waits for its whole limit.
    auto done = [&] {
      std::lock_guard lock(state->mutex);
      state->served = true;
      state->changed.notify_all();
    };
    if (!state->server.bind_to_port(host, static_cast<int>(port))) {
      // Read at once, before another call can overwrite it.
      const int error = errno;
      log::Errorf("%s HTTP server err %s.", name,
                  util::Format("listen tcp %s: %s", address, error != 0 ? std::strerror(error) : "cannot listen"));
      done();
      return;
    }
    // The address really bound, which may differ from the configured one: "localhost" shows as a
    // numeric address.
    const std::string bound = state->server.BoundAddress();
    log::Infof("%s HTTP server is running at %s.", name, bound.empty() ? address : bound);
    if (!state->server.listen_after_bind()) log::Errorf("%s HTTP server err %s.", name, "accepting connections failed");
    done();
  });
}

bool HttpServer::WaitUnlessStopping(std::chrono::milliseconds duration) {
  std::unique_lock lock(state_->mutex);
  // True when the full duration has passed, false as soon as Shutdown begins, and false at once if
  // it already has.
  return !state_->changed.wait_for(lock, duration, [&] { return state_->stopping; });
}

void HttpServer::Shutdown(std::chrono::seconds limit) {
  // Joining or detaching leaves the thread not joinable, so a second call, such as the
  // destructor's, returns here.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    // Set before the server is stopped, so that handlers waiting in WaitUnlessStopping return and
    // free their request threads.
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // Stopping closes the listening socket, which ends every keep-alive loop;
  // it is repeated because a stop before the thread listens has no effect.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(state_->mutex);
  while (!state_->served && std::chrono::steady_clock::now() < deadline) {
    // Released around the stop, because the serving thread needs the mutex to report its end.
    lock.unlock();
    state_->server.stop();
    lock.lock();
    // Wakes early when the thread ends; otherwise the stop is tried again after 50 ms until the
    // limit.
    state_->changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return state_->served; });
  }
  const bool served = state_->served;
  lock.unlock();
  if (served) {
    thread_.join();
  } else {
    log::Errorf("%s HTTP server is close err %s.", name_, "context deadline exceeded");
    thread_.detach();  // it holds its state; the process ends soon after
  }
}

}  // namespace computed::app
