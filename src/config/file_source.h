#pragma once

#include <string>

#include "config/source.h"

namespace computed::config {

// The configuration file, or every file of a directory: entries that are not
// directories and whose names do not begin with a dot, in name order, later
// files overriding earlier ones. A file's format is the text after the last
// dot of its name ("json" or "yaml").
class FileSource : public Source {
 public:
  explicit FileSource(std::string path) : path_(std::move(path)) {}
  util::Result<json::Object> Load() override;

 private:
  std::string path_;
};

}  // namespace computed::config
