#include "api/auth.h"

#include <gtest/gtest.h>

#include <deque>

#include "api/errors.h"
#include "json/response_error.h"

namespace computed::api {
namespace {

// A token holder whose fetches hand out prepared answers.
class ScriptedAuth : public AuthClient {
 public:
  ScriptedAuth(Config settings, int64_t* now) : AuthClient(std::move(settings), [now] { return *now; }) {}

  std::deque<util::Result<api::Token>> answers;
  int fetches = 0;

 protected:
  util::Result<api::Token> getToken(const util::Context&) override {
    ++fetches;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

api::Token TokenUntil(std::string text, int64_t expires_at) { return api::Token{"Bearer", expires_at, std::move(text)}; }

TEST(AuthClientTest, TokenIsReusedStrictlyBeforeItsExpiry) {
  int64_t now = 1000;
  ScriptedAuth auth(Config{}, &now);
  auth.answers = {TokenUntil("first", 1010), TokenUntil("second", 2000)};

  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "first");
  now = 1009;
  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "first");
  EXPECT_EQ(auth.fetches, 1);
  now = 1010;  // ExpiresAt itself: fetched anew
  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "second");
  EXPECT_EQ(auth.fetches, 2);
}

TEST(AuthClientTest, FailedFetchKeepsNothingAndTheNextCallFetchesAgain) {
  int64_t now = 1000;
  ScriptedAuth auth(Config{}, &now);
  auth.answers = {TokenUntil("old", 1001), ResponseErrorf("请求错误, %s", "down"), TokenUntil("new", 2000)};

  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "old");
  now = 1001;
  auto failed = auth.Token(util::Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "请求错误, down");
  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "new");
  EXPECT_EQ(auth.fetches, 3);
}

TEST(AuthClientTest, FetchFailsByKeyType) {
  struct Case {
    const char* type;
    const char* message;
  };
  // Without backends: an unknown type fails before any is needed; the
  // known ones fail for want of their backend.
  const Case cases[] = {
      {"", "未知ak、sk类型"},
      {"Tenant", "未知ak、sk类型"},
      {"tenant", "获取客户端错误,token backend is not set"},
      {"project", "获取客户端错误,token backend is not set"},
  };
  for (const auto& c : cases) {
    Config settings;
    settings.Type = c.type;
    AuthClient auth(settings);
    auto token = auth.Token(util::Context::Background());
    ASSERT_FALSE(token.ok()) << c.type;
    const json::ResponseError* response = json::AsResponseError(token.error());
    ASSERT_NE(response, nullptr) << c.type;
    EXPECT_EQ(response->Message, c.message) << c.type;
  }
}

}  // namespace
}  // namespace computed::api
