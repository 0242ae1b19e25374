/*
 * Checks the client's routing and error wrapping without a network. RecordingMembers notes which
 * backend and service a call asks for and then refuses the connection, so a routed call shows both
 * its destination and its wrapped error. The tests cover the listed routes, names without a route,
 * and arguments refused before a backend is chosen.
 */
#include "acquire/data_aquisition_client.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/response_error.h"
#include "json/value.h"
#include "support/acquisition_routes.h"

namespace computed::acquire {
namespace {

using api::Backend;

// The API client over a backend that records which service a member asks
// for and then refuses to connect, so every routed call fails with the
// member's "获取客户端错误,unreachable".
class RecordingMembers : public api::Members {
 public:
  class RecordingBackend : public api::BackendClient {
   public:
    const std::string& Name() const override { return name_; }
    util::Result<std::shared_ptr<api::ServiceClient>> GetService(std::string_view service) override {
      // Recorded before the refusal, so the test can read the service name although the call
      // fails.
      service_ = std::string(service);
      return util::Error("unreachable");
    }
    util::Result<std::shared_ptr<api::HttpClient>> GetRestClient() override { return util::Error("unreachable"); }
    std::optional<std::string> service_;

   private:
    std::string name_ = "recording";
  };

  // Stays empty until a method asks for a backend, which lets the tests prove that a call never
  // got that far.
  std::optional<Backend> backend;
  RecordingBackend client;

 protected:
  api::BackendClient& BackendFor(Backend b) override {
    backend = b;
    return client;
  }
};

constexpr std::string_view kRefused = "获取客户端错误,unreachable";

TEST(DataAquisitionClientTest, RoutesEveryOperationToItsMemberAndWrapsItsFailure) {
  const auto ctx = util::Context::Background();
  for (const testing::Route& route : testing::Routes()) {
    SCOPED_TRACE(route.operation);
    // Fresh for each route, so a backend or service recorded by an earlier route cannot satisfy
    // the checks.
    auto members = std::make_shared<RecordingMembers>();
    auto client = NewDataAquisitionClient(members);
    json::Value result;
    util::Status status = route.call(*client, ctx, &result);
    ASSERT_FALSE(status.ok());
    std::string expected = route.message;
    // Builds the text Wrap should give: "调用日志grpc错误,%s" becomes "调用日志grpc错误,获取客户端错误,unreachable".
    // A route message without %s would make replace throw.
    expected.replace(expected.find("%s"), 2, kRefused);
    EXPECT_EQ(status.error().Text(), expected);
    // The platform's response error stays reachable under the message.
    const json::ResponseError* response = json::AsResponseError(status.error());
    ASSERT_NE(response, nullptr);
    // The inner error keeps its own text, without the operation's prefix.
    EXPECT_EQ(response->Message, kRefused);
    EXPECT_EQ(members->backend, route.backend);
    EXPECT_EQ(members->client.service_, testing::ServiceOf(route.method));
  }
}

// Several of the names have a route in another operation: "dept" works with Get but not Query,
// "user" with Get and Query but not Post. This shows that each table is consulted on its own.
TEST(DataAquisitionClientTest, NamesWithoutARouteDoNothing) {
  const auto ctx = util::Context::Background();
  const json::Value data = json::MakeObject({{"a", json::Value(1)}});
  auto members = std::make_shared<RecordingMembers>();
  auto client = NewDataAquisitionClient(members);

  auto bytes = client->Get(ctx, "device", "p", "id1", {});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "");
  auto count = client->Query(ctx, "dept", "p", data, {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
  EXPECT_TRUE(client->Post(ctx, "user", "p", data, {}).ok());
  EXPECT_TRUE(client->Update(ctx, "table", "p", "id1", data, {}).ok());
  EXPECT_TRUE(client->Delete(ctx, "flow", "p", "id1", {}).ok());
  EXPECT_TRUE(client->GetPermissionFilter(ctx, "other", "p", "token", {}).ok());
  for (const char* table : {"table", "flow", "systemVariable", "unknown"}) {
    EXPECT_TRUE(client->Replace(ctx, table, "p", "id1", data, {}).ok());
  }
  EXPECT_FALSE(members->backend.has_value());
}

// The missing table id and the missing token are refused before a backend is asked for, yet the
// error still carries the operation's message.
TEST(DataAquisitionClientTest, ArgumentFailuresAreWrappedToo) {
  const auto ctx = util::Context::Background();
  auto members = std::make_shared<RecordingMembers>();
  auto client = NewDataAquisitionClient(members);

  auto bytes = client->GetData(ctx, "p", "", "", {});
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Text(), "调用工作表记录详情grpc错误,表为空");
  util::Status status = client->GetPermissionFilter(ctx, "adminRoleCheck", "p", "", {});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "调用超管权限检测grpc错误,无Token认证信息");
  EXPECT_FALSE(members->backend.has_value());
}

}  // namespace
}  // namespace computed::acquire
