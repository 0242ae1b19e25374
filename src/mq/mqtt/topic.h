#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace computed::mq::mqtt {

// The topic parts joined with "/".
std::string JoinTopic(const std::vector<std::string>& parts);

// `topic` split at "/" into at most `limit` parts, the last one keeping any
// further "/"; a negative limit splits at every "/", 0 yields no parts.
std::vector<std::string> SplitTopic(std::string_view topic, int limit);
// The same into `parts`, reusing its strings' room.
void SplitTopicInto(std::string_view topic, int limit, std::vector<std::string>& parts);

}  // namespace computed::mq::mqtt
