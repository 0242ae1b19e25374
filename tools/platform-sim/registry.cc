#include "platform-sim/registry.h"

#include <chrono>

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

Registration::Registration(std::shared_ptr<store::etcd::Client> etcd, std::string prefix, Instance instance,
                           std::vector<std::string> names)
    : etcd_(std::move(etcd)), prefix_(std::move(prefix)), instance_(std::move(instance)), names_(std::move(names)) {
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

std::string Registration::Key(const std::string& name) const { return prefix_ + "/" + name + "/" + instance_.id; }

util::Status Registration::Register() {
  auto [ctx, cancel] = util::Context::Background().WithTimeout(kEtcdTimeout);
  for (const auto& name : names_) {
    if (auto status = etcd_->Put(ctx, Key(name), RegistryValue(instance_, name)); !status.ok()) {
      cancel();
      return util::Wrapf(status.error(), "registering %s: %w", Key(name));
    }
  }
  cancel();
  return util::Ok();
}

util::Status Registration::Deregister() {
  auto [ctx, cancel] = util::Context::Background().WithTimeout(kEtcdTimeout);
  util::Status result;
  for (const auto& name : names_) {
    if (auto deleted = etcd_->Delete(ctx, Key(name)); !deleted.ok() && result.ok()) {
      result = util::Wrapf(deleted.error(), "removing %s: %w", Key(name));
    }
  }
  cancel();
  return result;
}

}  // namespace computed::platform_sim
