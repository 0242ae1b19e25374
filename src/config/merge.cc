#include "config/merge.h"

#include <utility>

namespace computed::config {

void MergeSettings(json::Object& earlier, json::Object later) {
  for (auto& [key, value] : later) {
    auto it = earlier.find(key);
    if (it != earlier.end() && it->second.is_object() && value.is_object()) {
      MergeSettings(it->second.as_object(), std::move(value.as_object()));
    } else {
      earlier.insert_or_assign(key, std::move(value));
    }
  }
}

}  // namespace computed::config
