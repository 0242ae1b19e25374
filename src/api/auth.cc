/*
 * Keeps one platform access token and renews it on demand. Token returns the held one while it is
 * valid; otherwise one caller fetches through getToken with the mutex released, while others wait
 * in AwaitFetch for the outcome. Refused drops a held token early, which sends the next Token call
 * to a fetch. SetClients has to run before the first fetch, as getToken needs a backend to ask.
 */
#include "api/auth.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <tuple>
#include <utility>

#include "api/errors.h"
#include "api/grpc_context.h"
#include "platform/messages.pb.h"

namespace computed::api {
namespace {

constexpr std::string_view kTenant = "tenant";
constexpr std::string_view kProject = "project";
constexpr auto kCancellationCheck = std::chrono::milliseconds(100);

}  // namespace

const json::FieldTable<Token>& JsonFields(const Token*) {
  static const json::FieldTable<Token> table("Token", {
                                                          json::Field<&Token::TokenType>("tokenType"),
                                                          json::Field<&Token::ExpiresAt>("expiresAt"),
                                                          json::Field<&Token::AccessToken>("accessToken"),
                                                      });
  return table;
}

int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

AuthClient::AuthClient(Config settings, UnixClock clock) : settings_(std::move(settings)), clock_(std::move(clock)) {}

void AuthClient::SetClients(std::weak_ptr<BackendClient> spm, std::weak_ptr<BackendClient> core) {
  std::lock_guard lock(mutex_);
  spm_ = std::move(spm);
  core_ = std::move(core);
}

util::Result<std::string> AuthClient::Token(const util::Context& ctx) {
  std::unique_lock lock(mutex_);
  // The comparison is strict: with ExpiresAt 1000 the token is reused at second 999 and fetched
  // anew at 1000.
  if (hasToken_ && clock_() < token_.ExpiresAt) return token_.AccessToken;
  if (fetching_) return AwaitFetch(ctx, lock);
  fetching_ = true;
  // getToken locks the same non-recursive mutex, so holding it here would deadlock; it would also
  // block waiting callers for the whole request.
  lock.unlock();
  auto fetched = getToken(ctx);
  lock.lock();
  fetching_ = false;
  ++fetches_ended_;
  // Waiters need the mutex to go on, so they cannot read the error or token until the lines below
  // have stored them and the lock is released.
  fetch_ended_.notify_all();
  if (!fetched) {
    fetch_error_ = fetched.error();
    return fetched.error();
  }
  fetch_error_.reset();
  token_ = std::move(*fetched);
  hasToken_ = true;
  return token_.AccessToken;
}

void AuthClient::Refused(const std::string& access_token) {
  std::lock_guard lock(mutex_);
  // The comparison protects a newer token from a late refusal of an older one.
  if (hasToken_ && token_.AccessToken == access_token) hasToken_ = false;
}

util::Result<std::string> AuthClient::AwaitFetch(const util::Context& ctx, std::unique_lock<std::mutex>& lock) {
  // A count, not fetching_, marks the end: another caller may start a new fetch before this one
  // wakes, and fetching_ would be true again.
  const uint64_t awaited = fetches_ended_;
  auto ended = [&] { return fetches_ended_ != awaited; };
  while (!ended()) {
    if (auto err = ctx.Err()) return *err;
    // A cancellation gives no signal: look at the context again now and then.
    auto wake = util::Context::Clock::now() + kCancellationCheck;
    // With a deadline 30 ms away, the wait lasts 30 ms instead of 100.
    if (auto deadline = ctx.Deadline()) wake = std::min(wake, *deadline);
    fetch_ended_.wait_until(lock, wake, ended);
  }
  if (fetch_error_) return *fetch_error_;
  return token_.AccessToken;
}

util::Result<api::Token> AuthClient::getToken(const util::Context& ctx) {
  std::weak_ptr<BackendClient> spm, core;
  {
    // Copied under the lock so that the request below runs without it.
    std::lock_guard lock(mutex_);
    spm = spm_;
    core = core_;
  }
  std::shared_ptr<BackendClient> backend;
  std::string service;
  // No metadata of the caller's, but its deadline: a token method that does
  // not answer holds the fetching caller no longer than its own calls.
  util::Context call_ctx = util::Context::Background();
  std::function<void()> cancel = [] {};
  if (auto deadline = ctx.Deadline()) std::tie(call_ctx, cancel) = call_ctx.WithDeadline(*deadline);
  // Runs cancel on each return path below, early errors included.
  struct CancelOnReturn {
    std::function<void()>& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};
  if (settings_.Type == kTenant) {
    backend = spm.lock();
    service = "spm.UserService";
  } else if (settings_.Type == kProject) {
    backend = core.lock();
    service = "core.AppService";
    call_ctx = GetGrpcContext(call_ctx, {{"x-request-project", settings_.ProjectId}});
  } else {
    return ResponseErrorf("未知ak、sk类型");
  }
  // Also reached when the backend was set but has since been destroyed, since only weak pointers
  // are held.
  if (!backend) return ResponseErrorf("获取客户端错误,%s", "token backend is not set");

  auto stub = backend->GetService(service);
  if (!stub) return WrapResponseError(stub.error(), "获取客户端错误,%s", stub.error());

  platform::TokenRequest request;
  request.set_ak(settings_.AK);
  request.set_sk(settings_.SK);
  platform::Response response;
  if (auto status = (*stub)->Call(call_ctx, "GetToken", request, response); !status) {
    return WrapResponseError(status.error(), "请求错误, %s", status.error());
  }
  // The call itself may succeed while the platform reports a failure in the response, so both are
  // checked before the result is parsed.
  if (!response.status()) return ResponseErrorf("响应不成功, %s %s", response.info(), response.detail());
  api::Token token;
  if (auto status = json::Unmarshal(response.result(), token); !status) {
    return WrapResponseError(status.error(), "解析 token 请求结果错误, %s", status.error());
  }
  return token;
}

}  // namespace computed::api
