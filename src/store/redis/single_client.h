/*
 * Declares the client for one server, which forwards commands to a connection pool and closes by
 * closing that pool.
 */
#pragma once

#include <string>

#include "store/redis/client.h"
#include "store/redis/connection_pool.h"

namespace computed::store::redis {

// The handle over one server: a pool of connections to one address.
class SingleClient final : public Client {
 public:
  // Opens no connection yet; a pool_size of 0 makes the pool choose its default.
  SingleClient(std::string address, std::string password, size_t pool_size)
      : pool_(std::move(address), std::move(password), pool_size) {}

  util::Result<Reply> Do(const util::Context& ctx, const Args& args) override;
  std::vector<util::Result<Reply>> RunBatch(const util::Context& ctx, const std::vector<const Args*>& commands,
                                            bool transaction) override;
  util::Status Close() override { return pool_.Close(); }

 private:
  // Borrowed connections point back to this pool, so they must be gone before it is destroyed.
  ConnectionPool pool_;
};

}  // namespace computed::store::redis
