#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform-sim/collection.h"
#include "util/result.h"

namespace computed::platform_sim {

// All records the simulator serves: the projects, and per project its
// collections, read from a fixtures folder:
//   DIR/projects.json             the projects (an array of records)
//   DIR/<project>/<name>.json     collection <name> of that project (an
//                                 array, or a single record)
// Missing files are empty collections; writes change memory only.
class DataSet {
 public:
  static util::Result<std::unique_ptr<DataSet>> Load(const std::string& dir);

  Collection& Projects() { return *projects_; }
  // The collection `name` of `project`, created empty on first use.
  Collection& For(std::string_view project, std::string_view name);

 private:
  std::unique_ptr<Collection> projects_ = std::make_unique<Collection>();
  std::mutex mutex_;  // guards the map, not the collections
  std::map<std::string, std::unique_ptr<Collection>, std::less<>> collections_;  // "<project>/<name>"
};

}  // namespace computed::platform_sim
