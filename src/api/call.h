#pragma once

// The one path every member travels: encode the arguments, obtain the
// service client, send the request under the project's metadata and turn
// the answer into the caller's result or a json::ResponseError.

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "api/backend.h"
#include "api/members.h"
#include "api/payload.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace computed::api {

// How a refused answer (status false) is reported.
enum class Refusal {
  kInfo,  // Message = the answer's info, wrapping a ResponseError "响应不成功, <detail>"
  kCode,  // Code = the answer's code, StatusCode 400, Message "响应不成功, <detail>"
};

// The message variants of one family of members.
struct Texts {
  std::string_view update_encode;  // update/replace data that cannot be encoded
  std::string_view create_encode;  // create data that cannot be encoded
  std::string_view client = "获取客户端错误,%s";
  std::string_view request = "请求错误, %s";
  std::string_view refused = "响应不成功, %s";
};

// Core, driver and most data-service members.
inline constexpr Texts kMarshalTexts{.update_encode = "marshal 更新数据为空", .create_encode = "marshal 插入数据为空"};
// Data groups and data interfaces.
inline constexpr Texts kDataTexts{.update_encode = "marshal 更新数据错误,%s", .create_encode = "marshal 插入数据为空"};
// Flows, flow tasks, reports, warnings, rules and live video.
inline constexpr Texts kSerializeCreateTexts{.update_encode = "marshal 更新数据为空", .create_encode = "序列化插入数据为空"};
// UpdateFlow and the project members.
inline constexpr Texts kSerializeTexts{.update_encode = "序列化更新数据为空", .create_encode = "序列化插入数据为空"};
inline constexpr Texts kQueryProjectTexts{.update_encode = "序列化更新数据为空",
                                          .create_encode = "序列化插入数据为空",
                                          .client = "获取客户端错误, %s",
                                          .request = ", %s"};
inline constexpr Texts kPmSettingTexts{.update_encode = "序列化更新数据为空",
                                       .create_encode = "序列化插入数据为空",
                                       .client = "获取客户端错误, %s"};
// The flow engine reports a refused run as a failed execution.
inline constexpr Texts kEngineTexts{.update_encode = "序列化变量错误,%s",
                                    .create_encode = "序列化变量错误,%s",
                                    .refused = "流程执行错误,%s"};

// One row of the member table: which method a member calls and how it
// reports failures.
struct MemberCall {
  std::string_view name;
  Backend backend;
  std::string_view service;  // fully qualified, e.g. "core.TableSchemaService"
  std::string_view method;   // e.g. "Query"
  Refusal refusal;
  Texts texts;

  // "/<service>/<method>".
  std::string Path() const;
};

// A ResponseError whose Message is `message`.
util::Error CallError(std::string message);
// A ResponseError whose Message is `format` filled with the cause's text;
// `format` without a placeholder is used as it stands.
util::Error CallError(std::string_view format, const util::Error& cause);

// CallError(format, cause) that keeps the Code and StatusCode of the
// cause's ResponseError, as a failed HTTP answer carries them.
util::Error CallErrorKeepingStatus(std::string_view format, const util::Error& cause);

// The JSON of a query: "序列化查询参数为空, %s" when it cannot be encoded.
util::Result<std::string> EncodeQuery(const Payload& query);
// The JSON of write data: "更新数据为空"/"插入数据为空" style `absent` when
// there is none, `failure` (filled with the cause) when it cannot be encoded.
util::Result<std::string> EncodeData(const Payload& data, std::string_view absent, std::string_view failure);

// `ctx` with the outgoing metadata "x-request-project" = `project`, or
// "default" when `project` is empty, plus `extra` entries.
util::Context ProjectContext(const util::Context& ctx, std::string_view project, util::Metadata extra = {});

// Steps 2 and 4: the service client of `call` from `backend` (texts.client
// on failure) and the exchange of `request` for `response` (texts.request).
util::Status Exchange(BackendClient& backend, const MemberCall& call, const util::Context& ctx,
                      const google::protobuf::Message& request, google::protobuf::Message& response);

// The error of a refused answer in the member's form.
util::Error Refused(const MemberCall& call, int32_t code, std::string_view info, std::string_view detail);

// A successful answer: the JSON result and the count the service gave.
struct Answer {
  std::string result;
  int64_t count = 0;
};

// Exchange with the common Response; a refused answer is Refused.
util::Result<Answer> Send(BackendClient& backend, const MemberCall& call, const util::Context& ctx,
                          const google::protobuf::Message& request);

// Decodes a result into `target` (nothing when it is none):
// "解析请求结果错误, %s" when it does not fit.
util::Status DecodeResult(const Target& target, std::string_view result);

}  // namespace computed::api
