#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace computed::mq::rabbitmq {

// The topic parts joined with "." into one routing key ("#" and "*" keep
// their topic-exchange meaning).
std::string JoinRoutingKey(const std::vector<std::string>& parts);

// Splits a routing key at "." into at most `limit` parts, the last one keeping
// any further dots; a limit below 0 means no limit, 0 yields no parts.
std::vector<std::string> SplitRoutingKey(std::string_view key, int limit);

}  // namespace computed::mq::rabbitmq
