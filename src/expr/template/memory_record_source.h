#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "expr/template/record_source.h"

namespace computed::expr::tmpl {

// Records held in memory, for the command-line tool and for tests. A record
// that was never put is an error "<kind> <project>/<id> not found". Safe for
// concurrent use.
class MemoryRecordSource : public RecordSource {
 public:
  void PutModel(std::string project, std::string model_id, json::Value record);
  void PutDevice(std::string project, std::string model_id, std::string device_id, json::Value record);
  void PutDepartment(std::string project, std::string department_id, json::Value record);
  void PutUser(std::string project, std::string user_id, json::Value record);
  void PutSystemVariable(std::string project, SystemVariable record);

  util::Result<json::Value> Model(const util::Context& ctx, std::string_view project,
                                  std::string_view model_id) override;
  util::Result<json::Value> Device(const util::Context& ctx, std::string_view project, std::string_view model_id,
                                   std::string_view device_id) override;
  util::Result<json::Value> Department(const util::Context& ctx, std::string_view project,
                                       std::string_view department_id) override;
  util::Result<json::Value> User(const util::Context& ctx, std::string_view project, std::string_view user_id) override;
  util::Result<SystemVariable> GetSystemVariable(const util::Context& ctx, std::string_view project,
                                                 std::string_view id) override;

 private:
  // Key: kind, project, model (devices only), id.
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  util::Result<json::Value> Lookup(const Key& key) const;

  mutable std::mutex mutex_;
  std::map<Key, json::Value> records_;
  std::map<std::pair<std::string, std::string>, SystemVariable> system_variables_;
};

}  // namespace computed::expr::tmpl
