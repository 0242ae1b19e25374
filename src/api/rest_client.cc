#include "api/rest_client.h"

#include <httplib.h>

#include <exception>

#include "api/errors.h"
#include "json/response_error.h"

namespace computed::api {
namespace {

// Splits a duration into what httplib's timeouts take; at least 1 ms.
void SetTimeouts(httplib::Client& client, std::chrono::milliseconds left) {
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  client.set_connection_timeout(left);
  client.set_read_timeout(left);
  client.set_write_timeout(left);
}

}  // namespace

util::Error ParseBody(int status, std::string_view body) {
  json::ResponseError response;
  if (auto parsed = json::Unmarshal(body, response); !parsed) {
    response = json::ResponseError{};
    response.Message = std::string(body);
  }
  response.StatusCode = status;
  return json::ToError(std::move(response));
}

util::Result<HttpResponse> RestClient::Get(const util::Context& ctx, std::string_view path,
                                           const std::multimap<std::string, std::string>& params,
                                           const std::multimap<std::string, std::string>& headers) {
  if (closed_.load()) return ResponseErrorf("rest error: %s", "http client is closed");
  try {
    if (auto err = ctx.Err()) return WrapResponseError(*err, "%s", *err);
    auto address = balancer_->Pick(ctx);
    if (!address) return WrapResponseError(address.error(), "%s", address.error());

    HttpRequest request{std::string(path), headers};
    for (const auto& middleware : middlewares_) {
      if (auto status = middleware(ctx, &request); !status) return status.error();
    }

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
    if (auto deadline = ctx.Deadline()) {
      auto ctx_left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - util::Context::Clock::now());
      if (ctx_left < left) left = ctx_left;
    }
    httplib::Client client("http://" + *address);
    SetTimeouts(client, left);
    httplib::Headers sent(request.headers.begin(), request.headers.end());
    httplib::Params query(params.begin(), params.end());
    auto result = client.Get(request.path, query, sent);
    if (!result) {
      if (result.error() == httplib::Error::Read) {
        return ResponseErrorf("未知原因,解析响应错误,%v", httplib::to_string(result.error()));
      }
      return ResponseErrorf("%s", httplib::to_string(result.error()));
    }
    if (result->status < 200 || result->status > 299) return ParseBody(result->status, result->body);
    HttpResponse answer;
    answer.status = result->status;
    answer.body = std::move(result->body);
    answer.headers.insert(result->headers.begin(), result->headers.end());
    return answer;
  } catch (const std::exception& e) {
    return ResponseErrorf("%s", e.what());
  }
}

util::Status RestClient::Close() {
  closed_.store(true);
  return util::Ok();
}

}  // namespace computed::api
