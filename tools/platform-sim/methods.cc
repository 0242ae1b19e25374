/*
 * Decides from a call's method name which protobuf message its request is, and whether the method
 * belongs to one of the groups treated specially. SplitMethodName comes first and yields the two
 * views that the other functions take. The compiled service descriptors have the first word; fixed
 * names and a table by method name cover what they do not declare. All lookups read constant data
 * that is built on first use, so they need no set-up call.
 */
#include "platform-sim/methods.h"

#include <map>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/messages.pb.h"

namespace computed::platform_sim {
namespace {

constexpr std::string_view kDeviceService = "core.TableDataService";
constexpr std::string_view kWarningService = "warning.WarnService";

// One empty message of each request type used by the fallback. They serve as prototypes and stay
// unchanged; a message to parse into has to be made from one with New().
struct Prototypes {
  platform::TokenRequest token;
  platform::QueryRequest query;
  platform::QueryDataRequest query_data;
  platform::QueryWarningRequest query_warning;
  platform::GetOrDeleteRequest get;
  platform::GetOrDeleteDataRequest get_data;
  platform::GetOrDeleteWarningRequest get_warning;
  platform::CreateRequest create;
  platform::CreateDataRequest create_data;
  platform::UpdateRequest update;
  platform::UpdateDataRequest update_data;
  platform::MultiUpdateDataRequest update_many;
  platform::EmptyRequest empty;
  platform::Request proxy;
};

// Built on the first call, which C++ makes thread-safe, and kept until the program ends. Pointers
// to its members can therefore be handed out, but the receiver does not own them.
const Prototypes& Messages() {
  static const Prototypes prototypes;
  return prototypes;
}

// Request message by method name: {any service, devices, warnings}.
struct ByService {
  const google::protobuf::Message* common;
  const google::protobuf::Message* devices;
  const google::protobuf::Message* warnings;
};

// The transparent comparator std::less<> lets find() take a string_view without building a string.
// Where a service has no message of its own, its column repeats the common one, as for warnings
// under "Create". "DeleteMany" takes a query message because it picks its records by filter.
const std::map<std::string, ByService, std::less<>>& Table() {
  const Prototypes& m = Messages();
  static const std::map<std::string, ByService, std::less<>> table = {
      {"Query", {&m.query, &m.query_data, &m.query_warning}},
      {"StatsQuery", {&m.query, &m.query_data, &m.query_warning}},
      {"Get", {&m.get, &m.get_data, &m.get_warning}},
      {"Delete", {&m.get, &m.get_data, &m.get_warning}},
      {"Create", {&m.create, &m.create_data, &m.create}},
      {"BatchCreate", {&m.create, &m.create_data, &m.create}},
      {"CreateMany", {&m.create, &m.create_data, &m.create}},
      {"Update", {&m.update, &m.update_data, &m.update}},
      {"Replace", {&m.update, &m.update_data, &m.update}},
      {"UpdateMany", {&m.update_many, &m.update_many, &m.update_many}},
      {"DeleteMany", {&m.query, &m.query_data, &m.query}},
      {"AdminRoleCheck", {&m.empty, &m.empty, &m.empty}},
      {"GetWarningFilterIDs", {&m.empty, &m.empty, &m.empty}},
  };
  return table;
}

// The method as the service declarations under proto/ declare it, if they do.
const google::protobuf::MethodDescriptor* Declared(const MethodName& name) {
  // Descriptors are looked up by dotted name, so service "core.AppService" and method "GetToken"
  // become "core.AppService.GetToken". The result is null when no linked service declares that
  // method.
  std::string full(name.service);
  full += '.';
  full += name.method;
  return google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full);
}

}  // namespace

bool SplitMethodName(std::string_view full, MethodName& out) {
  if (!full.starts_with('/')) return false;
  size_t slash = full.find('/', 1);
  // Refuses a missing second slash, an empty service ("//Get") and an empty method ("/core.A/").
  // For "/core.A/Get" the slash is at 7, which gives service "core.A" and method "Get". Both are
  // views into `full`, which must outlive `out`.
  if (slash == std::string_view::npos || slash == 1 || slash + 1 == full.size()) return false;
  out.service = full.substr(1, slash - 1);
  out.method = full.substr(slash + 1);
  // A third slash is found only after `out` has been filled, so `out` may be used only when the
  // result is true.
  return out.method.find('/') == std::string_view::npos;
}

bool IsTokenMethod(const MethodName& name) {
  return name.method == "GetToken" && (name.service == "spm.UserService" || name.service == "core.AppService");
}

bool TakesUserToken(const MethodName& name) {
  return name.method == "AdminRoleCheck" || name.method == "GetWarningFilterIDs" ||
         (name.service == kWarningService && name.method == "Query");
}

bool AnswersProxyResponse(const MethodName& name) {
  // A declared method is judged by its output type alone, whatever its name. The fixed name below
  // counts only for an undeclared one.
  if (const auto* declared = Declared(name)) {
    return declared->output_type()->full_name() == platform::ProxyResponse::descriptor()->full_name();
  }
  return name.service == "dataService.DataService" && name.method == "Proxy";
}

// The order matters: the declaration wins, then the token and proxy names, and the table comes
// last because it looks at the method name first and at the service only to choose the column. An
// undeclared "Get" of an unlisted service thus still gets the common message.
const google::protobuf::Message* RequestPrototype(const MethodName& name) {
  if (const auto* declared = Declared(name)) {
    return google::protobuf::MessageFactory::generated_factory()->GetPrototype(declared->input_type());
  }
  if (IsTokenMethod(name)) return &Messages().token;
  if (AnswersProxyResponse(name)) return &Messages().proxy;
  auto it = Table().find(name.method);
  if (it == Table().end()) return nullptr;
  if (name.service == kDeviceService) return it->second.devices;
  if (name.service == kWarningService) return it->second.warnings;
  return it->second.common;
}

}  // namespace computed::platform_sim
