/*
 * Joins model, device and tag with '|' into one key.
 */
#include "cache/value_key.h"

namespace computed::cache {

std::string ValueKey(std::string_view model, std::string_view device, std::string_view tag) {
  std::string key;
  ValueKeyInto(key, model, device, tag);
  return key;
}

std::string_view ValueKeyInto(std::string& buffer, std::string_view model, std::string_view device,
                              std::string_view tag) {
  // Emptied first, so the arguments must not view `buffer` itself.
  buffer.clear();
  buffer.append(model).append(1, '|').append(device).append(1, '|').append(tag);
  return buffer;
}

}  // namespace computed::cache
