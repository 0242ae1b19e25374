#pragma once

// This instance's membership of the cluster on etcd: its registration under
// a lease kept alive on a thread of its own, and the partitions it claims
// and hands over as members come and go. The membership writes what it
// holds into an Ownership (which the intake and the supervision ask) and
// tells the listeners, on its own thread, before partitions go and after
// they come.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/ownership.h"
#include "store/etcd/client.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::cluster {

// The etcd keys of the cluster of `server_name`.
std::string MembersPrefix(std::string_view server_name);  // "/<ServerName>/cluster/members/"
std::string OwnersPrefix(std::string_view server_name);   // "/<ServerName>/cluster/owners/"

class Membership {
 public:
  using Duration = std::chrono::steady_clock::duration;

  struct Options {
    std::string server_name;
    std::string instance_id;
    uint32_t partitions = kDefaultPartitions;
    int64_t lease_ttl = 10;  // seconds
    // How long the member set must be quiet before the assignment is computed
    // anew, so that several members starting together move partitions once.
    Duration settle_delay = std::chrono::seconds(1);
    // How long before the lease could end on etcd this instance stops acting;
    // zero: max(1 s, TTL / 5).
    Duration fence_margin = Duration::zero();
    // Between keep-alives; zero: TTL / 3.
    Duration keep_alive_interval = Duration::zero();
    // The longest any one etcd call may take; zero: the keep-alive interval.
    Duration call_timeout = Duration::zero();
  };

  // Grants a lease and registers this instance under
  // /<ServerName>/cluster/members/<InstanceID> (created only if absent, with
  // the lease), then starts watching the members and the partition owners.
  // The first assignment follows after the settle delay. Fails when a live
  // member has the same id ("cluster instance id %s is already in use by a
  // live instance") or another number of partitions ("cluster partitions:
  // this instance has %d, member %s has %d"). `ownership` must have
  // options.partitions partitions.
  static util::Result<std::unique_ptr<Membership>> Join(
      const util::Context& ctx, std::shared_ptr<store::etcd::Client> etcd, Options options,
      std::shared_ptr<Ownership> ownership, std::vector<std::shared_ptr<PartitionListener>> listeners);

  // Abandon(), unless Leave() came first.
  ~Membership();
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  // A graceful stop: releases every partition held (listeners' Release),
  // ends the lease on etcd (which deletes the member key and the owner keys
  // with it, so that the others take over at once) and stops the threads.
  // Bounded when etcd does not answer. Idempotent.
  void Leave();
  // Stops the threads as a crash would: no listener is called and the lease
  // is left to end on etcd, so the others take over only then. Ownership
  // ends at once. Idempotent.
  void Abandon();

  const std::string& instance_id() const { return options_.instance_id; }
  // The moment ownership ends unless a keep-alive succeeds before
  // (time_point::min() while not registered).
  std::chrono::steady_clock::time_point Deadline() const;

 private:
  Membership(std::shared_ptr<store::etcd::Client> etcd, Options options, std::shared_ptr<Ownership> ownership,
             std::vector<std::shared_ptr<PartitionListener>> listeners);

  struct Member {
    std::string id;
    int64_t partitions = 0;
  };

  // Registration: a new lease and the member key; on failure the lease is
  // revoked. `fatal` tells a refusal (id in use, partitions differ) from an
  // unreachable etcd.
  util::Status Register(const util::Context& ctx, bool* fatal);
  util::Result<std::vector<Member>> ReadMembers(const util::Context& ctx);
  util::Status StartWatches(const util::Context& ctx);
  void Stop(bool leave);

  void KeepAliveLoop();
  void Run();
  // One pass of the membership thread's work, called without the lock.
  void Fence(bool lease_ended);
  bool TryRegister();
  bool ReadAndAssign();
  bool Reconcile();
  void ReleaseAll();
  void UpdateGauges();

  util::Context CallContext() const;
  std::string MemberKey() const;
  std::string OwnerKey(uint32_t partition) const;

  const Options options_;
  const std::shared_ptr<store::etcd::Client> etcd_;
  const std::shared_ptr<Ownership> ownership_;
  const std::vector<std::shared_ptr<PartitionListener>> listeners_;
  const std::string members_prefix_;
  const std::string owners_prefix_;

  // Shared by the keep-alive thread, the watchers' handlers, the membership
  // thread and the caller of Leave/Abandon.
  mutable std::mutex mutex_;
  std::condition_variable wake_;       // the membership thread's
  std::condition_variable keep_wake_;  // the keep-alive thread's
  bool stopping_ = false;
  bool leave_requested_ = false;
  bool stopped_ = false;
  int64_t lease_ = 0;          // the registered lease; 0 while not registered
  uint64_t lease_serial_ = 0;  // changes with every registration
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::min();
  bool lease_ended_ = false;  // etcd answered the keep-alive with 0
  bool members_dirty_ = true;
  std::chrono::steady_clock::time_point settle_until_;
  bool owners_dirty_ = false;

  // The membership thread's own.
  std::vector<std::string> members_;    // ids, sorted; as last read
  std::vector<std::string> assigned_;   // the owner of each partition by the last assignment
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  int64_t old_lease_ = 0;  // a lease given up without revoking it yet

  std::vector<std::unique_ptr<store::etcd::Watcher>> watchers_;
  std::thread keep_alive_thread_;
  std::thread thread_;
};

}  // namespace computed::cluster
