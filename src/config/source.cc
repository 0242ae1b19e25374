/*
 * Loads configuration by merging the sources in list order and then passing the merged values
 * through an optional resolver. The first source or value that fails ends the load, and nothing
 * merged so far is returned. Closing, in contrast, goes on past failures.
 */
#include "config/source.h"

#include <cmath>

#include "config/merge.h"
#include "json/writer.h"

namespace computed::config {
namespace {

util::Status CheckRepresentable(const json::Value& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      if (auto status = CheckRepresentable(member); !status) return status;
    }
  } else if (value.is_array()) {
    for (const auto& element : value.as_array()) {
      if (auto status = CheckRepresentable(element); !status) return status;
    }
  } else if (value.is_number() && !std::isfinite(value.as_double())) {
    // JSON has no form for NaN or an infinity, at whatever depth they are found.
    return json::UnsupportedValueError(value.as_double());
  }
  return util::Ok();
}

}  // namespace

util::Result<json::Object> SourceSet::Load() {
  json::Object merged;
  for (const auto& source : sources_) {
    auto settings = source->Load();
    if (!settings) return settings.error();
    MergeSettings(merged, std::move(*settings));
  }
  if (!resolver_) return merged;
  // Resolving after the merge spares values that a later source has replaced. The resolver gets
  // each top-level value whole, with its nested maps.
  for (auto& [key, value] : merged) {
    auto resolved = resolver_(value);
    if (!resolved) return resolved.error();
    value = std::move(*resolved);
  }
  return merged;
}

util::Status SourceSet::Close() {
  util::Status first;
  for (const auto& source : sources_) {
    auto status = source->Close();
    // An ok status converts to true, so this keeps the first error and drops later ones.
    if (!status && first) first = status;
  }
  return first;
}

util::Result<json::Object> CopySettings(const json::Object& settings) {
  for (const auto& [key, value] : settings) {
    if (auto status = CheckRepresentable(value); !status) return status.error();
  }
  return settings;
}

}  // namespace computed::config
