/*
 * Carries a member call from encoded arguments to a result or a ResponseError. Send runs Exchange,
 * which gets the service client and makes the call, and then sorts the answer: a false status goes
 * to Refused, otherwise the result and count are moved out, ready for DecodeResult. The client,
 * request and refusal messages come from the MemberCall's texts, so the same steps give each
 * family of members its own wording.
 */
#include "api/call.h"

#include <chrono>
#include <utility>

#include "api/grpc_context.h"
#include "json/response_error.h"
#include "metrics/service_metrics.h"
#include "platform/messages.pb.h"
#include "util/format.h"

namespace computed::api {

std::string MemberCall::Path() const {
  std::string path;
  // The 2 is for the slashes: "core.LogService" (15) and "Query" (5) need 22 characters.
  path.reserve(service.size() + method.size() + 2);
  path.append("/").append(service).append("/").append(method);
  return path;
}

util::Error CallError(std::string message) {
  json::ResponseError error;
  error.Message = std::move(message);
  return json::ToError(std::move(error));
}

util::Error CallError(std::string_view format, const util::Error& cause) {
  // Some texts, such as "marshal 更新数据为空", have no placeholder; the cause is then left out of the
  // message.
  if (format.find('%') == std::string_view::npos) return CallError(std::string(format));
  return CallError(util::Format(format, cause));
}

util::Error CallErrorKeepingStatus(std::string_view format, const util::Error& cause) {
  util::Error error = CallError(format, cause);
  const json::ResponseError* answer = json::AsResponseError(cause);
  if (answer == nullptr) return error;
  // CallError builds a ResponseError, so this lookup finds one. The copy keeps the new message and
  // takes just the two codes from the cause.
  json::ResponseError kept = *json::AsResponseError(error);
  kept.Code = answer->Code;
  kept.StatusCode = answer->StatusCode;
  return json::ToError(std::move(kept));
}

util::Result<std::string> EncodeQuery(const Payload& query) {
  auto json = query.Encode();
  if (!json) return CallError("序列化查询参数为空, %s", json.error());
  return json;
}

util::Result<std::string> EncodeData(const Payload& data, std::string_view absent, std::string_view failure) {
  if (data.absent()) return CallError(std::string(absent));
  auto json = data.Encode();
  if (!json) return CallError(failure, json.error());
  return json;
}

util::Context ProjectContext(const util::Context& ctx, std::string_view project, util::Metadata extra) {
  // Assigned last, so an entry of the same key in `extra` is overwritten.
  extra["x-request-project"] = project.empty() ? std::string("default") : std::string(project);
  return GetGrpcContext(ctx, extra);
}

util::Status Exchange(BackendClient& backend, const MemberCall& call, const util::Context& ctx,
                      const google::protobuf::Message& request, google::protobuf::Message& response) {
  auto service = backend.GetService(call.service);
  if (!service) return CallError(call.texts.client, service.error());
  const auto start = std::chrono::steady_clock::now();
  auto status = (*service)->Call(ctx, call.method, request, response);
  // Observed before the status is tested, so failed calls are timed too; getting the client, which
  // may dial, is outside the measurement.
  metrics::Service().platform_call_seconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!status) return CallError(call.texts.request, status.error());
  return util::Ok();
}

util::Error Refused(const MemberCall& call, int32_t code, std::string_view info, std::string_view detail) {
  json::ResponseError error;
  std::string refused = util::Format(call.texts.refused, detail);
  // With code 7, detail "x" and the default text, kInfo puts 7 and "响应不成功, x" on the inner error
  // and the info on the outer one, while kCode puts 7 and that text on a single error.
  if (call.refusal == Refusal::kInfo) {
    error.Message = std::string(info);
    // The answer's code stays on the wrapped error, so that a caller can
    // tell a missing record from other refusals (IsNotFound).
    json::ResponseError answer;
    answer.Code = code;
    answer.Message = std::move(refused);
    error.ERR = json::ToError(std::move(answer));
  } else {
    error.Code = code;
    error.StatusCode = 400;
    error.Message = std::move(refused);
  }
  return json::ToError(std::move(error));
}

util::Result<Answer> Send(BackendClient& backend, const MemberCall& call, const util::Context& ctx,
                          const google::protobuf::Message& request) {
  platform::Response response;
  if (auto status = Exchange(backend, call, ctx, request, response); !status) return status.error();
  if (!response.status()) return Refused(call, response.code(), response.info(), response.detail());
  return Answer{.result = std::move(*response.mutable_result()), .count = response.count()};
}

util::Status DecodeResult(const Target& target, std::string_view result) {
  // A caller that wants no result skips decoding, so even a result that isn't valid JSON passes
  // here.
  if (target.none()) return util::Ok();
  if (auto status = target.Decode(result); !status) return CallError("解析请求结果错误, %s", status.error());
  return util::Ok();
}

}  // namespace computed::api
