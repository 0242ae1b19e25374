#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "store/redis/client.h"
#include "store/redis/connection_pool.h"
#include "store/redis/slots.h"

namespace computed::store::redis {

// The handle over a cluster: commands go to the master that owns the slot of
// their first key, following MOVED and ASK redirections. The slot map is read
// with CLUSTER SLOTS on first use and again after a redirection or a
// connection failure. Pipelines are split by node and their results put back
// in the order the commands were queued.
class ClusterClient final : public Client {
 public:
  ClusterClient(std::vector<std::string> addresses, std::string password, size_t pool_size);

  util::Result<Reply> Do(const util::Context& ctx, const Args& args) override;
  std::vector<util::Result<Reply>> RunBatch(const util::Context& ctx, const std::vector<const Args*>& commands,
                                            bool transaction) override;
  util::Status Close() override;

 private:
  // Reloads the slot map when it is marked stale.
  util::Status RefreshIfStale(const util::Context& ctx);
  util::Status LoadSlots(const util::Context& ctx);
  // The address of the master of `slot`, or of any known node.
  std::string AddressFor(std::optional<int> slot);
  util::Result<std::shared_ptr<ConnectionPool>> PoolFor(const std::string& address);
  // Sends one command to `address` and follows redirections from there.
  util::Result<Reply> RunRouted(const util::Context& ctx, const Args& args, std::string address, bool asking);
  // Records that `slot` now lives at `address` and asks for a fresh map.
  void NoteMoved(int slot, const std::string& address);
  std::string ResolveAddress(const std::string& redirected, const std::string& from) const;

  const std::vector<std::string> seeds_;
  const std::string password_;
  const size_t pool_size_;

  std::mutex pools_mutex_;
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools_;
  bool closed_ = false;

  std::shared_mutex slots_mutex_;
  std::vector<std::string> masters_;              // addresses of the masters
  std::array<int16_t, kSlotCount> slot_owner_{};  // index into masters_, -1 unassigned
  std::atomic<bool> stale_{true};
  std::mutex refresh_mutex_;
};

}  // namespace computed::store::redis
