/*
 * Answers resource calls by turning a decoded protobuf request into an operation on a collection
 * of JSON records. ServeResource picks the collection from the service name and the operation from
 * the method name, and reads the request's fields by name through FieldText, so it depends on no
 * concrete message type. Outcomes travel as an Answer: Success carries a result, Refuse carries
 * 400 for unusable input or 404 for a record that was not found. An empty optional is kept for
 * methods that are not served.
 */
#include "platform-sim/resources.h"

#include <map>

#include "json/reader.h"
#include "json/writer.h"
#include "platform-sim/query.h"
#include "util/format.h"

namespace computed::platform_sim {
namespace {

constexpr std::string_view kDevices = "devices";
constexpr std::string_view kDeviceModelKey = "_table";  // the model id of a device record
constexpr std::string_view kNotFound = "记录不存在";
constexpr std::string_view kSettingService = "core.SettingService";

// A value that cannot be marshalled becomes the JSON text null, so the result still parses.
std::string ToJson(const json::Value& value) {
  auto text = json::Marshal(value);
  return text.ok() ? *text : "null";
}

// Status and code keep their defaults, true and 0. A count left out stays 0, as in the answers to
// Get and Update.
Answer Success(const json::Value& result, int64_t count = 0) {
  Answer answer;
  answer.result = ToJson(result);
  answer.count = count;
  return answer;
}

Answer BadRequest(std::string info, const util::Error& error) { return Refuse(400, std::move(info), error.Text()); }

Answer NotFound(std::string_view id) { return Refuse(404, std::string(kNotFound), util::Format("id %s", id)); }

// Empty text gets its own error before the parser runs; it also stands for a request without a
// usable "data" field.
util::Result<json::Value> ParseData(const google::protobuf::Message& request) {
  std::string text = FieldText(request, "data");
  if (text.empty()) return util::Error("data is empty");
  return json::Parse(text);
}

// The fields to set from an update's data; {"$set": {...}} is taken apart.
util::Result<json::Object> UpdateFields(const google::protobuf::Message& request) {
  auto data = ParseData(request);
  if (!data.ok()) return data.error();
  if (!data->is_object()) return util::Errorf("data is not a JSON object: %v", *data);
  // {"$set": {"a": 1}, "b": 2} yields only {"a": 1}. When "$set" is not an object, the whole data
  // is used, "$set" included.
  if (const json::Value* set = data->Find("$set"); set != nullptr && set->is_object()) return set->as_object();
  return data->as_object();
}

// Data decides between one record and many, whatever the method is called: an object answers with
// the created record and count 1, an array with an array and its length. An array stops at the
// first record that fails, and the records created before it are not undone here.
Answer Create(Collection& collection, const google::protobuf::Message& request, const json::Object& scope) {
  auto data = ParseData(request);
  if (!data.ok()) return BadRequest("插入数据错误", data.error());
  if (!data->is_array()) {
    auto created = collection.Create(std::move(*data), scope);
    if (!created.ok()) return BadRequest("插入数据错误", created.error());
    return Success(*created, 1);
  }
  json::Array created;
  for (json::Value& record : data->as_array()) {
    auto one = collection.Create(std::move(record), scope);
    if (!one.ok()) return BadRequest("插入数据错误", one.error());
    created.push_back(std::move(*one));
  }
  auto count = static_cast<int64_t>(created.size());
  return Success(created, count);
}

}  // namespace

Answer Refuse(int32_t code, std::string info, std::string detail) {
  Answer answer;
  answer.status = false;
  answer.code = code;
  answer.info = std::move(info);
  answer.detail = std::move(detail);
  return answer;
}

// "core.UserService" gives "users", while an unlisted name comes back unchanged. In that case the
// view points into the caller's text and must not outlive it.
std::string_view CollectionOf(std::string_view service) {
  static const std::map<std::string_view, std::string_view> collections = {
      {"core.TableSchemaService", "models"},   {"core.TableDataService", kDevices},
      {"core.UserService", "users"},           {"core.DeptService", "departments"},
      {"core.RoleService", "roles"},           {kSettingService, "settings"},
      {"core.SystemVariableService", "systemVariables"},
      {"warning.RuleService", "rules"},        {"warning.WarnService", "warnings"},
      {"core.MessageService", "messages"},     {"core.LogService", "logs"},
      {"spm.ProjectService", "projects"},
  };
  auto it = collections.find(service);
  return it == collections.end() ? service : it->second;
}

std::string FieldText(const google::protobuf::Message& message, std::string_view field) {
  const auto* descriptor = message.GetDescriptor()->FindFieldByName(std::string(field));
  // Protobuf reflection aborts on a field of the wrong kind, so repeated and non-text fields are
  // turned away before GetString. CPPTYPE_STRING covers both string and bytes.
  if (descriptor == nullptr || descriptor->is_repeated() ||
      descriptor->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    return {};
  }
  return message.GetReflection()->GetString(message, descriptor);
}

std::optional<Answer> ServeResource(DataSet& data, std::string_view project, const MethodName& name,
                     const google::protobuf::Message& request) {
  const std::string_view method = name.method;
  // These three methods are answered before the service name is looked at, so they behave the same
  // for every service.
  if (method == "AdminRoleCheck") return Success(true);
  if (method == "GetWarningFilterIDs") return Success(json::Array{});
  // Echoes the request's data as the result. This is the one branch that sets http_code; elsewhere
  // it stays 0.
  if (method == "Proxy") {
    Answer answer;
    answer.result = FieldText(request, "data");
    answer.http_code = 200;
    return answer;
  }

  // Data queries answer with canned records: the collection named after the
  // table the service's data-acquisition client uses for them.
  if (name.service == "core.DataQueryService" && (method == "Latest" || method == "Query")) {
    QueryResult canned = data.For(project, method == "Latest" ? "dataLatest" : "dataQuery").Find({});
    return Success(canned.records, canned.count);
  }

  std::string_view collection_name = CollectionOf(name.service);
  // The projects themselves are not kept under a project, so that service bypasses the lookup by
  // project.
  Collection& collection =
      name.service == "spm.ProjectService" ? data.Projects() : data.For(project, collection_name);
  json::Object scope;
  // Only devices are narrowed by model: table "pump" gives the scope {"_table": "pump"}. Without a
  // table the scope stays empty. The same scope goes into each collection call below.
  if (collection_name == kDevices) {
    if (std::string table = FieldText(request, "table"); !table.empty()) scope[std::string(kDeviceModelKey)] = table;
  }
  const std::string id = FieldText(request, "id");

  if (method == "Query" || method == "StatsQuery" || method == "DeleteMany") {
    auto query = ParseQuery(FieldText(request, "query"));
    if (!query.ok()) return BadRequest("查询参数错误", query.error());
    if (method == "DeleteMany") {
      // Only the filter of the parsed query takes part in the deletion.
      int64_t deleted = collection.DeleteMany(query->filter, scope);
      return Success(json::MakeObject({{"deleted", deleted}}), deleted);
    }
    QueryResult found = collection.Find(*query, scope);
    if (method == "StatsQuery") return Success(json::MakeObject({{"count", found.count}}), found.count);
    // A project has one settings record: the service answers it alone (null
    // when the project has none).
    if (name.service == kSettingService) {
      return Success(found.records.empty() ? json::Value() : found.records.front(), found.count);
    }
    return Success(found.records, found.count);
  }
  if (method == "Get" || method == "Delete") {
    auto record = method == "Get" ? collection.Get(id, scope) : collection.Delete(id, scope);
    if (!record) return NotFound(id);
    return Success(*record);
  }
  if (method == "Create" || method == "BatchCreate" || method == "CreateMany") return Create(collection, request, scope);
  if (method == "Update" || method == "Replace") {
    auto fields = UpdateFields(request);
    if (!fields.ok()) return BadRequest("更新数据错误", fields.error());
    auto record = method == "Update" ? collection.Update(id, *fields, scope) : collection.Replace(id, *fields, scope);
    if (!record) return NotFound(id);
    return Success(*record);
  }
  if (method == "UpdateMany") {
    // Query and fields are both parsed before the collection is touched, so a bad request changes
    // nothing.
    auto query = ParseQuery(FieldText(request, "query"));
    if (!query.ok()) return BadRequest("查询参数错误", query.error());
    auto fields = UpdateFields(request);
    if (!fields.ok()) return BadRequest("更新数据错误", fields.error());
    int64_t updated = collection.UpdateMany(query->filter, *fields, scope);
    return Success(json::MakeObject({{"updated", updated}}), updated);
  }
  // Tells the caller that the method is unknown here, as distinct from a refusal.
  return std::nullopt;
}

}  // namespace computed::platform_sim
