/*
 * Announces an instance in etcd under one key per service name and keeps those keys alive.
 * Register writes the keys under a fresh lease, then starts a thread that renews it; Deregister
 * stops that thread before it revokes the lease and deletes the keys. The thread shares lease_ and
 * stopping_ under mutex_, which is not held during calls to etcd. stopping_ is never reset, so one
 * object serves one round of Register and Deregister.
 */
#include "platform-sim/registry.h"

#include <chrono>
#include <iostream>

#include "json/fields.h"
#include "util/context.h"
#include "util/format.h"

namespace computed::platform_sim {
namespace {

constexpr auto kEtcdTimeout = std::chrono::seconds(5);

// The registry record of one service name.
struct RegistryRecord {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;
};

const json::FieldTable<RegistryRecord>& JsonFields(const RegistryRecord*) {
  static const json::FieldTable<RegistryRecord> table("RegistryRecord", {
      json::Field<&RegistryRecord::id>("id"),
      json::Field<&RegistryRecord::name>("name"),
      json::Field<&RegistryRecord::version>("version"),
      json::Field<&RegistryRecord::metadata>("metadata"),
      json::Field<&RegistryRecord::endpoints>("endpoints"),
  });
  return table;
}

}  // namespace

std::string RegistryValue(const Instance& instance, const std::string& name) {
  RegistryRecord record{instance.id, name, instance.version, instance.metadata, instance.endpoints};
  return json::Marshal(record).value_or(std::string("{}"));
}

// Trailing slashes are cut because Key adds its own: "/services/" becomes "/services", and "/"
// becomes empty, which gives keys such as "/name/id".
Registration::Registration(std::shared_ptr<store::etcd::Client> etcd, std::string prefix, Instance instance,
                           std::vector<std::string> names, std::chrono::seconds lease_ttl)
    : etcd_(std::move(etcd)),
      prefix_(std::move(prefix)),
      instance_(std::move(instance)),
      names_(std::move(names)),
      lease_ttl_(lease_ttl) {
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

Registration::~Registration() { StopKeepAlive(); }

std::string Registration::Key(const std::string& name) const { return prefix_ + "/" + name + "/" + instance_.id; }

// One timeout covers the grant and all puts together. lease_ changes only after every put has
// succeeded, so a failure during renewal leaves the old id for the next round to try. Locks mutex_
// itself, so the caller must not hold it.
util::Status Registration::WriteKeys() {
  auto [ctx, cancel] = util::Context::Background().WithTimeout(kEtcdTimeout);
  auto lease = etcd_->Grant(ctx, lease_ttl_.count());
  if (!lease.ok()) {
    cancel();
    return util::Wrapf(lease.error(), "granting the registry lease: %w", lease.error());
  }
  for (const auto& name : names_) {
    if (auto status = etcd_->Put(ctx, Key(name), RegistryValue(instance_, name), *lease); !status.ok()) {
      cancel();
      return util::Wrapf(status.error(), "registering %s: %w", Key(name), status.error());
    }
  }
  cancel();
  std::lock_guard lock(mutex_);
  lease_ = *lease;
  return util::Ok();
}

util::Status Registration::Register() {
  if (auto status = WriteKeys(); !status.ok()) return status;
  keeper_ = std::thread([this] { KeepAlive(); });
  return util::Ok();
}

// Renews the lease three times per time to live.
void Registration::KeepAlive() {
  std::unique_lock lock(mutex_);
  // False means the wait timed out with no stop requested, so a renewal is due. The division is in
  // whole seconds: the default 10 gives a wait of 3.
  while (!wake_.wait_for(lock, lease_ttl_ / 3, [this] { return stopping_; })) {
    const int64_t lease = lease_;
    lock.unlock();
    auto [ctx, cancel] = util::Context::Background().WithTimeout(kEtcdTimeout);
    auto renewed = etcd_->KeepAliveOnce(ctx, lease);
    cancel();
    // etcd reports a time to live of 0 for a lease that no longer exists. A failed call is treated
    // alike: the keys move to a new lease.
    if (!renewed.ok() || *renewed == 0) {
      std::cerr << "platform-sim: renewing the registry lease: "
                << (renewed.ok() ? std::string("the lease has ended") : renewed.error().Text()) << std::endl;
      if (auto written = WriteKeys(); !written.ok()) {
        std::cerr << "platform-sim: " << written.error().Text() << std::endl;
      }
    }
    lock.lock();
  }
}

void Registration::StopKeepAlive() {
  {
    // Setting the flag under the mutex keeps the notification from slipping between the thread's
    // check and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

util::Status Registration::Deregister() {
  StopKeepAlive();
  auto [ctx, cancel] = util::Context::Background().WithTimeout(kEtcdTimeout);
  util::Status result;
  if (auto revoked = etcd_->Revoke(ctx, lease_); !revoked.ok()) {
    result = util::Wrapf(revoked.error(), "revoking the registry lease: %w", revoked.error());
  }
  // Runs even when the revoke failed; the first error is the one returned.
  for (const auto& name : names_) {
    if (auto deleted = etcd_->Delete(ctx, Key(name)); !deleted.ok() && result.ok()) {
      result = util::Wrapf(deleted.error(), "removing %s: %w", Key(name), deleted.error());
    }
  }
  cancel();
  return result;
}

}  // namespace computed::platform_sim
