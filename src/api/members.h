#pragma once

// The resource operations of the platform API client: one member per thing
// the service may ask of the platform, all defined from one table
// (member_table.h). Client derives from Members.
//
// Every member takes a context first and, except the project members, the
// project id second (sent as "x-request-project", "default" when empty).
// Then, by kind:
//   Query              query, result target          -> Status
//   QueryCount         query, result target          -> the answer's count
//   Get                id, result target             -> the raw JSON result
//                                                       (decoded into the target first when one is given)
//   Delete             id, result target             -> Status
//   Update (Replace)   id, data, result target       -> Status
//   Create (Batch...)  data, result target           -> Status
//   Device...          the table (model id) first, then as their kind
//   Project...         as their kind, without the project id
// Argument checks come before any backend is reached. Every failure is a
// json::ResponseError inside the util::Error.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/backend.h"
#include "api/member_table.h"
#include "api/payload.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::api {

// The nine backends, in the client's order.
enum class Backend { kSpm, kCore, kFlow, kWarning, kDriver, kDataService, kFlowEngine, kReport, kLive };

struct MemberCall;

// The answer of the data interface proxy.
struct ProxyResult {
  int32_t Code = 0;     // the interface's HTTP status
  std::string Headers;  // the interface's headers, as the data service encodes them
  std::string Body;     // the interface's answer
};

// Every member's call, in the table's order.
std::span<const MemberCall> MemberCalls();

#define COMPUTED_API_DECLARE_Query(Name) \
  util::Status Name(const util::Context& ctx, std::string_view project, const Payload& query, const Target& result = {});
#define COMPUTED_API_DECLARE_QueryCount(Name)                                                       \
  util::Result<int64_t> Name(const util::Context& ctx, std::string_view project, const Payload& query, \
                             const Target& result = {});
#define COMPUTED_API_DECLARE_Get(Name)                                                                    \
  util::Result<std::string> Name(const util::Context& ctx, std::string_view project, std::string_view id, \
                                 const Target& result = {});
#define COMPUTED_API_DECLARE_Delete(Name) \
  util::Status Name(const util::Context& ctx, std::string_view project, std::string_view id, const Target& result = {});
#define COMPUTED_API_DECLARE_Update(Name)                                                                 \
  util::Status Name(const util::Context& ctx, std::string_view project, std::string_view id, const Payload& data, \
                    const Target& result = {});
#define COMPUTED_API_DECLARE_Create(Name) \
  util::Status Name(const util::Context& ctx, std::string_view project, const Payload& data, const Target& result = {});
#define COMPUTED_API_DECLARE_DeviceQuery(Name)                                                               \
  util::Status Name(const util::Context& ctx, std::string_view project, std::string_view table, const Payload& query, \
                    const Target& result = {});
#define COMPUTED_API_DECLARE_DeviceGet(Name)                                                                 \
  util::Result<std::string> Name(const util::Context& ctx, std::string_view project, std::string_view table, \
                                 std::string_view id, const Target& result = {});
#define COMPUTED_API_DECLARE_DeviceDelete(Name)                                                                  \
  util::Status Name(const util::Context& ctx, std::string_view project, std::string_view table, std::string_view id, \
                    const Target& result = {});
#define COMPUTED_API_DECLARE_DeviceUpdate(Name)                                                                  \
  util::Status Name(const util::Context& ctx, std::string_view project, std::string_view table, std::string_view id, \
                    const Payload& data, const Target& result = {});
#define COMPUTED_API_DECLARE_DeviceCreate(Name)                                                              \
  util::Status Name(const util::Context& ctx, std::string_view project, std::string_view table, const Payload& data, \
                    const Target& result = {});
#define COMPUTED_API_DECLARE_DeviceUpdateMany(Name)                                                           \
  util::Status Name(const util::Context& ctx, std::string_view project, std::string_view table, const Payload& query, \
                    const Payload& data, const Target& result = {});
#define COMPUTED_API_DECLARE_ProjectQuery(Name) \
  util::Status Name(const util::Context& ctx, const Payload& query, const Target& result = {});
#define COMPUTED_API_DECLARE_ProjectGet(Name) \
  util::Result<std::string> Name(const util::Context& ctx, std::string_view id, const Target& result = {});
#define COMPUTED_API_DECLARE_ProjectDelete(Name) \
  util::Status Name(const util::Context& ctx, std::string_view id, const Target& result = {});
#define COMPUTED_API_DECLARE_ProjectUpdate(Name) \
  util::Status Name(const util::Context& ctx, std::string_view id, const Payload& data, const Target& result = {});
#define COMPUTED_API_DECLARE_ProjectCreate(Name) \
  util::Status Name(const util::Context& ctx, const Payload& data, const Target& result = {});
#define COMPUTED_API_DECLARE_Own(Name)
#define COMPUTED_API_DECLARE(kind, Name, ...) COMPUTED_API_DECLARE_##kind(Name)

class Members {
 public:
  virtual ~Members() = default;

  COMPUTED_API_MEMBERS(COMPUTED_API_DECLARE)

  // ----- members with arguments of their own --------------------------------

  // The user that `token` belongs to: "token is empty" without a token.
  util::Result<std::string> GetCurrentUserInfo(const util::Context& ctx, std::string_view project,
                                               std::string_view token, const Target& result = {});
  // The models of a driver and a group: "groupId is empty" without a group.
  util::Status QueryTableSchemaDeviceByDriverAndGroup(const util::Context& ctx, std::string_view project,
                                                      std::string_view driver, std::string_view group,
                                                      const Target& result = {});
  // The devices of one model record: "记录id为空" without its id.
  util::Status QueryTableDataByTableId(const util::Context& ctx, std::string_view project, std::string_view table_id,
                                       const Payload& query, const Target& result = {});
  // The tags of one device of a model: "资产id为空" without a device id.
  util::Status FindTagByID(const util::Context& ctx, std::string_view project, std::string_view model_id,
                           std::string_view device_id, const Target& result = {});

  // Checks made with the user's own token (sent as "Authorization" beside
  // the project, so the service token is not added): "无Token认证信息"
  // without one.
  util::Status GetWarningFilterIDs(const util::Context& ctx, std::string_view project, std::string_view token,
                                   const Target& result = {});
  util::Status AdminRoleCheck(const util::Context& ctx, std::string_view project, std::string_view token,
                              const Target& result = {});

  // Warnings of an archive. An empty token lets the service token be used.
  util::Result<int64_t> QueryWarn(const util::Context& ctx, std::string_view project, std::string_view token,
                                   std::string_view archive, const Payload& query, const Target& result = {});
  util::Result<std::string> GetWarn(const util::Context& ctx, std::string_view project, std::string_view archive,
                                    std::string_view id, const Target& result = {});

  // Backup files. The service declares these as streams; the members send
  // the whole file as one message and take the file from the single answer
  // message, which is how a one-chunk stream travels on the wire.
  util::Status UploadBackup(const util::Context& ctx, std::string_view project, std::string_view file,
                            const Target& result = {});
  util::Result<std::string> DownloadBackup(const util::Context& ctx, std::string_view project, std::string_view id);

  // Calls the data interface `key` with `data`: "key为空", "请求数据为空",
  // "序列化请求数据错误,%s".
  util::Result<ProxyResult> DataInterfaceProxy(const util::Context& ctx, std::string_view project,
                                               std::string_view key, const Payload& data);

  // Flow engine: variables that cannot be encoded give "序列化变量错误,%s",
  // a refused run "流程执行错误,%s".
  util::Status Run(const util::Context& ctx, std::string_view project, std::string_view config,
                   const Payload& element, const Payload& variables, const Target& result = {});
  util::Status Resume(const util::Context& ctx, std::string_view project, std::string_view job_id,
                      std::string_view element_id, const Payload& variables, const Target& result = {});
  util::Status Fail(const util::Context& ctx, std::string_view project, std::string_view job_id,
                    std::string_view element_id, std::string_view error_message, const Target& result = {});

  // Starts pulling an RTSP stream described by `data`; the answer's "path":
  // "result中path为空, %s" with the result when it has none.
  util::Result<std::string> RtspPull(const util::Context& ctx, std::string_view project, const Payload& data,
                                     const Target& result = {});

  // Through the backend's HTTP client: GET "/core/t/schema" and
  // "/spm/project" with the query's JSON in the URL parameter "query".
  util::Status RestQueryTableSchema(const util::Context& ctx, std::string_view project, const Payload& query,
                                    const Target& result = {});
  util::Status RestQueryProject(const util::Context& ctx, const Payload& query, const Target& result = {});

 protected:
  // The backend client that serves `backend`.
  virtual BackendClient& BackendFor(Backend backend) = 0;

 private:
  // The kinds' shared bodies (members.cc).
  struct Kinds;
};

#undef COMPUTED_API_DECLARE

}  // namespace computed::api
