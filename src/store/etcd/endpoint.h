#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace computed::store::etcd {

// The gRPC target of one etcd endpoint: "host:port", also written as
// "http://host:port". TLS endpoints ("https://") are refused: the client
// speaks plain gRPC only.
util::Result<std::string> GrpcTarget(std::string_view endpoint);

// The end of the key range that holds every key beginning with `prefix`
// (etcd's range_end): the prefix with its last byte below 0xff increased and
// what follows dropped; "\0" (all keys) when there is no such byte.
std::string PrefixEnd(std::string_view prefix);

}  // namespace computed::store::etcd
