#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend.h"
#include "api/balancer.h"
#include "api/credential.h"
#include "util/error.h"
#include "util/result.h"

namespace computed::api {

// The HTTP client of a backend: each request goes to the "http://" endpoint
// of the next instance the balancer picks, through the middlewares, bounded
// by the timeout and the context's deadline. Every failure is a
// ResponseError. Connections are kept open and reused per instance until the
// instance leaves the registry.
class RestClient : public HttpClient {
 public:
  RestClient(std::shared_ptr<Balancer> balancer, std::vector<HttpMiddleware> middlewares, std::chrono::seconds timeout);
  ~RestClient() override;

  util::Result<HttpResponse> Get(const util::Context& ctx, std::string_view path,
                                 const std::multimap<std::string, std::string>& params,
                                 const std::multimap<std::string, std::string>& headers) override;

  // Stops sending requests.
  util::Status Close();

 private:
  class Connections;

  std::shared_ptr<Balancer> balancer_;
  std::vector<HttpMiddleware> middlewares_;
  std::chrono::seconds timeout_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<Connections> connections_;
};

// The error of a failed HTTP answer: the body read as a JSON ResponseError
// (field names as keys) or, when it is not one, its text as Message; with
// StatusCode = `status`.
util::Error ParseBody(int status, std::string_view body);

}  // namespace computed::api
