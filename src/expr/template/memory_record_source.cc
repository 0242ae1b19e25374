/*
 * Stores records in two maps, one for JSON records of four kinds and one for system variables,
 * both guarded by the same mutex. The Put methods insert or replace an entry, and the read methods
 * build the same key and return a copy or a "not found" error. The util::Context argument is
 * ignored, so cancelling it has no effect here.
 */
#include "expr/template/memory_record_source.h"

#include "util/format.h"

namespace computed::expr::tmpl {

void MemoryRecordSource::PutModel(std::string project, std::string model_id, json::Value record) {
  std::lock_guard lock(mutex_);
  // The model slot of the key stays empty for kinds other than devices; Model() has to build the
  // same key to find the record.
  records_[{"model", std::move(project), "", std::move(model_id)}] = std::move(record);
}

void MemoryRecordSource::PutDevice(std::string project, std::string model_id, std::string device_id,
                                   json::Value record) {
  std::lock_guard lock(mutex_);
  // The model id is part of the key, so equal device ids under two models do not collide.
  records_[{"device", std::move(project), std::move(model_id), std::move(device_id)}] = std::move(record);
}

void MemoryRecordSource::PutDepartment(std::string project, std::string department_id, json::Value record) {
  std::lock_guard lock(mutex_);
  records_[{"department", std::move(project), "", std::move(department_id)}] = std::move(record);
}

void MemoryRecordSource::PutUser(std::string project, std::string user_id, json::Value record) {
  std::lock_guard lock(mutex_);
  records_[{"user", std::move(project), "", std::move(user_id)}] = std::move(record);
}

void MemoryRecordSource::PutSystemVariable(std::string project, SystemVariable record) {
  std::lock_guard lock(mutex_);
  // Copied, not moved, because the stored record has to keep its own ID.
  std::string id = record.ID;
  system_variables_[{std::move(project), std::move(id)}] = std::move(record);
}

// Takes the lock itself; the mutex is not recursive, so a caller must not already hold it.
util::Result<json::Value> MemoryRecordSource::Lookup(const Key& key) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(key);
  if (found == records_.end()) {
    const auto& [kind, project, model, id] = key;
    // The model appears just for devices: "device p1/m1/zz not found", but "user p1/zz not found".
    return util::Errorf("%s %s/%s not found", kind, project, model.empty() ? id : model + "/" + id);
  }
  // The result is built before the lock is released, so a concurrent Put cannot change the record
  // during the copy.
  return found->second;
}

util::Result<json::Value> MemoryRecordSource::Model(const util::Context&, std::string_view project,
                                                    std::string_view model_id) {
  return Lookup({"model", std::string(project), "", std::string(model_id)});
}

util::Result<json::Value> MemoryRecordSource::Device(const util::Context&, std::string_view project,
                                                     std::string_view model_id, std::string_view device_id) {
  return Lookup({"device", std::string(project), std::string(model_id), std::string(device_id)});
}

util::Result<json::Value> MemoryRecordSource::Department(const util::Context&, std::string_view project,
                                                         std::string_view department_id) {
  return Lookup({"department", std::string(project), "", std::string(department_id)});
}

util::Result<json::Value> MemoryRecordSource::User(const util::Context&, std::string_view project,
                                                   std::string_view user_id) {
  return Lookup({"user", std::string(project), "", std::string(user_id)});
}

util::Result<SystemVariable> MemoryRecordSource::GetSystemVariable(const util::Context&, std::string_view project,
                                                                   std::string_view id) {
  // System variables have a map of their own, so this does not go through Lookup and must lock
  // here.
  std::lock_guard lock(mutex_);
  auto found = system_variables_.find({std::string(project), std::string(id)});
  if (found == system_variables_.end()) return util::Errorf("systemVariable %s/%s not found", project, id);
  return found->second;
}

}  // namespace computed::expr::tmpl
