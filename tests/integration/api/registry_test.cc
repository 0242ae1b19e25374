// The registry and the gRPC connection against a real etcd and platform-sim:
// what they keep when instances leave and when the registry's watch has a
// gap.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "api/balancer.h"
#include "api/connection.h"
#include "api/filter.h"
#include "api/registry.h"
#include "api/rest_client.h"
#include "json/reader.h"
#include "platform/messages.pb.h"
#include "store/etcd/client.h"
#include "support/platform_sim.h"
#include "support/servers.h"

namespace computed::api {
namespace {

using namespace std::chrono_literals;
using computed::testing::PlatformSim;
using computed::testing::PlatformSimOptions;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!computed::testing::HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
    etcd_server_ = std::make_unique<computed::testing::EtcdServer>();
    auto client = store::etcd::New(etcd_server_->ClientConfig());
    ASSERT_TRUE(client.ok()) << client.error().Text();
    etcd_ = client->first;
    close_etcd_ = client->second;
    registry_ = std::make_shared<Registry>(etcd_);
  }

  void TearDown() override {
    if (registry_) registry_->Close();
    if (close_etcd_) close_etcd_();
  }

  // Registers instance `id` of `name` with one endpoint ("grpc://host:port").
  void Register(const std::string& name, const std::string& id, const std::string& endpoint) {
    std::string value = R"({"id":")" + id + R"(","name":")" + name +
                        R"(","version":"1","metadata":{},"endpoints":[")" + endpoint + R"("]})";
    ASSERT_TRUE(etcd_->Put(ctx_, Registry::Prefix(name) + id, value).ok());
  }

  // The instance ids of `name` once they are `expected`, or what they were
  // when the time ran out.
  std::vector<std::string> WaitForIds(const std::string& name, const std::vector<std::string>& expected) {
    std::vector<std::string> ids;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      ids.clear();
      auto instances = registry_->Lookup(ctx_, name);
      if (instances) {
        for (const auto& instance : **instances) ids.push_back(instance.id);
      }
      if (ids == expected) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return ids;
  }

  const util::Context ctx_ = util::Context::Background();
  std::unique_ptr<computed::testing::EtcdServer> etcd_server_;
  std::shared_ptr<store::etcd::Client> etcd_;
  std::function<void()> close_etcd_;
  std::shared_ptr<Registry> registry_;
};

// An instance removed while the watch was away, its deletion compacted by
// etcd before the watch came back: the prefix is read again, so the
// instance leaves the rotation.
TEST_F(RegistryTest, InstanceDeletedInACompactedWatchGapLeaves) {
  Register("core", "a", "grpc://127.0.0.1:1");
  Register("core", "b", "grpc://127.0.0.1:2");
  ASSERT_EQ(WaitForIds("core", {"a", "b"}), (std::vector<std::string>{"a", "b"}));

  etcd_server_->WhileAway([&] {
    ASSERT_EQ(etcd_server_->Ctl({"del", Registry::Prefix("core") + "b"}), 0);
    ASSERT_EQ(etcd_server_->Ctl({"put", "/elsewhere", "x"}), 0);
    std::string output;
    ASSERT_EQ(etcd_server_->Ctl({"get", "/elsewhere", "-w", "json"}, &output), 0);
    auto document = json::Parse(output);
    ASSERT_TRUE(document.ok()) << output;
    const json::Value* header = document->Find("header");
    ASSERT_NE(header, nullptr) << output;
    const json::Value* revision = header->Find("revision");
    ASSERT_NE(revision, nullptr) << output;
    ASSERT_EQ(etcd_server_->Ctl({"compact", std::to_string(static_cast<int64_t>(revision->as_double()))}), 0);
  });

  EXPECT_EQ(WaitForIds("core", {"a"}), (std::vector<std::string>{"a"}));
}

// The channel of an instance that left the registry is released once a
// call sees the new instances; a call in flight on it finishes first.
TEST_F(RegistryTest, ChannelOfAnInstanceThatLeftIsReleasedAfterItsCalls) {
  PlatformSim first(PlatformSimOptions{.fixtures = PLATFORM_FIXTURES});
  PlatformSim second(PlatformSimOptions{.fixtures = PLATFORM_FIXTURES});
  Register("core", "sim", "grpc://" + first.GrpcAddress());
  auto balancer = std::make_shared<Balancer>(registry_, "core", "grpc", Metadata({}));
  auto connection = DialGrpc(ctx_, DialOptions{.balancer = balancer, .timeout = 10s});
  ASSERT_TRUE(connection.ok()) << connection.error().Text();
  const std::string method = "/core.TableSchemaService/Query";
  // Answered without a token: refused after the delay.
  const std::string slow = R"({"method":")" + method + R"(","delayMs":1500,"refuse":{"code":9,"info":"slow"},"times":1})";

  first.SetFault(slow);
  auto in_flight = std::async(std::launch::async, [&] {
    platform::QueryRequest request;
    platform::Response response;
    return (*connection)->Invoke(ctx_, method, request, response);
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (first.Calls().as_array().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(first.Calls().as_array().empty()) << "the call did not reach the first instance";
  EXPECT_EQ((*connection)->OpenChannels(), 1u);

  // The key moves to the second instance.
  Register("core", "sim", "grpc://" + second.GrpcAddress());
  deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto instances = registry_->Lookup(ctx_, "core");
    if (instances && (*instances)->size() == 1 && (**instances)[0].Endpoint("grpc") == second.GrpcAddress()) break;
    std::this_thread::sleep_for(20ms);
  }
  second.SetFault(R"({"method":")" + method + R"(","refuse":{"code":9,"info":"second"},"times":1})");
  platform::QueryRequest request;
  platform::Response response;
  ASSERT_TRUE((*connection)->Invoke(ctx_, method, request, response).ok());
  EXPECT_EQ(response.info(), "second");
  EXPECT_EQ((*connection)->OpenChannels(), 1u) << "the first instance's channel is kept";

  util::Status finished = in_flight.get();
  EXPECT_TRUE(finished.ok()) << finished.error().Text();
  EXPECT_TRUE((*connection)->Close().ok());
}

// Requests to one instance go over one kept-alive connection.
TEST_F(RegistryTest, RestRequestsReuseTheirConnection) {
  httplib::Server server;
  std::mutex mutex;
  std::set<int> client_ports;
  server.Get("/ping", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    client_ports.insert(request.remote_port);
    response.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  Register("core", "web", "http://127.0.0.1:" + std::to_string(port));
  RestClient rest(std::make_shared<Balancer>(registry_, "core", "http", Metadata({})), {}, 5s);
  for (int i = 0; i < 3; ++i) {
    auto answer = rest.Get(ctx_, "/ping", {}, {});
    EXPECT_TRUE(answer.ok()) << answer.error().Text();
  }
  EXPECT_TRUE(rest.Close().ok());  // the server waits on a kept-alive connection until it closes
  server.stop();
  serving.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(client_ports.size(), 1u);
}

}  // namespace
}  // namespace computed::api
