/*
 * Fetches a list of departments by calling Get once per id, so a repeated id yields a repeated
 * entry and an empty list an empty result.
 */
#include "cache/department_cache.h"

namespace computed::cache {

util::Result<std::vector<std::shared_ptr<const entity::DeptSchema>>> DepartmentCache::GetByList(
    const util::Context& ctx, std::string_view project, const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<const entity::DeptSchema>> departments;
  departments.reserve(ids.size());
  for (const std::string& id : ids) {
    auto department = Get(ctx, project, id);
    if (!department) return department.error();
    departments.push_back(std::move(*department));
  }
  return departments;
}

}  // namespace computed::cache
