#pragma once

#include <string_view>

#include <google/protobuf/message.h>

namespace computed::platform_sim {

// A method name "/<package>.<Service>/<Method>" taken apart.
struct MethodName {
  std::string_view service;  // "core.TableSchemaService"
  std::string_view method;   // "Query"
};

// False when `full` is not of the form "/<service>/<method>".
bool SplitMethodName(std::string_view full, MethodName& out);

// The request message of a method, or null when the simulator does not know
// it. Calls carry no type name, so the type comes from the service
// declarations compiled from proto/ (their descriptors), and, for methods
// they do not declare, from a table by method name (Query, Get, Create, ...;
// the device service core.TableDataService and the warning service
// warning.WarnService take their own messages).
const google::protobuf::Message* RequestPrototype(const MethodName& name);

// True for the two token methods, which need no authorization.
bool IsTokenMethod(const MethodName& name);

// True for the methods that carry a user's token instead of the service
// token ("AdminRoleCheck", "GetWarningFilterIDs", warning queries): any
// non-empty authorization is accepted for them.
bool TakesUserToken(const MethodName& name);

// True for the data service's proxy, which answers with a ProxyResponse.
bool AnswersProxyResponse(const MethodName& name);

}  // namespace computed::platform_sim
