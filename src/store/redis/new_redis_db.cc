/*
 * Builds the Redis client that the configuration asks for and proves it usable with one PING
 * before handing it out. The caller gets the client together with a cleanup function that closes
 * it; when the PING fails, the cleanup runs here and the caller gets an error.
 */
#include "store/redis/new_redis_db.h"

#include <algorithm>
#include <cctype>

#include "log/logger.h"
#include "store/redis/cluster_client.h"
#include "store/redis/single_client.h"
#include "util/format.h"

namespace computed::store::redis {
namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

util::Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewRedisDB(
    const std::string& type, const std::vector<std::string>& addrs, const std::string& password, int64_t pool_size) {
  (void)ReleaseScript::Get();
  if (addrs.empty()) return util::Error("redis: no server address configured (Redis.Addrs is empty)");
  // Zero or a negative size becomes 0, which a single-server pool replaces with its default.
  size_t pool = pool_size > 0 ? static_cast<size_t>(pool_size) : 0;
  std::shared_ptr<Client> client;
  if (Upper(type) == "CLUSTER") {
    client = std::make_shared<ClusterClient>(addrs, password, pool);
  } else {
    client = std::make_shared<SingleClient>(addrs.front(), password, pool);
  }
  // Captures its own shared_ptr, so the client lives at least as long as this function object,
  // even after `client` is moved out below.
  std::function<void()> cleanup = [client] {
    if (auto closed = client->Close(); !closed.ok()) log::Errorf("redis close error: %s", closed.error());
  };
  auto pong = ToReply(client->Do(util::Context::Background(), Args{"PING"}));
  if (!pong.ok()) {
    cleanup();
    return util::Wrapf(pong.error(), "Redis客户端Ping错误: %+v", pong.error());
  }
  return std::pair{std::move(client), std::move(cleanup)};
}

}  // namespace computed::store::redis
