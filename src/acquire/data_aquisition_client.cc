/*
 * Adapts the string-keyed operations of DataAquisitionClient to the methods of api::Members. Where
 * an operation chooses by table name or permission type, a constant route table pairs each
 * accepted name with a call and an error message; the client looks the name up, makes the call and
 * wraps a failure in that row's message. The other operations call one fixed method and wrap its
 * failure the same way, except Replace, which calls nothing. A name without a row ends in success
 * with an empty value before Members is touched. The client's only state is the shared Members
 * pointer.
 */
#include "acquire/data_aquisition_client.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/format.h"

namespace computed::acquire {
namespace {

using api::Members;
using api::Payload;
using api::Target;
using util::Context;

// The error of a failed platform call under the operation's message; the
// platform's response error stays reachable as its cause's detail.
util::Error Wrap(std::string_view message, const util::Error& cause) {
  // The cause goes in twice: its text fills the %s of `message`, and the error itself is kept as
  // the wrapped cause, so json::AsResponseError can still find a platform error inside. With
  // "调用日志grpc错误,%s" and a cause that reads "timeout", the text becomes "调用日志grpc错误,timeout".
  return util::Error::Wrap(cause, util::Format(message, cause));
}

// The callers below pass the platform call itself as `status`, so it has already run on entry; the
// message is formatted only on failure.
util::Status WrapStatus(std::string_view message, const util::Status& status) {
  if (!status) return Wrap(message, status.error());
  return util::Ok();
}

// A route: a table name, the member it reaches and the message of a failure.
template <class Call>
struct Route {
  std::string_view table;
  // Needs one %s, the place where Wrap puts the cause's text.
  std::string_view message;
  // A plain function pointer in kGetRoutes, a pointer to a Members method in the Post, Update,
  // Delete and permission tables; hence the template parameter.
  Call call;
};

// Scans in order for an exact, case-sensitive match, so "flowtask" does not find "flowTask", and
// the first of two equal names would win. The returned pointer aims into `routes`, so the array
// must outlive it; the constexpr tables here last for the whole program.
template <class Call, size_t N>
const Route<Call>* FindRoute(const std::array<Route<Call>, N>& routes, std::string_view table) {
  auto it = std::find_if(routes.begin(), routes.end(), [&](const Route<Call>& r) { return r.table == table; });
  return it == routes.end() ? nullptr : &*it;
}

// ----- Get --------------------------------------------------------------------

using GetCall = util::Result<std::string> (*)(Members&, const Context&, std::string_view project, std::string_view id,
                                              const Target&);
// Turns a Members method into a plain function of type GetCall. The method is a template argument,
// so each row gets its own instantiation and can stand in one table with GetWarning, whose method
// has a different parameter list.
template <auto Member>
util::Result<std::string> GetBy(Members& c, const Context& ctx, std::string_view project, std::string_view id,
                                const Target& result) {
  return (c.*Member)(ctx, project, id, result);
}
// GetWarn takes an archive between project and id, for which Get has no parameter, so an empty
// string fills that place. Callers that have an archive use the client's GetWarn instead.
util::Result<std::string> GetWarning(Members& c, const Context& ctx, std::string_view project, std::string_view id,
                                     const Target& result) {
  return c.GetWarn(ctx, project, "", id, result);
}

// The array size must equal the number of rows. Too small a size fails to compile; too large a
// size leaves trailing rows with an empty name and a null call, which a lookup of an empty name
// would match. The same holds for the other tables.
constexpr std::array<Route<GetCall>, 9> kGetRoutes{{
    {"role", "调用角色详情grpc错误,%s", &GetBy<&Members::GetRole>},
    {"user", "调用用户详情grpc错误,%s", &GetBy<&Members::GetUser>},
    {"dept", "调用部门详情grpc错误,%s", &GetBy<&Members::GetDept>},
    {"flow", "调用流程详情grpc错误,%s", &GetBy<&Members::GetFlow>},
    {"table", "调用工作表详情grpc错误,%s", &GetBy<&Members::GetTableSchema>},
    {"report", "调用报表详情grpc错误,%s", &GetBy<&Members::GetReport>},
    {"warning", "调用报警详情grpc错误,%s", &GetWarning},
    {"flowTask", "调用流程任务存储grpc错误,%s", &GetBy<&Members::GetFlowTask>},
    {"systemVariable", "调用系统变量详情grpc错误,%s", &GetBy<&Members::GetSystemVariable>},
}};

// ----- Query ------------------------------------------------------------------

// The count the member gave (0 for members that give none).
using QueryCall = util::Result<int64_t> (*)(Members&, const Context&, std::string_view project, const Payload& query,
                                            const Target&);
// Brings two kinds of Members methods to one signature: those that return a count and those that
// return only a Status.
template <auto Member>
util::Result<int64_t> QueryBy(Members& c, const Context& ctx, std::string_view project, const Payload& query,
                              const Target& result) {
  auto outcome = (c.*Member)(ctx, project, query, result);
  // The branch is picked at compile time for each method. A successful Status becomes count 0,
  // while a Result already has the right type. Errors pass on unchanged, and Query adds the
  // message later.
  if constexpr (std::is_same_v<decltype(outcome), util::Status>) {
    if (!outcome) return outcome.error();
    return int64_t{0};
  } else {
    return outcome;
  }
}
// QueryWarn wants a token and an archive after the project. Query receives neither, so both are
// sent empty; the client's own QueryWarn lets the caller supply them.
util::Result<int64_t> QueryWarning(Members& c, const Context& ctx, std::string_view project, const Payload& query,
                                   const Target& result) {
  return c.QueryWarn(ctx, project, "", "", query, result);
}

// Has one field more than Route, so FindRoute, which accepts only Route rows, does not fit and
// Query does its own search.
struct QueryRoute {
  std::string_view table;
  std::string_view message;
  QueryCall call;
  // Whether Query hands the method's count to its caller. When false, the caller gets 0 even if
  // the method gave a number: a count of 42 comes back as 42 for "log" but as 0 for "warning".
  bool passes_count;
};

// The accepted names differ from table to table: "dept" has a row in kGetRoutes but none here, and
// "log" the reverse. Choose passes_count with care for a new row, since false hides the total
// without an error.
constexpr std::array<QueryRoute, 13> kQueryRoutes{{
    {"log", "调用日志grpc错误,%s", &QueryBy<&Members::QueryLog>, true},
    {"flow", "调用流程grpc错误,%s", &QueryBy<&Members::QueryFlow>, true},
    {"rule", "调用报警规则grpc错误,%s", &QueryBy<&Members::QueryRule>, true},
    {"user", "调用用户grpc错误,%s", &QueryBy<&Members::QueryUser>, false},
    {"table", "调用工作表grpc错误,%s", &QueryBy<&Members::QueryTableSchema>, false},
    {"report", "调用报表grpc错误,%s", &QueryBy<&Members::QueryReport>, true},
    {"message", "调用站内信grpc错误,%s", &QueryBy<&Members::QueryMessage>, true},
    {"setting", "调用系统配置grpc错误,%s", &QueryBy<&Members::QuerySetting>, false},
    {"warning", "调用报警 grpc错误,%s", &QueryWarning, false},
    {"flowTask", "调用流程任务 grpc错误,%s", &QueryBy<&Members::QueryFlowTask>, true},
    {"reportCopy", "调用报表副本grpc错误,%s", &QueryBy<&Members::QueryReportCopy>, true},
    {"statsQuery", "调用在线设备统计grpc错误,%s", &QueryBy<&Members::StatsQuery>, false},
    {"systemVariable", "调用系统变量grpc错误,%s", &QueryBy<&Members::QuerySystemVariable>, false},
}};

// ----- Post -------------------------------------------------------------------

using PostCall = util::Status (Members::*)(const Context&, std::string_view project, const Payload& data,
                                           const Target&);

// These methods already share the PostCall signature, so the rows hold them directly, with no
// adapter. "dataQuery" and "dataLatest" lead to query methods, so Post is not limited to storing
// records.
constexpr std::array<Route<PostCall>, 14> kPostRoutes{{
    {"table", "调用工作表存储grpc错误,%s", &Members::CreateTableSchema},
    {"report", "调用报表存储grpc错误,%s", &Members::CreateReport},
    {"warning", "调用报警存储grpc错误,%s", &Members::CreateWarn},
    {"flowTask", "调用流程任务存储grpc错误,%s", &Members::CreateFlowTask},
    {"dataQuery", "调用历史数据查询grpc错误,%s", &Members::PostQuery},
    {"flowBatch", "调用流程批量存储grpc错误,%s", &Members::BatchCreateFlow},
    {"ruleBatch", "调用报警规则批量grpc错误,%s", &Members::BatchCreateRule},
    {"dataLatest", "调用最新数据查询grpc错误,%s", &Members::PostLatest},
    {"reportBatch", "调用报表批量存储grpc错误,%s", &Members::BatchCreateReport},
    {"warningBatch", "调用报警批量grpc错误,%s", &Members::BatchCreateWarn},
    {"flowTaskBatch", "调用流程任务批量grpc错误,%s", &Members::BatchCreateFlowTask},
    {"systemVariable", "调用系统变量存储grpc错误,%s", &Members::CreateSystemVariable},
    {"reportCopyBatch", "调用报表副本存储grpc错误,%s", &Members::BatchCreateReportCopy},
    {"flowTriggerRecord", "调用流程触发记录存储grpc错误,%s", &Members::CreateFlowTriggerRecord},
}};

// ----- Update, Delete, GetPermissionFilter --------------------------------------

using UpdateCall = util::Status (Members::*)(const Context&, std::string_view project, std::string_view id,
                                             const Payload& data, const Target&);
// "table", for one, has no row here, so Update on it returns Ok and changes nothing.
constexpr std::array<Route<UpdateCall>, 2> kUpdateRoutes{{
    {"flow", "调用流程修改grpc错误,%s", &Members::UpdateFlow},
    {"systemVariable", "调用系统变量修改grpc错误,%s", &Members::UpdateSystemVariable},
}};

using DeleteCall = util::Status (Members::*)(const Context&, std::string_view project, std::string_view id,
                                             const Target&);
// "table" leads to DeleteTableSchema; a single record inside a table goes through DeleteData and
// DeleteTableData instead.
constexpr std::array<Route<DeleteCall>, 2> kDeleteRoutes{{
    {"table", "调用工作表删除grpc错误,%s", &Members::DeleteTableSchema},
    {"systemVariable", "调用系统变量删除grpc错误,%s", &Members::DeleteSystemVariable},
}};

// Both checks take the user's token where the others take an id.
using PermissionCall = util::Status (Members::*)(const Context&, std::string_view project, std::string_view token,
                                                 const Target&);
// The key is a permission type, not a table name, but the rows have the same shape, so FindRoute
// serves them too.
constexpr std::array<Route<PermissionCall>, 2> kPermissionRoutes{{
    {"warningFilter", "调用查询当前登录用户报警权限数据详情grpc错误,%s", &Members::GetWarningFilterIDs},
    {"adminRoleCheck", "调用超管权限检测grpc错误,%s", &Members::AdminRoleCheck},
}};

// Differs from its base class only in the case of the first letter. It is local to this file, and
// other code obtains it through NewDataAquisitionClient.
class dataAquisitionClient final : public DataAquisitionClient {
 public:
  // `client` must not be null, because the operations dereference it without a check.
  explicit dataAquisitionClient(std::shared_ptr<Members> client) : client_(std::move(client)) {}

  // The table name comes before the project here, while the methods ending in Data put the project
  // first. All of these are string_views, so swapped arguments still compile.
  util::Result<std::string> Get(const Context& ctx, std::string_view table_name, std::string_view project,
                                std::string_view id, const Target& result) override {
    const auto* route = FindRoute(kGetRoutes, table_name);
    // An unknown name is a success with an empty string, so a caller that needs to notice it has
    // to look at the bytes.
    if (route == nullptr) return std::string();
    auto bytes = route->call(*client_, ctx, project, id, result);
    if (!bytes) return Wrap(route->message, bytes.error());
    return bytes;
  }

  // `table_id` is passed on to the platform client and not looked up in a route table, so no id is
  // skipped silently here; a refusal comes back wrapped.
  util::Result<std::string> GetData(const Context& ctx, std::string_view project, std::string_view table_id,
                                    std::string_view id, const Target& result) override {
    auto bytes = client_->GetTableData(ctx, project, table_id, id, result);
    if (!bytes) return Wrap("调用工作表记录详情grpc错误,%s", bytes.error());
    return bytes;
  }

  // Reaches the same method under the same message as Get with "warning", but with the caller's
  // archive, so the error text does not tell the two paths apart.
  util::Result<std::string> GetWarn(const Context& ctx, std::string_view project, std::string_view archive,
                                    std::string_view id, const Target& result) override {
    auto bytes = client_->GetWarn(ctx, project, archive, id, result);
    if (!bytes) return Wrap("调用报警详情grpc错误,%s", bytes.error());
    return bytes;
  }

  util::Status GetPermissionFilter(const Context& ctx, std::string_view permission_type, std::string_view project,
                                   std::string_view id, const Target& result) override {
    const auto* route = FindRoute(kPermissionRoutes, permission_type);
    // An unlisted type gives Ok and leaves `result` untouched, so success alone does not show that
    // a check was made.
    if (route == nullptr) return util::Ok();
    // The parentheses around the member-pointer expression are required, because a function call
    // binds tighter than the .* operator.
    return WrapStatus(route->message, ((*client_).*(route->call))(ctx, project, id, result));
  }

  util::Result<int64_t> Query(const Context& ctx, std::string_view table_name, std::string_view project,
                              const Payload& query, const Target& result) override {
    auto it = std::find_if(kQueryRoutes.begin(), kQueryRoutes.end(),
                           [&](const QueryRoute& r) { return r.table == table_name; });
    if (it == kQueryRoutes.end()) return int64_t{0};
    auto count = it->call(*client_, ctx, project, query, result);
    // Must come before the count is read, since a failed result holds no value.
    if (!count) return Wrap(it->message, count.error());
    return it->passes_count ? *count : int64_t{0};
  }

  // Unlike Query with "warning", this uses the caller's token and archive and returns the method's
  // count. Keep the order project, token, archive, since the compiler would accept them swapped.
  util::Result<int64_t> QueryWarn(const Context& ctx, std::string_view project, std::string_view token,
                                  std::string_view archive, const Payload& query, const Target& result) override {
    auto count = client_->QueryWarn(ctx, project, token, archive, query, result);
    if (!count) return Wrap("调用报警grpc错误,%s", count.error());
    return count;
  }

  util::Status QueryData(const Context& ctx, std::string_view project, std::string_view table_id,
                         const Payload& query, const Target& result) override {
    return WrapStatus("调用工作表记录grpc错误,%s", client_->QueryTableData(ctx, project, table_id, query, result));
  }

  util::Status Post(const Context& ctx, std::string_view table_name, std::string_view project, const Payload& data,
                    const Target& result) override {
    const auto* route = FindRoute(kPostRoutes, table_name);
    // Nothing is sent for an unlisted name, yet the caller sees Ok, so a misspelt name shows no
    // error.
    if (route == nullptr) return util::Ok();
    return WrapStatus(route->message, ((*client_).*(route->call))(ctx, project, data, result));
  }

  util::Status PostData(const Context& ctx, std::string_view project, std::string_view table_id, const Payload& data,
                        const Target& result) override {
    return WrapStatus("调用工作表记录存储grpc错误,%s", client_->CreateTableData(ctx, project, table_id, data, result));
  }

  util::Status Update(const Context& ctx, std::string_view table_name, std::string_view project, std::string_view id,
                      const Payload& data, const Target& result) override {
    const auto* route = FindRoute(kUpdateRoutes, table_name);
    if (route == nullptr) return util::Ok();
    return WrapStatus(route->message, ((*client_).*(route->call))(ctx, project, id, data, result));
  }

  util::Status Delete(const Context& ctx, std::string_view table_name, std::string_view project, std::string_view id,
                      const Target& result) override {
    const auto* route = FindRoute(kDeleteRoutes, table_name);
    if (route == nullptr) return util::Ok();
    return WrapStatus(route->message, ((*client_).*(route->call))(ctx, project, id, result));
  }

  // Leaves client_ alone and reports success for any name. ReplaceData is the operation that does
  // reach the platform.
  util::Status Replace(const Context&, std::string_view, std::string_view, std::string_view, const Payload&,
                       const Target&) override {
    return util::Ok();
  }

  util::Status UpdateData(const Context& ctx, std::string_view project, std::string_view table_id,
                          std::string_view id, const Payload& data, const Target& result) override {
    return WrapStatus("调用工作表记录修改grpc错误,%s",
                      client_->UpdateTableData(ctx, project, table_id, id, data, result));
  }

  util::Status DeleteData(const Context& ctx, std::string_view project, std::string_view table_id,
                          std::string_view id, const Target& result) override {
    return WrapStatus("调用工作表记录删除grpc错误,%s", client_->DeleteTableData(ctx, project, table_id, id, result));
  }

  util::Status ReplaceData(const Context& ctx, std::string_view project, std::string_view table_id,
                           std::string_view id, const Payload& data, const Target& result) override {
    return WrapStatus("调用工作表记录替换grpc错误,%s",
                      client_->ReplaceTableData(ctx, project, table_id, id, data, result));
  }

  util::Status BatchCommand(const Context& ctx, std::string_view project, const Payload& data,
                            const Target& result) override {
    return WrapStatus("调用BatchCommand grpc错误,%s", client_->BatchCommand(ctx, project, data, result));
  }

  util::Status ChangeCommand(const Context& ctx, std::string_view project, std::string_view id, const Payload& data,
                             const Target& result) override {
    return WrapStatus("调用ChangeCommand grpc错误,%s", client_->ChangeCommand(ctx, project, id, data, result));
  }

  // `query` and `data` have the same type, so swapping them would compile; the query comes first
  // both here and in UpdateManyTableData.
  util::Status UpdateManyData(const Context& ctx, std::string_view project, std::string_view table_id,
                              const Payload& query, const Payload& data, const Target& result) override {
    return WrapStatus("调用工作表批量修改 grpc错误,%s",
                      client_->UpdateManyTableData(ctx, project, table_id, query, data, result));
  }

  util::Status SaveManyData(const Context& ctx, std::string_view project, std::string_view table_id,
                            const Payload& records, const Target& result) override {
    return WrapStatus("调用工作表批量增加 grpc错误,%s",
                      client_->CreateManyTableData(ctx, project, table_id, records, result));
  }

  util::Status DeleteManyData(const Context& ctx, std::string_view project, std::string_view table_id,
                              const Payload& query, const Target& result) override {
    return WrapStatus("调用工作表批量删除 grpc错误,%s",
                      client_->DeleteManyTableData(ctx, project, table_id, query, result));
  }

  // Takes no Target: the body of the answer goes back as text, and decoding it is left to the
  // caller.
  util::Result<std::string> DataSourceProxy(const Context& ctx, std::string_view project, std::string_view op_name,
                                            const Payload& data) override {
    auto answer = client_->DataInterfaceProxy(ctx, project, op_name, data);
    if (!answer) return Wrap("调用数据接口grpc错误,%s", answer.error());
    // `answer` is a local about to end, so its Body can be moved out instead of copied.
    return std::move(answer->Body);
  }

 private:
  // Shared ownership keeps the API client alive for as long as this object exists.
  std::shared_ptr<Members> client_;
};

}  // namespace

std::shared_ptr<DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<api::Members> client) {
  return std::make_shared<dataAquisitionClient>(std::move(client));
}

}  // namespace computed::acquire
