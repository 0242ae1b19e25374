#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "util/context.h"
#include "util/result.h"

namespace computed::api {

class Connection;

// One gRPC service of a backend, on the backend's shared connection.
class ServiceClient {
 public:
  ServiceClient(std::shared_ptr<Connection> connection, std::string service);

  // The fully qualified service name, e.g. "core.TableSchemaService".
  const std::string& Service() const { return service_; }

  // Calls "/<service>/<method>" with `request` and fills `response`. The
  // outgoing metadata of `ctx` (see GetGrpcContext) goes with the call, and
  // the per-call credential adds its own; the call is bounded by the
  // client's Timeout and by the deadline of `ctx`. A transport, deadline,
  // credential or decoding failure is the error; its text names the cause
  // only (the callers wrap it in their messages).
  util::Status Call(const util::Context& ctx, std::string_view method, const google::protobuf::Message& request,
                    google::protobuf::Message& response) const;

 private:
  std::shared_ptr<Connection> connection_;
  std::string service_;
};

// The answer of an HTTP request.
struct HttpResponse {
  int status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;
};

// The HTTP client of a backend: requests go to one of the backend's
// instances (its "http://" endpoint) through the token middleware. An
// answer outside 200-299 is returned as the error of ParseBody.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // `path` with the URL parameters `params` (encoded here) and the request
  // headers `headers`.
  virtual util::Result<HttpResponse> Get(const util::Context& ctx, std::string_view path,
                                         const std::multimap<std::string, std::string>& params,
                                         const std::multimap<std::string, std::string>& headers) = 0;
};

// The client of one backend (a registry name and its services). Opens
// nothing until first use; then one connection, shared by all its services.
class BackendClient {
 public:
  virtual ~BackendClient() = default;

  // The registry name, e.g. "core".
  virtual const std::string& Name() const = 0;

  // The client of `service` (fully qualified), connecting on first use:
  // "grpc.Dial error: %s" when the dial fails (the next call dials again),
  // "客户端是空" when the backend has no such service.
  virtual util::Result<std::shared_ptr<ServiceClient>> GetService(std::string_view service) = 0;

  // The HTTP client, made on first use ("rest error: %s").
  virtual util::Result<std::shared_ptr<HttpClient>> GetRestClient() = 0;
};

}  // namespace computed::api
