/*
 * Checks when the credential attaches a token and when it stays out of the way, for gRPC metadata
 * and for HTTP headers. FixedAuth replaces the fetch with a constant, and its counter shows
 * whether a token was asked for at all, which the resulting metadata alone would not reveal.
 */
#include "api/credential.h"

#include <gtest/gtest.h>

#include "api/grpc_context.h"
#include "json/response_error.h"

namespace computed::api {
namespace {

// A token holder with a fixed token that counts how often it is asked.
class FixedAuth : public AuthClient {
 public:
  // The clock stands still at 0, so no time passes for the token holder during a test.
  FixedAuth() : AuthClient(Config{}, [] { return int64_t{0}; }) {}
  int fetches = 0;

 protected:
  // Overrides just the fetch; Token() in the base class still runs and leads here.
  util::Result<api::Token> getToken(const util::Context&) override {
    ++fetches;
    return api::Token{"Bearer", 100, "tok"};
  }
};

TEST(CustomCredentialTest, GetRequestMetadata) {
  struct Case {
    const char* name;
    std::string method;
    util::Metadata outgoing;
    util::Metadata want;
    bool asks_token;
  };
  // The near miss at the end, /core.UserService/GetToken, shows that exemption goes by the full
  // method name and not by the "GetToken" suffix.
  const Case cases[] = {
      {"ordinary call gets the bare token", "/core.TableSchemaService/Query", {}, {{"authorization", "tok"}}, true},
      {"tenant token call exempt", "/spm.UserService/GetToken", {}, {}, false},
      {"project token call exempt", "/core.AppService/GetToken", {{"x-request-project", "p"}}, {}, false},
      {"health watch exempt", "/grpc.health.v1.Health/Watch", {}, {}, false},
      {"caller's authorization kept", "/core.TableSchemaService/Query", {{"authorization", "mine"}}, {}, false},
      {"empty authorization replaced",
       "/core.TableSchemaService/Query",
       {{"authorization", ""}},
       {{"authorization", "tok"}},
       true},
      {"other token methods not exempt", "/core.UserService/GetToken", {}, {{"authorization", "tok"}}, true},
  };
  for (const auto& c : cases) {
    // A new holder per case starts the counter at 0 and keeps a token obtained in one case from
    // affecting the next.
    auto auth = std::make_shared<FixedAuth>();
    CustomCredential credential(auth);
    util::Context ctx = GetGrpcContext(util::Context::Background(), c.outgoing);
    auto metadata = credential.GetRequestMetadata(ctx, c.method);
    ASSERT_TRUE(metadata.ok()) << c.name;
    EXPECT_EQ(*metadata, c.want) << c.name;
    EXPECT_EQ(auth->fetches, c.asks_token ? 1 : 0) << c.name;
  }
}

TEST(CustomCredentialTest, MissingMethodIsAContextError) {
  CustomCredential credential(std::make_shared<FixedAuth>());
  auto metadata = credential.GetRequestMetadata(util::Context::Background(), "");
  ASSERT_FALSE(metadata.ok());
  ASSERT_NE(json::AsResponseError(metadata.error()), nullptr);
  EXPECT_EQ(metadata.error().Text(), "客户端上下文错误");
  EXPECT_FALSE(credential.RequireTransportSecurity());
}

// Uses the real AuthClient with an unknown key type, so the token request fails; its message must
// reach the caller unchanged.
TEST(CustomCredentialTest, TokenErrorFailsTheCall) {
  Config settings;
  settings.Type = "neither";
  CustomCredential credential(std::make_shared<AuthClient>(settings));
  auto metadata = credential.GetRequestMetadata(util::Context::Background(), "/core.TableSchemaService/Query");
  ASSERT_FALSE(metadata.ok());
  EXPECT_EQ(metadata.error().Text(), "未知ak、sk类型");
}

TEST(CustomCredentialTest, HttpTokenMiddleware) {
  auto auth = std::make_shared<FixedAuth>();
  // The credential is a temporary that is gone after this line, so the middleware has to work
  // without it.
  HttpMiddleware middleware = CustomCredential(auth).HttpToken();

  HttpRequest plain{"/x", {{"Accept", "application/json"}}};
  ASSERT_TRUE(middleware(util::Context::Background(), &plain).ok());
  // Multimap equality compares entries in sorted order. Uppercase letters sort before lowercase
  // ones, which is why "Request-Type" precedes "authorization" further down.
  EXPECT_EQ(plain.headers, (std::multimap<std::string, std::string>{
                               {"Accept", "application/json"}, {"Authorization", "Bearer tok"}, {"Request-Type", "service"}}));

  // Lowercase names exercise the case-insensitive matching: the caller's authorization is kept as
  // written, while "request-type" is replaced instead of sent twice.
  HttpRequest authorized{"/x", {{"authorization", "Bearer mine"}, {"request-type", "user"}}};
  ASSERT_TRUE(middleware(util::Context::Background(), &authorized).ok());
  EXPECT_EQ(authorized.headers, (std::multimap<std::string, std::string>{{"Request-Type", "service"},
                                                                        {"authorization", "Bearer mine"}}));
  // The one fetch belongs to the plain request; the authorized one asked for nothing.
  EXPECT_EQ(auth->fetches, 1);

  auto missing = middleware(util::Context::Background(), nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "客户端上下文错误");
}

}  // namespace
}  // namespace computed::api
