#include "api/members.h"

#include <cmath>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/call.h"
#include "api/errors.h"
#include "api/grpc_context.h"
#include "api/rest_client.h"
#include "json/response_error.h"
#include "json/value.h"
#include "json/writer.h"

namespace computed::api {
namespace {

// A backend that must not be reached: the members' argument checks come
// before any service client is asked for.
class UnreachableBackend : public BackendClient {
 public:
  const std::string& Name() const override { return name_; }
  util::Result<std::shared_ptr<ServiceClient>> GetService(std::string_view service) override {
    ++reached;
    ADD_FAILURE() << "service client asked for: " << service;
    return util::Error("unreachable");
  }
  util::Result<std::shared_ptr<HttpClient>> GetRestClient() override {
    ++reached;
    ADD_FAILURE() << "HTTP client asked for";
    return util::Error("unreachable");
  }
  int reached = 0;

 private:
  std::string name_ = "unreachable";
};

class CheckedMembers : public Members {
 public:
  UnreachableBackend backend;

 protected:
  BackendClient& BackendFor(Backend) override { return backend; }
};

util::Status AsStatus(const util::Result<std::string>& r) { return r ? util::Ok() : util::Status(r.error()); }
util::Status AsStatus(const util::Result<int64_t>& r) { return r ? util::Ok() : util::Status(r.error()); }
util::Status AsStatus(const util::Result<ProxyResult>& r) { return r ? util::Ok() : util::Status(r.error()); }

TEST(MembersTest, ArgumentChecksComeBeforeTheBackend) {
  const auto ctx = util::Context::Background();
  const json::Value nan(std::nan(""));  // cannot be encoded
  const std::string nan_text = json::Marshal(nan).error().Text();
  const json::Value data = json::MakeObject({{"name", json::Value("a")}});
  const Payload absent;

  struct Case {
    std::string name;
    std::function<util::Status(Members&)> call;
    std::string message;
  };
  const Case cases[] = {
      // Device variants test the table first, then the id.
      {"GetTableData empty table and id", [&](Members& m) { return AsStatus(m.GetTableData(ctx, "p", "", "")); },
       "表为空"},
      {"GetTableData empty id", [&](Members& m) { return AsStatus(m.GetTableData(ctx, "p", "model", "")); }, "id为空"},
      {"DeleteTableData empty table", [&](Members& m) { return m.DeleteTableData(ctx, "p", "", "d"); }, "表为空"},
      {"QueryTableData empty table", [&](Members& m) { return m.QueryTableData(ctx, "p", "", data); }, "表为空"},
      {"CreateTableData no data", [&](Members& m) { return m.CreateTableData(ctx, "p", "model", absent); },
       "插入数据为空"},
      {"UpdateManyTableData no data", [&](Members& m) { return m.UpdateManyTableData(ctx, "p", "m", data, absent); },
       "更新数据为空"},
      // Device update: table, data, id.
      {"UpdateTableData no table", [&](Members& m) { return m.UpdateTableData(ctx, "p", "", "", absent); }, "表为空"},
      {"UpdateTableData no data before no id",
       [&](Members& m) { return m.UpdateTableData(ctx, "p", "model", "", absent); }, "更新数据为空"},
      {"UpdateTableData bad data before no id",
       [&](Members& m) { return m.UpdateTableData(ctx, "p", "model", "", nan); }, "marshal 更新数据为空"},
      {"UpdateTableData no id", [&](Members& m) { return m.UpdateTableData(ctx, "p", "model", "", data); }, "id为空"},
      // Get, Delete, Update: the id first.
      {"GetUser empty id", [&](Members& m) { return AsStatus(m.GetUser(ctx, "p", "")); }, "id为空"},
      {"DeleteTableSchema empty id", [&](Members& m) { return m.DeleteTableSchema(ctx, "p", ""); }, "id为空"},
      {"UpdateTableSchema empty id and no data", [&](Members& m) { return m.UpdateTableSchema(ctx, "p", "", absent); },
       "id为空"},
      {"UpdateTableSchema no data", [&](Members& m) { return m.UpdateTableSchema(ctx, "p", "t", absent); },
       "更新数据为空"},
      {"GetProject empty id", [&](Members& m) { return AsStatus(m.GetProject(ctx, "")); }, "id为空"},
      // Data that cannot be encoded, by family.
      {"UpdateTableSchema", [&](Members& m) { return m.UpdateTableSchema(ctx, "p", "t", nan); },
       "marshal 更新数据为空"},
      {"UpdateFlow", [&](Members& m) { return m.UpdateFlow(ctx, "p", "f", nan); }, "序列化更新数据为空"},
      {"ReplaceFlow", [&](Members& m) { return m.ReplaceFlow(ctx, "p", "f", nan); }, "marshal 更新数据为空"},
      {"UpdateProject", [&](Members& m) { return m.UpdateProject(ctx, "x", nan); }, "序列化更新数据为空"},
      {"UpdateDataGroup", [&](Members& m) { return m.UpdateDataGroup(ctx, "p", "g", nan); },
       "marshal 更新数据错误," + nan_text},
      {"ReplaceDataInterface", [&](Members& m) { return m.ReplaceDataInterface(ctx, "p", "i", nan); },
       "marshal 更新数据错误," + nan_text},
      {"UpdateReport", [&](Members& m) { return m.UpdateReport(ctx, "p", "r", nan); }, "marshal 更新数据为空"},
      {"CreateTableSchema no data", [&](Members& m) { return m.CreateTableSchema(ctx, "p", absent); }, "插入数据为空"},
      {"BatchCreateRule no data", [&](Members& m) { return m.BatchCreateRule(ctx, "p", absent); }, "插入数据为空"},
      {"CreateTableSchema", [&](Members& m) { return m.CreateTableSchema(ctx, "p", nan); }, "marshal 插入数据为空"},
      {"CreateDataGroups", [&](Members& m) { return m.CreateDataGroups(ctx, "p", nan); }, "marshal 插入数据为空"},
      {"BatchCommand", [&](Members& m) { return m.BatchCommand(ctx, "p", nan); }, "marshal 插入数据为空"},
      {"BatchCreateFlow", [&](Members& m) { return m.BatchCreateFlow(ctx, "p", nan); }, "序列化插入数据为空"},
      {"CreateWarn", [&](Members& m) { return m.CreateWarn(ctx, "p", nan); }, "序列化插入数据为空"},
      {"CreateReport", [&](Members& m) { return m.CreateReport(ctx, "p", nan); }, "序列化插入数据为空"},
      {"CreateProject", [&](Members& m) { return m.CreateProject(ctx, nan); }, "序列化插入数据为空"},
      {"RtspPull no data", [&](Members& m) { return AsStatus(m.RtspPull(ctx, "p", absent)); }, "插入数据为空"},
      {"QueryTableSchema", [&](Members& m) { return m.QueryTableSchema(ctx, "p", nan); },
       "序列化查询参数为空, " + nan_text},
      {"QueryRule", [&](Members& m) { return AsStatus(m.QueryRule(ctx, "p", nan)); }, "序列化查询参数为空, " + nan_text},
      {"QueryProject", [&](Members& m) { return m.QueryProject(ctx, nan); }, "序列化查询参数为空, " + nan_text},
      {"RestQueryTableSchema", [&](Members& m) { return m.RestQueryTableSchema(ctx, "p", nan); },
       "序列化查询参数为空, " + nan_text},
      // Members with arguments of their own.
      {"AdminRoleCheck no token", [&](Members& m) { return m.AdminRoleCheck(ctx, "p", ""); }, "无Token认证信息"},
      {"GetWarningFilterIDs no token", [&](Members& m) { return m.GetWarningFilterIDs(ctx, "p", ""); },
       "无Token认证信息"},
      {"DataInterfaceProxy no key", [&](Members& m) { return AsStatus(m.DataInterfaceProxy(ctx, "p", "", data)); },
       "key为空"},
      {"DataInterfaceProxy no data", [&](Members& m) { return AsStatus(m.DataInterfaceProxy(ctx, "p", "k", absent)); },
       "请求数据为空"},
      {"DataInterfaceProxy bad data", [&](Members& m) { return AsStatus(m.DataInterfaceProxy(ctx, "p", "k", nan)); },
       "序列化请求数据错误," + nan_text},
      {"ChangeCommand no id", [&](Members& m) { return m.ChangeCommand(ctx, "p", "", data); }, "id为空"},
      {"ChangeCommand no data", [&](Members& m) { return m.ChangeCommand(ctx, "p", "c", absent); }, "更新数据为空"},
      {"FindTagByID no device", [&](Members& m) { return m.FindTagByID(ctx, "p", "model", ""); }, "资产id为空"},
      {"QueryTableDataByTableId no record", [&](Members& m) { return m.QueryTableDataByTableId(ctx, "p", "", data); },
       "记录id为空"},
      {"QueryTableSchemaDeviceByDriverAndGroup no group",
       [&](Members& m) { return m.QueryTableSchemaDeviceByDriverAndGroup(ctx, "p", "driver", ""); },
       "groupId is empty"},
      {"GetCurrentUserInfo no token", [&](Members& m) { return AsStatus(m.GetCurrentUserInfo(ctx, "p", "")); },
       "token is empty"},
      {"GetWarn no id", [&](Members& m) { return AsStatus(m.GetWarn(ctx, "p", "archive", "")); }, "id为空"},
      {"Run bad variables", [&](Members& m) { return m.Run(ctx, "p", "config", data, nan); },
       "序列化变量错误," + nan_text},
      {"Resume bad variables", [&](Members& m) { return m.Resume(ctx, "p", "job", "element", nan); },
       "序列化变量错误," + nan_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedMembers members;
    util::Status status = c.call(members);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Text(), c.message);
    const json::ResponseError* response = json::AsResponseError(status.error());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Message, c.message);
    EXPECT_FALSE(response->ERR.has_value());
    EXPECT_EQ(members.backend.reached, 0);
  }
}

const MemberCall& CallOf(std::string_view name) {
  for (const MemberCall& call : MemberCalls()) {
    if (call.name == name) return call;
  }
  ADD_FAILURE() << "no member " << name;
  return MemberCalls().front();
}

TEST(MembersTest, RefusedAnswerTakesTheMembersForm) {
  struct Case {
    std::string_view member;
    bool info_form;  // Message = info, wrapping the refusal; else code + 400
    std::string text;
  };
  const Case cases[] = {
      {"QueryTableSchema", true, "响应不成功, no such model"},
      {"DeleteFlowTask", true, "响应不成功, no such model"},
      {"UpdateRule", true, "响应不成功, no such model"},
      {"QueryRule", false, "响应不成功, no such model"},
      {"QueryProject", false, "响应不成功, no such model"},
      {"DataInterfaceProxy", false, "响应不成功, no such model"},
      {"Run", false, "流程执行错误,no such model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member));
    util::Error error = Refused(CallOf(c.member), 7, "模型不存在", "no such model");
    EXPECT_EQ(error.Text(), c.text);
    const json::ResponseError* response = json::AsResponseError(error);
    ASSERT_NE(response, nullptr);
    if (c.info_form) {
      EXPECT_EQ(response->Message, "模型不存在");
      EXPECT_EQ(response->Code, 0);
      EXPECT_EQ(response->StatusCode, 0);
      ASSERT_TRUE(response->ERR.has_value());
      EXPECT_EQ(response->ERR->Text(), c.text);
    } else {
      EXPECT_EQ(response->Message, c.text);
      EXPECT_EQ(response->Code, 7);
      EXPECT_EQ(response->StatusCode, 400);
      EXPECT_FALSE(response->ERR.has_value());
    }
  }
}

// Only the platform's refusal for a missing record is a not-found answer, in
// either refusal form and however it is wrapped afterwards.
TEST(MembersTest, OnlyARefusalWithCode404IsNotFound) {
  struct Case {
    std::string name;
    util::Error error;
    bool not_found;
  };
  const util::Error missing = Refused(CallOf("GetTableData"), 404, "记录不存在", "id x");
  const Case cases[] = {
      {"info form, 404", Refused(CallOf("GetTableData"), 404, "记录不存在", "id x"), true},
      {"code form, 404", Refused(CallOf("QueryRule"), 404, "记录不存在", "id x"), true},
      {"wrapped twice",
       util::Wrapf(util::Wrapf(missing, "调用工作表记录详情grpc错误,%s", missing), "查询接口错误,%s", missing), true},
      {"another refusal", Refused(CallOf("GetTableData"), 500, "服务错误", "busy"), false},
      {"a transport failure", CallError("请求错误, %s", util::Error("rpc error: code = Unavailable desc = down")),
       false},
      {"no response error", util::Error("redis: connection refused"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNotFound(c.error), c.not_found) << c.name;
}

// The refusal forms by backend: every core member reports the answer's info,
// elsewhere only the deletes, updates and replaces listed here do.
TEST(MembersTest, TableKeepsTheRefusalFormsOfTheBackends) {
  const std::set<std::string_view> info_outside_core = {
      "DeleteFlowTask",   "UpdateFlowTask",   "ReplaceFlowTask",   "DeleteFlow",  "ReplaceFlow",
      "DeleteReport",     "UpdateReport",     "ReplaceReport",     "DeleteReportCopy",
      "UpdateReportCopy", "ReplaceReportCopy", "DeleteRule",       "UpdateRule",  "ReplaceRule"};
  std::set<std::string_view> names;
  for (const MemberCall& call : MemberCalls()) {
    SCOPED_TRACE(std::string(call.name));
    EXPECT_TRUE(names.insert(call.name).second) << "member listed twice";
    const bool info = call.backend == Backend::kCore || info_outside_core.contains(call.name);
    EXPECT_EQ(call.refusal, info ? Refusal::kInfo : Refusal::kCode);
  }
}

// A backend whose HTTP client answers every request with a failed HTTP
// answer.
class FailingHttpBackend : public BackendClient, public HttpClient {
 public:
  const std::string& Name() const override { return name_; }
  util::Result<std::shared_ptr<ServiceClient>> GetService(std::string_view) override {
    return util::Error("no gRPC here");
  }
  util::Result<std::shared_ptr<HttpClient>> GetRestClient() override {
    return std::shared_ptr<HttpClient>(std::shared_ptr<HttpClient>{}, this);
  }
  util::Result<HttpResponse> Get(const util::Context&, std::string_view, const std::multimap<std::string, std::string>&,
                                 const std::multimap<std::string, std::string>&) override {
    return ParseBody(404, R"({"code":100040004,"message":"no such project"})");
  }

 private:
  std::string name_ = "failing-http";
};

class HttpMembers : public Members {
 public:
  FailingHttpBackend backend;

 protected:
  BackendClient& BackendFor(Backend) override { return backend; }
};

TEST(MembersTest, RestMemberErrorKeepsTheHttpStatusAndCode) {
  HttpMembers members;
  const auto ctx = util::Context::Background();
  struct Case {
    std::string name;
    std::function<util::Status()> call;
  };
  const Case cases[] = {
      {"RestQueryTableSchema", [&] { return members.RestQueryTableSchema(ctx, "p", json::Object{}); }},
      {"RestQueryProject", [&] { return members.RestQueryProject(ctx, json::Object{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Status status = c.call();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Text(), "请求错误, no such project");
    const json::ResponseError* response = json::AsResponseError(status.error());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->StatusCode, 404);
    EXPECT_EQ(response->Code, 100040004);
  }
}

TEST(MembersTest, ProjectContextSendsDefaultForAnEmptyProject) {
  const auto base = GetGrpcContext(util::Context::Background(), {{"stale", "1"}});
  struct Case {
    std::string project;
    util::Metadata extra;
    util::Metadata expected;
  };
  const Case cases[] = {
      {"", {}, {{"x-request-project", "default"}}},
      {"p1", {}, {{"x-request-project", "p1"}}},
      {"p1", {{"authorization", "tok"}}, {{"authorization", "tok"}, {"x-request-project", "p1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    EXPECT_EQ(OutgoingMetadata(ProjectContext(base, c.project, c.extra)), c.expected);
  }
}

}  // namespace
}  // namespace computed::api
