#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "json/value.h"
#include "util/result.h"

namespace computed::config {

// One source of configuration settings: a map of keys to values.
class Source {
 public:
  virtual ~Source() = default;
  virtual util::Result<json::Object> Load() = 0;
  virtual util::Status Close() { return util::Ok(); }
};

// Turns one loaded value into its final form (decoding secrets).
using Resolver = std::function<util::Result<json::Value>(const json::Value&)>;

// A list of sources read in order, later sources overriding earlier ones.
class SourceSet {
 public:
  SourceSet(std::vector<std::unique_ptr<Source>> sources, Resolver resolver)
      : sources_(std::move(sources)), resolver_(std::move(resolver)) {}

  // Loads and merges every source, then resolves every value of the result.
  util::Result<json::Object> Load();

  // Closes every source; the first error is returned.
  util::Status Close();

 private:
  std::vector<std::unique_ptr<Source>> sources_;
  Resolver resolver_;
};

// A copy of `settings` that JSON can represent: fails on a NaN or an
// infinity.
util::Result<json::Object> CopySettings(const json::Object& settings);

}  // namespace computed::config
