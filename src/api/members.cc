/*
 * Turns a client member into one request to a backend: arguments are checked, payloads encoded as
 * JSON, a protobuf message filled and sent, and the answer decoded into the caller's target. The
 * rows of COMPUTED_API_MEMBERS are expanded into call descriptions, an array of them and the
 * member definitions, which forward to the shared bodies in Members::Kinds. Rows of kind Own get a
 * description but a body written by hand further down. The two REST members stand outside the
 * table and go through Kinds::RestGet. Checks and encoding come before the backend is looked up,
 * so a bad argument ends the call without any traffic.
 */
#include "api/members.h"

#include <array>
#include <utility>

#include "api/call.h"
#include "api/grpc_context.h"
#include "json/reader.h"
#include "platform/messages.pb.h"

namespace computed::api {
namespace {

// Makes one constant per row, named k plus the member's name. The row of GetUser becomes
// kGetUser{"GetUser", Backend::kCore, "core.UserService", "Get", Refusal::kInfo, kMarshalTexts};
// the kind plays no part here. The initialisers are positional, so their order must follow the
// fields of MemberCall.
#define COMPUTED_API_CALL(kind, Name, backend, service, method, refusal, texts) \
  constexpr MemberCall k##Name{#Name, Backend::backend, service, method, Refusal::refusal, texts};
// The constants have to exist before the array that lists them. Two rows with the same Name would
// redefine a constant and fail to compile. The trailing comma that the array's expansion leaves is
// legal in an initialiser list, and the array's size is deduced from the rows.
COMPUTED_API_MEMBERS(COMPUTED_API_CALL)
#undef COMPUTED_API_CALL

#define COMPUTED_API_CALL(kind, Name, ...) k##Name,
constexpr std::array kMemberCalls{COMPUTED_API_MEMBERS(COMPUTED_API_CALL)};
#undef COMPUTED_API_CALL

// The REST members reach a path instead of a gRPC method, so service and method stay empty. They
// are not rows of the table, hence MemberCalls() does not list them.
constexpr MemberCall kRestQueryTableSchema{"RestQueryTableSchema", Backend::kCore, "", "", Refusal::kInfo,
                                           kMarshalTexts};
constexpr MemberCall kRestQueryProject{"RestQueryProject", Backend::kSpm, "", "", Refusal::kCode, kSerializeTexts};

// Turns a failed precondition into a call error carrying `message`. A caller that returns a Status
// passes the outcome on as it is; one that returns a Result has to unwrap it with error().
util::Status Check(bool missing, std::string_view message) {
  if (missing) return CallError(std::string(message));
  return util::Ok();
}

// The project members carry no project: their metadata is emptied.
util::Context NoProject(const util::Context& ctx) { return GetGrpcContext(ctx, {}); }

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run. Its
// entries follow the order of the table and include the Own rows.
std::span<const MemberCall> MemberCalls() { return kMemberCalls; }

// The bodies of the kinds. `ctx` already carries the call's metadata.
struct Members::Kinds {
  // Serves both Query and QueryCount rows: the count is returned here, and the Query macro drops
  // it through Status. It also serves rows whose method deletes by query, such as
  // DeleteManyDataGroups, since only the call's method differs.
  static util::Result<int64_t> Query(Members& m, const MemberCall& call, const util::Context& ctx,
                                     const Payload& query, const Target& result) {
    auto json = EncodeQuery(query);
    if (!json) return json.error();
    platform::QueryRequest request;
    request.set_query(std::move(*json));
    return Finish(m, call, ctx, request, result);
  }

  // Gives the caller the answer twice: decoded into `result` and as the raw text returned. An
  // empty id ends the call before a request is built.
  static util::Result<std::string> Get(Members& m, const MemberCall& call, const util::Context& ctx,
                                       std::string_view id, const Target& result) {
    if (auto status = Check(id.empty(), "id为空"); !status) return status.error();
    platform::GetOrDeleteRequest request;
    request.set_id(std::string(id));
    return FinishGet(m, call, ctx, request, result);
  }

  // Uses the same request message as Get; it is the method named in `call` that makes the backend
  // delete instead of read.
  static util::Status Delete(Members& m, const MemberCall& call, const util::Context& ctx, std::string_view id,
                             const Target& result) {
    if (auto status = Check(id.empty(), "id为空"); !status) return status;
    platform::GetOrDeleteRequest request;
    request.set_id(std::string(id));
    return Status(Finish(m, call, ctx, request, result));
  }

  // The id is checked before the data is encoded, so a call that lacks both reports "id为空".
  // DeviceUpdate below has another order, and callers can see the difference in the message they
  // get.
  static util::Status Update(Members& m, const MemberCall& call, const util::Context& ctx, std::string_view id,
                             const Payload& data, const Target& result) {
    if (auto status = Check(id.empty(), "id为空"); !status) return status;
    // The wording of an encoding failure comes from the row, so two rows sharing this body can
    // differ: UpdateFlow uses kSerializeTexts and ReplaceFlow kSerializeCreateTexts.
    auto json = EncodeData(data, "更新数据为空", call.texts.update_encode);
    if (!json) return json.error();
    platform::UpdateRequest request;
    request.set_id(std::string(id));
    request.set_data(std::move(*json));
    return Status(Finish(m, call, ctx, request, result));
  }

  // Batch rows come here as well: the payload goes out as whatever JSON it encodes to, so a list
  // needs no request type of its own. An encoding failure takes the row's create_encode text, not
  // update_encode.
  static util::Status Create(Members& m, const MemberCall& call, const util::Context& ctx, const Payload& data,
                             const Target& result) {
    auto json = EncodeData(data, "插入数据为空", call.texts.create_encode);
    if (!json) return json.error();
    platform::CreateRequest request;
    request.set_data(std::move(*json));
    return Status(Finish(m, call, ctx, request, result));
  }

  // ----- devices: the table (model id) is checked first -----

  static util::Status DeviceQuery(Members& m, const MemberCall& call, const util::Context& ctx,
                                  std::string_view table, const Payload& query, const Target& result) {
    // DeleteManyTableData shares this body, so the query may select records to delete; an empty
    // table must be turned away before anything is sent.
    if (auto status = Check(table.empty(), "表为空"); !status) return status;
    auto json = EncodeQuery(query);
    if (!json) return json.error();
    platform::QueryDataRequest request;
    request.set_table(std::string(table));
    request.set_query(std::move(*json));
    // Finish yields a count, but device queries report success or failure alone, so Status drops
    // it.
    return Status(Finish(m, call, ctx, request, result));
  }

  // With table and id both empty the error is "表为空", because the table is tested first. Past the
  // checks it works as Get does, with the table added to the request.
  static util::Result<std::string> DeviceGet(Members& m, const MemberCall& call, const util::Context& ctx,
                                             std::string_view table, std::string_view id, const Target& result) {
    if (auto status = Check(table.empty(), "表为空"); !status) return status.error();
    if (auto status = Check(id.empty(), "id为空"); !status) return status.error();
    platform::GetOrDeleteDataRequest request;
    request.set_table(std::string(table));
    request.set_id(std::string(id));
    return FinishGet(m, call, ctx, request, result);
  }

  // Same checks and request message as DeviceGet, but the raw answer is not returned; what the
  // backend sends back reaches the caller through `result` alone.
  static util::Status DeviceDelete(Members& m, const MemberCall& call, const util::Context& ctx,
                                   std::string_view table, std::string_view id, const Target& result) {
    if (auto status = Check(table.empty(), "表为空"); !status) return status;
    if (auto status = Check(id.empty(), "id为空"); !status) return status;
    platform::GetOrDeleteDataRequest request;
    request.set_table(std::string(table));
    request.set_id(std::string(id));
    return Status(Finish(m, call, ctx, request, result));
  }

  // Table, then data, then id.
  static util::Status DeviceUpdate(Members& m, const MemberCall& call, const util::Context& ctx,
                                   std::string_view table, std::string_view id, const Payload& data,
                                   const Target& result) {
    if (auto status = Check(table.empty(), "表为空"); !status) return status;
    auto json = EncodeData(data, "更新数据为空", call.texts.update_encode);
    if (!json) return json.error();
    // Tested after encoding on purpose of order: a payload that cannot be encoded, sent with an
    // empty id, reports the encoding error here, whereas Update would report "id为空".
    if (auto status = Check(id.empty(), "id为空"); !status) return status;
    platform::UpdateDataRequest request;
    request.set_table(std::string(table));
    request.set_id(std::string(id));
    request.set_data(std::move(*json));
    return Status(Finish(m, call, ctx, request, result));
  }

  // Takes one record or, for CreateManyTableData, several; the two rows differ in the method
  // called, not in how the request is filled.
  static util::Status DeviceCreate(Members& m, const MemberCall& call, const util::Context& ctx,
                                   std::string_view table, const Payload& data, const Target& result) {
    if (auto status = Check(table.empty(), "表为空"); !status) return status;
    auto json = EncodeData(data, "插入数据为空", call.texts.create_encode);
    if (!json) return json.error();
    platform::CreateDataRequest request;
    request.set_table(std::string(table));
    request.set_data(std::move(*json));
    return Status(Finish(m, call, ctx, request, result));
  }

  static util::Status DeviceUpdateMany(Members& m, const MemberCall& call, const util::Context& ctx,
                                       std::string_view table, const Payload& query, const Payload& data,
                                       const Target& result) {
    if (auto status = Check(table.empty(), "表为空"); !status) return status;
    // The data is encoded before the query, so if neither can be encoded the caller sees the error
    // of the data. The request is built after both have succeeded.
    auto data_json = EncodeData(data, "更新数据为空", call.texts.update_encode);
    if (!data_json) return data_json.error();
    auto query_json = EncodeQuery(query);
    if (!query_json) return query_json.error();
    platform::MultiUpdateDataRequest request;
    request.set_table(std::string(table));
    request.set_query(std::move(*query_json));
    request.set_data(std::move(*data_json));
    return Status(Finish(m, call, ctx, request, result));
  }

  // ----- the answer -----

  // Sends `request` and decodes the result into `result`; the count.
  static util::Result<int64_t> Finish(Members& m, const MemberCall& call, const util::Context& ctx,
                                      const google::protobuf::Message& request, const Target& result) {
    // The backend is looked up through the member's own row, so moving a service to another
    // backend is a change in the table. If sending fails, `result` is left untouched because
    // decoding has not begun.
    auto answer = Send(m.BackendFor(call.backend), call, ctx, request);
    if (!answer) return answer.error();
    if (auto status = DecodeResult(result, answer->result); !status) return status.error();
    // The count is returned only once decoding has succeeded; an answer that arrives but does not
    // decode is an error to the caller.
    return answer->count;
  }

  // Sends `request`; the raw result, decoded into `result` first when given.
  static util::Result<std::string> FinishGet(Members& m, const MemberCall& call, const util::Context& ctx,
                                             const google::protobuf::Message& request, const Target& result) {
    auto answer = Send(m.BackendFor(call.backend), call, ctx, request);
    if (!answer) return answer.error();
    // Decoding has to come before the return below, which moves the text out of the answer and
    // leaves nothing dependable to decode.
    if (auto status = DecodeResult(result, answer->result); !status) return status.error();
    return std::move(answer->result);
  }

  // Drops the count and keeps the error. The test is on whether the result holds an error, not on
  // the number: a count of 0 is still Ok.
  static util::Status Status(const util::Result<int64_t>& count) {
    if (!count) return count.error();
    return util::Ok();
  }

  // The REST counterpart of Finish. The context is passed on unchanged, so a project has to come
  // in through `headers` rather than through gRPC metadata.
  static util::Status RestGet(Members& m, const MemberCall& call, const util::Context& ctx, std::string_view path,
                              const Payload& query, std::multimap<std::string, std::string> headers,
                              const Target& result) {
    auto json = EncodeQuery(query);
    if (!json) return json.error();
    auto rest = m.BackendFor(call.backend).GetRestClient();
    // No client and a failed request are told apart by their texts: texts.client here,
    // texts.request after the GET.
    if (!rest) return CallError(call.texts.client, rest.error());
    // The whole query travels as one URL parameter named "query" holding the JSON text.
    auto answer = (*rest)->Get(ctx, path, {{"query", std::move(*json)}}, headers);
    if (!answer) return CallErrorKeepingStatus(call.texts.request, answer.error());
    // The body as a whole is the result; there is no separate result field or count to take out,
    // as there is in a gRPC answer.
    return DecodeResult(result, answer->body);
  }
};

// ----- the members of the table ----------------------------------------------

#define COMPUTED_API_DEFINE_Query(Name)                                                                 \
  util::Status Members::Name(const util::Context& ctx, std::string_view project, const Payload& query, \
                             const Target& result) {                                                    \
    return Kinds::Status(Kinds::Query(*this, k##Name, ProjectContext(ctx, project), query, result));    \
  }
// Same body as the Query kind, but the count reaches the caller, which is why the return type is a
// Result.
#define COMPUTED_API_DEFINE_QueryCount(Name)                                                                     \
  util::Result<int64_t> Members::Name(const util::Context& ctx, std::string_view project, const Payload& query, \
                                      const Target& result) {                                                    \
    return Kinds::Query(*this, k##Name, ProjectContext(ctx, project), query, result);                           \
  }
// Like the other kinds that take a project, this replaces the caller's context with the one from
// ProjectContext before the shared body runs; the body relies on that and never sees the project
// itself.
#define COMPUTED_API_DEFINE_Get(Name)                                                                             \
  util::Result<std::string> Members::Name(const util::Context& ctx, std::string_view project, std::string_view id, \
                                          const Target& result) {                                                 \
    return Kinds::Get(*this, k##Name, ProjectContext(ctx, project), id, result);                                 \
  }
#define COMPUTED_API_DEFINE_Delete(Name)                                                              \
  util::Status Members::Name(const util::Context& ctx, std::string_view project, std::string_view id, \
                             const Target& result) {                                                  \
    return Kinds::Delete(*this, k##Name, ProjectContext(ctx, project), id, result);                  \
  }
#define COMPUTED_API_DEFINE_Update(Name)                                                              \
  util::Status Members::Name(const util::Context& ctx, std::string_view project, std::string_view id, \
                             const Payload& data, const Target& result) {                             \
    return Kinds::Update(*this, k##Name, ProjectContext(ctx, project), id, data, result);            \
  }
#define COMPUTED_API_DEFINE_Create(Name)                                                               \
  util::Status Members::Name(const util::Context& ctx, std::string_view project, const Payload& data, \
                             const Target& result) {                                                   \
    return Kinds::Create(*this, k##Name, ProjectContext(ctx, project), data, result);                 \
  }
// The device kinds add `table` right after the project. Both are string_views, as is the id where
// there is one, so swapped arguments still compile.
#define COMPUTED_API_DEFINE_DeviceQuery(Name)                                                            \
  util::Status Members::Name(const util::Context& ctx, std::string_view project, std::string_view table, \
                             const Payload& query, const Target& result) {                               \
    return Kinds::DeviceQuery(*this, k##Name, ProjectContext(ctx, project), table, query, result);      \
  }
#define COMPUTED_API_DEFINE_DeviceGet(Name)                                                                 \
  util::Result<std::string> Members::Name(const util::Context& ctx, std::string_view project,               \
                                          std::string_view table, std::string_view id, const Target& result) { \
    return Kinds::DeviceGet(*this, k##Name, ProjectContext(ctx, project), table, id, result);              \
  }
#define COMPUTED_API_DEFINE_DeviceDelete(Name)                                                           \
  util::Status Members::Name(const util::Context& ctx, std::string_view project, std::string_view table, \
                             std::string_view id, const Target& result) {                                \
    return Kinds::DeviceDelete(*this, k##Name, ProjectContext(ctx, project), table, id, result);        \
  }
#define COMPUTED_API_DEFINE_DeviceUpdate(Name)                                                           \
  util::Status Members::Name(const util::Context& ctx, std::string_view project, std::string_view table, \
                             std::string_view id, const Payload& data, const Target& result) {           \
    return Kinds::DeviceUpdate(*this, k##Name, ProjectContext(ctx, project), table, id, data, result);  \
  }
#define COMPUTED_API_DEFINE_DeviceCreate(Name)                                                           \
  util::Status Members::Name(const util::Context& ctx, std::string_view project, std::string_view table, \
                             const Payload& data, const Target& result) {                                \
    return Kinds::DeviceCreate(*this, k##Name, ProjectContext(ctx, project), table, data, result);      \
  }
// The query comes before the data in the arguments, and the shared body keeps that order in its
// parameters although it encodes the data first.
#define COMPUTED_API_DEFINE_DeviceUpdateMany(Name)                                                          \
  util::Status Members::Name(const util::Context& ctx, std::string_view project, std::string_view table,    \
                             const Payload& query, const Payload& data, const Target& result) {             \
    return Kinds::DeviceUpdateMany(*this, k##Name, ProjectContext(ctx, project), table, query, data, result); \
  }
// The Project kinds have no project parameter and use NoProject in place of ProjectContext. Apart
// from that they run the same bodies as Query, Get, Delete, Update and Create, so a change to one
// of those bodies affects both families.
#define COMPUTED_API_DEFINE_ProjectQuery(Name)                                                        \
  util::Status Members::Name(const util::Context& ctx, const Payload& query, const Target& result) { \
    return Kinds::Status(Kinds::Query(*this, k##Name, NoProject(ctx), query, result));               \
  }
#define COMPUTED_API_DEFINE_ProjectGet(Name)                                                                     \
  util::Result<std::string> Members::Name(const util::Context& ctx, std::string_view id, const Target& result) { \
    return Kinds::Get(*this, k##Name, NoProject(ctx), id, result);                                               \
  }
#define COMPUTED_API_DEFINE_ProjectDelete(Name)                                                          \
  util::Status Members::Name(const util::Context& ctx, std::string_view id, const Target& result) {     \
    return Kinds::Delete(*this, k##Name, NoProject(ctx), id, result);                                   \
  }
#define COMPUTED_API_DEFINE_ProjectUpdate(Name)                                                              \
  util::Status Members::Name(const util::Context& ctx, std::string_view id, const Payload& data,            \
                             const Target& result) {                                                         \
    return Kinds::Update(*this, k##Name, NoProject(ctx), id, data, result);                                 \
  }
#define COMPUTED_API_DEFINE_ProjectCreate(Name)                                                      \
  util::Status Members::Name(const util::Context& ctx, const Payload& data, const Target& result) { \
    return Kinds::Create(*this, k##Name, NoProject(ctx), data, result);                             \
  }
// Expands to nothing, so that an Own row still yields its call constant without a generated body
// that would clash with the handwritten one.
#define COMPUTED_API_DEFINE_Own(Name)
// Picks the definition by pasting the kind onto the macro's name: X(Delete, DeleteUser, ...)
// becomes COMPUTED_API_DEFINE_Delete(DeleteUser), and the remaining columns are swallowed. A row
// with a new kind does not compile until a macro for that kind exists.
#define COMPUTED_API_DEFINE(kind, Name, ...) COMPUTED_API_DEFINE_##kind(Name)

// Generates the bodies for the rows that are not Own. Traced for one: QueryUser(ctx, "p", query,
// result) calls Kinds::Query with kQueryUser and the context for "p", which sends a QueryRequest
// to method Query of core.UserService and returns the outcome without the count.
COMPUTED_API_MEMBERS(COMPUTED_API_DEFINE)

#undef COMPUTED_API_DEFINE

// ----- members with arguments of their own -----------------------------------

util::Result<std::string> Members::GetCurrentUserInfo(const util::Context& ctx, std::string_view project,
                                                      std::string_view token, const Target& result) {
  // The token travels inside the request here, unlike in AdminRoleCheck and GetWarningFilterIDs,
  // which send it as metadata.
  if (auto status = Check(token.empty(), "token is empty"); !status) return status.error();
  platform::LoginUserRequest request;
  request.set_token(std::string(token));
  return Kinds::FinishGet(*this, kGetCurrentUserInfo, ProjectContext(ctx, project), request, result);
}

util::Status Members::QueryTableSchemaDeviceByDriverAndGroup(const util::Context& ctx, std::string_view project,
                                                             std::string_view driver, std::string_view group,
                                                             const Target& result) {
  // The group alone is required; an empty driver is sent as it is.
  if (auto status = Check(group.empty(), "groupId is empty"); !status) return status;
  platform::GetDeviceRequest request;
  request.set_driver(std::string(driver));
  request.set_group(std::string(group));
  return Kinds::Status(
      Kinds::Finish(*this, kQueryTableSchemaDeviceByDriverAndGroup, ProjectContext(ctx, project), request, result));
}

util::Status Members::QueryTableDataByTableId(const util::Context& ctx, std::string_view project,
                                              std::string_view table_id, const Payload& query,
                                              const Target& result) {
  // Fills the same request as DeviceQuery, with the id in the table field, but reports a missing
  // id in its own words and calls another method.
  if (auto status = Check(table_id.empty(), "记录id为空"); !status) return status;
  auto json = EncodeQuery(query);
  if (!json) return json.error();
  platform::QueryDataRequest request;
  request.set_table(std::string(table_id));
  request.set_query(std::move(*json));
  return Kinds::Status(Kinds::Finish(*this, kQueryTableDataByTableId, ProjectContext(ctx, project), request, result));
}

util::Status Members::FindTagByID(const util::Context& ctx, std::string_view project, std::string_view model_id,
                                  std::string_view device_id, const Target& result) {
  // Only the device id is required; an empty model id goes out in the table field unchanged.
  if (auto status = Check(device_id.empty(), "资产id为空"); !status) return status;
  platform::GetOrDeleteDataRequest request;
  request.set_table(std::string(model_id));
  request.set_id(std::string(device_id));
  return Kinds::Status(Kinds::Finish(*this, kFindTagByID, ProjectContext(ctx, project), request, result));
}

util::Status Members::GetWarningFilterIDs(const util::Context& ctx, std::string_view project, std::string_view token,
                                          const Target& result) {
  if (auto status = Check(token.empty(), "无Token认证信息"); !status) return status;
  // The request message is empty, so the token has to go along as "authorization" metadata beside
  // the project.
  auto call_ctx = ProjectContext(ctx, project, {{"authorization", std::string(token)}});
  // The temporary EmptyRequest lives until the end of this full expression, so the reference
  // Finish takes to it is good for the whole call.
  return Kinds::Status(Kinds::Finish(*this, kGetWarningFilterIDs, call_ctx, platform::EmptyRequest(), result));
}

util::Status Members::AdminRoleCheck(const util::Context& ctx, std::string_view project, std::string_view token,
                                     const Target& result) {
  if (auto status = Check(token.empty(), "无Token认证信息"); !status) return status;
  // Same token handling as in GetWarningFilterIDs. The verdict comes back in `result`; the
  // returned status tells only whether the call itself worked.
  auto call_ctx = ProjectContext(ctx, project, {{"authorization", std::string(token)}});
  return Kinds::Status(Kinds::Finish(*this, kAdminRoleCheck, call_ctx, platform::EmptyRequest(), result));
}

util::Result<int64_t> Members::QueryWarn(const util::Context& ctx, std::string_view project, std::string_view token,
                                         std::string_view archive, const Payload& query, const Target& result) {
  auto json = EncodeQuery(query);
  if (!json) return json.error();
  platform::QueryWarningRequest request;
  request.set_query(std::move(*json));
  // Neither archive nor token is checked; an empty archive is passed on for the service to
  // interpret.
  request.set_archive(std::string(archive));
  util::Metadata authorization;
  // The token is optional here: when it is empty the entry is left out altogether, rather than
  // sent with an empty value.
  if (!token.empty()) authorization["authorization"] = std::string(token);
  return Kinds::Finish(*this, kQueryWarn, ProjectContext(ctx, project, std::move(authorization)), request, result);
}

util::Result<std::string> Members::GetWarn(const util::Context& ctx, std::string_view project,
                                           std::string_view archive, std::string_view id, const Target& result) {
  // The id is required but the archive is not. Note the argument order, archive before id, with
  // both of the same type.
  if (auto status = Check(id.empty(), "id为空"); !status) return status.error();
  platform::GetOrDeleteWarningRequest request;
  request.set_id(std::string(id));
  request.set_archive(std::string(archive));
  return Kinds::FinishGet(*this, kGetWarn, ProjectContext(ctx, project), request, result);
}

util::Status Members::UploadBackup(const util::Context& ctx, std::string_view project, std::string_view file,
                                   const Target& result) {
  if (auto status = Check(file.empty(), "插入数据为空"); !status) return status;
  platform::UploadFileRequest request;
  // The file's content is copied as it is, without JSON encoding, so it may hold arbitrary bytes,
  // zeros included.
  request.set_data(std::string(file));
  return Kinds::Status(Kinds::Finish(*this, kUploadBackup, ProjectContext(ctx, project), request, result));
}

util::Result<std::string> Members::DownloadBackup(const util::Context& ctx, std::string_view project,
                                                  std::string_view id) {
  if (auto status = Check(id.empty(), "id为空"); !status) return status.error();
  platform::GetOrDeleteRequest request;
  request.set_id(std::string(id));
  platform::DownloadFileResponse response;
  // Goes through Exchange rather than Send because the answer is a DownloadFileResponse, whose
  // payload is the file's data and not a JSON result to decode. Hence this member has no Target.
  auto status = Exchange(BackendFor(kDownloadBackup.backend), kDownloadBackup, ProjectContext(ctx, project), request,
                         response);
  if (!status) return status.error();
  // Moves the data out of the local response, which spares a second copy of what may be a large
  // file.
  return std::move(*response.mutable_data());
}

util::Result<ProxyResult> Members::DataInterfaceProxy(const util::Context& ctx, std::string_view project,
                                                      std::string_view key, const Payload& data) {
  if (auto status = Check(key.empty(), "key为空"); !status) return status.error();
  // The message for an encoding failure is given here and does not come from the row's texts, so
  // changing the row leaves it as it is.
  auto json = EncodeData(data, "请求数据为空", "序列化请求数据错误,%s");
  if (!json) return json.error();
  platform::Request request;
  request.set_key(std::string(key));
  request.set_data(std::move(*json));
  platform::ProxyResponse response;
  auto status = Exchange(BackendFor(kDataInterfaceProxy.backend), kDataInterfaceProxy, ProjectContext(ctx, project),
                         request, response);
  if (!status) return status.error();
  // Exchange fills the response but its status field is examined here; a false one becomes an
  // error made from the code, info and detail, worded by the row's refusal.
  if (!response.status()) return Refused(kDataInterfaceProxy, response.code(), response.info(), response.detail());
  // The HTTP code is handed over as data, not judged: a response with status true and http_code
  // 404 is a successful return whose Code is 404. The caller has to look at Code. Headers and body
  // are moved out of the local response.
  return ProxyResult{.Code = response.http_code(),
                     .Headers = std::move(*response.mutable_headers()),
                     .Body = std::move(*response.mutable_result())};
}

util::Status Members::Run(const util::Context& ctx, std::string_view project, std::string_view config,
                          const Payload& element, const Payload& variables, const Target& result) {
  // Calls Encode directly instead of EncodeData, so no "data is empty" message is supplied.
  // Element is encoded before variables, and a failure of either has the same text in front,
  // followed by its own error.
  auto element_json = element.Encode();
  if (!element_json) return CallError(kRun.texts.create_encode, element_json.error());
  auto variables_json = variables.Encode();
  if (!variables_json) return CallError(kRun.texts.create_encode, variables_json.error());
  platform::RunRequest request;
  // The project is sent twice, in the request and in the call's metadata through ProjectContext;
  // both are taken from the same argument and have to agree.
  request.set_projectid(std::string(project));
  request.set_config(std::string(config));
  request.set_element(std::move(*element_json));
  request.set_variables(std::move(*variables_json));
  return Kinds::Status(Kinds::Finish(*this, kRun, ProjectContext(ctx, project), request, result));
}

util::Status Members::Resume(const util::Context& ctx, std::string_view project, std::string_view job_id,
                             std::string_view element_id, const Payload& variables, const Target& result) {
  // As in Run, the variables are encoded directly. Job and element id are not checked and go out
  // even when empty.
  auto variables_json = variables.Encode();
  if (!variables_json) return CallError(kResume.texts.create_encode, variables_json.error());
  platform::ResumeRequest request;
  request.set_projectid(std::string(project));
  request.set_jobid(std::string(job_id));
  request.set_elementid(std::string(element_id));
  request.set_variables(std::move(*variables_json));
  return Kinds::Status(Kinds::Finish(*this, kResume, ProjectContext(ctx, project), request, result));
}

util::Status Members::Fail(const util::Context& ctx, std::string_view project, std::string_view job_id,
                           std::string_view element_id, std::string_view error_message, const Target& result) {
  // There is no payload to encode and no check, so an error can arise only from sending or from
  // the answer. The error message is plain text, not JSON.
  platform::FailRequest request;
  request.set_projectid(std::string(project));
  request.set_jobid(std::string(job_id));
  request.set_elementid(std::string(element_id));
  request.set_errormessage(std::string(error_message));
  return Kinds::Status(Kinds::Finish(*this, kFail, ProjectContext(ctx, project), request, result));
}

util::Result<std::string> Members::RtspPull(const util::Context& ctx, std::string_view project, const Payload& data,
                                            const Target& result) {
  auto json = EncodeData(data, "插入数据为空", kRtspPull.texts.create_encode);
  if (!json) return json.error();
  platform::CreateRequest request;
  request.set_data(std::move(*json));
  // Uses Send directly instead of FinishGet, because the answer must be inspected before it is
  // decoded into `result`.
  auto answer = Send(BackendFor(kRtspPull.backend), kRtspPull, ProjectContext(ctx, project), request);
  if (!answer) return answer.error();
  // The path is what the caller needs; an answer without one is a failure.
  std::string path;
  // Text that does not parse, a missing "path" and a path that is not a string all leave `path`
  // empty, so they share one error below with an empty path. For example {"path":"a"} yields a,
  // while {"path":5} fails. The value is copied because the parsed document ends with this block.
  if (auto parsed = json::Parse(answer->result); parsed) {
    if (const json::Value* value = parsed->Find("path"); value != nullptr && value->is_string()) {
      path = value->as_string();
    }
  }
  if (path.empty()) return CallError(util::Format("result中path为空, %s", answer->result));
  // Decoded after the path check, so an answer rejected for its path leaves `result` unchanged.
  if (auto status = DecodeResult(result, answer->result); !status) return status.error();
  return path;
}

util::Status Members::RestQueryTableSchema(const util::Context& ctx, std::string_view project, const Payload& query,
                                           const Target& result) {
  // An empty project is sent as "default", so the header is present on every call of this member.
  std::string project_header = project.empty() ? std::string("default") : std::string(project);
  return Kinds::RestGet(*this, kRestQueryTableSchema, ctx, "/core/t/schema", query,
                        {{"x-request-project", std::move(project_header)}}, result);
}

util::Status Members::RestQueryProject(const util::Context& ctx, const Payload& query, const Target& result) {
  // No headers are passed, so this request names no project. The context goes through as it came,
  // without the emptying of metadata that the gRPC project members do.
  return Kinds::RestGet(*this, kRestQueryProject, ctx, "/spm/project", query, {}, result);
}

}  // namespace computed::api
