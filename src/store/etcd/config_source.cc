/*
 * Gives configuration loading a connector that opens an etcd client with NewConn and returns it as
 * a config::KeyValueReader, or passes on the connection error.
 */
#include "store/etcd/config_source.h"

#include "config/etcd_source.h"
#include "store/etcd/client.h"

namespace computed::store::etcd {

void InstallConfigSource() {
  config::SetEtcdConnector(
      [](const config::EtcdConfig& etcd) -> util::Result<std::unique_ptr<config::KeyValueReader>> {
        auto client = NewConn(etcd);
        if (!client) return client.error();
        return std::unique_ptr<config::KeyValueReader>(std::move(*client));
      });
}

}  // namespace computed::store::etcd
