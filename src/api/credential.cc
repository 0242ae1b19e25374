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

bool HasHeader(const std::multimap<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

}  // namespace

util::Result<util::Metadata> CustomCredential::GetRequestMetadata(const util::Context& ctx,
                                                                  std::string_view method) const {
  if (method.empty()) return ResponseErrorf("客户端上下文错误");
  for (auto exempt : kExemptMethods) {
    if (method == exempt) return util::Metadata{};
  }
  auto outgoing = OutgoingMetadata(ctx);
  if (auto it = outgoing.find("authorization"); it != outgoing.end() && !it->second.empty()) return util::Metadata{};
  auto token = auth_->Token(ctx);
  if (!token) return token.error();
  return util::Metadata{{"authorization", *token}};
}

HttpMiddleware CustomCredential::HttpToken() const {
  return [auth = auth_](const util::Context& ctx, HttpRequest* request) -> util::Status {
    if (request == nullptr) return ResponseErrorf("客户端上下文错误");
    request->headers.erase("Request-Type");
    request->headers.emplace("Request-Type", "service");
    if (!HasHeader(request->headers, "Authorization")) {
      auto token = auth->Token(ctx);
      if (!token) return token.error();
      request->headers.emplace("Authorization", "Bearer " + *token);
    }
    return util::Ok();
  };
}

}  // namespace computed::api
