#include "acquire/data_aquisition_client.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/response_error.h"
#include "json/value.h"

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
      service_ = std::string(service);
      return util::Error("unreachable");
    }
    util::Result<std::shared_ptr<api::HttpClient>> GetRestClient() override { return util::Error("unreachable"); }
    std::optional<std::string> service_;

   private:
    std::string name_ = "recording";
  };

  std::optional<Backend> backend;
  RecordingBackend client;

 protected:
  api::BackendClient& BackendFor(Backend b) override {
    backend = b;
    return client;
  }
};

constexpr std::string_view kRefused = "获取客户端错误,unreachable";

struct Route {
  std::string operation;
  std::function<util::Status(DataAquisitionClient&)> call;
  Backend backend;
  std::string service;
  std::string message;  // the operation's message, filled with kRefused
};

template <class T>
util::Status AsStatus(const util::Result<T>& r) {
  return r ? util::Ok() : util::Status(r.error());
}

TEST(DataAquisitionClientTest, RoutesEveryOperationToItsMemberAndWrapsItsFailure) {
  const auto ctx = util::Context::Background();
  const json::Value data = json::MakeObject({{"a", json::Value(1)}});
  auto get = [&](std::string table) {
    return [&ctx, table](DataAquisitionClient& c) { return AsStatus(c.Get(ctx, table, "p", "id1", {})); };
  };
  auto query = [&](std::string table) {
    return [&ctx, &data, table](DataAquisitionClient& c) { return AsStatus(c.Query(ctx, table, "p", data, {})); };
  };
  auto post = [&](std::string table) {
    return [&ctx, &data, table](DataAquisitionClient& c) { return c.Post(ctx, table, "p", data, {}); };
  };
  const Route routes[] = {
      {"Get role", get("role"), Backend::kCore, "core.RoleService", "调用角色详情grpc错误,%s"},
      {"Get user", get("user"), Backend::kCore, "core.UserService", "调用用户详情grpc错误,%s"},
      {"Get dept", get("dept"), Backend::kCore, "core.DeptService", "调用部门详情grpc错误,%s"},
      {"Get flow", get("flow"), Backend::kFlow, "flow.FlowService", "调用流程详情grpc错误,%s"},
      {"Get table", get("table"), Backend::kCore, "core.TableSchemaService", "调用工作表详情grpc错误,%s"},
      {"Get report", get("report"), Backend::kReport, "report.ReportService", "调用报表详情grpc错误,%s"},
      {"Get warning", get("warning"), Backend::kWarning, "warning.WarnService", "调用报警详情grpc错误,%s"},
      {"Get flowTask", get("flowTask"), Backend::kFlow, "flow.FlowTaskService", "调用流程任务存储grpc错误,%s"},
      {"Get systemVariable", get("systemVariable"), Backend::kCore, "core.SystemVariableService",
       "调用系统变量详情grpc错误,%s"},
      {"Query log", query("log"), Backend::kCore, "core.LogService", "调用日志grpc错误,%s"},
      {"Query flow", query("flow"), Backend::kFlow, "flow.FlowService", "调用流程grpc错误,%s"},
      {"Query rule", query("rule"), Backend::kWarning, "warning.RuleService", "调用报警规则grpc错误,%s"},
      {"Query user", query("user"), Backend::kCore, "core.UserService", "调用用户grpc错误,%s"},
      {"Query table", query("table"), Backend::kCore, "core.TableSchemaService", "调用工作表grpc错误,%s"},
      {"Query report", query("report"), Backend::kReport, "report.ReportService", "调用报表grpc错误,%s"},
      {"Query message", query("message"), Backend::kCore, "core.MessageService", "调用站内信grpc错误,%s"},
      {"Query setting", query("setting"), Backend::kCore, "core.SettingService", "调用系统配置grpc错误,%s"},
      {"Query warning", query("warning"), Backend::kWarning, "warning.WarnService", "调用报警 grpc错误,%s"},
      {"Query flowTask", query("flowTask"), Backend::kFlow, "flow.FlowTaskService", "调用流程任务 grpc错误,%s"},
      {"Query reportCopy", query("reportCopy"), Backend::kReport, "report.ReportCopyService",
       "调用报表副本grpc错误,%s"},
      {"Query statsQuery", query("statsQuery"), Backend::kCore, "core.TableSchemaService",
       "调用在线设备统计grpc错误,%s"},
      {"Query systemVariable", query("systemVariable"), Backend::kCore, "core.SystemVariableService",
       "调用系统变量grpc错误,%s"},
      {"Post table", post("table"), Backend::kCore, "core.TableSchemaService", "调用工作表存储grpc错误,%s"},
      {"Post report", post("report"), Backend::kReport, "report.ReportService", "调用报表存储grpc错误,%s"},
      {"Post warning", post("warning"), Backend::kWarning, "warning.WarnService", "调用报警存储grpc错误,%s"},
      {"Post flowTask", post("flowTask"), Backend::kFlow, "flow.FlowTaskService", "调用流程任务存储grpc错误,%s"},
      {"Post dataQuery", post("dataQuery"), Backend::kCore, "core.DataQueryService", "调用历史数据查询grpc错误,%s"},
      {"Post flowBatch", post("flowBatch"), Backend::kFlow, "flow.FlowService", "调用流程批量存储grpc错误,%s"},
      {"Post ruleBatch", post("ruleBatch"), Backend::kWarning, "warning.RuleService", "调用报警规则批量grpc错误,%s"},
      {"Post dataLatest", post("dataLatest"), Backend::kCore, "core.DataQueryService", "调用最新数据查询grpc错误,%s"},
      {"Post reportBatch", post("reportBatch"), Backend::kReport, "report.ReportService",
       "调用报表批量存储grpc错误,%s"},
      {"Post warningBatch", post("warningBatch"), Backend::kWarning, "warning.WarnService", "调用报警批量grpc错误,%s"},
      {"Post flowTaskBatch", post("flowTaskBatch"), Backend::kFlow, "flow.FlowTaskService",
       "调用流程任务批量grpc错误,%s"},
      {"Post systemVariable", post("systemVariable"), Backend::kCore, "core.SystemVariableService",
       "调用系统变量存储grpc错误,%s"},
      {"Post reportCopyBatch", post("reportCopyBatch"), Backend::kReport, "report.ReportCopyService",
       "调用报表副本存储grpc错误,%s"},
      {"Post flowTriggerRecord", post("flowTriggerRecord"), Backend::kFlow, "flow.FlowTriggerRecordService",
       "调用流程触发记录存储grpc错误,%s"},
      {"GetData", [&](DataAquisitionClient& c) { return AsStatus(c.GetData(ctx, "p", "model", "d1", {})); },
       Backend::kCore, "core.TableDataService", "调用工作表记录详情grpc错误,%s"},
      {"GetWarn", [&](DataAquisitionClient& c) { return AsStatus(c.GetWarn(ctx, "p", "archive", "w1", {})); },
       Backend::kWarning, "warning.WarnService", "调用报警详情grpc错误,%s"},
      {"GetPermissionFilter warningFilter",
       [&](DataAquisitionClient& c) { return c.GetPermissionFilter(ctx, "warningFilter", "p", "token", {}); },
       Backend::kCore, "core.TableDataService", "调用查询当前登录用户报警权限数据详情grpc错误,%s"},
      {"GetPermissionFilter adminRoleCheck",
       [&](DataAquisitionClient& c) { return c.GetPermissionFilter(ctx, "adminRoleCheck", "p", "token", {}); },
       Backend::kCore, "core.RoleService", "调用超管权限检测grpc错误,%s"},
      {"QueryWarn", [&](DataAquisitionClient& c) { return AsStatus(c.QueryWarn(ctx, "p", "t", "a", data, {})); },
       Backend::kWarning, "warning.WarnService", "调用报警grpc错误,%s"},
      {"QueryData", [&](DataAquisitionClient& c) { return c.QueryData(ctx, "p", "model", data, {}); }, Backend::kCore,
       "core.TableDataService", "调用工作表记录grpc错误,%s"},
      {"PostData", [&](DataAquisitionClient& c) { return c.PostData(ctx, "p", "model", data, {}); }, Backend::kCore,
       "core.TableDataService", "调用工作表记录存储grpc错误,%s"},
      {"Update flow", [&](DataAquisitionClient& c) { return c.Update(ctx, "flow", "p", "f1", data, {}); },
       Backend::kFlow, "flow.FlowService", "调用流程修改grpc错误,%s"},
      {"Update systemVariable",
       [&](DataAquisitionClient& c) { return c.Update(ctx, "systemVariable", "p", "v1", data, {}); }, Backend::kCore,
       "core.SystemVariableService", "调用系统变量修改grpc错误,%s"},
      {"Delete table", [&](DataAquisitionClient& c) { return c.Delete(ctx, "table", "p", "t1", {}); }, Backend::kCore,
       "core.TableSchemaService", "调用工作表删除grpc错误,%s"},
      {"Delete systemVariable",
       [&](DataAquisitionClient& c) { return c.Delete(ctx, "systemVariable", "p", "v1", {}); }, Backend::kCore,
       "core.SystemVariableService", "调用系统变量删除grpc错误,%s"},
      {"UpdateData", [&](DataAquisitionClient& c) { return c.UpdateData(ctx, "p", "model", "d1", data, {}); },
       Backend::kCore, "core.TableDataService", "调用工作表记录修改grpc错误,%s"},
      {"DeleteData", [&](DataAquisitionClient& c) { return c.DeleteData(ctx, "p", "model", "d1", {}); },
       Backend::kCore, "core.TableDataService", "调用工作表记录删除grpc错误,%s"},
      {"ReplaceData", [&](DataAquisitionClient& c) { return c.ReplaceData(ctx, "p", "model", "d1", data, {}); },
       Backend::kCore, "core.TableDataService", "调用工作表记录替换grpc错误,%s"},
      {"BatchCommand", [&](DataAquisitionClient& c) { return c.BatchCommand(ctx, "p", data, {}); }, Backend::kDriver,
       "driver.DriverService", "调用BatchCommand grpc错误,%s"},
      {"ChangeCommand", [&](DataAquisitionClient& c) { return c.ChangeCommand(ctx, "p", "c1", data, {}); },
       Backend::kDriver, "driver.DriverService", "调用ChangeCommand grpc错误,%s"},
      {"UpdateManyData", [&](DataAquisitionClient& c) { return c.UpdateManyData(ctx, "p", "model", data, data, {}); },
       Backend::kCore, "core.TableDataService", "调用工作表批量修改 grpc错误,%s"},
      {"SaveManyData", [&](DataAquisitionClient& c) { return c.SaveManyData(ctx, "p", "model", data, {}); },
       Backend::kCore, "core.TableDataService", "调用工作表批量增加 grpc错误,%s"},
      {"DeleteManyData", [&](DataAquisitionClient& c) { return c.DeleteManyData(ctx, "p", "model", data, {}); },
       Backend::kCore, "core.TableDataService", "调用工作表批量删除 grpc错误,%s"},
      {"DataSourceProxy", [&](DataAquisitionClient& c) { return AsStatus(c.DataSourceProxy(ctx, "p", "op", data)); },
       Backend::kDataService, "dataService.DataService", "调用数据接口grpc错误,%s"},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.operation);
    auto members = std::make_shared<RecordingMembers>();
    auto client = NewDataAquisitionClient(members);
    util::Status status = route.call(*client);
    ASSERT_FALSE(status.ok());
    std::string expected = route.message;
    expected.replace(expected.find("%s"), 2, kRefused);
    EXPECT_EQ(status.error().Text(), expected);
    // The platform's response error stays reachable under the message.
    const json::ResponseError* response = json::AsResponseError(status.error());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Message, kRefused);
    EXPECT_EQ(members->backend, route.backend);
    EXPECT_EQ(members->client.service_, route.service);
  }
}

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
