/*
 * Builds and cuts dotted routing keys as plain text, so empty parts are kept in both directions.
 */
#include "mq/rabbitmq/routing_key.h"

namespace computed::mq::rabbitmq {

std::string JoinRoutingKey(const std::vector<std::string>& parts) {
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key += '.';
    key += parts[i];
  }
  return key;
}

std::vector<std::string> SplitRoutingKey(std::string_view key, int limit) {
  std::vector<std::string> parts;
  if (limit == 0) return parts;
  // One part is held back for the rest: with limit 2, "a.b.c" yields "a", then the loop stops and
  // "b.c" stays whole.
  while (limit < 0 || static_cast<int>(parts.size()) + 1 < limit) {
    size_t dot = key.find('.');
    if (dot == std::string_view::npos) break;
    parts.emplace_back(key.substr(0, dot));
    key.remove_prefix(dot + 1);
  }
  parts.emplace_back(key);
  return parts;
}

}  // namespace computed::mq::rabbitmq
