#include "app/http_server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "json/value.h"
#include "json/writer.h"
#include "log/logger.h"
#include "util/context.h"
#include "util/format.h"

namespace computed::app {

namespace {

constexpr char kJsonContentType[] = "application/json; charset=utf-8";
// Request threads of one server; diagnostic endpoints see little traffic.
constexpr size_t kRequestThreads = 4;

}  // namespace

struct HttpServer::State {
  httplib::Server server;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool served = false;  // the serving thread has ended
};

HttpError NotFoundError() {
  return {.status = 404, .code = 100030003, .message = "未找到请求路由", .detail = "未找到请求路由"};
}

void WriteError(httplib::Response& res, const HttpError& error, const std::string& stack) {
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
  if (error.status >= 500 && !stack.empty()) entry = std::move(entry).WithField("stack", stack);
  entry.Errorf("%s", detail);
}

std::string CallStack(int skip) {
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
      function = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
      std::free(demangled);
    }
    const auto address = reinterpret_cast<uint64_t>(frames[i]);
    stack += util::Format("%s:%d (0x%x)\n\t%s: %s\n", object, int64_t{0}, address, function, "???");
  }
  return stack;
}

HttpServer::HttpServer(std::string name, std::string thread_name)
    : name_(std::move(name)), thread_name_(std::move(thread_name)), state_(std::make_shared<State>()) {
  httplib::Server& server = state_->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Dispatch(get_routes_, req, res); });
  server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Dispatch(post_routes_, req, res); });
  // Other methods find no route either.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.status != 404 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    WriteError(res, NotFoundError());
    return httplib::Server::HandlerResponse::Handled;
  }));
}

HttpServer::~HttpServer() { Shutdown(std::chrono::seconds(10)); }

void HttpServer::Get(std::string path, Handler handler) { get_routes_[std::move(path)] = std::move(handler); }
void HttpServer::Post(std::string path, Handler handler) { post_routes_[std::move(path)] = std::move(handler); }

void HttpServer::Dispatch(const std::map<std::string, Handler>& routes, const httplib::Request& req,
                          httplib::Response& res) {
  pthread_setname_np(pthread_self(), thread_name_.c_str());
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
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  const std::string stack = CallStack();
  log::WithContext(util::Context::Background()).WithField("stack", stack).Errorf("[panic]: %v", failure);
  res = httplib::Response();
  WriteError(res, {.status = 500, .code = 500, .message = "服务器发生错误", .detail = failure}, stack);
}

void HttpServer::Start(const std::string& host, int64_t port) {
  const std::string address = util::Format("%s:%d", host, port);
  thread_ = std::thread([state = state_, name = name_, address, host, port] {
    auto done = [&] {
      std::lock_guard lock(state->mutex);
      state->served = true;
      state->changed.notify_all();
    };
    if (!state->server.bind_to_port(host, static_cast<int>(port))) {
      const int error = errno;
      log::Errorf("%s HTTP server err %s.", name,
                  util::Format("listen tcp %s: %s", address, error != 0 ? std::strerror(error) : "cannot listen"));
      done();
      return;
    }
    log::Infof("%s HTTP server is running at %s.", name, address);
    if (!state->server.listen_after_bind()) log::Errorf("%s HTTP server err %s.", name, "accepting connections failed");
    done();
  });
}

bool HttpServer::WaitUnlessStopping(std::chrono::milliseconds duration) {
  std::unique_lock lock(state_->mutex);
  return !state_->changed.wait_for(lock, duration, [&] { return state_->stopping; });
}

void HttpServer::Shutdown(std::chrono::seconds limit) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // Stopping closes the listening socket, which ends every keep-alive loop;
  // it is repeated because a stop before the thread listens has no effect.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(state_->mutex);
  while (!state_->served && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    state_->server.stop();
    lock.lock();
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
