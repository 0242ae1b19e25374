#pragma once

// The records that the template language reads besides the variables
// document: models, device records, departments, users and system variables.
// The service answers from its record caches; tests and the command-line tool
// answer from memory (memory_record_source.h).

#include <string>
#include <string_view>

#include "json/fields.h"
#include "json/value.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::expr::tmpl {

// A system variable of a project.
struct SystemVariable {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Uid;
  json::Value Value;
  std::string CreateTime;
  json::Value Catalog;
};

const json::FieldTable<SystemVariable>& JsonFields(const SystemVariable*);

// Every method returns the record in its JSON form (models with their
// "schema"), or an error whose text says why it could not be read.
class RecordSource {
 public:
  virtual ~RecordSource() = default;

  virtual util::Result<json::Value> Model(const util::Context& ctx, std::string_view project,
                                          std::string_view model_id) = 0;
  virtual util::Result<json::Value> Device(const util::Context& ctx, std::string_view project,
                                           std::string_view model_id, std::string_view device_id) = 0;
  virtual util::Result<json::Value> Department(const util::Context& ctx, std::string_view project,
                                               std::string_view department_id) = 0;
  virtual util::Result<json::Value> User(const util::Context& ctx, std::string_view project,
                                         std::string_view user_id) = 0;
  virtual util::Result<SystemVariable> GetSystemVariable(const util::Context& ctx, std::string_view project,
                                                         std::string_view id) = 0;
};

}  // namespace computed::expr::tmpl
