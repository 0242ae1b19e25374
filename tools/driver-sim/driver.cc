#include "driver-sim/driver.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "json/reader.h"
#include "json/writer.h"

namespace computed::driver_sim {
namespace {

using Clock = std::chrono::steady_clock;

// Every input begins so; any other message on the topics is an output.
constexpr std::string_view kInputStart = R"({"fields":{)";

// The outputs seen, with each device's inputs waiting for their output.
class Watch {
 public:
  explicit Watch(bool print) : print_(print) {}

  void Sent(const std::string& device) {
    std::lock_guard lock(mutex_);
    waiting_[device].push_back(Clock::now());
    ++in_flight_;
  }

  void Received(const std::string& topic, std::string_view payload) {
    if (payload.starts_with(kInputStart)) return;
    auto now = Clock::now();
    // data/<project>/<model>/<device>
    size_t third = topic.find('/', topic.find('/', topic.find('/') + 1) + 1);
    std::string device = third == std::string::npos ? topic : topic.substr(third + 1);
    {
      std::lock_guard lock(mutex_);
      ++outputs_;
      last_output_ = now;
      auto it = waiting_.find(device);
      if (it != waiting_.end() && !it->second.empty()) {
        latencies_.push_back(std::chrono::duration<double, std::milli>(now - it->second.front()).count());
        it->second.pop_front();
        --in_flight_;
      }
    }
    changed_.notify_all();
    if (print_) PrintOutput(device, payload);
  }

  // Waits while `window` inputs have no output yet (at most a second).
  void WaitForRoom(int64_t window) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(1), [&] { return in_flight_ < window; });
  }
  // Waits until every input has its output, at most `seconds`.
  void Drain(double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return in_flight_ <= 0; });
  }

  int64_t outputs() {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  Clock::time_point last_output() {
    std::lock_guard lock(mutex_);
    return last_output_;
  }
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  static void PrintOutput(const std::string& device, std::string_view payload) {
    auto message = json::Parse(payload);
    std::string line = device;
    if (message.ok() && message->is_object()) {
      const auto& object = message->as_object();
      if (auto it = object.find("fields"); it != object.end() && it->second.is_object()) {
        const json::Value* fields = &it->second;
        for (const auto& [key, value] : fields->as_object()) {
          line += " " + key + "=";
          json::AppendValue(line, value);
        }
      }
    }
    std::printf("output %s\n", line.c_str());
    std::fflush(stdout);
  }

  const bool print_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> waiting_;
  int64_t in_flight_ = 0;
  int64_t outputs_ = 0;
  Clock::time_point last_output_{};
  std::vector<double> latencies_;
};

void OnMessage(struct mosquitto*, void* watch, const struct mosquitto_message* message) {
  static_cast<Watch*>(watch)->Received(
      message->topic, std::string_view(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)));
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

// Realistic values: each device's tags walk around their own level.
class Values {
 public:
  Values(int devices, size_t tags) : levels_(static_cast<size_t>(devices) * tags), tags_(tags) {
    for (auto& level : levels_) level = std::uniform_real_distribution<double>(10, 100)(random_);
  }
  double Next(int device, size_t tag) {
    double& level = levels_[static_cast<size_t>(device) * tags_ + tag];
    level += std::normal_distribution<double>(0, 0.5)(random_);
    return static_cast<double>(static_cast<int64_t>(level * 100)) / 100;
  }

 private:
  std::mt19937_64 random_{std::random_device{}()};
  std::vector<double> levels_;
  size_t tags_;
};

}  // namespace

bool Run(const Options& options, Summary& summary) {
  mosquitto_lib_init();
  Watch watch(options.print);
  struct mosquitto* mosq = mosquitto_new(nullptr, true, &watch);
  if (mosq == nullptr) return false;
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(mosq, &OnMessage);
  int rc = mosquitto_connect(mosq, options.host.c_str(), options.port, 60);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "driver-sim: cannot connect to %s:%d: %s\n", options.host.c_str(), options.port,
                 mosquitto_strerror(rc));
    mosquitto_destroy(mosq);
    return false;
  }
  std::string base = "data/" + options.project + "/" + options.model + "/";
  if (options.watch) {
    std::string filter = base + "#";
    mosquitto_subscribe(mosq, nullptr, filter.c_str(), 0);
  }
  mosquitto_loop_start(mosq);

  Values values(options.devices, options.tags.size());
  auto start = Clock::now();
  auto next_progress = start + std::chrono::seconds(1);
  int64_t last_sent = 0, last_outputs = 0;
  std::string payload;
  for (int64_t i = 0;; ++i) {
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - start).count();
    if ((options.count > 0 && i >= options.count) || (options.duration > 0 && elapsed >= options.duration)) break;
    if (now >= next_progress) {
      int64_t outputs = watch.outputs();
      std::fprintf(stderr, "driver-sim: sent %lld (%lld msg/s)%s\n", static_cast<long long>(i),
                   static_cast<long long>(i - last_sent),
                   options.watch ? (", outputs " + std::to_string(outputs) + " (" +
                                    std::to_string(outputs - last_outputs) + "/s)")
                                       .c_str()
                                 : "");
      last_sent = i;
      last_outputs = outputs;
      next_progress += std::chrono::seconds(1);
    }
    if (options.rate > 0) {
      auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / options.rate));
      if (due > now) std::this_thread::sleep_until(due);
    }
    if (options.watch && options.window > 0) watch.WaitForRoom(options.window);

    int device = static_cast<int>(i % options.devices);
    std::string device_id = options.device_prefix + std::to_string(device + 1);
    payload.assign(kInputStart);
    for (size_t t = 0; t < options.tags.size(); ++t) {
      payload += (t == 0 ? "\"" : ",\"") + options.tags[t] + "\":";
      json::AppendNumber(payload, values.Next(device, t));
    }
    int64_t time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    payload += "},\"time\":" + std::to_string(time_ms) + "}";
    std::string topic = base + device_id;
    if (options.watch) watch.Sent(device_id);
    rc = mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) std::fprintf(stderr, "driver-sim: publish: %s\n", mosquitto_strerror(rc));
    summary.sent = i + 1;
  }
  auto sent_end = Clock::now();
  if (options.watch) watch.Drain(options.drain);
  summary.outputs = watch.outputs();
  auto end = options.watch && summary.outputs > 0 ? std::max(sent_end, watch.last_output()) : sent_end;
  summary.seconds = std::chrono::duration<double>(end - start).count();
  auto latencies = watch.latencies();
  summary.p50_ms = Percentile(latencies, 0.50);
  summary.p99_ms = Percentile(latencies, 0.99);

  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return true;
}

}  // namespace computed::driver_sim
