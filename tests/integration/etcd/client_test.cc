// The etcd client against a real etcd: connecting, authentication, token
// renewal and the key operations.
#include "store/etcd/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "etcd_config.h"
#include "support/servers.h"

namespace computed::store::etcd {
namespace {

using computed::testing::EtcdServer;
using computed::testing::FreePort;
using computed::testing::HasProgram;

const util::Context kBackground = util::Context::Background();

config::EtcdConfig ConfigFor(const EtcdServer& server, std::string user = "", std::string password = "") {
  // Designated initializers must follow the order in which EtcdConfig declares its fields, or this
  // does not compile.
  return {.Endpoints = {"http://" + server.endpoint()},
          .DialTimeout = 5,
          .Username = std::move(user),
          .Password = std::move(password)};
}

class EtcdClientTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a machine without etcd reports
  // these tests as skipped, not failed.
  void SetUp() override {
    if (!HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
  }
};

TEST_F(EtcdClientTest, EmptyEndpointListIsRefused) {
  auto client = NewConn(EtcdConfigFor({}, 1));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Text(), "etcdclient: no available endpoints");
  // New gets a default configuration, whose endpoint list is empty too, and must refuse it with
  // the same text as NewConn.
  auto handle = New({});
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().Text(), "etcdclient: no available endpoints");
}

TEST_F(EtcdClientTest, UnreachableEndpointFailsAfterTheDialTimeoutOrWhenCancelled) {
  struct Case {
    const char* title;
    // In seconds; 0 selects the five-second limit, as the second case shows.
    int64_t dial_timeout;
    bool cancel;  // cancelled 300 ms after the start
    std::chrono::seconds least_wait;
    // Looked up as a part of the message, not compared with the whole of it.
    const char* error;
  } cases[] = {
      {"two seconds", 2, false, std::chrono::seconds(2), "context deadline exceeded"},
      {"zero takes five seconds, never waits for ever", 0, false, std::chrono::seconds(5), "within 5 seconds"},
      {"cancelled", 0, true, std::chrono::seconds(0), "context canceled"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = kBackground.WithCancel();
    // Taken before the thread starts, so the measured time can only be longer than the connection
    // attempt and the lower bound below holds.
    auto started = std::chrono::steady_clock::now();
    // On a thread of its own, so that a wait for ever fails the test instead
    // of hanging it.
    auto connecting = std::async(std::launch::async, [&, ctx = ctx] {
      // Nothing may listen on this port, since the case needs every dial to fail. The lambda holds
      // its own copy of ctx.
      return NewConn(EtcdConfigFor({"127.0.0.1:" + std::to_string(FreePort())}, c.dial_timeout), ctx);
    });
    // With a dial timeout of 0 the attempt would end after five seconds with the other message, so
    // "context canceled" shows that the cancellation at 300 ms ended it.
    if (c.cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel();
    }
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.title;
    auto client = connecting.get();
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(client.ok()) << c.title;
    EXPECT_NE(client.error().Text().find(c.error), std::string::npos) << c.title << ": " << client.error().Text();
    // The cancelled case sets no lower bound, as its least wait is 0.
    EXPECT_GE(waited, c.least_wait) << c.title;
  }
}

TEST_F(EtcdClientTest, SecondEndpointServesWhenTheFirstIsDown) {
  EtcdServer server;
  config::EtcdConfig config = ConfigFor(server);
  // The dead endpoint goes to the front, so the list is dead, then live, and connecting has to get
  // past the first entry.
  config.Endpoints.insert(config.Endpoints.begin(), "127.0.0.1:" + std::to_string(FreePort()));
  auto client = NewConn(config);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  ASSERT_TRUE((*client)->Put(kBackground, "/k", "v").ok());
  auto value = (*client)->Get(kBackground, "/k");
  ASSERT_TRUE(value.ok()) << value.error().Text();
  EXPECT_EQ(value->value_or("<none>"), "v");
}

TEST_F(EtcdClientTest, KeyOperations) {
  EtcdServer server;
  auto handle = New(ConfigFor(server));
  ASSERT_TRUE(handle.ok()) << handle.error().Text();
  // Both names refer into handle, which has to outlive their use.
  auto& [client, cleanup] = *handle;

  // Written out of key order, so the listing below shows sorting by key. "/app0" is the nearest
  // neighbour above the prefix: '0' directly follows '/' in ASCII, so the keys under "/app/" run
  // from "/app/" up to but not including "/app0". "/ap" sorts below them.
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"/app/b", "2"}, {"/app/a", "1"}, {"/app/c/d", "3"}, {"/app0", "outside"}, {"/ap", "outside"}}) {
    ASSERT_TRUE(client->Put(kBackground, key, value).ok()) << key;
  }
  ASSERT_TRUE(client->Put(kBackground, "/app/a", "1b").ok());  // overwrite

  auto listed = client->List(kBackground, "/app/");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& kv : *listed) pairs.emplace_back(kv.key, kv.value);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"/app/a", "1b"}, {"/app/b", "2"}, {"/app/c/d", "3"}}));

  // A missing key is a successful answer without a value, not an error.
  auto missing = client->Get(kBackground, "/app/zz");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // The result is the number of keys removed, so the same delete gives 1 and then 0, and the
  // second one is no error either.
  auto deleted = client->Delete(kBackground, "/app/b");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 1);
  deleted = client->Delete(kBackground, "/app/b");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 0);

  // "/app/b" is already gone, which leaves "/app/a" and "/app/c/d" and makes the count 2.
  auto prefix_deleted = client->DeletePrefix(kBackground, "/app/");
  ASSERT_TRUE(prefix_deleted.ok());
  EXPECT_EQ(*prefix_deleted, 2);
  // An end of range that was too far by one key would have removed this one.
  auto outside = client->Get(kBackground, "/app0");
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(outside->value_or("<none>"), "outside");

  // After cleanup the client object can still be called, but its calls must return an error.
  cleanup();
  auto after_close = client->Get(kBackground, "/app0");
  EXPECT_FALSE(after_close.ok());
}

TEST_F(EtcdClientTest, CallsHonourTheContextDeadlineAndCancellation) {
  EtcdServer server;
  auto client = NewConn(ConfigFor(server));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // A timeout of zero has run out by the time of the first call.
  auto [expired, cancel_expired] = kBackground.WithTimeout(std::chrono::milliseconds(0));
  auto [cancelled, cancel] = kBackground.WithCancel();
  cancel();
  struct Case {
    const char* name;
    // A reference, so both contexts must outlive the table.
    const util::Context& ctx;
    const char* error;
  } cases[] = {
      {"deadline passed before the call", expired, "context deadline exceeded"},
      {"cancelled before the call", cancelled, "context canceled"},
  };
  // The server is up and takes writes, so the context alone makes these calls fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = (*client)->Put(c.ctx, "/k", "v");
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().Text(), c.error);
    auto get = (*client)->Get(c.ctx, "/k");
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().Text(), c.error);
  }
  // Called only after the loop, so that the passed deadline is the one reason for the first case's
  // error.
  cancel_expired();
  // A context with time left still reaches etcd.
  auto [ctx, cancel_ctx] = kBackground.WithTimeout(std::chrono::seconds(20));
  // The same client is used again, which shows that the refused calls left it working.
  EXPECT_TRUE((*client)->Put(ctx, "/k", "v").ok());
  cancel_ctx();
}

TEST_F(EtcdClientTest, Authentication) {
  EtcdServer server;
  // From here on etcd wants a user for key operations; the "no user" case below depends on it.
  server.EnableAuth("rootpw");
  struct Case {
    std::string name;
    std::string user;
    std::string password;
    // When this is set the loop stops after the connection check, so call_error is not looked at.
    std::string connect_error;  // empty: connects
    std::string call_error;     // empty: calls succeed
  };
  // A wrong password and an unknown user must give the same text, so the message does not tell
  // which of the two was wrong. Without a user the connection succeeds and the first call is
  // refused.
  for (const auto& c : std::vector<Case>{
           {"right password", "root", "rootpw", "", ""},
           {"wrong password", "root", "nope", "etcdserver: authentication failed, invalid user ID or password", ""},
           {"unknown user", "nobody", "rootpw", "etcdserver: authentication failed, invalid user ID or password", ""},
           {"no user", "", "", "", "etcdserver: user name is empty"},
       }) {
    SCOPED_TRACE(c.name);
    auto client = NewConn(ConfigFor(server, c.user, c.password));
    if (!c.connect_error.empty()) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().Text(), c.connect_error);
      // The message must not repeat the password. This needs a non-empty password in each row that
      // expects a connect error, because find returns 0 for an empty string and the check would
      // fail.
      EXPECT_EQ(client.error().Text().find(c.password), std::string::npos);
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto put = (*client)->Put(kBackground, "/secured", c.name);
    if (c.call_error.empty()) {
      ASSERT_TRUE(put.ok()) << put.error().Text();
      auto value = (*client)->Get(kBackground, "/secured");
      ASSERT_TRUE(value.ok()) << value.error().Text();
      EXPECT_EQ(value->value_or("<none>"), c.name);
    } else {
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.error().Text(), c.call_error);
    }
  }
}

TEST_F(EtcdClientTest, ExpiredTokenIsRenewed) {
  // Tokens with a lifetime of one second, so that one can run out within the test.
  EtcdServer server({"--auth-token", "simple", "--auth-token-ttl", "1"});
  server.EnableAuth("rootpw");
  auto client = NewConn(ConfigFor(server, "root", "rootpw"));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // Shows that the first token worked, and leaves a value that differs from the one written after
  // the expiry.
  ASSERT_TRUE((*client)->Put(kBackground, "/renew", "before").ok());
  // Simple tokens expire after the TTL without use.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // The four-second pause outlasts the one-second lifetime, so the token from the connection is no
  // longer valid here. The call must still succeed, with the renewal hidden from the caller.
  auto put = (*client)->Put(kBackground, "/renew", "after");
  ASSERT_TRUE(put.ok()) << put.error().Text();
  auto value = (*client)->Get(kBackground, "/renew");
  ASSERT_TRUE(value.ok()) << value.error().Text();
  EXPECT_EQ(value->value_or("<none>"), "after");
}

}  // namespace
}  // namespace computed::store::etcd
