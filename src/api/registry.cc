#include "api/registry.h"

#include <atomic>
#include <chrono>
#include <set>
#include <utility>

#include "log/logger.h"

namespace computed::api {
namespace {

// How long the first look-up of a name may wait for etcd when the caller's
// context has no earlier deadline.
constexpr std::chrono::seconds kFirstLookupTimeout{10};

}  // namespace

std::string Instance::Endpoint(std::string_view scheme) const {
  std::string prefix = std::string(scheme) + "://";
  for (const auto& endpoint : endpoints) {
    if (endpoint.starts_with(prefix)) return endpoint.substr(prefix.size());
  }
  return "";
}

const json::FieldTable<Instance>& JsonFields(const Instance*) {
  static const json::FieldTable<Instance> table("Instance", {
                                                                json::Field<&Instance::id>("id"),
                                                                json::Field<&Instance::name>("name"),
                                                                json::Field<&Instance::version>("version"),
                                                                json::Field<&Instance::metadata>("metadata"),
                                                                json::Field<&Instance::endpoints>("endpoints"),
                                                            });
  return table;
}

// The instances of one name: the watch's handler and the reads update them
// under `mutex`; look-ups take the current snapshot without it.
struct Registry::Service {
  std::mutex start_mutex;            // serialises the first read and watch
  std::atomic<bool> started{false};  // set under start_mutex, once
  std::unique_ptr<store::etcd::Watcher> watcher;

  std::mutex mutex;
  std::map<std::string, Instance> by_key;
  bool loaded = false;
  std::set<std::string> deleted_while_loading;
  std::atomic<std::shared_ptr<const Instances>> snapshot{std::make_shared<const Instances>()};

  void Publish() {
    auto next = std::make_shared<Instances>();
    next->reserve(by_key.size());
    for (const auto& [key, instance] : by_key) next->push_back(instance);
    snapshot.store(std::move(next));
  }

  void Put(const std::string& key, std::string_view value) {
    Instance instance;
    if (auto status = json::Unmarshal(value, instance); !status) {
      log::Warnf("registry: ignoring %s: %s", key, status.error().Text());
      by_key.erase(key);
      return;
    }
    by_key[key] = std::move(instance);
  }

  void Apply(const std::vector<store::etcd::Event>& events) {
    std::lock_guard lock(mutex);
    for (const auto& event : events) {
      if (event.type == store::etcd::Event::Type::kPut) {
        Put(event.key, event.value);
        deleted_while_loading.erase(event.key);
      } else {
        by_key.erase(event.key);
        if (!loaded) deleted_while_loading.insert(event.key);
      }
    }
    Publish();
  }

  // The first read: keys the watch has already seen are newer and stay.
  void Load(const std::vector<config::KeyValue>& listed) {
    std::lock_guard lock(mutex);
    if (loaded) return;  // a reload after an early gap came first and is newer
    for (const auto& kv : listed) {
      if (by_key.contains(kv.key) || deleted_while_loading.contains(kv.key)) continue;
      Put(kv.key, kv.value);
    }
    loaded = true;
    deleted_while_loading.clear();
    Publish();
  }

  // A read after a gap in the watch, on the watcher's thread before the
  // reopened watch delivers anything: the listing replaces what was known.
  void Reload(const std::vector<config::KeyValue>& listed) {
    std::lock_guard lock(mutex);
    by_key.clear();
    for (const auto& kv : listed) Put(kv.key, kv.value);
    loaded = true;
    deleted_while_loading.clear();
    Publish();
  }
};

Registry::Registry(std::shared_ptr<store::etcd::Client> etcd) : etcd_(std::move(etcd)) {}

Registry::~Registry() { Close(); }

util::Result<std::shared_ptr<Registry::Service>> Registry::Watched(const util::Context& ctx, const std::string& name) {
  if (closed_) return util::Error("registry: closed");
  std::shared_ptr<Service> service;
  auto services = services_.load();
  if (auto it = services->find(name); it != services->end()) {
    service = it->second;
  } else {
    // A new name: the map is copied, so that look-ups never wait for it.
    std::lock_guard lock(mutex_);
    if (closed_) return util::Error("registry: closed");
    auto next = std::make_shared<Services>(*services_.load());
    auto& slot = (*next)[name];
    if (!slot) slot = std::make_shared<Service>();
    service = slot;
    services_.store(std::move(next));
  }
  if (service->started.load(std::memory_order_acquire)) return service;
  std::lock_guard start(service->start_mutex);
  if (service->started) return service;

  auto [bounded, cancel] = ctx.WithTimeout(kFirstLookupTimeout);
  const std::string prefix = Prefix(name);
  // Watch before reading, so that no change between the two is missed.
  auto watcher = etcd_->Watch(
      bounded, prefix, [raw = service.get()](const std::vector<store::etcd::Event>& events) { raw->Apply(events); },
      [raw = service.get(), etcd = etcd_, prefix] {
        auto [ctx, cancel_read] = util::Context::Background().WithTimeout(kFirstLookupTimeout);
        auto listed = etcd->List(ctx, prefix);
        cancel_read();
        if (!listed) {
          log::Warnf("registry: cannot read %s again after a gap in its watch: %s", prefix, listed.error());
          return;
        }
        raw->Reload(*listed);
      });
  if (!watcher) {
    cancel();
    return watcher.error();
  }
  auto listed = etcd_->List(bounded, prefix);
  cancel();
  if (!listed) return listed.error();  // the watcher stops with its destructor
  service->Load(*listed);
  service->watcher = std::move(*watcher);
  service->started.store(true, std::memory_order_release);
  return service;
}

util::Result<std::shared_ptr<const Instances>> Registry::Lookup(const util::Context& ctx, const std::string& name) {
  auto service = Watched(ctx, name);
  if (!service) return service.error();
  return (*service)->snapshot.load();
}

void Registry::Close() {
  std::shared_ptr<const Services> services;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    services = services_.load();
  }
  for (auto& [name, service] : *services) {
    std::lock_guard start(service->start_mutex);
    service->watcher.reset();
  }
}

}  // namespace computed::api
