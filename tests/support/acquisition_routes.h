/*
 * Builds a table in which each row pairs one client call with the backend, method, error wrapper,
 * request and answer it must lead to. A row's closure makes the call, hands back its status and
 * leaves the decoded answer in the caller's result. The query and the record that the closures
 * send are function-local statics, because the closures refer to them long after the table has
 * been built. Against one running simulator the rows must run from top to bottom: later rows
 * change or delete records that earlier rows read, and some expect what an earlier row wrote.
 */
#pragma once

// The routes of the data-acquisition client, shared by its unit test (over an
// API client that records where a call goes) and its integration test (over
// platform-sim and the fixtures in tests/fixtures/platform): every operation
// called with fixed arguments for project "p1", and what must come of it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "acquire/data_aquisition_client.h"
#include "api/backend.h"
#include "json/value.h"

namespace computed::acquire::testing {

// One row of the table. The rows are brace-initialised by position, and most of the fields are
// plain strings, so two of them swapped, here or in a row, would still compile and only show up as
// a failing comparison.
struct Route {
  // A label only: the call does not read it, so the kind named here, as in "Get role", must be
  // kept in step by hand with the one given to the closure.
  std::string operation;
  // Calls the operation; `result` receives the decoded answer.
  std::function<util::Status(DataAquisitionClient&, const util::Context&, json::Value* result)> call;
  // Agrees with the package at the start of `method`: kCore goes with "/core.", kDataService with
  // "/dataService.".
  api::Backend backend;
  // Needs its leading slash, since ServiceOf drops the first character without looking at it.
  std::string method;   // "/<package>.<Service>/<Method>"
  // The text must match to the character, spaces included: "Query warning" has a space before
  // "grpc" where QueryWarn has none. It does not identify a row, as "Get flowTask" and "Post
  // flowTask" share one message.
  std::string message;  // wraps a failure; "%s" takes the cause
  // The request as platform-sim records it: the protobuf JSON form, with the
  // JSON of the bytes fields in place of their base64.
  std::string request;
  // Against the fixtures: the fields the decoded answer holds (a JSON
  // pattern, see Matches), or the error text when platform-sim refuses.
  std::string answer;
};

// The service part of a method name: "core.RoleService" of
// "/core.RoleService/Get".
inline std::string ServiceOf(std::string_view method) {
  // The method must not be empty: removing a character from an empty view is undefined. Without
  // this step the result would keep the slash, "/core.RoleService".
  method.remove_prefix(1);
  // In "core.RoleService/Get" the last slash is at index 16, which leaves the 16 characters of
  // "core.RoleService". With no slash left, rfind gives npos and the whole rest is returned. The
  // copy lets the result outlive the text that `method` views.
  return std::string(method.substr(0, method.rfind('/')));
}

// The query sent by the rows that take one. It is built at the first call and lives until the
// program exits, so references to it may be kept. The expected requests in Routes() spell its
// content out again; a change here must be made there too.
inline const json::Value& QueryDocument() {
  // The expected requests write "limit" before "sort", the other way round from here. The limit of
  // 1 does not carry over to every answer: the UpdateManyData row sends this query and still
  // expects 2 records updated.
  static const json::Value query = json::MakeObject({{"sort", json::MakeObject({{"id", json::Value(1)}})},
                                                     {"limit", json::Value(1)}});
  return query;
}

// The record sent by the rows that write one, kept for the whole run like the query. It has no
// "id", so a row that creates it expects just {"name":"x"} back, while an update shows which
// fields were kept: "sv1" keeps its "uid" and gains the name.
inline const json::Value& Data() {
  static const json::Value data = json::MakeObject({{"name", json::Value("x")}});
  return data;
}

// The routes, in an order that lets each row find the records it needs:
// writes come after the reads of the same records.
inline std::vector<Route> Routes() {
  using api::Backend;
  using Client = DataAquisitionClient;
  using Ctx = util::Context;
  // Bound as references, not copies: the closures below capture them by reference and run after
  // this function has returned. A local copy would be gone by then; the statics behind these are
  // not.
  const json::Value& query = QueryDocument();
  const json::Value& data = Data();
  // Reduces a call's outcome to a Status. The value in a successful outcome is dropped, as the
  // tests look at the answer written through the result pointer. It is generic so that calls with
  // different value types can share it; calls that already return a Status go without it.
  auto status = [](const auto& outcome) { return outcome ? util::Ok() : util::Status(outcome.error()); };
  // Makes the closure for one Get row: get("role", "role1") yields a call of c.Get(ctx, "role",
  // "p1", "role1", r).
  auto get = [status](std::string table, std::string id) {
    // The copies are needed: table and id are parameters of the outer lambda and end when it
    // returns, before the closure is first called.
    return [=](Client& c, const Ctx& ctx, json::Value* r) { return status(c.Get(ctx, table, "p1", id, r)); };
  };
  auto query_of = [status, &query](std::string table) {
    // The table name is copied because it ends with the outer call; the query is held by reference
    // because it is static.
    return [=, &query](Client& c, const Ctx& ctx, json::Value* r) { return status(c.Query(ctx, table, "p1", query, r)); };
  };
  // Works as query_of does, but needs no `status`: what c.Post returns is passed on as the Status
  // itself.
  auto post = [&data](std::string table) {
    return [=, &data](Client& c, const Ctx& ctx, json::Value* r) { return c.Post(ctx, table, "p1", data, r); };
  };
  // Neither the kind nor the project is in the expected request: the kind shows in the method
  // called, and "p1" appears in no row's request. The data operations, such as QueryData, carry a
  // "table" field and so spell their requests out in full.
  const std::string query_request = R"({"query":{"limit":1,"sort":{"id":1}}})";
  // Shared by the Post rows and BatchCommand, which send the record alone, with no id or table
  // beside it.
  const std::string data_request = R"({"data":{"name":"x"}})";
  // platform-sim's refusal of a record it does not hold
  const std::string kNotSimulated = "rpc error: code = Unimplemented desc = method ";
  // The cause reported for a record that is not held. A row puts its own message in front, with
  // the cause where "%s" stands: for "f1" the whole text is "调用流程详情grpc错误,响应不成功, id f1".
  auto missing = [](const std::string& id) { return "响应不成功, id " + id; };
  // Several rows lean on earlier ones. "sv1" is read, then updated, then deleted, and the delete
  // expects the name "x" that the update gave it. "d2" goes through the same update and delete,
  // and "d1" is read as "Boiler 1" before ReplaceData renames it. "Query warning" expects an empty
  // list and so stands before "Post warning", while QueryWarn stands after it. Place a new row
  // with these chains in mind.
  return {
      {"Get role", get("role", "role1"), Backend::kCore, "/core.RoleService/Get", "调用角色详情grpc错误,%s",
       R"({"id":"role1"})", R"({"id":"role1","name":"operators"})"},
      {"Get user", get("user", "u1"), Backend::kCore, "/core.UserService/Get", "调用用户详情grpc错误,%s",
       R"({"id":"u1"})", R"({"id":"u1","name":"operator"})"},
      {"Get dept", get("dept", "dept1"), Backend::kCore, "/core.DeptService/Get", "调用部门详情grpc错误,%s",
       R"({"id":"dept1"})", R"({"id":"dept1","name":"Operations"})"},
      {"Get flow", get("flow", "f1"), Backend::kFlow, "/flow.FlowService/Get", "调用流程详情grpc错误,%s",
       R"({"id":"f1"})", "调用流程详情grpc错误," + missing("f1")},
      {"Get table", get("table", "m1"), Backend::kCore, "/core.TableSchemaService/Get", "调用工作表详情grpc错误,%s",
       R"({"id":"m1"})", R"({"id":"m1","title":"Boiler"})"},
      {"Get report", get("report", "r9"), Backend::kReport, "/report.ReportService/Get", "调用报表详情grpc错误,%s",
       R"({"id":"r9"})", "调用报表详情grpc错误," + missing("r9")},
      {"Get warning", get("warning", "w1"), Backend::kWarning, "/warning.WarnService/Get", "调用报警详情grpc错误,%s",
       R"({"id":"w1"})", "调用报警详情grpc错误," + missing("w1")},
      {"Get flowTask", get("flowTask", "t1"), Backend::kFlow, "/flow.FlowTaskService/Get",
       "调用流程任务存储grpc错误,%s", R"({"id":"t1"})", "调用流程任务存储grpc错误," + missing("t1")},
      {"Get systemVariable", get("systemVariable", "sv1"), Backend::kCore, "/core.SystemVariableService/Get",
       "调用系统变量详情grpc错误,%s", R"({"id":"sv1"})", R"({"id":"sv1","uid":"factor"})"},
      {"Query log", query_of("log"), Backend::kCore, "/core.LogService/Query", "调用日志grpc错误,%s", query_request,
       "[]"},
      {"Query flow", query_of("flow"), Backend::kFlow, "/flow.FlowService/Query", "调用流程grpc错误,%s",
       query_request, "[]"},
      {"Query rule", query_of("rule"), Backend::kWarning, "/warning.RuleService/Query", "调用报警规则grpc错误,%s",
       query_request, R"([{"id":"r1"}])"},
      {"Query user", query_of("user"), Backend::kCore, "/core.UserService/Query", "调用用户grpc错误,%s",
       query_request, R"([{"id":"u1"}])"},
      {"Query table", query_of("table"), Backend::kCore, "/core.TableSchemaService/Query", "调用工作表grpc错误,%s",
       query_request, R"([{"id":"m1"}])"},
      {"Query report", query_of("report"), Backend::kReport, "/report.ReportService/Query", "调用报表grpc错误,%s",
       query_request, "[]"},
      {"Query message", query_of("message"), Backend::kCore, "/core.MessageService/Query", "调用站内信grpc错误,%s",
       query_request, "[]"},
      {"Query setting", query_of("setting"), Backend::kCore, "/core.SettingService/Query", "调用系统配置grpc错误,%s",
       query_request, R"({"id":"s1"})"},  // a project has one settings record
      {"Query warning", query_of("warning"), Backend::kWarning, "/warning.WarnService/Query", "调用报警 grpc错误,%s",
       query_request, "[]"},
      {"Query flowTask", query_of("flowTask"), Backend::kFlow, "/flow.FlowTaskService/Query",
       "调用流程任务 grpc错误,%s", query_request, "[]"},
      {"Query reportCopy", query_of("reportCopy"), Backend::kReport, "/report.ReportCopyService/Query",
       "调用报表副本grpc错误,%s", query_request, "[]"},
      {"Query statsQuery", query_of("statsQuery"), Backend::kCore, "/core.TableSchemaService/StatsQuery",
       "调用在线设备统计grpc错误,%s", query_request, R"({"count":2})"},
      {"Query systemVariable", query_of("systemVariable"), Backend::kCore, "/core.SystemVariableService/Query",
       "调用系统变量grpc错误,%s", query_request, R"([{"id":"sv1"}])"},
      {"Post table", post("table"), Backend::kCore, "/core.TableSchemaService/Create", "调用工作表存储grpc错误,%s",
       data_request, R"({"name":"x"})"},
      {"Post report", post("report"), Backend::kReport, "/report.ReportService/Create", "调用报表存储grpc错误,%s",
       data_request, R"({"name":"x"})"},
      {"Post warning", post("warning"), Backend::kWarning, "/warning.WarnService/Create", "调用报警存储grpc错误,%s",
       data_request, R"({"name":"x"})"},
      {"Post flowTask", post("flowTask"), Backend::kFlow, "/flow.FlowTaskService/Create",
       "调用流程任务存储grpc错误,%s", data_request, R"({"name":"x"})"},
      {"Post dataQuery", post("dataQuery"), Backend::kCore, "/core.DataQueryService/Query",
       "调用历史数据查询grpc错误,%s", data_request, "[]"},
      {"Post flowBatch", post("flowBatch"), Backend::kFlow, "/flow.FlowService/BatchCreate",
       "调用流程批量存储grpc错误,%s", data_request, R"({"name":"x"})"},
      {"Post ruleBatch", post("ruleBatch"), Backend::kWarning, "/warning.RuleService/BatchCreate",
       "调用报警规则批量grpc错误,%s", data_request, R"({"name":"x"})"},
      {"Post dataLatest", post("dataLatest"), Backend::kCore, "/core.DataQueryService/Latest",
       "调用最新数据查询grpc错误,%s", data_request, "[]"},
      {"Post reportBatch", post("reportBatch"), Backend::kReport, "/report.ReportService/BatchCreate",
       "调用报表批量存储grpc错误,%s", data_request, R"({"name":"x"})"},
      {"Post warningBatch", post("warningBatch"), Backend::kWarning, "/warning.WarnService/BatchCreate",
       "调用报警批量grpc错误,%s", data_request, R"({"name":"x"})"},
      {"Post flowTaskBatch", post("flowTaskBatch"), Backend::kFlow, "/flow.FlowTaskService/BatchCreate",
       "调用流程任务批量grpc错误,%s", data_request, R"({"name":"x"})"},
      {"Post systemVariable", post("systemVariable"), Backend::kCore, "/core.SystemVariableService/Create",
       "调用系统变量存储grpc错误,%s", data_request, R"({"name":"x"})"},
      {"Post reportCopyBatch", post("reportCopyBatch"), Backend::kReport, "/report.ReportCopyService/BatchCreate",
       "调用报表副本存储grpc错误,%s", data_request, R"({"name":"x"})"},
      {"Post flowTriggerRecord", post("flowTriggerRecord"), Backend::kFlow, "/flow.FlowTriggerRecordService/Create",
       "调用流程触发记录存储grpc错误,%s", data_request, R"({"name":"x"})"},
      {"GetData", [status](Client& c, const Ctx& ctx, json::Value* r) { return status(c.GetData(ctx, "p1", "m1", "d1", r)); },
       Backend::kCore, "/core.TableDataService/Get", "调用工作表记录详情grpc错误,%s", R"({"table":"m1","id":"d1"})",
       R"({"id":"d1","name":"Boiler 1"})"},
      {"GetWarn",
       [status](Client& c, const Ctx& ctx, json::Value* r) { return status(c.GetWarn(ctx, "p1", "2026", "w1", r)); },
       Backend::kWarning, "/warning.WarnService/Get", "调用报警详情grpc错误,%s", R"({"id":"w1","archive":"2026"})",
       "调用报警详情grpc错误," + missing("w1")},
      {"GetPermissionFilter warningFilter",
       [](Client& c, const Ctx& ctx, json::Value* r) { return c.GetPermissionFilter(ctx, "warningFilter", "p1", "user-token", r); },
       Backend::kCore, "/core.TableDataService/GetWarningFilterIDs", "调用查询当前登录用户报警权限数据详情grpc错误,%s",
       "{}", "[]"},
      {"GetPermissionFilter adminRoleCheck",
       [](Client& c, const Ctx& ctx, json::Value* r) { return c.GetPermissionFilter(ctx, "adminRoleCheck", "p1", "user-token", r); },
       Backend::kCore, "/core.RoleService/AdminRoleCheck", "调用超管权限检测grpc错误,%s", "{}", "true"},
      {"QueryWarn",
       [status, &query](Client& c, const Ctx& ctx, json::Value* r) {
         // The archive "2026" must reach the request as its "archive" field. The user token must
         // not show up there: the expected request holds only the query and the archive.
         return status(c.QueryWarn(ctx, "p1", "user-token", "2026", query, r));
       },
       Backend::kWarning, "/warning.WarnService/Query", "调用报警grpc错误,%s",
       R"({"query":{"limit":1,"sort":{"id":1}},"archive":"2026"})", R"([{"name":"x"}])"},  // the one posted above
      {"QueryData", [&query](Client& c, const Ctx& ctx, json::Value* r) { return c.QueryData(ctx, "p1", "m1", query, r); },
       Backend::kCore, "/core.TableDataService/Query", "调用工作表记录grpc错误,%s",
       R"({"table":"m1","query":{"limit":1,"sort":{"id":1}}})", R"([{"id":"d1"}])"},
      {"PostData", [&data](Client& c, const Ctx& ctx, json::Value* r) { return c.PostData(ctx, "p1", "m1", data, r); },
       Backend::kCore, "/core.TableDataService/Create", "调用工作表记录存储grpc错误,%s",
       R"({"table":"m1","data":{"name":"x"}})", R"({"name":"x"})"},
      {"Update flow", [&data](Client& c, const Ctx& ctx, json::Value* r) { return c.Update(ctx, "flow", "p1", "f1", data, r); },
       Backend::kFlow, "/flow.FlowService/Update", "调用流程修改grpc错误,%s", R"({"id":"f1","data":{"name":"x"}})",
       "调用流程修改grpc错误," + missing("f1")},
      {"Update systemVariable",
       [&data](Client& c, const Ctx& ctx, json::Value* r) { return c.Update(ctx, "systemVariable", "p1", "sv1", data, r); },
       Backend::kCore, "/core.SystemVariableService/Update", "调用系统变量修改grpc错误,%s",
       R"({"id":"sv1","data":{"name":"x"}})", R"({"id":"sv1","uid":"factor","name":"x"})"},
      {"Delete table", [](Client& c, const Ctx& ctx, json::Value* r) { return c.Delete(ctx, "table", "p1", "m9", r); },
       Backend::kCore, "/core.TableSchemaService/Delete", "调用工作表删除grpc错误,%s", R"({"id":"m9"})",
       "调用工作表删除grpc错误," + missing("m9")},
      {"Delete systemVariable",
       [](Client& c, const Ctx& ctx, json::Value* r) { return c.Delete(ctx, "systemVariable", "p1", "sv1", r); },
       Backend::kCore, "/core.SystemVariableService/Delete", "调用系统变量删除grpc错误,%s", R"({"id":"sv1"})",
       R"({"id":"sv1","name":"x"})"},
      {"UpdateData",
       [&data](Client& c, const Ctx& ctx, json::Value* r) { return c.UpdateData(ctx, "p1", "m1", "d2", data, r); },
       Backend::kCore, "/core.TableDataService/Update", "调用工作表记录修改grpc错误,%s",
       R"({"table":"m1","id":"d2","data":{"name":"x"}})", R"({"id":"d2","name":"x"})"},
      {"DeleteData", [](Client& c, const Ctx& ctx, json::Value* r) { return c.DeleteData(ctx, "p1", "m1", "d2", r); },
       Backend::kCore, "/core.TableDataService/Delete", "调用工作表记录删除grpc错误,%s",
       R"({"table":"m1","id":"d2"})", R"({"id":"d2","name":"x"})"},
      {"ReplaceData",
       [&data](Client& c, const Ctx& ctx, json::Value* r) { return c.ReplaceData(ctx, "p1", "m1", "d1", data, r); },
       Backend::kCore, "/core.TableDataService/Replace", "调用工作表记录替换grpc错误,%s",
       R"({"table":"m1","id":"d1","data":{"name":"x"}})", R"({"id":"d1","name":"x"})"},
      {"BatchCommand", [&data](Client& c, const Ctx& ctx, json::Value* r) { return c.BatchCommand(ctx, "p1", data, r); },
       Backend::kDriver, "/driver.DriverService/BatchCommand", "调用BatchCommand grpc错误,%s", data_request,
       "调用BatchCommand grpc错误,请求错误, " + kNotSimulated + "/driver.DriverService/BatchCommand is not simulated"},
      {"ChangeCommand",
       [&data](Client& c, const Ctx& ctx, json::Value* r) { return c.ChangeCommand(ctx, "p1", "c1", data, r); },
       Backend::kDriver, "/driver.DriverService/ChangeCommand", "调用ChangeCommand grpc错误,%s",
       R"({"id":"c1","data":{"name":"x"}})",
       "调用ChangeCommand grpc错误,请求错误, " + kNotSimulated + "/driver.DriverService/ChangeCommand is not simulated"},
      {"UpdateManyData",
       [&query, &data](Client& c, const Ctx& ctx, json::Value* r) {
         // The query and the record have the same type, so swapping them would compile; the
         // expected request, with each under its own key, is what tells them apart.
         return c.UpdateManyData(ctx, "p1", "m1", query, data, r);
       },
       Backend::kCore, "/core.TableDataService/UpdateMany", "调用工作表批量修改 grpc错误,%s",
       R"({"table":"m1","query":{"limit":1,"sort":{"id":1}},"data":{"name":"x"}})", R"({"updated":2})"},
      {"SaveManyData",
       [](Client& c, const Ctx& ctx, json::Value* r) {
         // Built at the first call from Data() directly, so the closure captures nothing. The two
         // records are equal on purpose of the check: the request and the answer must both hold
         // two, so neither may be merged away as a duplicate.
         static const json::Value records(json::Array{Data(), Data()});
         return c.SaveManyData(ctx, "p1", "m1", records, r);
       },
       Backend::kCore, "/core.TableDataService/CreateMany", "调用工作表批量增加 grpc错误,%s",
       R"({"table":"m1","data":[{"name":"x"},{"name":"x"}]})", R"([{"name":"x"},{"name":"x"}])"},
      {"DeleteManyData",
       [&query](Client& c, const Ctx& ctx, json::Value* r) { return c.DeleteManyData(ctx, "p1", "m9", query, r); },
       Backend::kCore, "/core.TableDataService/DeleteMany", "调用工作表批量删除 grpc错误,%s",
       R"({"table":"m9","query":{"limit":1,"sort":{"id":1}}})", R"({"deleted":0})"},
      {"DataSourceProxy",
       [&data](Client& c, const Ctx& ctx, json::Value* r) {
         // This operation returns its answer instead of filling a result, so the closure does the
         // decoding that the other rows leave to the client. The "op" given here is the request's
         // "key".
         auto answer = c.DataSourceProxy(ctx, "p1", "op", data);
         // Returns before the answer is dereferenced; `r` stays as the caller left it.
         if (!answer) return util::Status(answer.error());
         // The decoding's own status becomes the row's, so an answer that cannot be decoded fails
         // the call.
         return json::Unmarshal(*answer, *r);
       },
       Backend::kDataService, "/dataService.DataService/Proxy", "调用数据接口grpc错误,%s",
       R"({"key":"op","data":{"name":"x"}})", R"({"name":"x"})"},
  };
}

}  // namespace computed::acquire::testing
