#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "config/etcd_source.h"
#include "store/etcd/watcher.h"
#include "util/context.h"
#include "util/result.h"

namespace etcdserverpb {
class TxnRequest;
}

namespace computed::store::etcd {

class Connection;

// A key with what etcd keeps of it besides its value.
struct Record {
  std::string key;
  std::string value;
  int64_t lease = 0;  // 0: none
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
};

// A client of etcd's v3 API: reads, writes and deletes of keys, and watches
// of key prefixes. Safe for use from any number of threads at once.
class Client : public config::KeyValueReader {
 public:
  explicit Client(std::shared_ptr<Connection> connection);
  ~Client() override;

  // The value of `key`; no value when the key does not exist.
  util::Result<std::optional<std::string>> Get(const util::Context& ctx, std::string_view key);
  // The keys that begin with `prefix` and their values, in key order.
  util::Result<std::vector<config::KeyValue>> List(const util::Context& ctx, std::string_view prefix) override;
  // The keys that begin with `prefix` with their leases and revisions, in
  // key order.
  util::Result<std::vector<Record>> ListRecords(const util::Context& ctx, std::string_view prefix);
  // Writes `key`; with a lease, the key goes when the lease ends.
  util::Status Put(const util::Context& ctx, std::string_view key, std::string_view value, int64_t lease = 0);
  // Writes `key` only when it does not exist (one transaction comparing its
  // create revision with 0): true when written, false when it was there.
  util::Result<bool> PutIfAbsent(const util::Context& ctx, std::string_view key, std::string_view value,
                                 int64_t lease = 0);
  // Deletes `key` only while its value is `value` (one transaction): true
  // when deleted, false when it had another value or did not exist.
  util::Result<bool> DeleteIfValue(const util::Context& ctx, std::string_view key, std::string_view value);

  // A new lease of `ttl_seconds`; its id.
  util::Result<int64_t> Grant(const util::Context& ctx, int64_t ttl_seconds);
  // Renews `lease` for its full time to live: the seconds etcd gives it from
  // now, 0 when etcd answered that the lease has ended (expired or revoked).
  // An error only when etcd could not be asked.
  util::Result<int64_t> KeepAliveOnce(const util::Context& ctx, int64_t lease);
  // Ends `lease` and deletes its keys; an error also when etcd does not know
  // it ("etcdserver: requested lease not found").
  util::Status Revoke(const util::Context& ctx, int64_t lease);
  // Deletes `key`; the number of keys deleted (0 or 1).
  util::Result<int64_t> Delete(const util::Context& ctx, std::string_view key);
  // Deletes every key that begins with `prefix`; the number deleted.
  util::Result<int64_t> DeletePrefix(const util::Context& ctx, std::string_view prefix);

  // Watches the keys that begin with `prefix` from now on: `handler` gets
  // their changes in order, on the watcher's own thread. Returns once etcd
  // has accepted the watch; a lost stream is reopened from the next revision
  // until the watcher is cancelled or destroyed, or the client closed.
  // `after_gap`, when given, is called on the same thread each time a lost
  // stream has been reopened, before its first changes.
  util::Result<std::unique_ptr<Watcher>> Watch(const util::Context& ctx, std::string_view prefix,
                                               WatchHandler handler, GapHandler after_gap = nullptr);

  // Cancels the watchers and fails later calls.
  util::Status Close() override;

 private:
  util::Result<int64_t> DeleteRange(const util::Context& ctx, std::string key, std::string range_end);
  util::Result<bool> Txn(const util::Context& ctx, const etcdserverpb::TxnRequest& request);

  std::shared_ptr<Connection> connection_;
};

// Creates a client for the Endpoints of `config`, blocking until one of them
// answers, DialTimeout seconds have passed (5 when not above 0) or `ctx`
// ends, and authenticated with Username and Password when a user is given.
// An empty endpoint list fails with "etcdclient: no available endpoints".
util::Result<std::unique_ptr<Client>> NewConn(const config::EtcdConfig& config,
                                              const util::Context& ctx = util::Context::Background());

// NewConn, with the clean-up function that closes the client and logs a
// failure as "etcd close error: %s".
util::Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> New(
    const config::EtcdConfig& config, const util::Context& ctx = util::Context::Background());

}  // namespace computed::store::etcd
