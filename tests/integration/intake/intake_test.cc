// The intake of real-time data against a real mosquitto (and RabbitMQ for
// its subscription failure), with a message handler that records its calls.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "config/config.h"
#include "json/fields.h"
#include "log/log_throttle.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "mq/mqtt/mqtt_client.h"
#include "mq/new_mq.h"
#include "pipeline/computed.h"
#include "store/cron/clock.h"
#include "support/captured_log.h"
#include "support/log_helpers.h"
#include "support/gate.h"
#include "support/servers.h"

namespace computed::pipeline {
namespace {

using namespace std::chrono_literals;
using metrics::DropReason;

struct Call {
  std::string project_id;
  std::string device_id;
  entity::DataMessage message;
};

// Records its calls; a call whose first field is held back waits at its gate
// before it returns. The gates live as long as the handler, so a call still
// on its way to one when a test ends never meets a destroyed gate.
class RecordingHandler final : public MessageHandler {
 public:
  void Handle(const std::string& project_id, const std::string& device_id, entity::DataMessage message) override {
    std::string field = message.Fields->begin()->first;
    std::shared_ptr<testing::Gate> gate;
    {
      std::lock_guard lock(mutex_);
      events_.push_back("enter " + field);
      calls_.push_back({project_id, device_id, std::move(message)});
      if (auto it = gates_.find(field); it != gates_.end()) gate = it->second;
      changed_.notify_all();
    }
    if (gate) gate->Wait();
    std::lock_guard lock(mutex_);
    events_.push_back("leave " + field);
    changed_.notify_all();
  }

  // Waits until `count` calls have begun.
  bool WaitCalls(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Calls whose first field is one of `fields` wait at the gate returned
  // until it opens.
  testing::Gate& HoldBack(std::initializer_list<std::string> fields) {
    auto gate = std::make_shared<testing::Gate>();
    std::lock_guard lock(mutex_);
    for (const auto& field : fields) gates_[field] = gate;
    return *gate;
  }
  void OpenAll() {
    std::lock_guard lock(mutex_);
    for (auto& [field, gate] : gates_) gate->Open();
  }

 private:
  std::map<std::string, std::shared_ptr<testing::Gate>> gates_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<std::string> events_;
};

// Waits until `counter` has reached `value`.
bool WaitCounter(const metrics::Counter& counter, uint64_t value, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (counter.Value() < value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HasProgram("mosquitto")) GTEST_SKIP() << "mosquitto is not installed";
    log_ = std::make_shared<testing::CapturedLog>();
    log::Default().SetOutput(log_);
    log::Default().SetLevel(static_cast<int64_t>(log::Level::kDebug));
    broker_ = std::make_unique<testing::MosquittoServer>();
    service_mq_ = Connect();
    publisher_ = Connect();
  }
  void TearDown() override {
    // Whatever the outcome, no call waits at a gate while the service stops.
    handler_->OpenAll();
    if (service_) service_->Stop();
    log::Default().SetOutput(log::StderrSink());
    log::Default().SetLevel(static_cast<int64_t>(log::Level::kInfo));
  }

  std::shared_ptr<mq::MQ> Connect() {
    config::MqttConfig config;
    config.Host = "127.0.0.1";
    config.Port = broker_->port();
    config.ConnectTimeout = 5;
    auto made = mq::mqtt::NewMQTTClient(config);
    if (!made.ok()) {
      ADD_FAILURE() << made.error().Text();
      return nullptr;
    }
    return made->first;
  }

  void Start(int64_t goroutine_count = 8, int64_t max_payload_bytes = 0) {
    auto made = NewComputed(service_mq_, handler_, goroutine_count, max_payload_bytes, repeats_);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    service_ = *made;
  }

  void Publish(const std::vector<std::string>& topic, const std::string& payload) {
    ASSERT_TRUE(publisher_->Publish(util::Context::Background(), topic, payload).ok());
  }

  std::shared_ptr<testing::CapturedLog> log_;
  std::unique_ptr<testing::MosquittoServer> broker_;
  std::shared_ptr<mq::MQ> service_mq_;
  std::shared_ptr<mq::MQ> publisher_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  // The drop lines are held back for a minute by this clock.
  std::shared_ptr<store::cron::ManualClock> log_clock_ =
      std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(std::chrono::hours(1)));
  std::shared_ptr<log::LogThrottle> repeats_ = std::make_shared<log::LogThrottle>(
      std::chrono::minutes(1), [clock = log_clock_] { return clock->Now().time_since_epoch(); });
  std::shared_ptr<Computed> service_;
};

TEST_F(IntakeTest, AcceptedDeliveriesReachTheHandlerWithTheTopicsIds) {
  Start();
  struct Case {
    std::vector<std::string> topic;
    std::string payload;
    std::string project_id, device_id, table_id;
  } cases[] = {
      {{"data", "p1", "m1", "d1"}, R"({"tableId":"other","fields":{"t1":1.5}})", "p1", "d1", "m1"},
      {{"data", "p1", "m1", "d1", "x"}, R"({"fields":{"t1":2}})", "p1", "d1/x", "m1"},
  };
  for (const auto& c : cases) Publish(c.topic, c.payload);
  ASSERT_TRUE(handler_->WaitCalls(2));
  auto calls = handler_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::map<std::string, Call> by_device;
  for (auto& call : calls) by_device[call.device_id] = call;
  for (const auto& c : cases) {
    ASSERT_TRUE(by_device.count(c.device_id)) << c.payload;
    const Call& call = by_device[c.device_id];
    EXPECT_EQ(call.project_id, c.project_id) << c.payload;
    EXPECT_EQ(call.message.TableID, c.table_id) << c.payload;
    ASSERT_TRUE(call.message.Fields.has_value());
    EXPECT_TRUE(call.message.Fields->count("t1")) << c.payload;
  }
  EXPECT_EQ(by_device["d1"].message.Fields->at("t1").as_double(), 1.5);
}

TEST_F(IntakeTest, DropsLogTheirLineAndTheServiceGoesOn) {
  Start();
  auto& service_metrics = metrics::Service();
  struct Case {
    const char* title;
    std::vector<std::string> topic;
    std::string payload;
    std::string line;  // the error line's beginning
    DropReason reason;
  } cases[] = {
      {"three levels", {"data", "p1", "m1"}, R"({"fields":{"t1":1}})", "实时数据主题格式错误", DropReason::kTopic},
      {"not JSON", {"data", "p1", "m1", "d1"}, "not json", "接收的数据解序列化失败:json", DropReason::kDecode},
      {"wrong type", {"data", "p1", "m1", "d1"}, R"({"fields":[1]})", "接收的数据解序列化失败:", DropReason::kDecode},
      {"empty object", {"data", "p1", "m1", "d1"}, "{}", "实时数据数据点为空", DropReason::kEmpty},
      {"empty fields", {"data", "p1", "m1", "d1"}, R"({"fields":{}})", "实时数据数据点为空", DropReason::kEmpty},
      {"null fields", {"data", "p1", "m1", "d1"}, R"({"fields":null})", "实时数据数据点为空", DropReason::kEmpty},
  };
  size_t accepted = 0;
  for (const auto& c : cases) {
    log_->Clear();
    log_clock_->Advance(std::chrono::minutes(1));  // each line is the first of its period
    uint64_t dropped = service_metrics.data_dropped[metrics::Index(c.reason)].Value();
    Publish(c.topic, c.payload);
    auto line = log_->WaitFor(c.line);
    ASSERT_TRUE(line.has_value()) << c.title;
    EXPECT_EQ(line->level, "error") << c.title;
    EXPECT_EQ(service_metrics.data_dropped[metrics::Index(c.reason)].Value(), dropped + 1) << c.title;
    // The next good message is handled; the dropped one never was.
    Publish({"data", "p1", "m1", "after"}, R"({"fields":{"ok":1}})");
    ASSERT_TRUE(handler_->WaitCalls(++accepted)) << c.title;
  }
  for (const auto& call : handler_->Calls()) EXPECT_EQ(call.device_id, "after");
  EXPECT_EQ(handler_->Calls().size(), accepted);
}

// A sender of bad deliveries: of each kind of drop, one line a period, the
// next one a period later with the count held back meanwhile.
TEST_F(IntakeTest, RepeatedDropsAreLoggedOncePerPeriod) {
  Start();
  constexpr int kBursts = 20;
  struct Case {
    const char* title;
    std::vector<std::string> topic;
    std::string payload;
    std::string line;  // the error line's beginning
    DropReason reason;
  } cases[] = {
      {"topic", {"data", "p1", "m1"}, R"({"fields":{"t1":1}})", "实时数据主题格式错误", DropReason::kTopic},
      {"decode", {"data", "p1", "m1", "d1"}, "not json", "接收的数据解序列化失败:", DropReason::kDecode},
      {"decode in another project (the intake's lines are not per project)", {"data", "p2", "m1", "d1"},
       R"({"fields":[1]})", "接收的数据解序列化失败:", DropReason::kDecode},
      {"empty", {"data", "p1", "m1", "d1"}, "{}", "实时数据数据点为空", DropReason::kEmpty},
  };
  auto& dropped = metrics::Service().data_dropped;
  size_t accepted = 0;
  auto send_all = [&](int times) {
    std::map<DropReason, uint64_t> want;
    for (const auto& c : cases) want[c.reason] = dropped[metrics::Index(c.reason)].Value();
    for (int i = 0; i < times; ++i) {
      for (const auto& c : cases) {
        Publish(c.topic, c.payload);
        ++want[c.reason];
      }
    }
    for (const auto& [reason, value] : want) ASSERT_TRUE(WaitCounter(dropped[metrics::Index(reason)], value));
    // Deliveries are taken one after the other: once a good one reaches the
    // handler, the lines of those before it are written.
    Publish({"data", "p1", "m1", "after"}, R"({"fields":{"ok":1}})");
    ASSERT_TRUE(handler_->WaitCalls(++accepted));
  };
  // The lines that begin with `start`, each as its "suppressed" field ("-"
  // none).
  auto lines_of = [&](const std::string& start) {
    std::vector<std::string> got;
    for (const auto& fields : log_->Fields()) {
      const std::string* msg = log::testing::FindField(fields, "msg");
      if (msg == nullptr || !msg->starts_with(start)) continue;
      const std::string* level = log::testing::FindField(fields, "level");
      EXPECT_TRUE(level != nullptr && *level == "error") << *msg;
      const std::string* suppressed = log::testing::FindField(fields, "suppressed");
      got.push_back(suppressed ? *suppressed : "-");
    }
    return got;
  };
  // Two bursts half a minute apart, and a minute after the first, one more
  // of each kind.
  send_all(kBursts);
  log_clock_->Advance(std::chrono::seconds(30));
  send_all(kBursts);
  log_clock_->Advance(std::chrono::seconds(30));
  send_all(1);
  const std::string after = std::to_string(2 * kBursts - 1);
  const std::string decode_after = std::to_string(4 * kBursts - 1);  // two cases a burst
  const struct {
    const char* start;
    std::vector<std::string> want;
  } kinds[] = {
      {"实时数据主题格式错误", {"-", after}},
      {"接收的数据解序列化失败:", {"-", decode_after}},
      {"实时数据数据点为空", {"-", after}},
  };
  size_t lines = 0;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.start);
    EXPECT_EQ(lines_of(kind.start), kind.want);
    lines += kind.want.size();
  }
  size_t errors = 0;
  for (const auto& record : log_->Lines()) errors += record.level == "error";
  EXPECT_EQ(errors, lines) << "no other error line";
}

TEST_F(IntakeTest, AFullBoundHoldsTheNextDeliveryBackUntilAHandlerReturns) {
  testing::Gate& first = handler_->HoldBack({"a"});
  handler_->HoldBack({"b"});
  handler_->HoldBack({"c"});
  Start(/*goroutine_count=*/2);
  auto& received = metrics::Service().data_received;
  uint64_t before = received.Value();
  for (const char* field : {"a", "b"}) Publish({"data", "p1", "m1", "d1"}, std::string(R"({"fields":{")") + field + R"(":1}})");
  ASSERT_TRUE(handler_->WaitCalls(2));
  Publish({"data", "p1", "m1", "d1"}, R"({"fields":{"c":1}})");
  // The third delivery has arrived and waits for a slot.
  ASSERT_TRUE(WaitCounter(received, before + 3));
  EXPECT_EQ(handler_->Calls().size(), 2u);

  first.Open();
  ASSERT_TRUE(handler_->WaitCalls(3));
  auto events = handler_->Events();
  auto position = [&](const std::string& event) { return std::find(events.begin(), events.end(), event) - events.begin(); };
  EXPECT_LT(position("leave a"), position("enter c")) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "leave b"), 0) << "b still holds its slot";
}

TEST_F(IntakeTest, StopWaitsForTheHandlersInFlight) {
  testing::Gate& gate = handler_->HoldBack({"a", "b"});
  Start(2);
  Publish({"data", "p1", "m1", "d1"}, R"({"fields":{"a":1}})");
  Publish({"data", "p1", "m1", "d2"}, R"({"fields":{"b":1}})");
  ASSERT_TRUE(handler_->WaitCalls(2));
  size_t left_when_stopped = 0;
  std::thread stopper([&] {
    service_->Stop();
    auto events = handler_->Events();
    left_when_stopped = std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("leave"); });
  });
  gate.Open();
  stopper.join();
  EXPECT_EQ(left_when_stopped, 2u);
  // Deliveries after the stop start no handler; they are counted, and
  // logged once.
  auto& stopping = metrics::Service().data_dropped[metrics::Index(DropReason::kStopping)];
  uint64_t dropped = stopping.Value();
  Publish({"data", "p1", "m1", "d3"}, R"({"fields":{"z":1}})");
  Publish({"data", "p1", "m1", "d3"}, R"({"fields":{"z":1}})");
  EXPECT_FALSE(handler_->WaitCalls(3, 300ms));
  EXPECT_TRUE(WaitCounter(stopping, dropped + 2));
  const std::string line = "data messages that arrive while the service stops are dropped";
  ASSERT_TRUE(log_->WaitFor(line).has_value());
  auto lines = log_->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message.starts_with(line); }), 1);
}

TEST_F(IntakeTest, ReconnectionSubscribesAgain) {
  Start();
  Publish({"data", "p1", "m1", "d1"}, R"({"fields":{"t1":1}})");
  ASSERT_TRUE(handler_->WaitCalls(1));
  log_->Clear();
  broker_->Stop();
  broker_->Start();
  auto line = log_->WaitFor("连接后订阅实时数据", 30s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "debug");
  // The publisher reconnects on its own schedule: send until one arrives.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool delivered = false;
  while (!delivered && std::chrono::steady_clock::now() < deadline) {
    (void)publisher_->Publish(util::Context::Background(), {"data", "p1", "m1", "d1"}, R"({"fields":{"t2":1}})");
    delivered = handler_->WaitCalls(2, 200ms);
  }
  EXPECT_TRUE(delivered);
}

// App.MaxPayloadBytes as the configuration's field table reads it.
int64_t MaxPayloadSetting(const std::string& app_json) {
  config::Config config;
  auto status = json::Unmarshal(R"({"App":)" + app_json + "}", config);
  EXPECT_TRUE(status.ok()) << status.error().Text();
  return config.App.MaxPayloadBytes;
}

// A data message of exactly `size` bytes with the one field `field`.
std::string PaddedMessage(const std::string& field, size_t size) {
  std::string text = R"({"fields":{")" + field + R"(":1},"pad":"")" + "}";
  EXPECT_LE(text.size(), size);
  text.insert(text.size() - 2, size - text.size(), 'x');
  return text;
}

TEST_F(IntakeTest, PayloadsAboveTheLimitAreDroppedBeforeDecoding) {
  auto& too_large = metrics::Service().data_dropped[metrics::Index(DropReason::kTooLarge)];
  auto& decode = metrics::Service().data_dropped[metrics::Index(DropReason::kDecode)];
  const std::vector<std::string> topic = {"data", "p1", "m1", "d1"};
  const std::string line = "data message on data/p1/m1/d1 dropped";
  struct Case {
    const char* title;
    std::string payload;
    std::string handled_field;  // empty: dropped as too large
  };
  struct Limit {
    const char* setting;  // the App section
    std::vector<Case> cases;
  } limits[] = {
      {R"({"MaxPayloadBytes":1024})",
       {{"at the limit", PaddedMessage("at", 1024), "at"},
        {"one byte over", PaddedMessage("over", 1025), ""},
        {"over and not JSON", std::string(4096, '{'), ""},
        {"small", R"({"fields":{"small":1}})", "small"}}},
      {R"({"MaxPayloadBytes":0})",
       {{"zero: the default limit", PaddedMessage("mib", 1 << 20), "mib"},
        {"zero: over the default", PaddedMessage("big", (1 << 20) + 1), ""}}},
      {R"({})",
       {{"absent: the default limit", PaddedMessage("mib2", 1 << 20), "mib2"},
        {"absent: over the default", PaddedMessage("big2", (1 << 20) + 1), ""}}},
  };
  size_t handled = 0;
  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.setting);
    if (service_) service_->Stop();
    Start(8, MaxPayloadSetting(limit.setting));
    log_->Clear();
    log_clock_->Advance(std::chrono::minutes(1));  // the first line of a period
    size_t dropped_here = 0;
    for (const Case& c : limit.cases) {
      SCOPED_TRACE(c.title);
      uint64_t too_large_before = too_large.Value();
      uint64_t decode_before = decode.Value();
      Publish(topic, c.payload);
      // Deliveries of one topic are decided in order: once the marker is
      // handled, so is the case.
      Publish(topic, R"({"fields":{"marker":1}})");
      const bool dropped = c.handled_field.empty();
      handled += dropped ? 1 : 2;
      ASSERT_TRUE(handler_->WaitCalls(handled));
      EXPECT_EQ(too_large.Value(), too_large_before + (dropped ? 1 : 0));
      EXPECT_EQ(decode.Value(), decode_before);
      auto calls = handler_->Calls();
      ASSERT_EQ(calls.size(), handled);
      // The handler pool may begin the two in either order.
      if (!dropped) {
        EXPECT_TRUE(std::any_of(calls.end() - 2, calls.end(), [&](const Call& call) {
          return call.message.Fields->begin()->first == c.handled_field;
        }));
      }
      if (dropped) ++dropped_here;
    }
    // One line a period, naming the topic, however many are dropped.
    auto lines = log_->Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message.starts_with(line); }),
              dropped_here > 0 ? 1 : 0);
  }
}

// The resident memory of this process in bytes, once the allocator has
// handed its free pages back as the service does after every sweep: what is
// left is memory still held, not the allocator's cache of freed memory.
size_t ResidentBytes() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

// Large documents, decoded and dropped for having no fields, leave no
// buffers of their size behind on the threads that read them.
TEST_F(IntakeTest, LargeDocumentsLeaveNoResidentMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed memory in quarantine: resident
  // memory says nothing about what the service keeps.
  GTEST_SKIP() << "resident memory is not measured under AddressSanitizer";
#endif
  constexpr size_t kDocumentBytes = 8 << 20;
  constexpr int kDocuments = 16;
  constexpr size_t kMargin = 64 << 20;
  Start(8, MaxPayloadSetting(R"({"MaxPayloadBytes":16777216})"));
  // Many small elements: the parsed form of such a text is several times
  // its size.
  std::string document = R"({"pad":[)";
  while (document.size() < kDocumentBytes) document += "[],";
  document += "[]]}";
  // Warmed up first: the first messages set up the threads' own buffers.
  Publish({"data", "p1", "m1", "d1"}, R"({"fields":{"warm":1}})");
  ASSERT_TRUE(handler_->WaitCalls(1));
  auto& empty = metrics::Service().data_dropped[metrics::Index(DropReason::kEmpty)];
  const size_t before = ResidentBytes();
  const uint64_t empty_before = empty.Value();
  for (int i = 0; i < kDocuments; ++i) {
    Publish({"data", "p1", "m1", "d1"}, document);
    ASSERT_TRUE(WaitCounter(empty, empty_before + i + 1, 60s)) << "document " << i;
  }
  const size_t after = ResidentBytes();
  EXPECT_LT(after, before + kMargin) << "resident memory grew from " << (before >> 20) << " MiB to " << (after >> 20)
                                     << " MiB";
}

TEST(IntakeRabbitMqTest, ThePlainContextNamesNoQueueSoStartFails) {
  if (!testing::HasProgram("rabbitmq-server")) GTEST_SKIP() << "rabbitmq-server is not installed";
  testing::RabbitMqServer server;
  config::MQConfig config;
  config.MQType = "rabbit";
  config.RabbitMQ.Host = "127.0.0.1";
  config.RabbitMQ.Port = server.port();
  config.RabbitMQ.Username = "guest";
  config.RabbitMQ.Password = "guest";
  auto made = mq::NewMQ(config);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto service = NewComputed(made->first, std::make_shared<RecordingHandler>(), 4);
  made->second();
  ASSERT_FALSE(service.ok());
  EXPECT_TRUE(service.error().Text().starts_with("启动实时数据订阅错误: context ")) << service.error().Text();
}

}  // namespace
}  // namespace computed::pipeline
