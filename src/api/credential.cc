/*
 * Attaches the access token to outgoing calls, for gRPC as metadata and for HTTP through a
 * middleware. Both paths leave a caller's own authorization alone, ask the shared AuthClient
 * otherwise, and report a refused token back to it.
 */
#include "api/credential.h"

#include <array>
#include <strings.h>

#include "api/errors.h"
#include "api/grpc_context.h"

namespace computed::api {
namespace {

// Methods called without a token: the token calls themselves and health.
constexpr std::array<std::string_view, 3> kExemptMethods = {
    "/spm.UserService/GetToken",
    "/core.AppService/GetToken",
    "/grpc.health.v1.Health/Watch",
};

// Header names compare without regard to case. Equal length is required first, so a mere prefix
// does not match.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool HasHeader(const std::multimap<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return true;
  }
  return false;
}

// Sets header `name` to `value`, whatever letter case it had.
void SetHeader(std::multimap<std::string, std::string>& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [name](const auto& header) { return SameName(header.first, name); });
  headers.emplace(std::string(name), std::move(value));
}

}  // namespace

util::Result<util::Metadata> CustomCredential::GetRequestMetadata(const util::Context& ctx,
                                                                  std::string_view method) const {
  if (method.empty()) return ResponseErrorf("客户端上下文错误");
  // Exempt methods return before the token holder is asked; a token call that itself needed a
  // token could not get started.
  for (auto exempt : kExemptMethods) {
    if (method == exempt) return util::Metadata{};
  }
  auto outgoing = OutgoingMetadata(ctx);
  // An empty "authorization" counts as absent and gets a token.
  if (auto it = outgoing.find("authorization"); it != outgoing.end() && !it->second.empty()) return util::Metadata{};
  auto token = auth_->Token(ctx);
  if (!token) return token.error();
  return util::Metadata{{"authorization", *token}};
}

void CustomCredential::Refused(const util::Metadata& metadata) const {
  if (auto it = metadata.find("authorization"); it != metadata.end()) auth_->Refused(it->second);
}

HttpMiddleware CustomCredential::HttpToken() const {
  // Captures the holder, not this object, so the middleware may outlive the credential that made
  // it.
  return [auth = auth_](const util::Context& ctx, HttpRequest* request) -> util::Status {
    if (request == nullptr) return ResponseErrorf("客户端上下文错误");
    SetHeader(request->headers, "Request-Type", "service");
    if (!HasHeader(request->headers, "Authorization")) {
      auto token = auth->Token(ctx);
      if (!token) return token.error();
      request->headers.emplace("Authorization", "Bearer " + *token);
      // Remembers the exact token sent, so a later 401 names that one. The header text was built
      // before the move.
      request->refused = [auth, token = std::move(*token)] { auth->Refused(token); };
    }
    return util::Ok();
  };
}

}  // namespace computed::api
