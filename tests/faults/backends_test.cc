// The service under load while Redis, the platform and etcd fail, one fault
// at a time. Each case asserts what must hold and prints how long recovery
// took.
//
// The load's pumps are in the service's memory tier once the load runs; a
// "probe" is a message of another pump, whose record must come from Redis or
// the platform. Probes carry a field that no computed tag reads, so they
// publish nothing and leave the load's bookkeeping alone; whether a probe's
// lookup got through shows in the device cache's counts.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "faults/load_expectations.h"
#include "faults/service_under_load.h"
#include "support/closing_listener.h"

namespace computed::faults {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 300;  // inputs per second
// Its "note" (a key the service ignores) names "temperature", which is how
// the load tells its own inputs, coming back on its subscription, from outputs.
constexpr char kProbe[] = R"({"fields":{"probe":1},"time":1,"note":"temperature"})";
// Device lookups answered by the platform: after a miss in memory and in
// Redis, so also a sign that Redis answered.
const std::string kFromPlatform = "computed_cache_answered_total{cache=\"device\",tier=\"platform\"}";

// Probes `device` every 200 ms until the device cache has one more answer
// from the platform than `before`; how long that took, or nothing after 30 s.
std::optional<Clock::duration> ProbeUntilFound(ServiceUnderLoad& world, const std::string& device, double before) {
  const auto start = Clock::now();
  while (Clock::now() - start < 30s) {
    EXPECT_TRUE(world.load().Publish(device, kProbe).ok());
    if (world.WaitForMetric(kFromPlatform, before + 1, 200ms)) return Clock::now() - start;
  }
  return std::nullopt;
}

void ExpectStillRunning(ServiceUnderLoad& world) {
  EXPECT_EQ(world.service().Wait(0ms), std::nullopt) << "the service ended:\n" << world.Log();
  EXPECT_EQ(world.Log().find("level=fatal"), std::string::npos);
}

struct Outage {
  std::string name;
  std::function<void(ServiceUnderLoad&)> begin, end;
  std::chrono::milliseconds hold;  // between the failed probe and the end
  std::string probe_error;         // the start of the handler's line for a probe meanwhile
};

class BackendOutageTest : public ::testing::TestWithParam<Outage> {};

// Redis or the platform goes away under load: the load keeps being served
// from memory, a probe fails with the handler's line, and once the backend
// is back a probe gets through, without a restart of the service.
TEST_P(BackendOutageTest, MemoryServesTheLoadAndLookupsResumeAfterTheOutage) {
  const Outage& outage = GetParam();
  ServiceUnderLoad world;
  ASSERT_TRUE(world.ok());
  world.load().Start({.rate = kRate});
  ASSERT_TRUE(world.load().WaitForRecovery(Clock::now(), 30s)) << world.Log();

  const size_t offset = world.Log().size();
  const auto began = Clock::now();
  outage.begin(world);
  ASSERT_TRUE(world.load().Publish("pump-quiet", kProbe).ok());
  ASSERT_TRUE(world.WaitForLog("level=error msg=\"" + outage.probe_error, offset, 15s)) << world.Log().substr(offset);
  std::this_thread::sleep_for(outage.hold);
  const double before = world.Metric(kFromPlatform).value_or(0);
  outage.end(world);

  auto took = ProbeUntilFound(world, "pump-quiet", before);
  ASSERT_TRUE(took) << "no lookup got through after the outage\n" << world.Log().substr(offset);
  std::cout << "[fault] " << outage.name << ": lookups got through " << Seconds(*took)
            << " after the backend's return\n";

  std::this_thread::sleep_for(1s);  // load after recovery
  world.load().Stop();
  ExpectAllAnsweredSince(world, began);
  ExpectStillRunning(world);
}

const std::string kRedisError = "资产缓存从Redis获取失败:查询内存数据库错误,";
const std::string kPlatformError = "资产缓存从Redis获取失败:查询接口错误,";
std::unique_ptr<testing::ClosingListener> turning_away;  // in the place of Redis while it lives

INSTANTIATE_TEST_SUITE_P(
    Backends, BackendOutageTest,
    ::testing::Values(
        Outage{.name = "redis restart",
               .begin = [](ServiceUnderLoad& world) { world.redis().Stop(); },
               .end = [](ServiceUnderLoad& world) { world.redis().Start(); },
               .hold = 1s,
               .probe_error = kRedisError},
        Outage{.name = "redis turning connections away for 10 s",
               .begin =
                   [](ServiceUnderLoad& world) {
                     world.redis().Stop();
                     turning_away = std::make_unique<testing::ClosingListener>(world.redis().port());
                   },
               .end =
                   [](ServiceUnderLoad& world) {
                     EXPECT_GT(turning_away->accepted(), 0);
                     turning_away.reset();
                     world.redis().Start();
                   },
               .hold = 10s,
               .probe_error = kRedisError},
        Outage{.name = "platform back on other ports",
               .begin = [](ServiceUnderLoad& world) { world.platform().Stop(); },
               .end = [](ServiceUnderLoad& world) { world.platform().StartOnNewPorts(); },
               .hold = 2s,
               .probe_error = kPlatformError}),
    [](const auto& info) {
      std::string name;
      for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Platform answers slower than the call time-out: the probes that wait for
// them give up with the handler's line and free their handler slots, so
// that the intake keeps taking the load, and everything flows once the
// platform is quick again.
TEST(BackendFaultTest, SlowPlatformHoldsNoHandlerSlotForEver) {
  // Few slots, and a call time-out the test can wait for (a later API
  // section of the file replaces the harness's, so it repeats the key pair).
  ServiceUnderLoad world({.goroutine_count = 4,
                          .extra_config = "  API:\n    AK: test-ak\n    SK: test-sk\n    Type: tenant\n    Timeout: 1\n"});
  ASSERT_TRUE(world.ok());
  world.load().Start({.rate = kRate});
  ASSERT_TRUE(world.load().WaitForRecovery(Clock::now(), 30s)) << world.Log();

  const size_t offset = world.Log().size();
  world.platform().SetFault(R"({"method":"*","delayMs":30000})");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(world.load().Publish("pump-quiet", kProbe).ok());  // twice the slots
  ASSERT_TRUE(world.WaitForLog("level=error msg=\"" + kPlatformError, offset, 15s)) << world.Log().substr(offset);
  EXPECT_NE(world.Log().find("DeadlineExceeded", offset), std::string::npos) << world.Log().substr(offset);
  world.platform().ClearFaults();
  const auto cleared = Clock::now();

  // Well within the injected delay: slots held until the platform answered
  // would keep the load waiting longer.
  auto recovery = world.load().WaitForRecovery(cleared, 20s);
  ASSERT_TRUE(recovery) << world.Log().substr(offset);
  std::cout << "[fault] platform slower than the call time-out: outputs flowing " << Seconds(recovery->took)
            << " after the fault cleared\n";
  world.load().Stop();
  ExpectAllAnsweredSince(world, recovery->resumed);
  // Every slot comes back once the load is answered. The value seen is the
  // one asserted: outputs returning to the service may take a slot again
  // just after.
  auto idle = Clock::now() + 15s;
  std::optional<double> in_flight;
  while ((in_flight = world.Metric("computed_handlers_in_flight")).value_or(1) > 0 && Clock::now() < idle) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(in_flight, 0);
  ExpectStillRunning(world);
}

// etcd restarts under load: the service keeps reaching the platform over
// the connections it has (a probe gets through while etcd is away), and
// follows the registry again afterwards: the platform, moved to other ports
// after etcd's return, gets the service's calls.
TEST(BackendFaultTest, EtcdRestartKeepsTheConnectionsAndTheRegistryIsFollowedAfterIt) {
  ServiceUnderLoad world;
  ASSERT_TRUE(world.ok());
  world.load().Start({.rate = kRate});
  ASSERT_TRUE(world.load().WaitForRecovery(Clock::now(), 30s)) << world.Log();
  const auto began = Clock::now();

  world.etcd().Stop();
  const double before = world.Metric(kFromPlatform).value_or(0);
  auto away = ProbeUntilFound(world, "pump-quiet", before);
  EXPECT_TRUE(away) << "the platform was not reached while etcd was away\n" << world.Log();
  std::this_thread::sleep_for(1s);
  world.etcd().Start();
  const auto etcd_back = Clock::now();

  world.platform().Stop();
  world.platform().StartOnNewPorts();
  const auto moved = Clock::now();
  // A device that does not exist: every probe asks the platform again.
  std::optional<Clock::duration> reached;
  while (!reached && Clock::now() - moved < 30s) {
    ASSERT_TRUE(world.load().Publish("pump-unknown", kProbe).ok());
    std::this_thread::sleep_for(200ms);
    if (!world.platform().Calls().as_array().empty()) reached = Clock::now() - moved;
  }
  ASSERT_TRUE(reached) << "the moved platform got no call\n" << world.Log();
  std::cout << "[fault] etcd restart: the platform moved after etcd's return got calls "
            << Seconds(Clock::now() - etcd_back) << " after that return (" << Seconds(*reached)
            << " after the move)\n";

  world.load().Stop();
  ExpectAllAnsweredSince(world, began);
  ExpectStillRunning(world);
}

}  // namespace
}  // namespace computed::faults
