#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "platform-sim/data_set.h"
#include "platform-sim/methods.h"

namespace computed::platform_sim {

// The fields of a Response (and of a ProxyResponse).
struct Answer {
  bool status = true;
  int32_t code = 0;
  std::string info;
  std::string detail;
  std::string result;  // JSON
  int64_t count = 0;
  int32_t http_code = 0;
};

Answer Refuse(int32_t code, std::string info, std::string detail = {});

// The collection a service's records live in ("core.TableSchemaService" ->
// "models", ...); services without fixtures use their own name.
std::string_view CollectionOf(std::string_view service);

// Serves a resource method (Query, Get, Create, ...) of `name` with the
// decoded `request` over the records of `project`; none for a method the
// simulator does not serve.
std::optional<Answer> ServeResource(DataSet& data, std::string_view project, const MethodName& name,
                     const google::protobuf::Message& request);

// The text of the string or bytes field `field` of `message` ("" when the
// message has no such field).
std::string FieldText(const google::protobuf::Message& message, std::string_view field);

}  // namespace computed::platform_sim
