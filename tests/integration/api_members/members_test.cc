// The members of the API client against a real platform-sim: refusal forms,
// raw results, counts and the project each call is sent for.
#include <fstream>
#include <sstream>

#include "api/grpc_context.h"
#include "json/reader.h"
#include "json/response_error.h"
#include "platform_fixture.h"

namespace computed::api {
namespace {

using MembersTest = PlatformFixture;

// Checks what callers of the API client get back and what the simulator recorded for their calls.
// Failure tests first plant a fault with SetFault, limited to one use, and then examine the
// error's text or its ResponseError fields. Traffic tests make their calls first and read
// ResourceCalls afterwards, in the order sent. Tests on record counts take the expected number
// from the simulator's own fixture files through FixtureSize, so editing those files does not
// break them.
size_t FixtureSize(const std::string& file) {
  std::ifstream in(std::string(PLATFORM_FIXTURES) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  auto records = json::Parse(text.str());
  // Non-fatal, because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // file that does not parse fails the test here and counts as 0 records.
  EXPECT_TRUE(records.ok()) << file;
  return records.ok() ? records->as_array().size() : 0;
}

TEST_F(MembersTest, RefusedQueryTableSchemaReportsTheInfoAsMessage) {
  sim_->SetFault(R"({"method":"/core.TableSchemaService/Query",)"
                 R"("refuse":{"code":5,"info":"模型查询失败","detail":"index missing"},"times":1})");
  json::Value models;
  util::Status status = client_->QueryTableSchema(ctx_, "p1", json::Object{}, &models);
  ASSERT_FALSE(status.ok());
  // Text is built from the refusal's `detail`, whereas Message below carries its `info`. The
  // refusal's code 5 is not passed on as a StatusCode, which stays 0.
  EXPECT_EQ(status.error().Text(), "响应不成功, index missing");
  const json::ResponseError* response = json::AsResponseError(status.error());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Message, "模型查询失败");
  EXPECT_EQ(response->StatusCode, 0);
}

TEST_F(MembersTest, RefusedQueryRuleReportsCodeAndBadRequest) {
  sim_->SetFault(R"({"method":"/warning.RuleService/Query",)"
                 R"("refuse":{"code":5,"info":"规则查询失败","detail":"index missing"},"times":1})");
  auto count = client_->QueryRule(ctx_, "p1", json::Object{});
  ASSERT_FALSE(count.ok());
  const json::ResponseError* response = json::AsResponseError(count.error());
  ASSERT_NE(response, nullptr);
  // This member reports a refusal in another form than QueryTableSchema: the code is kept,
  // StatusCode is 400, and Message holds the prefix with `detail`, so `info` does not appear in
  // it.
  EXPECT_EQ(response->Code, 5);
  EXPECT_EQ(response->StatusCode, 400);
  EXPECT_EQ(response->Message, "响应不成功, index missing");
  EXPECT_FALSE(response->ERR.has_value());
}

TEST_F(MembersTest, TransportFailureIsARequestError) {
  // `grpcCode` makes the RPC itself fail (13 is INTERNAL in gRPC), where `refuse` delivers an
  // answer that says no. The error prefix tells the two apart.
  sim_->SetFault(R"({"method":"/core.TableSchemaService/Get","grpcCode":13,"grpcMessage":"boom","times":1})");
  auto model = client_->GetTableSchema(ctx_, "p1", "m1");
  ASSERT_FALSE(model.ok());
  EXPECT_TRUE(model.error().Text().starts_with("请求错误, ")) << model.error().Text();
}

TEST_F(MembersTest, GetReturnsTheRawResultAndFillsATargetWhenGiven) {
  auto raw = client_->GetTableSchema(ctx_, "p1", "m1");
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  auto parsed = json::Parse(*raw);
  ASSERT_TRUE(parsed.ok()) << *raw;
  EXPECT_EQ(parsed->Find("id")->as_string(), "m1");

  json::Value model;
  auto again = client_->GetTableSchema(ctx_, "p1", "m1", &model);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Passing a target must not change the returned text; the target is filled in addition to it.
  EXPECT_EQ(*again, *raw);
  EXPECT_EQ(model.Find("title")->as_string(), parsed->Find("title")->as_string());
}

TEST_F(MembersTest, ResultThatDoesNotFitTheTargetIsAnError) {
  std::string not_an_object;  // the model record is an object
  // The failure arises while decoding the answer, after the request has been made, so its prefix
  // differs from that of a transport failure.
  util::Status status = client_->DeleteTableSchema(ctx_, "p1", "m1", &not_an_object);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Text().starts_with("解析请求结果错误, ")) << status.error().Text();
}

TEST_F(MembersTest, CountMembersReturnTheAnswersCount) {
  json::Value rules;
  auto count = client_->QueryRule(ctx_, "p1", json::Object{}, &rules);
  ASSERT_TRUE(count.ok()) << count.error().Text();
  EXPECT_EQ(static_cast<size_t>(*count), FixtureSize("p1/rules.json"));
  // FixtureSize gives 0 for an unreadable file, so equality alone could be met by an empty answer.
  EXPECT_GT(*count, 0);
  EXPECT_EQ(rules.as_array().size(), static_cast<size_t>(*count));
}

TEST_F(MembersTest, ProjectHeaderIsDefaultWhenEmptyAndAbsentForProjectMembers) {
  ASSERT_TRUE(client_->QueryTableSchema(ctx_, "", json::Object{}).ok());
  ASSERT_TRUE(client_->QueryTableSchema(ctx_, "p1", json::Object{}).ok());
  // The context already carries a project header, so the last call shows that a project member
  // removes an inherited one and does not merely refrain from adding its own.
  auto stale = GetGrpcContext(ctx_, {{"x-request-project", "stale"}});
  ASSERT_TRUE(client_->QueryProject(stale, json::Object{}).ok());

  auto calls = ResourceCalls();
  ASSERT_EQ(calls.size(), 3u);
  const json::Value* empty_project = MetadataOf(calls[0], "x-request-project");
  ASSERT_NE(empty_project, nullptr);
  EXPECT_EQ(empty_project->as_string(), "default");
  EXPECT_EQ(MetadataOf(calls[1], "x-request-project")->as_string(), "p1");
  EXPECT_EQ(MethodOf(calls[2]), "/spm.ProjectService/Query");
  EXPECT_EQ(MetadataOf(calls[2], "x-request-project"), nullptr);
  // MetadataOf also returns null when a call has no metadata at all; finding `authorization`
  // proves that only the project header is absent.
  EXPECT_NE(MetadataOf(calls[2], "authorization"), nullptr);
}

TEST_F(MembersTest, RestQueriesGoThroughTheHttpClient) {
  json::Value models;
  util::Status status = client_->RestQueryTableSchema(ctx_, "p1", json::Object{}, &models);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(models.as_array().size(), FixtureSize("p1/models.json"));
  json::Value projects;
  status = client_->RestQueryProject(ctx_, json::Object{}, &projects);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(projects.as_array().size(), FixtureSize("projects.json"));

  auto calls = ResourceCalls();
  ASSERT_EQ(calls.size(), 2u);
  // HTTP calls are recorded as verb and path, where gRPC calls show the full method name.
  EXPECT_EQ(MethodOf(calls[0]), "GET /core/t/schema");
  EXPECT_EQ(MetadataOf(calls[0], "x-request-project")->as_string(), "p1");
  // The empty query object still travels, as the text {} in the `query` parameter.
  EXPECT_EQ(calls[0].Find("request")->Find("query")->as_string(), "{}");
  EXPECT_EQ(MethodOf(calls[1]), "GET /spm/project");
  EXPECT_EQ(MetadataOf(calls[1], "x-request-project"), nullptr);
}

TEST_F(MembersTest, UserTokenGoesAsAuthorization) {
  ASSERT_TRUE(client_->AdminRoleCheck(ctx_, "p1", "user-token").ok());
  auto calls = ResourceCalls();
  // Token fetches are filtered out by ResourceCalls, so one call is expected whether or not the
  // client fetched a token of its own.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(MethodOf(calls[0]), "/core.RoleService/AdminRoleCheck");
  // The caller's token is sent exactly as given, with no scheme word such as Bearer in front.
  EXPECT_EQ(MetadataOf(calls[0], "authorization")->as_string(), "user-token");
  EXPECT_EQ(MetadataOf(calls[0], "x-request-project")->as_string(), "p1");
}

}  // namespace
}  // namespace computed::api
