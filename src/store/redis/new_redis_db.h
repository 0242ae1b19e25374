#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/redis/client.h"
#include "util/result.h"

namespace computed::store::redis {

// Opens the Redis handle: a cluster client over all `addrs` when `type` is
// "CLUSTER" in any case, else a client of the first address. Checks the
// server with PING. Returns the handle and the function that closes it.
util::Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewRedisDB(
    const std::string& type, const std::vector<std::string>& addrs, const std::string& password, int64_t pool_size);

}  // namespace computed::store::redis
