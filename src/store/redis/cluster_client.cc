/*
 * Routes Redis commands across a cluster from a local copy of its slot map. Do and RunBatch first
 * reload the map if it is marked stale, then pick a node with AddressFor and send through that
 * node's pool, which PoolFor creates on first need. Redirections and connection failures seen on
 * the way mark the map stale, so the following call pays for the reload. Two locks guard separate
 * state: pools_mutex_ covers the pools and the closed flag, slots_mutex_ covers masters_ together
 * with slot_owner_, and neither is held during network traffic.
 */
#include "store/redis/cluster_client.h"

#include <algorithm>

#include "util/format.h"

namespace computed::store::redis {
namespace {

// A MOVED or ASK chain longer than this means the cluster is reconfiguring.
constexpr int kMaxRedirections = 3;

// An address that does not parse gives an empty host rather than an error. IPv6 brackets are
// dropped, so "[::1]:7000" gives "::1".
std::string HostOf(const std::string& address) {
  auto parsed = ParseAddress(address);
  return parsed.ok() ? parsed->host : std::string();
}

}  // namespace

ClusterClient::ClusterClient(std::vector<std::string> addresses, std::string password, size_t pool_size)
    : seeds_(std::move(addresses)), password_(std::move(password)), pool_size_(pool_size) {
  // The in-class initializer leaves zeros, and zero would read as an index into masters_ while
  // that vector is still empty.
  slot_owner_.fill(-1);
}

// Callers get a shared pointer, so a pool stays alive for a command in progress even after Close
// has emptied the map. Once the client is closed no pool can be created again.
util::Result<std::shared_ptr<ConnectionPool>> ClusterClient::PoolFor(const std::string& address) {
  std::lock_guard lock(pools_mutex_);
  if (closed_) return util::Error("redis: client is closed");
  auto& pool = pools_[address];
  if (pool == nullptr) pool = std::make_shared<ConnectionPool>(address, password_, pool_size_);
  return pool;
}

// A node may announce itself without a host ("" or ":port"): it then means
// the host through which we reached it.
std::string ClusterClient::ResolveAddress(const std::string& redirected, const std::string& from) const {
  if (!redirected.empty() && redirected.front() == ':') return HostOf(from) + redirected;
  return redirected;
}

// Asks one node after another until one returns a non-empty slot list, and leaves the current map
// untouched if none does. Known masters are tried before the seeds, so the client can still find
// the cluster after the seed nodes are gone. The list is copied first so that slots_mutex_ is free
// during the requests.
util::Status ClusterClient::LoadSlots(const util::Context& ctx) {
  std::vector<std::string> candidates;
  {
    std::shared_lock lock(slots_mutex_);
    candidates = masters_;
  }
  for (const auto& seed : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) candidates.push_back(seed);
  }
  std::optional<util::Error> last_error;
  for (const auto& address : candidates) {
    auto pool = PoolFor(address);
    // PoolFor fails only on a closed client, so trying the other candidates would be pointless.
    if (!pool.ok()) return pool.error();
    auto connection = (*pool)->Acquire(ctx);
    if (!connection.ok()) {
      last_error = connection.error();
      continue;
    }
    // Run reports a server's error reply as a successful result; ToReply turns it into an error so
    // that the next candidate is tried.
    auto reply = ToReply((*connection)->Run(ctx, Args{"CLUSTER", "SLOTS"}));
    if (!reply.ok()) {
      last_error = reply.error();
      continue;
    }
    if (reply->type != Reply::Type::kArray || reply->elements.empty()) {
      last_error = util::Errorf("redis: %s has no cluster slots", address);
      continue;
    }
    std::vector<std::string> masters;
    // The new map is built in locals, and slots that no range covers stay at -1.
    std::array<int16_t, kSlotCount> owners;
    owners.fill(-1);
    for (const Reply& range : reply->elements) {
      // [start, end, [host, port, id...], replicas...]
      if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
      const Reply& master = range.elements[2];
      std::string host = master.elements[0].text.empty() ? HostOf(address) : master.elements[0].text;
      std::string node = host + ":" + std::to_string(master.elements[1].integer);
      auto found = std::find(masters.begin(), masters.end(), node);
      // Taken before the push_back, which may invalidate the iterator. For a new node the distance
      // equals the old size, which is exactly the position it is about to get: with two masters
      // known, a third gets index 2.
      auto index = static_cast<int16_t>(found - masters.begin());
      if (found == masters.end()) masters.push_back(node);
      // Clamping keeps the bounds sent by the server inside the owners array.
      int64_t first = std::clamp<int64_t>(range.elements[0].integer, 0, kSlotCount - 1);
      int64_t last = std::clamp<int64_t>(range.elements[1].integer, 0, kSlotCount - 1);
      for (int64_t slot = first; slot <= last; ++slot) owners[slot] = index;
    }
    // Both members change under one exclusive lock, because an index in slot_owner_ has meaning
    // only against the masters_ it was built with.
    std::unique_lock lock(slots_mutex_);
    masters_ = std::move(masters);
    slot_owner_ = owners;
    return util::Ok();
  }
  return last_error.value_or(util::Error("redis: no cluster address"));
}

util::Status ClusterClient::RefreshIfStale(const util::Context& ctx) {
  if (!stale_.load(std::memory_order_acquire)) return util::Ok();
  std::lock_guard lock(refresh_mutex_);
  // Checked again under the lock: callers that waited while another one reloaded the map find the
  // flag cleared and skip a second load.
  if (!stale_.load(std::memory_order_acquire)) return util::Ok();
  auto loaded = LoadSlots(ctx);
  // After a failed load the flag stays set, so the next command tries again.
  if (loaded.ok()) stale_.store(false, std::memory_order_release);
  return loaded;
}

// A command without a key, or one whose slot has no owner, goes to the first master, or to the
// first seed while no master is known. A wrong guess is corrected by the node's MOVED reply.
std::string ClusterClient::AddressFor(std::optional<int> slot) {
  std::shared_lock lock(slots_mutex_);
  if (slot.has_value() && slot_owner_[*slot] >= 0) return masters_[slot_owner_[*slot]];
  if (!masters_.empty()) return masters_.front();
  return seeds_.front();
}

util::Result<Reply> ClusterClient::RunRouted(const util::Context& ctx, const Args& args, std::string address,
                                             bool asking) {
  for (int redirections = 0;; ++redirections) {
    auto pool = PoolFor(address);
    if (!pool.ok()) return pool.error();
    auto connection = (*pool)->Acquire(ctx);
    if (!connection.ok()) {
      stale_ = true;
      return connection.error();
    }
    auto reply = asking ? (*connection)->RunAsking(ctx, args) : (*connection)->Run(ctx, args);
    if (!reply.ok()) {
      // The node may have gone away: read the slot map again next time.
      stale_ = true;
      return reply;
    }
    auto redirection = ParseRedirection(*reply);
    // With a limit of 3, a command is sent at most four times. A fourth redirection goes back to
    // the caller as the server's error reply.
    if (!redirection || redirections >= kMaxRedirections) return reply;
    std::string target = ResolveAddress(redirection->address, address);
    // ASK covers just this one command while its slot is being migrated, so the map keeps the old
    // owner. MOVED is lasting and is recorded.
    if (!redirection->ask) NoteMoved(redirection->slot, target);
    address = std::move(target);
    asking = redirection->ask;
  }
}

void ClusterClient::NoteMoved(int slot, const std::string& address) {
  {
    std::unique_lock lock(slots_mutex_);
    auto found = std::find(masters_.begin(), masters_.end(), address);
    // New masters are only appended, so the indexes already stored in slot_owner_ stay valid.
    if (found == masters_.end()) found = masters_.insert(masters_.end(), address);
    slot_owner_[slot] = static_cast<int16_t>(found - masters_.begin());
  }
  stale_ = true;
}

util::Result<Reply> ClusterClient::Do(const util::Context& ctx, const Args& args) {
  if (auto refreshed = RefreshIfStale(ctx); !refreshed.ok()) return refreshed.error();
  return RunRouted(ctx, args, AddressFor(CommandSlot(args)), false);
}

// Returns one result per command, at the position the command had in the input. A failing node
// affects only the commands grouped under it.
std::vector<util::Result<Reply>> ClusterClient::RunBatch(const util::Context& ctx,
                                                         const std::vector<const Args*>& commands, bool transaction) {
  std::vector<util::Result<Reply>> replies(commands.size(), util::Error("redis: command not sent"));
  if (auto refreshed = RefreshIfStale(ctx); !refreshed.ok()) {
    std::fill(replies.begin(), replies.end(), util::Result<Reply>(refreshed.error()));
    return replies;
  }
  // Group the commands by node (by slot inside transactions, which cannot
  // span slots), keeping their order within each group.
  std::map<std::pair<std::string, int>, std::vector<size_t>> groups;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::optional<int> slot = CommandSlot(*commands[i]);
    // Outside transactions -1 merges all slots of a node into one pipeline. Inside, commands for
    // slots 5 and 9 on the same node form two groups, each with its own MULTI/EXEC, so the batch
    // is atomic only per slot.
    int group_slot = transaction ? slot.value_or(-1) : -1;
    groups[{AddressFor(slot), group_slot}].push_back(i);
  }
  std::vector<size_t> redirected;
  for (const auto& [target, indexes] : groups) {
    std::vector<const Args*> batch;
    batch.reserve(indexes.size());
    for (size_t i : indexes) batch.push_back(commands[i]);
    std::vector<util::Result<Reply>> results;
    auto pool = PoolFor(target.first);
    util::Result<PooledConnection> connection = pool.ok() ? (*pool)->Acquire(ctx) : pool.error();
    if (!connection.ok()) {
      stale_ = true;
      results.assign(batch.size(), connection.error());
    } else {
      results = transaction ? (*connection)->RunTransaction(ctx, batch) : (*connection)->RunPipeline(ctx, batch);
    }
    for (size_t k = 0; k < indexes.size(); ++k) {
      if (!results[k].ok()) {
        stale_ = true;
      } else if (auto redirection = ParseRedirection(*results[k])) {
        std::string moved_to = ResolveAddress(redirection->address, target.first);
        if (!redirection->ask) NoteMoved(redirection->slot, moved_to);
        // Commands of a transaction are not sent again one by one, since that would run them
        // outside MULTI/EXEC; the caller sees the redirection error.
        if (!transaction) {
          redirected.push_back(indexes[k]);
          results[k]->text = redirection->ask ? "ASK " : "MOVED ";
          results[k]->text += std::to_string(redirection->slot) + " " + moved_to;
        }
      }
      replies[indexes[k]] = std::move(results[k]);
    }
  }
  // A command that met a moved slot was not run: send it where it belongs.
  for (size_t i : redirected) {
    auto redirection = ParseRedirection(*replies[i]);
    replies[i] = RunRouted(ctx, *commands[i], redirection->address, redirection->ask);
  }
  return replies;
}

util::Status ClusterClient::Close() {
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools;
  {
    std::lock_guard lock(pools_mutex_);
    if (closed_) return util::Error("redis: client is closed");
    closed_ = true;
    // The pools are taken out under the lock and closed after it is released, so a slow close does
    // not block PoolFor, which by then reports the closed client.
    pools.swap(pools_);
  }
  for (auto& [address, pool] : pools) (void)pool->Close();
  return util::Ok();
}

}  // namespace computed::store::redis
