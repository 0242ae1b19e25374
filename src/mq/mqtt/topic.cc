#include "mq/mqtt/topic.h"

namespace computed::mq::mqtt {

std::string JoinTopic(const std::vector<std::string>& parts) {
  std::string topic;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) topic += '/';
    topic += parts[i];
  }
  return topic;
}

std::vector<std::string> SplitTopic(std::string_view topic, int limit) {
  std::vector<std::string> parts;
  if (limit == 0) return parts;
  size_t start = 0;
  while (limit < 0 || static_cast<int>(parts.size()) < limit - 1) {
    size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) break;
    parts.emplace_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
  parts.emplace_back(topic.substr(start));
  return parts;
}

}  // namespace computed::mq::mqtt
