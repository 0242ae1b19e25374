#pragma once

namespace computed::store::etcd {

// Lets configuration loading read its documents from etcd through this
// client. Start-up calls it before config::MustLoad.
void InstallConfigSource();

}  // namespace computed::store::etcd
