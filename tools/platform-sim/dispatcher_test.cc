/*
 * Drives the dispatcher directly with serialized requests against the fixture data, with no server
 * running. The fixture gets a token through the ordinary GetToken call, and Call adds it to
 * requests that bring no authorization of their own. A fixed clock makes expiry times exact, and a
 * log of three entries makes eviction easy to reach. Since gtest builds a new fixture per test,
 * changes to data, faults or settings do not carry over.
 */
#include "platform-sim/dispatcher.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/messages.pb.h"

namespace computed::platform_sim {
namespace {

// Gives a failed write a visible text, so a comparison fails with a readable message.
std::string Compact(const json::Value& value) { return json::Marshal(value).value_or("<invalid>"); }

class DispatcherTest : public ::testing::Test {
 protected:
  // Loads the data before building the dispatcher, which keeps a reference to it. The GetToken
  // call at the end is itself logged, so each test begins with one entry in calls_.
  void SetUp() override {
    auto data = DataSet::Load(PLATFORM_FIXTURES);
    ASSERT_TRUE(data.ok()) << data.error().Text();
    data_ = std::move(*data);
    dispatcher_ = std::make_unique<Dispatcher>(*data_, tokens_, faults_, calls_);
    platform::TokenRequest request;
    request.set_ak("ak");
    request.set_sk("sk");
    platform::Response response;
    ASSERT_TRUE(response.ParseFromString(dispatcher_->Handle("/spm.UserService/GetToken", {}, request.SerializeAsString()).response));
    // The result field holds the token as JSON text, so it needs a second parse after the protobuf
    // one.
    token_ = json::Parse(response.result()).value_or(json::Value()).Find("accessToken")->as_string();
  }

  CallOutcome Call(std::string_view method, const google::protobuf::Message& request, CallMetadata metadata = {}) {
    // Tests for presence and not for emptiness, so a test can pass an empty authorization and have
    // it arrive as such.
    if (!metadata.contains("authorization")) metadata["authorization"] = token_;
    return dispatcher_->Handle(method, metadata, request.SerializeAsString());
  }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. For a call that
  // failed with a gRPC status, the check on grpc_code prints its message.
  static platform::Response Answer(const CallOutcome& outcome) {
    platform::Response response;
    EXPECT_EQ(outcome.grpc_code, 0) << outcome.grpc_message;
    EXPECT_TRUE(response.ParseFromString(outcome.response));
    return response;
  }

  std::unique_ptr<DataSet> data_;
  // The issuer reads this through the lambda below, so time stands still unless a test changes it.
  int64_t now_ = 1'800'000'000;
  TokenIssuer tokens_{KeyPair{"ak", "sk"}, 3600, [this] { return now_; }};
  FaultTable faults_;
  CallLog calls_{3};
  // Declared after the objects it refers to, so it is destroyed before them.
  std::unique_ptr<Dispatcher> dispatcher_;
  std::string token_;
};

TEST_F(DispatcherTest, MethodsWithoutAServedRequestTypeAreUnimplemented) {
  platform::EmptyRequest empty;
  // The names range from ones lacking a service or a method to an unknown service and an unknown
  // control method. They leave the dispatcher at different points but must end in the same status.
  for (const char* method : {"Query", "/Query", "/core.TableSchemaService/", "/core.Nowhere/Nothing",
                             "/core.TableDataService/FindTagByID", "/sim.ControlService/Nope"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Call(method, empty).grpc_code, kGrpcUnimplemented);
  }
}

TEST_F(DispatcherTest, UserTokenMethodsTakeAnyTokenButNotNone) {
  platform::EmptyRequest empty;
  struct Case {
    const char* method;
    const char* authorization;
    int code;
    const char* result;
  };
  // The same made-up token passes for two methods and fails for RoleService/Get, which shows that
  // the rule depends on the method. A null result means that no response body is expected.
  const Case cases[] = {
      {"/core.RoleService/AdminRoleCheck", "a-user-token", 0, "true"},
      {"/core.TableDataService/GetWarningFilterIDs", "a-user-token", 0, "[]"},
      {"/core.RoleService/AdminRoleCheck", "", kGrpcUnauthenticated, nullptr},
      {"/core.RoleService/Get", "a-user-token", kGrpcUnauthenticated, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.authorization);
    CallOutcome outcome = Call(c.method, empty, {{"authorization", c.authorization}});
    EXPECT_EQ(outcome.grpc_code, c.code);
    if (c.result != nullptr) {
      EXPECT_EQ(Answer(outcome).result(), c.result);
    }
  }
}

TEST_F(DispatcherTest, ProxyEchoesTheDataInAProxyResponse) {
  platform::Request request;
  request.set_key("k1");
  request.set_data(R"({"a":1})");
  CallOutcome outcome = Call("/dataService.DataService/Proxy", request);
  // Parsed here and not through Answer, which reads the plain Response type.
  platform::ProxyResponse response;
  ASSERT_TRUE(response.ParseFromString(outcome.response));
  EXPECT_TRUE(response.status());
  EXPECT_EQ(response.http_code(), 200);
  EXPECT_EQ(response.result(), R"({"a":1})");
}

TEST_F(DispatcherTest, StatsQueryAndManyOperationsAnswerCounts) {
  platform::QueryRequest query;
  query.set_query(R"({"filter":{"id":"m1"}})");
  platform::Response stats = Answer(Call("/core.TableSchemaService/StatsQuery", query, {{"x-request-project", "p1"}}));
  EXPECT_EQ(stats.result(), R"({"count":1})");

  platform::MultiUpdateDataRequest update;
  update.set_table("m1");
  // The filter names a nested field by its dotted path, and two records of the table match, hence
  // the count of 2 below.
  update.set_query(R"({"filter":{"_settings.departmentIds":"dept1"}})");
  update.set_data(R"({"$set":{"checked":true}})");
  platform::Response updated = Answer(Call("/core.TableDataService/UpdateMany", update, {{"x-request-project", "p1"}}));
  EXPECT_EQ(updated.count(), 2);
  // Reads the collection itself, to show that the update reached the stored record and not just
  // the answer.
  EXPECT_EQ(Compact(*data_->For("p1", "devices").Get("d2")->Find("checked")), "true");
  EXPECT_EQ(data_->For("p1", "devices").Get("e1")->Find("checked"), nullptr) << "another model";
}

TEST_F(DispatcherTest, SettingsQueryAnswersTheProjectsOneRecord) {
  platform::QueryRequest query;
  query.set_query("{}");
  platform::Response settings = Answer(Call("/core.SettingService/Query", query, {{"x-request-project", "p1"}}));
  auto record = json::Parse(settings.result());
  ASSERT_TRUE(record.ok()) << settings.result();
  ASSERT_TRUE(record->is_object()) << settings.result();
  EXPECT_EQ(Compact(*record->Find("id")), R"("s1")");
  // A project without fixtures has an empty settings collection, and this method answers null for
  // it where a list query would answer [].
  platform::Response none = Answer(Call("/core.SettingService/Query", query, {{"x-request-project", "nothing"}}));
  EXPECT_EQ(none.result(), "null");
}

TEST_F(DispatcherTest, DataQueriesAnswerTheirCannedRecords) {
  // Adds the record in memory, so the latest-value query has something to find while the history
  // query below still answers an empty list.
  ASSERT_TRUE(data_->For("p1", "dataLatest").Create(json::MakeObject({{"id", "d1"}, {"t1", 21.5}})).ok());
  platform::CreateRequest request;
  request.set_data(R"({"tableId":"m1"})");
  platform::Response latest = Answer(Call("/core.DataQueryService/Latest", request, {{"x-request-project", "p1"}}));
  EXPECT_EQ(latest.result(), R"([{"id":"d1","t1":21.5}])");
  platform::Response history = Answer(Call("/core.DataQueryService/Query", request, {{"x-request-project", "p1"}}));
  EXPECT_EQ(history.result(), "[]");
}

TEST_F(DispatcherTest, AFaultDelaysTheRefusalAndIsRecordedWithTheCall) {
  ASSERT_TRUE(faults_.Set(R"({"method":"*","delayMs":250,"refuse":{"code":9,"info":"busy"}})").ok());
  platform::GetOrDeleteRequest get;
  get.set_id("m1");
  // The token is invalid, yet the call gets the fault's refusal and no gRPC error, which pins down
  // that faults come before the token check.
  CallOutcome outcome = Call("/core.TableSchemaService/Get", get, {{"authorization", "not checked first"}});
  EXPECT_EQ(outcome.delay.count(), 250);
  platform::Response response = Answer(outcome);
  EXPECT_FALSE(response.status());
  EXPECT_EQ(response.code(), 9);
  EXPECT_EQ(response.info(), "busy");

  json::Array calls = calls_.Entries();
  // back() on an empty array would be undefined, so the test must stop here if nothing was logged.
  ASSERT_FALSE(calls.empty());
  // The keys come out in sorted order, so metadata precedes method although CallEntry sets method
  // first. There is no "decoded" key because the id is not a bytes field.
  EXPECT_EQ(Compact(calls.back()),
            R"({"metadata":{"authorization":"not checked first"},"method":"/core.TableSchemaService/Get","request":{"id":"m1"}})");
}

TEST_F(DispatcherTest, TheCallLogKeepsTheNewestEntries) {
  platform::EmptyRequest empty;
  // With the GetToken call from SetUp these make five entries for a log of three, so GetToken and
  // One drop out. None of these methods is served, but they are logged all the same.
  for (const char* method : {"/a.S/One", "/a.S/Two", "/a.S/Three", "/a.S/Four"}) Call(method, empty);
  std::string methods;
  for (const auto& entry : calls_.Entries()) methods += entry.Find("method")->as_string() + " ";
  EXPECT_EQ(methods, "/a.S/Two /a.S/Three /a.S/Four ");
}

TEST_F(DispatcherTest, ControlMethodsAreNotRecordedAndConfigureChangesTheTtl) {
  // Removes the entry left by SetUp; otherwise the emptiness check further down could not show
  // that control calls go unlogged.
  calls_.Reset();
  platform::CreateRequest configure;
  configure.set_data(R"({"tokenTtlSeconds": 7})");
  EXPECT_TRUE(Answer(dispatcher_->Handle("/sim.ControlService/Configure", {}, configure.SerializeAsString())).status());
  // A value of the wrong type must be refused and must leave the lifetime at 7, which the expiry
  // check at the end confirms.
  configure.set_data(R"({"tokenTtlSeconds": "x"})");
  EXPECT_FALSE(Answer(dispatcher_->Handle("/sim.ControlService/Configure", {}, configure.SerializeAsString())).status());
  EXPECT_TRUE(calls_.Entries().empty());
  auto token = tokens_.Issue("ak", "sk");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->expiresAt, now_ + 7);
}

}  // namespace
}  // namespace computed::platform_sim
