#pragma once

#include <memory>

#include "cache/department_cache.h"
#include "cache/device_cache.h"
#include "cache/model_cache.h"
#include "cache/system_variable_cache.h"
#include "cache/user_cache.h"
#include "expr/template/record_source.h"

namespace computed::cache {

// The template language's records, read through the service's caches (and
// so through Redis and the platform). Models, departments and users come in
// the JSON form of their records; a device as its whole record, custom
// fields included, as the platform keeps it.
class CacheRecordSource final : public expr::tmpl::RecordSource {
 public:
  CacheRecordSource(std::shared_ptr<ModelCache> models, std::shared_ptr<DeviceCache> devices,
                    std::shared_ptr<DepartmentCache> departments, std::shared_ptr<UserCache> users,
                    std::shared_ptr<SystemVariableCache> system_variables);

  util::Result<json::Value> Model(const util::Context& ctx, std::string_view project,
                                  std::string_view model_id) override;
  util::Result<json::Value> Device(const util::Context& ctx, std::string_view project, std::string_view model_id,
                                   std::string_view device_id) override;
  util::Result<json::Value> Department(const util::Context& ctx, std::string_view project,
                                       std::string_view department_id) override;
  util::Result<json::Value> User(const util::Context& ctx, std::string_view project, std::string_view user_id) override;
  util::Result<expr::tmpl::SystemVariable> GetSystemVariable(const util::Context& ctx, std::string_view project,
                                                             std::string_view id) override;

 private:
  std::shared_ptr<ModelCache> models_;
  std::shared_ptr<DeviceCache> devices_;
  std::shared_ptr<DepartmentCache> departments_;
  std::shared_ptr<UserCache> users_;
  std::shared_ptr<SystemVariableCache> system_variables_;
};

}  // namespace computed::cache
