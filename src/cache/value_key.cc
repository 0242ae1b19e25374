#include "cache/value_key.h"

namespace computed::cache {

std::string ValueKey(std::string_view model, std::string_view device, std::string_view tag) {
  std::string key;
  key.reserve(model.size() + device.size() + tag.size() + 2);
  key.append(model).append(1, '|').append(device).append(1, '|').append(tag);
  return key;
}

}  // namespace computed::cache
