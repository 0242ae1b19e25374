#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/auth.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::api {

// An HTTP request on its way out, as the middlewares see it.
struct HttpRequest {
  std::string path;
  std::multimap<std::string, std::string> headers;
  // Called when the server answers 401: the credential a middleware attached
  // was refused, and it may drop it.
  std::function<void()> refused;
};

// Adjusts an HTTP request before it is sent; an error fails the request.
using HttpMiddleware = std::function<util::Status(const util::Context& ctx, HttpRequest* request)>;

// The per-call credential: attaches the access token to every call except
// the token calls themselves.
//
// It is applied in the client's own call path rather than as a gRPC
// metadata plugin, because a plugin sees neither the context's outgoing
// metadata (to respect an "authorization" the caller set) nor its deadline.
class CustomCredential {
 public:
  explicit CustomCredential(std::shared_ptr<AuthClient> auth) : auth_(std::move(auth)) {}

  // The metadata to add to a call of `method` ("/pkg.Service/Method"):
  // nothing for the token and health methods or when the outgoing metadata
  // of `ctx` already has an "authorization"; else "authorization" with the
  // bare access token. "客户端上下文错误" without a method.
  util::Result<util::Metadata> GetRequestMetadata(const util::Context& ctx, std::string_view method) const;

  bool RequireTransportSecurity() const { return false; }

  // A call carrying `metadata` (as GetRequestMetadata gave it) was refused
  // as unauthenticated: the token it carried is not reused.
  void Refused(const util::Metadata& metadata) const;

  // The HTTP middleware: "Request-Type: service", and "Authorization:
  // Bearer <token>" unless the request has one. "客户端上下文错误" without a
  // request.
  HttpMiddleware HttpToken() const;

 private:
  std::shared_ptr<AuthClient> auth_;
};

}  // namespace computed::api
