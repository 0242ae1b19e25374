/*
 * Loads settings from the documents below an etcd prefix, through a connection made by a
 * replaceable connector. SetEtcdConnector stores that connector, ConnectEtcd calls it, and
 * EtcdSource then lists and merges documents over the reader it is given. The source keeps only a
 * reference, so the reader must outlive it.
 */
#include "config/etcd_source.h"

#include <mutex>

#include "config/document.h"
#include "config/merge.h"
#include "util/format.h"

namespace computed::config {
namespace {

std::mutex connector_mutex;
EtcdConnector& InstalledConnector() {
  static EtcdConnector connector;
  return connector;
}

}  // namespace

void SetEtcdConnector(EtcdConnector connector) {
  std::lock_guard lock(connector_mutex);
  InstalledConnector() = std::move(connector);
}

util::Result<std::unique_ptr<KeyValueReader>> ConnectEtcd(const EtcdConfig& etcd) {
  EtcdConnector connector;
  {
    std::lock_guard lock(connector_mutex);
    // Copied so that the lock is free again before the connector runs, which may block while it
    // dials.
    connector = InstalledConnector();
  }
  if (!connector) {
    return util::Errorf(
        "etcd endpoints %v are configured but this build has no etcd client to reach them; "
        "empty App.Etcd.Endpoints to load without etcd",
        json::Value(json::Array(etcd.Endpoints.begin(), etcd.Endpoints.end())));
  }
  return connector(etcd);
}

util::Result<std::unique_ptr<Source>> EtcdSource::New(KeyValueReader& reader, std::string_view prefix) {
  if (prefix.empty()) return util::Error("path invalid");
  return std::unique_ptr<Source>(new EtcdSource(reader, std::string(prefix)));
}

util::Result<json::Object> EtcdSource::Load() {
  auto documents = reader_.List(util::Context::Background(), prefix_);
  if (!documents) return documents.error();
  json::Object merged;
  for (const auto& document : *documents) {
    auto settings = ParseDocument(document.key, FormatOf(document.key), document.value);
    // One bad document fails the whole load; nothing merged so far is returned.
    if (!settings) return settings.error();
    MergeSettings(merged, std::move(*settings));
  }
  return merged;
}

}  // namespace computed::config
