/*
 * Turns one serialized call into a CallOutcome and knows nothing of the transport that carried it.
 * Handle splits the method name, passes control calls to HandleControl, and takes the others
 * through a fixed sequence: parse, log, fault, then either token issue or token check, then the
 * resource answer. Failures leave in two forms: Fail sets a gRPC status, while a refusal is a
 * serialized message in a call whose gRPC status stays 0. The sequence is visible to callers,
 * since a logged call may still be refused and a fault is met before any token is looked at.
 */
#include "platform-sim/dispatcher.h"

#include <memory>
#include <optional>

#include <google/protobuf/util/json_util.h>

#include "json/fields.h"
#include "json/reader.h"
#include "platform-sim/methods.h"
#include "platform-sim/resources.h"
#include "platform/messages.pb.h"
#include "util/format.h"

namespace computed::platform_sim {
namespace {

constexpr std::string_view kControlService = "sim.ControlService";
constexpr std::string_view kProjectService = "spm.ProjectService";
constexpr std::string_view kProjectKey = "x-request-project";
constexpr std::string_view kDefaultProject = "default";

// The settings that Configure changes.
struct Settings {
  // Stays empty when the payload does not set it, which lets Configure tell an explicit 0 from
  // "leave the lifetime alone".
  std::optional<int64_t> tokenTtlSeconds;  // 0 and less: tokens that are expired when issued
};
const json::FieldTable<Settings>& JsonFields(const Settings*) {
  // A function-local static is built once, on the first call, and C++ makes that initialization
  // thread-safe.
  static const json::FieldTable<Settings> table("Settings", {json::Field<&Settings::tokenTtlSeconds>("tokenTtlSeconds")});
  return table;
}

CallOutcome Fail(int code, std::string message) {
  CallOutcome outcome;
  outcome.grpc_code = code;
  outcome.grpc_message = std::move(message);
  return outcome;
}

// The fields that Response and ProxyResponse share.
template <class Message>
std::string SerializeAnswer(const Answer& answer, Message& response) {
  // The generated message classes have these setters in common but no base class that declares
  // them, hence the template.
  response.set_status(answer.status);
  response.set_code(answer.code);
  response.set_info(answer.info);
  response.set_detail(answer.detail);
  response.set_result(answer.result);
  response.set_count(answer.count);
  return response.SerializeAsString();
}

std::string Serialize(const Answer& answer, bool proxy) {
  if (proxy) {
    platform::ProxyResponse response;
    // The field exists on ProxyResponse alone, so it is set here and not in the shared template.
    response.set_http_code(answer.http_code);
    return SerializeAnswer(answer, response);
  }
  platform::Response response;
  return SerializeAnswer(answer, response);
}

CallOutcome Reply(const Answer& answer, bool proxy = false) {
  CallOutcome outcome;
  outcome.response = Serialize(answer, proxy);
  return outcome;
}

// The result points into `metadata` and is valid as long as that map is. A missing key and an
// empty value both give an empty view, so callers cannot tell them apart.
std::string_view Find(const CallMetadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? std::string_view() : std::string_view(it->second);
}

// The request in protobuf's JSON form, proto field names kept.
json::Value RequestJson(const google::protobuf::Message& request) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  // By default the printer changes names to lowerCamelCase; a log reader would then see httpCode
  // where the proto file says http_code.
  options.preserve_proto_field_names = true;
  // A message that cannot be printed becomes null, so the call is still logged.
  if (!google::protobuf::util::MessageToJsonString(request, &text, options).ok()) return nullptr;
  auto value = json::Parse(text);
  return value.ok() ? *value : json::Value(nullptr);
}

// The bytes fields of `request` that hold JSON, as JSON.
json::Object DecodedPayloads(const google::protobuf::Message& request) {
  json::Object decoded;
  const auto* descriptor = request.GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    // Reflection's GetString accepts singular fields only, so repeated ones must be skipped before
    // the call below.
    if (field->type() != google::protobuf::FieldDescriptor::TYPE_BYTES || field->is_repeated()) continue;
    std::string text = request.GetReflection()->GetString(request, field);
    if (text.empty()) continue;
    // Protobuf's JSON form shows bytes as base64, which is why readable copies are worth adding.
    // Bytes that are not valid JSON are left out here and appear just in their base64 form.
    if (auto value = json::Parse(text); value.ok()) decoded[field->name()] = std::move(*value);
  }
  return decoded;
}

// Builds one log entry. A null `request` stands for a method with no request type or for bytes
// that did not parse, and is logged as an empty object.
json::Value CallEntry(std::string_view method, const CallMetadata& metadata, const google::protobuf::Message* request) {
  json::Object visible;
  for (const auto& [key, value] : VisibleMetadata(metadata)) visible[key] = value;
  json::Object entry;
  entry["method"] = method;
  entry["metadata"] = std::move(visible);
  entry["request"] = request != nullptr ? RequestJson(*request) : json::Value(json::Object{});
  if (request != nullptr) {
    // The key is added only when there is something in it, so entries for requests without JSON
    // payloads stay short.
    if (json::Object decoded = DecodedPayloads(*request); !decoded.empty()) entry["decoded"] = std::move(decoded);
  }
  return entry;
}

}  // namespace

// Leaves out the keys that gRPC and HTTP/2 add for themselves, such as ":path" or "grpc-timeout",
// so that entries show what the caller sent.
CallMetadata VisibleMetadata(const CallMetadata& metadata) {
  CallMetadata visible;
  for (const auto& [key, value] : metadata) {
    if (key.starts_with("grpc-") || key.starts_with(':')) continue;
    visible.emplace(key, value);
  }
  return visible;
}

CallOutcome Dispatcher::Handle(std::string_view method, const CallMetadata& metadata, std::string_view request_bytes) {
  MethodName name;
  if (!SplitMethodName(method, name)) return Fail(kGrpcUnimplemented, util::Format("unknown method %s", method));
  // Control calls branch off before the log and the faults: they do not show up in Calls, and a
  // fault on "*" can neither block ClearFaults nor be used up by it.
  if (name.service == kControlService) return HandleControl(name.method, request_bytes);

  const google::protobuf::Message* prototype = RequestPrototype(name);
  // The prototype is a shared const instance; New() makes an empty message of the same concrete
  // type, owned by this call.
  std::unique_ptr<google::protobuf::Message> request(prototype != nullptr ? prototype->New() : nullptr);
  bool decoded = request != nullptr && request->ParseFromArray(request_bytes.data(), static_cast<int>(request_bytes.size()));
  // Logged ahead of the two error returns below, so calls to unknown methods and calls with
  // malformed requests can be inspected too.
  calls_.Record(CallEntry(method, metadata, decoded ? request.get() : nullptr));
  if (request == nullptr) return Fail(kGrpcUnimplemented, util::Format("method %s is not served here", method));
  if (!decoded) return Fail(kGrpcInvalidArgument, util::Format("the request of %s is no %s", method, prototype->GetTypeName()));

  std::string_view project = Find(metadata, kProjectKey);
  // Project-service calls use the default project whatever the header says, both for matching
  // faults and for finding data.
  if (project.empty() || name.service == kProjectService) project = kDefaultProject;

  CallOutcome outcome;
  // Take uses up one of the fault's `times`, so it may run just once per call. A refusal wins over
  // a gRPC status when a fault has both, and a fault with neither goes on to the normal path.
  if (auto fault = faults_.Take(method, project)) {
    outcome.delay = std::chrono::milliseconds(fault->delayMs);
    if (fault->refuse) {
      outcome.response = Serialize(Refuse(fault->refuse->code, fault->refuse->info, fault->refuse->detail),
                                   AnswersProxyResponse(name));
      return outcome;
    }
    if (fault->grpcCode != 0) {
      outcome.grpc_code = fault->grpcCode;
      outcome.grpc_message = fault->grpcMessage;
      return outcome;
    }
  }

  // Token methods are handled before the authorization check because their callers have no token
  // yet.
  if (IsTokenMethod(name)) {
    // Looks at the metadata again because `project` has already been replaced by the default and
    // can no longer be empty.
    if (name.service == "core.AppService" && Find(metadata, kProjectKey).empty()) {
      outcome.response = Serialize(Refuse(400, "项目为空", "a project key pair needs x-request-project"), false);
      return outcome;
    }
    auto token = tokens_.Issue(FieldText(*request, "ak"), FieldText(*request, "sk"));
    if (!token.ok()) {
      outcome.response = Serialize(Refuse(401, "ak或sk错误", token.error().Text()), false);
      return outcome;
    }
    Answer answer;
    // The token travels as JSON text inside the response's result field, not as a message of its
    // own.
    answer.result = json::Marshal(*token).value_or(std::string("null"));
    outcome.response = Serialize(answer, false);
    return outcome;
  }

  std::string_view authorization = Find(metadata, "authorization");
  // For user-token methods any non-empty value passes, as the issuer here does not know those
  // tokens; other methods need one that the issuer accepts.
  bool authorized = TakesUserToken(name) ? !authorization.empty() : tokens_.Valid(authorization);
  if (!authorized) {
    return Fail(kGrpcUnauthenticated, authorization.empty() ? "authorization is missing"
                                                            : "the token is unknown or has expired");
  }

  auto answer = ServeResource(data_, project, name, *request);
  if (!answer) return Fail(kGrpcUnimplemented, util::Format("method %s is not simulated", method));
  outcome.response = Serialize(*answer, AnswersProxyResponse(name));
  return outcome;
}

CallOutcome Dispatcher::HandleControl(std::string_view method, std::string_view request_bytes) {
  Answer answer;
  // Parses on demand, so the commands without a payload ignore their request bytes.
  auto data = [&]() {
    platform::CreateRequest request;
    request.ParseFromArray(request_bytes.data(), static_cast<int>(request_bytes.size()));
    return request.data();
  };
  if (method == "SetFault") {
    if (auto status = faults_.Set(data()); !status.ok()) answer = Refuse(400, "故障设置错误", status.error().Text());
  } else if (method == "ClearFaults") {
    faults_.Clear();
  } else if (method == "Calls") {
    answer.result = json::Marshal(json::Value(calls_.Entries())).value_or(std::string("[]"));
  } else if (method == "ResetCalls") {
    calls_.Reset();
  } else if (method == "Configure") {
    Settings settings;
    if (auto status = json::Unmarshal(data(), settings); !status.ok()) {
      answer = Refuse(400, "配置错误", status.error().Text());
    } else if (settings.tokenTtlSeconds) {
      // Reached only when the payload parsed and names a lifetime; an empty setting still answers
      // success and changes nothing.
      tokens_.SetTtl(*settings.tokenTtlSeconds);
    }
  } else {
    return Fail(kGrpcUnimplemented, util::Format("unknown control method %s", method));
  }
  return Reply(answer);
}

}  // namespace computed::platform_sim
