#include "cluster/membership.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "json/fields.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"

namespace computed::cluster {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMinInterval = std::chrono::milliseconds(100);
// Between attempts to register while a dead predecessor's lease runs out.
constexpr auto kRegisterRetry = std::chrono::milliseconds(250);

// The value of a member key.
struct MemberValue {
  std::string id;
  int64_t partitions = 0;
};

const json::FieldTable<MemberValue>& JsonFields(const MemberValue*) {
  static const json::FieldTable<MemberValue> table(
      "MemberValue", {json::Field<&MemberValue::id>("id"), json::Field<&MemberValue::partitions>("partitions")});
  return table;
}

// "0-3,7,9-10": partitions in order, runs shortened.
std::string FormatPartitions(std::vector<uint32_t> partitions) {
  if (partitions.empty()) return "none";
  std::sort(partitions.begin(), partitions.end());
  std::string text;
  for (size_t i = 0; i < partitions.size();) {
    size_t j = i;
    while (j + 1 < partitions.size() && partitions[j + 1] == partitions[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(partitions[i]);
    if (j > i) text += '-' + std::to_string(partitions[j]);
    i = j + 1;
  }
  return text;
}

std::string JoinIds(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    if (!text.empty()) text += ',';
    text += id;
  }
  return text.empty() ? "none" : text;
}

bool IsLeaseNotFound(const util::Error& error) {
  return error.Text().find("requested lease not found") != std::string::npos;
}

}  // namespace

std::string MembersPrefix(std::string_view server_name) {
  return "/" + std::string(server_name) + "/cluster/members/";
}

std::string OwnersPrefix(std::string_view server_name) {
  return "/" + std::string(server_name) + "/cluster/owners/";
}

Membership::Membership(std::shared_ptr<store::etcd::Client> etcd, Options options,
                       std::shared_ptr<Ownership> ownership, std::vector<std::shared_ptr<PartitionListener>> listeners)
    : options_(std::move(options)),
      etcd_(std::move(etcd)),
      ownership_(std::move(ownership)),
      listeners_(std::move(listeners)),
      members_prefix_(MembersPrefix(options_.server_name)),
      owners_prefix_(OwnersPrefix(options_.server_name)) {}

util::Result<std::unique_ptr<Membership>> Membership::Join(
    const util::Context& ctx, std::shared_ptr<store::etcd::Client> etcd, Options options,
    std::shared_ptr<Ownership> ownership, std::vector<std::shared_ptr<PartitionListener>> listeners) {
  if (etcd == nullptr || ownership == nullptr) return util::Error("cluster: membership needs etcd and an ownership");
  if (options.instance_id.empty()) return util::Error("cluster: the instance id is empty");
  if (options.partitions == 0 || ownership->partitions() != options.partitions) {
    return util::Errorf("cluster partitions: this instance has %d, its ownership %d", options.partitions,
                        ownership->partitions());
  }
  // etcd grants no lease shorter than 2 s.
  options.lease_ttl = std::max<int64_t>(options.lease_ttl, 2);
  const Duration ttl = std::chrono::seconds(options.lease_ttl);
  if (options.fence_margin <= Duration::zero()) {
    options.fence_margin = std::max<Duration>(std::chrono::seconds(1), ttl / 5);
  }
  // Ownership must last a while after each renewal.
  options.fence_margin = std::min<Duration>(options.fence_margin, ttl / 2);
  if (options.keep_alive_interval <= Duration::zero()) options.keep_alive_interval = ttl / 3;
  options.keep_alive_interval = std::max<Duration>(options.keep_alive_interval, kMinInterval);
  if (options.call_timeout <= Duration::zero()) options.call_timeout = options.keep_alive_interval;
  options.settle_delay = std::max<Duration>(options.settle_delay, Duration::zero());

  std::unique_ptr<Membership> membership(
      new Membership(std::move(etcd), std::move(options), std::move(ownership), std::move(listeners)));
  // Watching first: no change after the registration goes unseen.
  if (auto status = membership->StartWatches(ctx); !status) return status.error();
  // An id or partition count held by a member that died (a restart right
  // after a crash) is free once its lease ends, within a lease's time; a live
  // member keeps it, and is then refused.
  const auto refuse_after = Clock::now() + ttl + std::chrono::seconds(1);
  bool waiting_logged = false;
  while (true) {
    bool fatal = false;
    auto status = membership->Register(ctx, &fatal);
    if (status) break;
    if (!fatal || Clock::now() >= refuse_after || ctx.Done()) return status.error();
    if (!waiting_logged) {
      log::Warnf("cluster: %s; waiting up to %ds for its lease to end", status.error(),
                 static_cast<int64_t>(membership->options_.lease_ttl + 1));
      waiting_logged = true;
    }
    std::this_thread::sleep_for(kRegisterRetry);
  }
  log::Infof("cluster: member %s joined with %d partitions", membership->instance_id(),
             membership->options_.partitions);
  membership->UpdateGauges();
  Membership* self = membership.get();
  membership->keep_alive_thread_ = std::thread([self] { self->KeepAliveLoop(); });
  membership->thread_ = std::thread([self] { self->Run(); });
  return membership;
}

Membership::~Membership() { Abandon(); }

void Membership::Leave() { Stop(/*leave=*/true); }

void Membership::Abandon() { Stop(/*leave=*/false); }

std::chrono::steady_clock::time_point Membership::Deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

util::Context Membership::CallContext() const {
  // The cancel function only marks the context: dropping it holds nothing.
  return util::Context::Background().WithTimeout(options_.call_timeout).first;
}

std::string Membership::MemberKey() const { return members_prefix_ + options_.instance_id; }

std::string Membership::OwnerKey(uint32_t partition) const { return owners_prefix_ + std::to_string(partition); }

util::Status Membership::StartWatches(const util::Context& ctx) {
  // The handlers run on the watchers' threads: they only mark and wake.
  // A member that went leaves its partitions unowned until the others
  // assign them: that needs no settling, while members that come (several
  // often start together) do.
  auto members_changed = [this](bool departures_only) {
    std::lock_guard lock(mutex_);
    if (!members_dirty_) {
      members_dirty_ = true;
      settle_until_ = Clock::now() + (departures_only ? Duration::zero() : options_.settle_delay);
    }
    wake_.notify_all();
  };
  auto owners_changed = [this] {
    std::lock_guard lock(mutex_);
    owners_dirty_ = true;
    wake_.notify_all();
  };
  auto call_ctx = ctx.WithTimeout(options_.call_timeout).first;
  auto members = etcd_->Watch(
      call_ctx, members_prefix_,
      [members_changed](const std::vector<store::etcd::Event>& events) {
        members_changed(std::all_of(events.begin(), events.end(), [](const store::etcd::Event& event) {
          return event.type == store::etcd::Event::Type::kDelete;
        }));
      },
      [members_changed] { members_changed(false); });
  if (!members) return members.error();
  watchers_.push_back(std::move(*members));
  auto owners = etcd_->Watch(
      call_ctx, owners_prefix_, [owners_changed](const std::vector<store::etcd::Event>&) { owners_changed(); },
      // Changes in a gap may include members too: read everything again.
      [members_changed, owners_changed] {
        members_changed(false);
        owners_changed();
      });
  if (!owners) return owners.error();
  watchers_.push_back(std::move(*owners));
  return util::Ok();
}

util::Result<std::vector<Membership::Member>> Membership::ReadMembers(const util::Context& ctx) {
  auto records = etcd_->ListRecords(ctx.WithTimeout(options_.call_timeout).first, members_prefix_);
  if (!records) return records.error();
  std::vector<Member> members;
  members.reserve(records->size());
  for (const auto& record : *records) {
    MemberValue value;
    // A value that cannot be read counts as 0 partitions: never a match.
    if (!json::Unmarshal(record.value, value)) value.partitions = 0;
    members.push_back({.id = record.key.substr(members_prefix_.size()), .partitions = value.partitions});
  }
  return members;
}

util::Status Membership::Register(const util::Context& ctx, bool* fatal) {
  *fatal = false;
  const auto sent = Clock::now();
  auto lease = etcd_->Grant(ctx.WithTimeout(options_.call_timeout).first, options_.lease_ttl);
  if (!lease) return lease.error();
  auto give_up = [&](util::Error error) -> util::Status {
    // Best effort: an unrevoked lease ends by itself.
    (void)etcd_->Revoke(ctx.WithTimeout(options_.call_timeout).first, *lease);
    return error;
  };

  auto members = ReadMembers(ctx);
  if (!members) return give_up(members.error());
  for (const Member& member : *members) {
    if (member.id == options_.instance_id) {
      *fatal = true;
      return give_up(util::Errorf("cluster instance id %s is already in use by a live instance", member.id));
    }
  }
  for (const Member& member : *members) {
    if (member.partitions != options_.partitions) {
      *fatal = true;
      return give_up(util::Errorf("cluster partitions: this instance has %d, member %s has %d", options_.partitions,
                                  member.id, member.partitions));
    }
  }
  auto value = json::Marshal(MemberValue{.id = options_.instance_id, .partitions = options_.partitions});
  if (!value) return give_up(value.error());
  // Atomic: of two instances starting with one id, one registers.
  auto written = etcd_->PutIfAbsent(ctx.WithTimeout(options_.call_timeout).first, MemberKey(), *value, *lease);
  if (!written) return give_up(written.error());
  if (!*written) {
    *fatal = true;
    return give_up(util::Errorf("cluster instance id %s is already in use by a live instance", options_.instance_id));
  }

  std::lock_guard lock(mutex_);
  lease_ = *lease;
  ++lease_serial_;
  lease_ended_ = false;
  deadline_ = sent + std::chrono::seconds(options_.lease_ttl) - options_.fence_margin;
  ownership_->SetDeadline(deadline_);
  members_dirty_ = true;
  settle_until_ = Clock::now() + options_.settle_delay;
  keep_wake_.notify_all();
  return util::Ok();
}

void Membership::KeepAliveLoop() {
  std::unique_lock lock(mutex_);
  auto next = Clock::now() + options_.keep_alive_interval;
  bool failing = false;
  while (true) {
    keep_wake_.wait_until(lock, next, [&] { return stopping_; });
    if (stopping_) return;
    const auto sent = Clock::now();
    next = sent + options_.keep_alive_interval;
    // Nothing to renew: not registered, ended, or past the deadline (the
    // membership thread gives that lease up and registers anew).
    if (lease_ == 0 || lease_ended_ || sent >= deadline_) continue;
    const int64_t lease = lease_;
    const uint64_t serial = lease_serial_;
    lock.unlock();
    auto ttl = etcd_->KeepAliveOnce(CallContext(), lease);
    lock.lock();
    if (stopping_ || serial != lease_serial_) continue;
    if (!ttl) {
      if (!failing) log::Warnf("cluster: keep-alive of member %s failed: %s", options_.instance_id, ttl.error());
      failing = true;
      continue;
    }
    if (*ttl == 0) {
      // etcd ended the lease: others may own our partitions already.
      lease_ended_ = true;
      ownership_->SetDeadline(Clock::time_point::min());
      wake_.notify_all();
      continue;
    }
    if (failing) log::Infof("cluster: keep-alive of member %s succeeds again", options_.instance_id);
    failing = false;
    // A renewal answered after the deadline comes too late: ownership has
    // ended meanwhile and the membership thread acts on that.
    if (Clock::now() >= deadline_) continue;
    const auto granted = std::chrono::seconds(std::min(*ttl, options_.lease_ttl));
    deadline_ = std::max(deadline_, sent + granted - options_.fence_margin);
    ownership_->SetDeadline(deadline_);
  }
}

void Membership::Run() {
  std::unique_lock lock(mutex_);
  auto reconcile_at = Clock::time_point::min();
  while (!stopping_) {
    const auto now = Clock::now();
    if (leave_requested_) {
      lock.unlock();
      ReleaseAll();
      return;
    }
    if (lease_ != 0 && (lease_ended_ || now >= deadline_)) {
      const bool ended = lease_ended_;
      lock.unlock();
      Fence(ended);
      lock.lock();
      continue;
    }
    if (lease_ == 0) {
      if (retry_at_ && now < *retry_at_) {
        wake_.wait_until(lock, *retry_at_);
        continue;
      }
      lock.unlock();
      const bool registered = TryRegister();
      lock.lock();
      if (registered) {
        retry_at_.reset();
      } else {
        retry_at_ = Clock::now() + options_.keep_alive_interval;
      }
      continue;
    }
    if (members_dirty_ && now >= settle_until_) {
      members_dirty_ = false;
      owners_dirty_ = false;  // the pass reads the owners as well
      lock.unlock();
      const bool done = ReadAndAssign() && Reconcile();
      lock.lock();
      if (!done && !members_dirty_) {
        members_dirty_ = true;
        settle_until_ = Clock::now() + options_.keep_alive_interval;
      }
      continue;
    }
    // While the members settle, the next assignment reads the owners anyway.
    if (owners_dirty_ && !members_dirty_ && now >= reconcile_at) {
      owners_dirty_ = false;
      lock.unlock();
      const bool done = Reconcile();
      lock.lock();
      if (!done) {
        owners_dirty_ = true;
        reconcile_at = Clock::now() + options_.keep_alive_interval;
      }
      continue;
    }
    auto until = deadline_;
    if (members_dirty_) until = std::min(until, settle_until_);
    if (owners_dirty_ && !members_dirty_) until = std::min(until, reconcile_at);
    wake_.wait_until(lock, until);
  }
}

void Membership::Fence(bool lease_ended) {
  std::vector<uint32_t> held = ownership_->Held();
  {
    std::lock_guard lock(mutex_);
    // An ended lease is gone on etcd; one past our deadline may still live
    // there and is revoked before registering anew.
    old_lease_ = lease_ended ? 0 : lease_;
    lease_ = 0;
    ++lease_serial_;
    lease_ended_ = false;
    deadline_ = Clock::time_point::min();
    ownership_->SetDeadline(deadline_);
  }
  for (uint32_t partition : held) ownership_->SetHeld(partition, false);
  if (!held.empty()) {
    for (auto it = listeners_.rbegin(); it != listeners_.rend(); ++it) (*it)->Lost(held);
  }
  metrics::Service().cluster_fences.Inc();
  log::Warnf("cluster: lease of member %s ended; partitions %s lost", options_.instance_id, FormatPartitions(held));
  UpdateGauges();
}

bool Membership::TryRegister() {
  if (old_lease_ != 0) {
    auto revoked = etcd_->Revoke(CallContext(), old_lease_);
    if (!revoked && !IsLeaseNotFound(revoked.error())) return false;
    old_lease_ = 0;
  }
  bool fatal = false;
  auto status = Register(util::Context::Background(), &fatal);
  if (!status) {
    // Refusals are worth a line each time; an unreachable etcd was told of
    // by the keep-alive already.
    if (fatal) log::Errorf("cluster: member %s cannot register again: %s", options_.instance_id, status.error());
    return false;
  }
  log::Infof("cluster: member %s registered again with a new lease", options_.instance_id);
  UpdateGauges();
  return true;
}

bool Membership::ReadAndAssign() {
  auto members = ReadMembers(util::Context::Background());
  if (!members) {
    log::Warnf("cluster: member %s cannot read the members: %s", options_.instance_id, members.error());
    return false;
  }
  std::vector<std::string> ids;
  ids.reserve(members->size());
  for (const Member& member : *members) {
    if (member.partitions != options_.partitions) {
      log::Warnf("cluster partitions: this instance has %d, member %s has %d", options_.partitions, member.id,
                 member.partitions);
    }
    ids.push_back(member.id);
  }
  std::sort(ids.begin(), ids.end());
  if (!std::binary_search(ids.begin(), ids.end(), options_.instance_id)) {
    // Our key went while the lease lives (deleted by hand): write it again.
    int64_t lease;
    {
      std::lock_guard lock(mutex_);
      lease = lease_;
    }
    auto value = json::Marshal(MemberValue{.id = options_.instance_id, .partitions = options_.partitions});
    if (!value || !etcd_->PutIfAbsent(CallContext(), MemberKey(), *value, lease)) return false;
    ids.insert(std::lower_bound(ids.begin(), ids.end(), options_.instance_id), options_.instance_id);
  }
  metrics::Service().cluster_members.Set(static_cast<double>(ids.size()));
  if (ids != members_) {
    members_ = ids;
    metrics::Service().cluster_rebalances.Inc();
    log::Infof("cluster: members now %s", JoinIds(members_));
  }
  assigned_ = AssignPartitions(members_, options_.partitions);
  return true;
}

bool Membership::Reconcile() {
  if (assigned_.size() != options_.partitions) return true;  // no assignment yet
  auto records = etcd_->ListRecords(CallContext(), owners_prefix_);
  if (!records) {
    log::Warnf("cluster: member %s cannot read the partition owners: %s", options_.instance_id, records.error());
    return false;
  }
  int64_t lease;
  {
    std::lock_guard lock(mutex_);
    lease = lease_;
  }
  const std::string& id = options_.instance_id;
  std::map<uint32_t, const store::etcd::Record*> owners;
  for (const auto& record : *records) {
    std::string_view suffix = std::string_view(record.key).substr(owners_prefix_.size());
    uint32_t partition = 0;
    auto [end, error] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), partition);
    if (error == std::errc() && end == suffix.data() + suffix.size() && partition < options_.partitions) {
      owners[partition] = &record;
    }
  }
  std::vector<bool> held(options_.partitions, false);
  for (uint32_t partition : ownership_->Held()) held[partition] = true;

  std::vector<uint32_t> release, lost, claim, keep, leftover;
  for (uint32_t p = 0; p < options_.partitions; ++p) {
    const bool assigned = assigned_[p] == id;
    auto found = owners.find(p);
    const store::etcd::Record* owner = found == owners.end() ? nullptr : found->second;
    const bool ours = owner != nullptr && owner->value == id && owner->lease == lease;
    if (held[p]) {
      if (owner != nullptr && !ours) {
        lost.push_back(p);  // taken over (its key was deleted by hand)
      } else if (!assigned) {
        release.push_back(p);
      } else if (owner == nullptr) {
        claim.push_back(p);  // held, its key deleted by hand: write it again, no listener call
      }
    } else if (assigned) {
      if (owner == nullptr) {
        claim.push_back(p);
      } else if (ours) {
        keep.push_back(p);  // claimed before, not yet marked (an answer lost)
      }
      // Otherwise another member still owns it: its delete or its lease's
      // end shows in the owners' watch.
    } else if (ours) {
      leftover.push_back(p);  // a delete after a release that failed
    }
  }

  bool ok = true;
  if (!release.empty()) {
    for (const auto& listener : listeners_) listener->Release(release);
    // Unmarked before the key goes, so that no two members own at once.
    for (uint32_t p : release) ownership_->SetHeld(p, false);
    leftover.insert(leftover.end(), release.begin(), release.end());
    metrics::Service().cluster_handovers.Inc(release.size());
    log::Infof("cluster: member %s released partitions %s", id, FormatPartitions(release));
  }
  for (uint32_t p : leftover) {
    if (!etcd_->DeleteIfValue(CallContext(), OwnerKey(p), id)) ok = false;
  }
  if (!lost.empty()) {
    for (uint32_t p : lost) ownership_->SetHeld(p, false);
    for (auto it = listeners_.rbegin(); it != listeners_.rend(); ++it) (*it)->Lost(lost);
    log::Warnf("cluster: member %s lost partitions %s to another owner", id, FormatPartitions(lost));
  }

  std::vector<uint32_t> adopted = std::move(keep);
  for (uint32_t p : claim) {
    auto written = etcd_->PutIfAbsent(CallContext(), OwnerKey(p), id, lease);
    if (!written) {
      ok = false;
      continue;
    }
    if (!*written) continue;  // someone else was first: the watch tells when it goes
    if (held[p]) continue;    // written again only
    adopted.push_back(p);
  }
  // Past the deadline the claims are void: the fence comes next.
  if (!adopted.empty() && ownership_->Member()) {
    std::sort(adopted.begin(), adopted.end());
    for (uint32_t p : adopted) ownership_->SetHeld(p, true);
    for (auto it = listeners_.rbegin(); it != listeners_.rend(); ++it) (*it)->Adopt(adopted);
    log::Infof("cluster: member %s adopted partitions %s (%d owned)", id, FormatPartitions(adopted),
               ownership_->Held().size());
  }
  UpdateGauges();
  return ok;
}

void Membership::ReleaseAll() {
  std::vector<uint32_t> held = ownership_->Held();
  if (!held.empty()) {
    for (const auto& listener : listeners_) listener->Release(held);
    for (uint32_t p : held) ownership_->SetHeld(p, false);
    metrics::Service().cluster_handovers.Inc(held.size());
    log::Infof("cluster: member %s released partitions %s", options_.instance_id, FormatPartitions(held));
  }
  int64_t lease;
  {
    std::lock_guard lock(mutex_);
    lease = lease_;
    lease_ = 0;
    ++lease_serial_;
    deadline_ = Clock::time_point::min();
    ownership_->SetDeadline(deadline_);
  }
  // Revoking deletes the member key and the owner keys in one revision: the
  // others see the member gone and the partitions free together.
  for (int64_t ended : {lease, old_lease_}) {
    if (ended == 0) continue;
    auto revoked = etcd_->Revoke(CallContext(), ended);
    if (!revoked && !IsLeaseNotFound(revoked.error())) {
      log::Warnf("cluster: member %s could not end its lease (it ends by itself): %s", options_.instance_id,
                 revoked.error());
    }
  }
  old_lease_ = 0;
  log::Infof("cluster: member %s left", options_.instance_id);
  UpdateGauges();
}

void Membership::Stop(bool leave) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (leave && thread_.joinable()) {
      leave_requested_ = true;
    } else {
      stopping_ = true;
      // As a crash: stop acting at once.
      deadline_ = Clock::time_point::min();
      ownership_->SetDeadline(deadline_);
    }
    wake_.notify_all();
    keep_wake_.notify_all();
  }
  // On a leave the membership thread releases and ends the lease; the
  // keep-alive goes on meanwhile, however long the listeners take.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    keep_wake_.notify_all();
  }
  if (keep_alive_thread_.joinable()) keep_alive_thread_.join();
  watchers_.clear();
  UpdateGauges();
}

void Membership::UpdateGauges() {
  auto& metrics = metrics::Service();
  metrics.cluster_partitions_owned.Set(static_cast<double>(ownership_->Held().size()));
  metrics.cluster_member.Set(ownership_->Member() ? 1 : 0);
}

}  // namespace computed::cluster
