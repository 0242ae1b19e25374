/*
 * Builds the parts in the order of their dependencies: etcd first, then the simulator that
 * registers in it, then the API client that works through the etcd client. The destructor goes the
 * other way.
 */
#include "support/platform_stack.h"

#include <gtest/gtest.h>

namespace computed::testing {

PlatformStack::PlatformStack(const std::string& fixtures, const std::string& instance_id) {
  Start(fixtures, instance_id);
}

// The ASSERT macros return from the function they stand in, which a constructor does not allow;
// hence a separate void method.
void PlatformStack::Start(const std::string& fixtures, const std::string& instance_id) {
  etcd_server_ = std::make_unique<EtcdServer>();
  auto etcd = store::etcd::New(etcd_server_->ClientConfig());
  ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
  std::tie(etcd_, close_etcd_) = *etcd;
  sim_ = std::make_unique<PlatformSim>(
      PlatformSimOptions{.fixtures = fixtures, .etcd_endpoint = etcd_server_->endpoint(), .instance_id = instance_id});

  api::Config settings;
  settings.Type = "tenant";
  settings.AK = "test-ak";
  settings.SK = "test-sk";
  settings.Timeout = 5;
  auto client = api::NewClient(etcd_, settings, store_);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  std::tie(client_, close_client_) = *client;
}

PlatformStack::~PlatformStack() {
  // Both close functions are still empty when Start gave up early, so they are checked before the
  // call.
  if (close_client_) close_client_();
  client_.reset();
  sim_.reset();
  if (close_etcd_) close_etcd_();
}

}  // namespace computed::testing
