// The service under a steady load while its servers fail, one fault at a
// time. Each case asserts what must hold and prints how long recovery took.

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "faults/load_expectations.h"
#include "faults/service_under_load.h"

namespace computed::faults {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 300;  // inputs per second: a steady load well below capacity

TEST(FaultSuiteTest, SteadyLoadComesBackComputed) {
  ServiceUnderLoad world;
  ASSERT_TRUE(world.ok());
  auto started = Clock::now();
  world.load().Start({.rate = kRate, .count = 600});
  auto first = world.load().WaitForRecovery(started, 30s);
  ASSERT_TRUE(first.has_value()) << world.Log();
  ASSERT_TRUE(world.load().WaitUntilSent(30s));
  // The subscription is in place before start-up ends: nothing is lost.
  ExpectAllAnsweredSince(world, started);
  LoadStats stats = world.load().Stats();
  EXPECT_EQ(stats.refused, 0);
  auto published = world.Metric("computed_outputs_published_total");
  ASSERT_TRUE(published.has_value());
  EXPECT_GE(*published, stats.answered + stats.second);
  std::cout << "[fault] none: " << stats.sent << " inputs, first output after " << Seconds(first->took) << "\n";
}

TEST(FaultSuiteTest, MosquittoRestartIsSurvivedAndOutputsResume) {
  ServiceUnderLoad world;
  ASSERT_TRUE(world.ok());
  world.load().Start({.rate = kRate});
  ASSERT_TRUE(world.load().WaitForRecovery(Clock::now(), 30s)) << world.Log();

  size_t offset = world.Log().size();
  world.broker().Stop();
  ASSERT_TRUE(world.WaitForLog("level=error msg=\"MQTT Lost错误: ", offset, 30s)) << world.Log();
  std::this_thread::sleep_for(1s);  // the broker stays away for a while
  world.broker().Start();
  auto back = Clock::now();
  auto recovery = world.load().WaitForRecovery(back, 60s);
  ASSERT_TRUE(recovery.has_value()) << world.Log();
  std::cout << "[fault] mosquitto restart: outputs resumed " << Seconds(recovery->took) << " after the broker returned\n";

  // The loss, then the reconnection, in the MQTT transport's own words.
  std::string log = world.Log();
  auto lost = log.find("level=error msg=\"MQTT Lost错误: ", offset);
  auto connected = log.find("level=info msg=\"MQTT 已经连接\"", offset);
  ASSERT_NE(connected, std::string::npos) << log;
  EXPECT_LT(lost, connected);

  std::this_thread::sleep_for(2s);  // load after recovery
  world.load().Stop();
  ExpectAllAnsweredSince(world, recovery->resumed);
  EXPECT_EQ(world.Metric("computed_broker_connected"), 1);
  EXPECT_GE(world.Metric("computed_broker_reconnections_total").value_or(0), 1);
  EXPECT_TRUE(world.service().Wait(0ms) == std::nullopt) << "the service ended:\n" << world.Log();
}

TEST(FaultSuiteTest, TerminateUnderLoadStopsCleanly) {
  ServiceUnderLoad world;
  ASSERT_TRUE(world.ok());
  world.load().Start({.rate = kRate});
  ASSERT_TRUE(world.load().WaitForRecovery(Clock::now(), 30s)) << world.Log();
  std::this_thread::sleep_for(1s);  // handler tasks in flight

  auto sent = Clock::now();
  // Clean-up waits a second after its last line; the rest is the clean-ups.
  auto status = world.Terminate(15s);
  auto took = Clock::now() - sent;
  world.load().Stop();
  ASSERT_EQ(status, 0) << world.Log();
  std::cout << "[fault] SIGTERM under load: ended with status 0 after " << Seconds(took) << "\n";
  std::string log = world.Log();
  auto signal_line = log.find("接收到信号[terminated]");
  auto exit_line = log.find("服务退出");
  ASSERT_NE(signal_line, std::string::npos) << log;
  ASSERT_NE(exit_line, std::string::npos) << log;
  EXPECT_LT(signal_line, exit_line);
  EXPECT_EQ(log.find("level=fatal"), std::string::npos) << log;
  EXPECT_EQ(log.find("level=panic"), std::string::npos) << log;
}

// Where the service cannot help losing a message, it says so and counts it:
// an output and a warning whose publication fails while the broker is away.
TEST(FaultSuiteTest, FailedPublicationsAreLoggedAndCounted) {
  ServiceUnderLoad world;
  ASSERT_TRUE(world.ok());
  // The quiet pump is in no cache yet: its first message waits for the
  // platform, long enough to take the broker away meanwhile.
  world.platform().SetFault(R"({"method":"*","delayMs":3000})");
  ASSERT_TRUE(world.load().Publish("pump-quiet", R"({"fields":{"temperature":70,"pressure":5},"time":1})").ok());
  ASSERT_TRUE(world.WaitForMetric("computed_handlers_in_flight", 1, 30s)) << "never taken up\n" << world.Log();
  size_t offset = world.Log().size();
  world.broker().Stop();
  ASSERT_TRUE(world.WaitForLog("level=error msg=\"MQTT Lost错误: ", offset, 30s)) << world.Log();
  world.platform().ClearFaults();

  struct Case {
    const char* what;
    std::string counter;
    std::string line;  // the start of its log line
  } cases[] = {
      {"output", "computed_outputs_failed_total", "level=error msg=\"发送数据消息失败:"},
      // The quiet pump's temperature is under a two-second no-data rule.
      {"warning", "computed_warnings_failed_total", "level=error msg=\"项目(demo)资产(Quiet pump)的数据点(temperature)报警基础推送方式执行失败:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(world.WaitForLog(c.line, offset, 30s)) << world.Log();
    EXPECT_TRUE(world.WaitForMetric(c.counter, 1, 10s));
  }
  world.broker().Start();
}

// Every input that concerns a computed tag yields its outputs while every
// server is up, at the highest rate the service sustains: the sender keeps
// at most kWindow inputs waiting for their output instead of a fixed rate.
//
// mosquitto drops messages on its own in a few places; the test broker
// (testing::MosquittoServer) is configured so that none of them applies:
// - max_queued_messages (default 1000): since 2.0 it also bounds the QoS 0
//   messages queued for a connected subscriber that reads slower than they
//   come, and drops the rest silently. Set to 0 (no limit).
// - max_queued_bytes (default 0, no limit) and memory_limit (default 0): the
//   same by size and for the whole broker; left unlimited.
// - message_size_limit (default 0: the protocol's 256 MB): ours are tiny.
// - max_inflight_messages applies to QoS 1 and 2 only; everything here is QoS 0.
// With the window, the broker's queue towards the service stays below
// kWindow messages anyway.
TEST(FaultSuiteTest, NoSilentLossOverAHundredThousandInputs) {
  constexpr int64_t kInputs = 100'000;
  constexpr int64_t kWindow = 500;
  ServiceUnderLoad world;
  ASSERT_TRUE(world.ok());
  auto started = Clock::now();
  world.load().Start({.rate = 0, .window = kWindow, .count = kInputs});
  bool sent = world.load().WaitUntilSent(240s);
  bool complete = world.load().WaitForAllOutputs(10s);
  auto took = Clock::now() - started;
  LoadStats stats = world.load().Stats();
  ASSERT_TRUE(sent) << Describe(stats);
  EXPECT_TRUE(complete) << Describe(stats);
  EXPECT_EQ(stats.sent, kInputs);
  EXPECT_EQ(stats.refused, 0);
  EXPECT_EQ(stats.answered, kInputs) << Describe(stats);
  EXPECT_EQ(stats.second, kInputs) << Describe(stats);
  EXPECT_EQ(stats.wrong, 0) << Describe(stats);
  EXPECT_EQ(stats.unknown, 0) << Describe(stats);
  // The service's own count agrees: each input comes in three times (as
  // itself and as its two outputs) and leaves twice; nothing was dropped.
  // The last second passes may still be on their way back to the service.
  EXPECT_TRUE(world.WaitForMetric("computed_data_received_total", 3 * kInputs, 10s));
  EXPECT_EQ(world.Metric("computed_data_received_total"), 3 * kInputs);
  EXPECT_EQ(world.Metric("computed_outputs_published_total"), 2 * kInputs);
  EXPECT_EQ(world.Metric("computed_outputs_failed_total"), 0);
  EXPECT_EQ(world.Metric("computed_loops_stopped_total"), 0);
  for (const char* reason : {"topic", "decode", "empty", "stopping"}) {
    EXPECT_EQ(world.Metric(std::string("computed_data_dropped_total{reason=\"") + reason + "\"}"), 0) << reason;
  }
  double seconds = std::chrono::duration<double>(took).count();
  std::cout << "[fault] no silent loss: " << kInputs << " inputs, " << 2 * kInputs << " outputs in "
            << Seconds(took) << " (" << static_cast<int64_t>(kInputs / seconds) << " inputs/s, window " << kWindow
            << ")\n";
}

}  // namespace
}  // namespace computed::faults
