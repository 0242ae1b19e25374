// Publish→receive through one local mosquitto: the MQTT transport next to a
// baseline echo client written directly on libmosquitto. Each client
// subscribes to its own topics and publishes to them on the same
// connection, keeping at most kWindow messages in flight. Besides the
// message rate, the process's CPU time per message (getrusage: user and
// system of all threads) is reported; the broker's CPU is not counted.

#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "mq/mqtt/mqtt_client.h"
#include "support/servers.h"

namespace {

constexpr int64_t kWindow = 64;
const std::string kPayload = R"({"id":"d1","time":1700000000000,"fields":{"t1":21.5,"t2":"on"}})";

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts received messages and lets the publisher wait for them.
class Counter {
 public:
  void Received() {
    int64_t now = received_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (waiting_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      (void)now;
      changed_.notify_one();
    }
  }
  // Waits until at least `count` messages were received.
  void WaitFor(int64_t count) {
    if (received_.load(std::memory_order_acquire) >= count) return;
    std::unique_lock lock(mutex_);
    waiting_.store(true, std::memory_order_release);
    changed_.wait(lock, [&] { return received_.load(std::memory_order_acquire) >= count; });
    waiting_.store(false, std::memory_order_release);
  }
  int64_t received() const { return received_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> received_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

computed::testing::MosquittoServer& Broker() {
  static computed::testing::MosquittoServer broker;
  return broker;
}

// The baseline: libmosquitto with its network thread, publishing from the
// benchmark thread and counting messages in the message callback.
struct RawClient {
  mosquitto* mosq = nullptr;
  Counter counter;

  RawClient() {
    mosquitto_lib_init();
    mosq = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message*) {
      static_cast<RawClient*>(self)->counter.Received();
    });
    if (mosquitto_connect(mosq, "127.0.0.1", Broker().port(), 60) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("raw connect failed");
    }
    mosquitto_loop_start(mosq);
    mosquitto_subscribe(mosq, nullptr, "bench/raw/#", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the SUBACK
  }
  ~RawClient() {
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
  }
};

void BM_RawLibmosquitto(benchmark::State& state) {
  static RawClient client;
  int64_t sent = client.counter.received();
  const int64_t start = sent;
  double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    client.counter.WaitFor(sent + 1 - kWindow);
    if (mosquitto_publish(client.mosq, nullptr, "bench/raw/p1/t1/d1", static_cast<int>(kPayload.size()),
                          kPayload.data(), 0, false) != MOSQ_ERR_SUCCESS) {
      state.SkipWithError("publish failed");
      break;
    }
    ++sent;
  }
  client.counter.WaitFor(sent);
  cpu = ProcessCpuSeconds() - cpu;
  state.SetItemsProcessed(sent - start);
  state.counters["cpu_us_per_msg"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(sent - start));
}

struct Transport {
  std::shared_ptr<computed::mq::MQ> mq;
  std::function<void()> close;
  Counter counter;

  explicit Transport(bool order) {
    computed::config::MqttConfig config;
    config.Host = "127.0.0.1";
    config.Port = Broker().port();
    config.Order = order;
    auto made = computed::mq::mqtt::NewMQTTClient(config);
    if (!made.ok()) throw std::runtime_error(made.error().Text());
    mq = made->first;
    close = made->second;
    auto status = mq->Consume(computed::util::Context::Background(), {"bench", order ? "ordered" : "concurrent", "#"},
                              4, [this](const std::string&, const std::vector<std::string>&, const std::string&) {
                                counter.Received();
                              });
    if (!status.ok()) throw std::runtime_error(status.error().Text());
  }
  ~Transport() { close(); }
};

void BM_Transport(benchmark::State& state) {
  const bool order = state.range(0) != 0;
  static Transport ordered(true);
  static Transport concurrent(false);
  Transport& client = order ? ordered : concurrent;
  const std::vector<std::string> topic = {"bench", order ? "ordered" : "concurrent", "p1", "t1", "d1"};
  const auto ctx = computed::util::Context::Background();
  int64_t sent = client.counter.received();
  const int64_t start = sent;
  double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    client.counter.WaitFor(sent + 1 - kWindow);
    if (!client.mq->Publish(ctx, topic, kPayload).ok()) {
      state.SkipWithError("publish failed");
      break;
    }
    ++sent;
  }
  client.counter.WaitFor(sent);
  cpu = ProcessCpuSeconds() - cpu;
  state.SetItemsProcessed(sent - start);
  state.counters["cpu_us_per_msg"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(sent - start));
}

BENCHMARK(BM_RawLibmosquitto)->UseRealTime();
BENCHMARK(BM_Transport)->Arg(1)->Arg(0)->ArgName("order")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
