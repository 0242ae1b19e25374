/*
 * Joins and splits topic strings, with SplitTopicInto doing the splitting for both forms.
 */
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
  SplitTopicInto(topic, limit, parts);
  return parts;
}

// The topic must not view a string inside `parts`, since those strings are overwritten while it is
// still being read.
void SplitTopicInto(std::string_view topic, int limit, std::vector<std::string>& parts) {
  size_t count = 0;
  auto add = [&](std::string_view part) {
    if (count < parts.size()) {
      parts[count].assign(part);
    } else {
      parts.emplace_back(part);
    }
    ++count;
  };
  if (limit != 0) {
    size_t start = 0;
    // One part is held back for the remainder: limit 4 cuts at most three times.
    while (limit < 0 || static_cast<int>(count) < limit - 1) {
      size_t slash = topic.find('/', start);
      if (slash == std::string_view::npos) break;
      add(topic.substr(start, slash - start));
      start = slash + 1;
    }
    add(topic.substr(start));
  }
  // Drops strings left over from a longer earlier result.
  parts.resize(count);
}

}  // namespace computed::mq::mqtt
