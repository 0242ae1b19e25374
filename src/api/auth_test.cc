/*
 * Tests how AuthClient keeps, renews and shares one token, with getToken replaced by test doubles.
 * The clock is a plain variable that a test moves, so expiry needs no sleeping. ScriptedAuth hands
 * out queued answers for the single-threaded cases, while HeldAuth blocks inside the fetch so that
 * a test can watch other callers meanwhile. The last test uses AuthClient itself and checks the
 * errors of its own getToken.
 */
#include "api/auth.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "api/errors.h"
#include "json/response_error.h"

namespace computed::api {
namespace {

// A token holder whose fetches hand out prepared answers.
class ScriptedAuth : public AuthClient {
 public:
  // The clock reads through the pointer at each call, so the caller's `now` must outlive this
  // object, and assigning to it moves the time that expiry is judged by.
  ScriptedAuth(Config settings, int64_t* now) : AuthClient(std::move(settings), [now] { return *now; }) {}

  std::deque<util::Result<api::Token>> answers;
  int fetches = 0;

 protected:
  util::Result<api::Token> getToken(const util::Context&) override {
    ++fetches;
    // An empty queue has no front, so a test must queue at least one answer for each fetch it
    // causes.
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
  // The clock stays at 1001 for the last two calls, so the third fetch shows that the error was
  // not held in place of a token.
  auth.answers = {TokenUntil("old", 1001), ResponseErrorf("请求错误, %s", "down"), TokenUntil("new", 2000)};

  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "old");
  now = 1001;
  auto failed = auth.Token(util::Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "请求错误, down");
  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "new");
  EXPECT_EQ(auth.fetches, 3);
}

TEST(AuthClientTest, RefusedHeldTokenIsFetchedAnewAndAnOlderRefusalChangesNothing) {
  int64_t now = 1000;
  ScriptedAuth auth(Config{}, &now);
  // Both tokens run to 2000 while the clock stays at 1000, so expiry can't cause the second fetch;
  // the refusal of the held text does.
  auth.answers = {TokenUntil("first", 2000), TokenUntil("second", 2000)};

  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "first");
  auth.Refused("first");
  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "second");
  auth.Refused("first");  // a late refusal of a call that carried the old one
  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "second");
  EXPECT_EQ(auth.fetches, 2);
}

// A token holder whose fetch waits until the test lets it end.
class HeldAuth : public AuthClient {
 public:
  explicit HeldAuth(int64_t* now) : AuthClient(Config{}, [now] { return *now; }) {}

  // Ends the fetch under way (and any later one) with `answer`.
  void Answer(util::Result<api::Token> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    changed_.notify_all();
  }
  bool WaitFetching(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return fetches_ >= count; });
  }
  int fetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
  }

 protected:
  util::Result<api::Token> getToken(const util::Context&) override {
    std::unique_lock lock(mutex_);
    ++fetches_;
    changed_.notify_all();
    // Waiting releases mutex_, which lets Answer and WaitFetching take it. The count is raised
    // first, so WaitFetching(1) returning true means that the fetch has begun.
    changed_.wait(lock, [&] { return answer_.has_value(); });
    return *answer_;
  }

 private:
  std::mutex mutex_;
  // Serves two waits, for a fetch count and for the answer, so both notifiers wake all waiters and
  // each wait tests its own predicate.
  std::condition_variable changed_;
  int fetches_ = 0;
  std::optional<util::Result<api::Token>> answer_;
};

TEST(AuthClientTest, CallersWaitForAFetchNoLongerThanTheirContextAllows) {
  int64_t now = 1000;
  HeldAuth auth(&now);
  auto fetcher = std::async(std::launch::async, [&auth] { return auth.Token(util::Context::Background()); });
  // Without this wait, one of the calls below could be the one that starts the fetch, and the test
  // would no longer be about waiters.
  ASSERT_TRUE(auth.WaitFetching(1));

  auto [short_lived, cancel_short] = util::Context::Background().WithTimeout(std::chrono::milliseconds(50));
  auto [cancelled, cancel] = util::Context::Background().WithCancel();
  auto cancelled_waiter = std::async(std::launch::async, [&auth, ctx = cancelled] { return auth.Token(ctx); });
  cancel();
  // The deadline case blocks this thread for about 50 ms. The cancelled one expects the same error
  // whether cancel() ran before or after its thread reached Token.
  struct Case {
    const char* name;
    util::Result<std::string> token;
    const char* error;
  } cases[] = {
      {"deadline", auth.Token(short_lived), "context deadline exceeded"},
      {"cancelled", cancelled_waiter.get(), "context canceled"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.token.ok()) << c.name;
    EXPECT_EQ(c.token.error().Text(), c.error) << c.name;
  }
  cancel_short();
  EXPECT_EQ(fetcher.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the fetch is still under way";

  auth.Answer(TokenUntil("late", 2000));
  EXPECT_EQ(fetcher.get().value(), "late");
  EXPECT_EQ(auth.Token(util::Context::Background()).value(), "late");
  // Still one fetch: the two callers that gave up started none, and the last call found a token
  // good until 2000 at clock 1000.
  EXPECT_EQ(auth.fetches(), 1);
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
    // "Tenant" fails as unknown while "tenant" gets as far as the backend, so the type is matched
    // by case.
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
