/*
 * Loads a folder of JSON fixtures into collections held in memory, one per file, keyed by project
 * folder and file name. Load fills the set before handing it out, so it takes no lock; For later
 * looks collections up under the mutex and adds empty ones on demand.
 */
#include "platform-sim/data_set.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/reader.h"
#include "util/format.h"

namespace computed::platform_sim {
namespace {

namespace fs = std::filesystem;

util::Result<json::Array> ReadRecords(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::Errorf("cannot read %s", file.string());
  std::stringstream text;
  text << in.rdbuf();
  // A single object counts as one record and null as none; any other value that is not an array is
  // an error.
  auto value = json::Parse(text.str());
  if (!value.ok()) return util::Wrapf(value.error(), "fixture %s: %w", file.string());
  if (value->is_array()) return value->as_array();
  if (value->is_object()) return json::Array{*value};
  if (value->is_null()) return json::Array{};
  return util::Errorf("fixture %s: neither a record nor an array of records", file.string());
}

std::string CollectionKey(std::string_view project, std::string_view name) {
  std::string key(project);
  key += '/';
  key += name;
  return key;
}

}  // namespace

util::Result<std::unique_ptr<DataSet>> DataSet::Load(const std::string& dir) {
  std::error_code error;
  if (!fs::is_directory(dir, error)) return util::Errorf("fixtures folder %s not found", dir);
  auto data = std::make_unique<DataSet>();
  fs::path projects = fs::path(dir) / "projects.json";
  // The file is optional, but one that exists and cannot be read or parsed fails the whole load.
  if (fs::exists(projects, error)) {
    auto records = ReadRecords(projects);
    if (!records.ok()) return records.error();
    data->projects_ = std::make_unique<Collection>(std::move(*records));
  }
  for (const auto& project : fs::directory_iterator(dir, error)) {
    if (!project.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(project.path(), error)) {
      if (!file.is_regular_file() || file.path().extension() != ".json") continue;
      auto records = ReadRecords(file.path());
      if (!records.ok()) return records.error();
      // The file p1/devices.json becomes the collection "p1/devices", the same key For builds from
      // its two arguments.
      data->collections_.emplace(CollectionKey(project.path().filename().string(), file.path().stem().string()),
                                 std::make_unique<Collection>(std::move(*records)));
    }
  }
  if (error) return util::Errorf("reading fixtures folder %s: %s", dir, error.message());
  return data;
}

Collection& DataSet::For(std::string_view project, std::string_view name) {
  std::string key = CollectionKey(project, name);
  std::lock_guard lock(mutex_);
  auto it = collections_.find(key);
  if (it == collections_.end()) it = collections_.emplace(key, std::make_unique<Collection>()).first;
  // The map holds pointers, so this reference stays valid when later calls add collections. The
  // mutex covers only the map; each collection has its own lock.
  return *it->second;
}

}  // namespace computed::platform_sim
