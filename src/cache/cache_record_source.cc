/*
 * Answers record lookups by passing each one to the matching cache and turning its result into a
 * value the caller owns. Models, departments and users go through AsValue, which converts the
 * typed record to JSON; devices and system variables are copied out of the shared entry as they
 * are. Errors from a cache are passed on unchanged. The class has no state beyond the shared cache
 * pointers, so a lookup here also fills the cache for its other users.
 */
#include "cache/cache_record_source.h"

namespace computed::cache {
namespace {

// The JSON form of a cached record.
template <class R>
util::Result<json::Value> AsValue(const util::Result<std::shared_ptr<const R>>& record) {
  if (!record) return record.error();
  // The first dereference opens the result and the second the shared pointer, so a successful
  // lookup must carry a non-null record.
  return json::ToValue(**record);
}

}  // namespace

CacheRecordSource::CacheRecordSource(std::shared_ptr<ModelCache> models, std::shared_ptr<DeviceCache> devices,
                                     std::shared_ptr<DepartmentCache> departments, std::shared_ptr<UserCache> users,
                                     std::shared_ptr<SystemVariableCache> system_variables)
    : models_(std::move(models)),
      devices_(std::move(devices)),
      departments_(std::move(departments)),
      users_(std::move(users)),
      system_variables_(std::move(system_variables)) {}

util::Result<json::Value> CacheRecordSource::Model(const util::Context& ctx, std::string_view project,
                                                   std::string_view model_id) {
  return AsValue(models_->Get(ctx, project, model_id));
}

util::Result<json::Value> CacheRecordSource::Device(const util::Context& ctx, std::string_view project,
                                                    std::string_view model_id, std::string_view device_id) {
  // json::Value is not the type the device cache holds, so InShape parses the entry's text anew on
  // every call, memory hits included.
  auto device = devices_->Get<json::Value>(ctx, project, model_id, device_id);
  if (!device) return device.error();
  // Copies the value out, because the pointer refers to a const object.
  return **device;
}

util::Result<json::Value> CacheRecordSource::Department(const util::Context& ctx, std::string_view project,
                                                        std::string_view department_id) {
  return AsValue(departments_->Get(ctx, project, department_id));
}

util::Result<json::Value> CacheRecordSource::User(const util::Context& ctx, std::string_view project,
                                                  std::string_view user_id) {
  return AsValue(users_->Get(ctx, project, user_id));
}

util::Result<expr::tmpl::SystemVariable> CacheRecordSource::GetSystemVariable(const util::Context& ctx,
                                                                              std::string_view project,
                                                                              std::string_view id) {
  auto variable = system_variables_->Get(ctx, project, id);
  if (!variable) return variable.error();
  return **variable;
}

}  // namespace computed::cache
