#pragma once

// A real etcd, a platform-sim registered in it under all nine backend names,
// and an API client built through NewClient, for the members' tests.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "config/settings_store.h"
#include "json/value.h"
#include "store/etcd/client.h"
#include "support/platform_sim.h"
#include "support/servers.h"

namespace computed::api {

class PlatformFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!computed::testing::HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
    etcd_server_ = std::make_unique<computed::testing::EtcdServer>();
    auto etcd_client = store::etcd::New(etcd_server_->ClientConfig());
    ASSERT_TRUE(etcd_client.ok()) << etcd_client.error().Text();
    etcd_ = etcd_client->first;
    close_etcd_ = etcd_client->second;
    sim_ = std::make_unique<computed::testing::PlatformSim>(computed::testing::PlatformSimOptions{
        .fixtures = PLATFORM_FIXTURES, .etcd_endpoint = etcd_server_->endpoint(), .instance_id = "sim-1"});

    Config settings;
    settings.Type = "tenant";
    settings.AK = "test-ak";
    settings.SK = "test-sk";
    settings.Timeout = 5;
    auto made = NewClient(etcd_, settings, store_);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    client_ = made->first;
    cleanup_ = made->second;
  }

  void TearDown() override {
    if (cleanup_) cleanup_();
    client_.reset();
    sim_.reset();
    if (close_etcd_) close_etcd_();
  }

  // The calls the simulator saw since the last reset, token fetches left out.
  std::vector<json::Value> ResourceCalls() {
    std::vector<json::Value> found;
    json::Value calls = sim_->Calls();
    for (const auto& call : calls.as_array()) {
      if (!call.Find("method")->as_string().ends_with("/GetToken")) found.push_back(call);
    }
    return found;
  }

  static std::string MethodOf(const json::Value& call) { return call.Find("method")->as_string(); }

  // The metadata entry `key` of a recorded call, if it was sent.
  static const json::Value* MetadataOf(const json::Value& call, std::string_view key) {
    const json::Value* metadata = call.Find("metadata");
    return metadata != nullptr ? metadata->Find(key) : nullptr;
  }

  const util::Context ctx_ = util::Context::Background();
  std::unique_ptr<computed::testing::EtcdServer> etcd_server_;
  std::shared_ptr<store::etcd::Client> etcd_;
  std::function<void()> close_etcd_;
  config::SettingsStore store_;
  std::unique_ptr<computed::testing::PlatformSim> sim_;
  std::shared_ptr<Client> client_;
  std::function<void()> cleanup_;
};

}  // namespace computed::api
