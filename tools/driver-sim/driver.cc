/*
 * Sends made-up device inputs to an MQTT or AMQP broker and measures how long their outputs take
 * to come back. The thread in Run builds and publishes the inputs, while messages arrive on a
 * network thread through one receiver callback, which drops inputs, logs the rest and passes those
 * under data/ to Watch. Watch pairs outputs with inputs per device and holds the sender back when
 * too many are open. Watch and Log are shared by both threads, each behind its own mutex, and must
 * outlive the transport, whose callback refers to them.
 */
#include "driver-sim/driver.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "json/reader.h"
#include "json/writer.h"

namespace computed::driver_sim {

// Ends the send loop in Run when set, and skips the wait for outstanding outputs. Run does not
// clear it, so a later Run would send nothing.
std::atomic<bool> stop{false};

namespace {

using Clock = std::chrono::steady_clock;

// Every input begins so; any other message on the topics is an output.
constexpr std::string_view kInputStart = R"({"fields":{)";

// The outputs seen, with each device's inputs waiting for their output.
class Watch {
 public:
  explicit Watch(bool print) : print_(print) {}

  // Must come before the input is published, since its output can reach the network thread before
  // the publish call returns.
  void Sent(const std::string& device) {
    std::lock_guard lock(mutex_);
    waiting_[device].push_back(Clock::now());
    ++in_flight_;
  }

  // An input the broker did not take: no output to wait for.
  void Unsent(const std::string& device) {
    std::lock_guard lock(mutex_);
    auto& waiting = waiting_[device];
    // The sender has just added this input, so it is the newest and comes off the back; those in
    // front still wait for their outputs.
    if (!waiting.empty()) waiting.pop_back();
    --in_flight_;
  }

  void Received(const std::string& topic, std::string_view payload) {
    // Taken before the lock, so that waiting for the mutex does not count as latency.
    auto now = Clock::now();
    // data/<project>/<model>/<device>
    size_t third = topic.find('/', topic.find('/', topic.find('/') + 1) + 1);
    // In data/p/m/d7 the third slash is at index 8 and the device is d7.
    std::string device = third == std::string::npos ? topic : topic.substr(third + 1);
    {
      std::lock_guard lock(mutex_);
      ++outputs_;
      last_output_ = now;
      auto it = waiting_.find(device);
      // The oldest waiting input of the device is taken as the cause: inputs at 0 and 10 ms with
      // outputs at 4 and 15 ms give latencies of 4 and 5 ms. An output with nothing waiting is
      // counted but gives no latency.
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
    // An input whose output never comes stays counted, so a window full of lost ones would block
    // for good without the time limit; with it about one input a second still goes out.
    changed_.wait_for(lock, std::chrono::seconds(1), [&] { return in_flight_ < window; });
  }
  // Waits until every input has its output, at most `seconds`.
  void Drain(double seconds) {
    std::unique_lock lock(mutex_);
    // Tests for zero or less because Unsent lowers the count even when the device's queue is
    // already empty.
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return in_flight_ <= 0; });
  }

  int64_t outputs() {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  // Holds the clock's epoch until the first output, so Run looks at the output count before using
  // it.
  Clock::time_point last_output() {
    std::lock_guard lock(mutex_);
    return last_output_;
  }
  // A copy made under the lock, so the caller can work on it while outputs still arrive.
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  // Prints a line such as output d7 a=1 b=2. A payload that is not a JSON object with an object
  // under fields gives the device alone.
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

// Picks the element at index p times n, cut to a whole number and held at n - 1: of 10 values,
// 0.50 gives index 5 and 0.99 gives index 9. The vector is taken by value because nth_element
// reorders it; an empty one gives 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

// Realistic values: each device's tags walk around their own level.
class Values {
 public:
  // Levels lie in one flat array, a row of tags per device: with 3 tags, tag 1 of device 2 is at
  // index 7. There is no lock, so only the sending thread may use this.
  Values(int devices, size_t tags) : levels_(static_cast<size_t>(devices) * tags), tags_(tags) {
    for (auto& level : levels_) level = std::uniform_real_distribution<double>(10, 100)(random_);
  }
  double Next(int device, size_t tag) {
    double& level = levels_[static_cast<size_t>(device) * tags_ + tag];
    level += std::normal_distribution<double>(0, 0.5)(random_);
    // Cuts only the returned copy to two decimals, so 42.678 goes out as 42.67; the stored level
    // keeps its full precision and small steps still add up.
    return static_cast<double>(static_cast<int64_t>(level * 100)) / 100;
  }

 private:
  std::mt19937_64 random_{std::random_device{}()};
  std::vector<double> levels_;
  size_t tags_;
};


// Wall-clock time for payloads and the log. Intervals are measured with the steady Clock instead,
// which a change of the system time does not move.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The run's log (see driver.h), written from the network threads and the
// sender; buffered, complete once closed.
class Log {
 public:
  explicit Log(const std::string& path) {
    if (path.empty()) return;
    file_ = std::fopen(path.c_str(), "w");
    // The run goes on without a log: file_ stays null and the writing methods return at once.
    if (file_ == nullptr) std::fprintf(stderr, "driver-sim: cannot write %s\n", path.c_str());
  }
  ~Log() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // Needs no lock, as file_ is set in the constructor and not changed until the destructor.
  bool on() const { return file_ != nullptr; }
  void Input(bool sent, const std::string& device, int64_t seq) {
    if (file_ == nullptr) return;
    std::lock_guard lock(mutex_);
    std::fprintf(file_, "%s %lld %s %lld\n", sent ? "in" : "unsent", static_cast<long long>(NowMs()),
                 device.c_str(), static_cast<long long>(seq));
  }
  void Flush() {
    if (file_ == nullptr) return;
    std::lock_guard lock(mutex_);
    std::fflush(file_);
  }
  void Message(const std::string& topic, std::string_view payload) {
    if (file_ == nullptr) return;
    std::lock_guard lock(mutex_);
    // The payload has no terminating zero, hence the explicit length; output still stops at a zero
    // byte inside it.
    std::fprintf(file_, "msg %lld %s %.*s\n", static_cast<long long>(NowMs()), topic.c_str(),
                 static_cast<int>(payload.size()), payload.data());
  }

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
};

// Called with each message received: its topic with '/' and its payload.
using Receiver = std::function<void(const std::string& topic, std::string_view payload)>;

// Run calls Start once, Publish from its own thread, then Close. The receiver is called on a
// network thread, and no longer once Close has returned.
class Transport {
 public:
  virtual ~Transport() = default;
  // Connects, subscribes to `filters` (MQTT topic filters) and starts
  // receiving; false, with a line on standard error, when it cannot.
  virtual bool Start(const std::vector<std::string>& filters) = 0;
  // Hands one input to the broker; false when the connection did not take it.
  virtual bool Publish(const std::string& device_id, const std::string& payload) = 0;
  virtual void Close() = 0;
};

// Relies on the mosquitto client's own thread, which receives, reconnects and calls the two static
// callbacks. The options are held by reference and must outlive the transport.
class MqttTransport : public Transport {
 public:
  MqttTransport(const Options& options, Receiver receiver)
      : options_(options), receiver_(std::move(receiver)),
        base_("data/" + options.project + "/" + options.model + "/") {}
  ~MqttTransport() override {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  }

  bool Start(const std::vector<std::string>& filters) override {
    // Stored before connecting, as OnConnect reads the filters on the network thread.
    filters_ = filters;
    // A null id lets the library choose one, which it allows only with a clean session. The last
    // argument comes back to the callbacks as self.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) return false;
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(mosq_, &OnMessage);
    mosquitto_connect_callback_set(mosq_, &OnConnect);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    int rc = mosquitto_connect(mosq_, options_.host.c_str(), options_.port, 60);
    if (rc != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "driver-sim: cannot connect to %s:%d: %s\n", options_.host.c_str(), options_.port,
                   mosquitto_strerror(rc));
      return false;
    }
    // The broker's answer to the connection arrives on this new thread, in OnConnect, which then
    // subscribes.
    mosquitto_loop_start(mosq_);
    return true;
  }

  bool Publish(const std::string& device_id, const std::string& payload) override {
    std::string topic = base_ + device_id;
    // Sent with QoS 0: success means that the client took the message, not that the broker or a
    // subscriber received it.
    int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                               false);
    return rc == MOSQ_ERR_SUCCESS;
  }

  void Close() override {
    // Disconnecting comes first, because loop_stop without force waits for the network thread,
    // which ends only once a disconnect was requested.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
  }

 private:
  // Subscriptions go with the session: made again on every connection.
  static void OnConnect(struct mosquitto* mosq, void* self, int rc) {
    if (rc != 0) return;
    for (const auto& filter : static_cast<MqttTransport*>(self)->filters_) {
      mosquitto_subscribe(mosq, nullptr, filter.c_str(), 0);
    }
  }
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    // The view points into memory that the library frees after the callback, so a receiver that
    // keeps the payload must copy it.
    static_cast<MqttTransport*>(self)->receiver_(
        message->topic,
        std::string_view(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)));
  }

  const Options& options_;
  Receiver receiver_;
  const std::string base_;
  std::vector<std::string> filters_;
  struct mosquitto* mosq_ = nullptr;
};

// Borrows the text without copying it, so the string behind it must live until the call that uses
// it has returned.
amqp_bytes_t Bytes(std::string_view text) { return amqp_bytes_t{text.size(), const_cast<char*>(text.data())}; }

// One AMQP connection with channel 1 open and the exchange declared as the
// service declares it (durable topic exchange); empty when that failed.
class AmqpLink {
 public:
  ~AmqpLink() { Drop(); }

  // When this returns, state_ is non-null exactly if it succeeded, because every failed step goes
  // through Fail, which destroys the connection. Calling it on an open link starts afresh.
  bool Open(const Options& options, std::string& error) {
    Drop();
    state_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    if (socket == nullptr) return Fail("cannot create a socket", error);
    timeval timeout{5, 0};
    int status = amqp_socket_open_noblock(socket, options.host.c_str(), options.port, &timeout);
    if (status != AMQP_STATUS_OK) return Fail(amqp_error_string2(status), error);
    if (!Check(amqp_login(state_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login", error)) {
      return false;
    }
    amqp_channel_open(state_, 1);
    if (!Check(amqp_get_rpc_reply(state_), "channel open", error)) return false;
    amqp_exchange_declare(state_, 1, Bytes(options.exchange), amqp_cstring_bytes("topic"), 0, /*durable=*/1,
                          /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
    return Check(amqp_get_rpc_reply(state_), "exchange declare", error);
  }

  // On failure this also drops the link, so callers only pass the false on. The text names the
  // step, as in "login: refused by the broker".
  bool Check(const amqp_rpc_reply_t& reply, const char* step, std::string& error) {
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      return Fail(std::string(step) + ": " + amqp_error_string2(reply.library_error), error);
    }
    return Fail(std::string(step) + ": refused by the broker", error);
  }

  // Frees the connection without a closing handshake, so it also works when the broker is already
  // gone; a repeated call does nothing.
  void Drop() {
    if (state_ == nullptr) return;
    amqp_destroy_connection(state_);
    state_ = nullptr;
  }

  amqp_connection_state_t state() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  bool Fail(const std::string& why, std::string& error) {
    error = why;
    Drop();
    return false;
  }

  amqp_connection_state_t state_ = nullptr;
};

// Publishes on one connection (the sender's thread) and consumes on another
// (its own thread) from an exclusive auto-delete queue bound to the
// exchange; both reconnect by themselves after the broker went away.
class RabbitTransport : public Transport {
 public:
  RabbitTransport(const Options& options, Receiver receiver)
      : options_(options), receiver_(std::move(receiver)),
        base_("data." + options.project + "." + options.model + ".") {}
  ~RabbitTransport() override { Close(); }

  bool Start(const std::vector<std::string>& filters) override {
    std::string error;
    if (!publisher_.Open(options_, error)) {
      std::fprintf(stderr, "driver-sim: cannot connect to %s:%d: %s\n", options_.host.c_str(), options_.port,
                   error.c_str());
      return false;
    }
    last_attempt_ = std::chrono::steady_clock::now();
    // With nothing to listen for no consumer thread is started, which Close allows for by asking
    // joinable.
    if (filters.empty()) return true;
    for (const auto& filter : filters) patterns_.push_back(Pattern(filter));
    std::promise<std::string> ready;
    auto started = ready.get_future();
    // The thread borrows the local promise, so Start has to wait for its result, an empty text on
    // success, before returning. patterns_ is complete by now and not changed again, so the thread
    // reads it without a lock.
    consumer_ = std::thread([this, &ready] { Consume(&ready); });
    error = started.get();
    if (!error.empty()) {
      std::fprintf(stderr, "driver-sim: cannot consume from %s:%d: %s\n", options_.host.c_str(), options_.port,
                   error.c_str());
      return false;
    }
    return true;
  }

  bool Publish(const std::string& device_id, const std::string& payload) override {
    if (!publisher_) {
      auto now = std::chrono::steady_clock::now();
      // Opening can block for seconds, so it is tried at most every half second; inputs in between
      // are refused at once and Run counts them as not taken.
      if (now - last_attempt_ < std::chrono::milliseconds(500)) return false;
      last_attempt_ = now;
      std::string error;
      if (!publisher_.Open(options_, error)) return false;
    }
    std::string key = base_ + device_id;
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.content_type = amqp_cstring_bytes("text/plain");
    properties.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
    int status = amqp_basic_publish(publisher_.state(), 1, Bytes(options_.exchange), Bytes(key), 0, 0, &properties,
                                    Bytes(payload));
    // The broker's answers (a close, mostly) are not read here; a
    // connection it closed fails the next write.
    if (status == AMQP_STATUS_OK) return true;
    // The next call may open a new connection; this input is not sent again.
    publisher_.Drop();
    return false;
  }

  void Close() override {
    // Set before the join, as the consumer looks at it between its short waits. The destructor's
    // call after an earlier Close finds nothing left to do.
    closing_ = true;
    if (consumer_.joinable()) consumer_.join();
    publisher_.Drop();
  }

 private:
  // An MQTT filter as a binding pattern: levels joined by '.', '+' as '*'.
  static std::string Pattern(std::string filter) {
    // The # wildcard is the same on both sides, so data/p/+/# becomes data.p.*.#.
    for (char& c : filter) {
      if (c == '/') c = '.';
      else if (c == '+') c = '*';
    }
    return filter;
  }

  // The queue is exclusive and goes with its connection, so each reconnect has to declare, bind
  // and consume again. Messages published in between do not reach this consumer.
  bool Subscribe(AmqpLink& link, std::string& error) {
    if (!link.Open(options_, error)) return false;
    amqp_queue_declare_ok_t* declared = amqp_queue_declare(link.state(), 1, amqp_empty_bytes, 0, /*durable=*/0,
                                                           /*exclusive=*/1, /*auto_delete=*/1, amqp_empty_table);
    // Must precede the use of declared, which is null when the call failed.
    if (!link.Check(amqp_get_rpc_reply(link.state()), "queue declare", error)) return false;
    // The empty name above lets the broker choose one. It is copied because it lies in the
    // connection's memory, which later calls may reuse.
    std::string queue(static_cast<const char*>(declared->queue.bytes), declared->queue.len);
    for (const auto& pattern : patterns_) {
      amqp_queue_bind(link.state(), 1, Bytes(queue), Bytes(options_.exchange), Bytes(pattern), amqp_empty_table);
      if (!link.Check(amqp_get_rpc_reply(link.state()), "queue bind", error)) return false;
    }
    amqp_basic_consume(link.state(), 1, Bytes(queue), amqp_empty_bytes, 0, /*no_ack=*/1, /*exclusive=*/1,
                       amqp_empty_table);
    return link.Check(amqp_get_rpc_reply(link.state()), "consume", error);
  }

  // Runs on the consumer thread, the only one to touch this link. ready must not be used after
  // set_value, since Start may then return and end the promise.
  void Consume(std::promise<std::string>* ready) {
    AmqpLink link;
    std::string error;
    bool ok = Subscribe(link, error);
    ready->set_value(ok ? "" : error);
    // Only a failure of the first subscription ends the thread, and Start reports it; later ones
    // are retried after half a second until Close.
    if (!ok) return;
    while (!closing_) {
      if (!link) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!Subscribe(link, error)) continue;
      }
      // Gives back the memory of frames already handled, which would otherwise pile up over a long
      // run.
      amqp_maybe_release_buffers(link.state());
      // 200 ms, so that closing_ is seen soon even when no message comes.
      timeval wait{0, 200'000};
      amqp_envelope_t envelope;
      amqp_rpc_reply_t reply = amqp_consume_message(link.state(), &envelope, &wait, 0);
      if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
        std::string topic(static_cast<const char*>(envelope.routing_key.bytes), envelope.routing_key.len);
        // Back to the form Watch and the log use: data.p.m.d7 becomes data/p/m/d7.
        for (char& c : topic) {
          if (c == '.') c = '/';
        }
        receiver_(topic, std::string_view(static_cast<const char*>(envelope.message.body.bytes),
                                          envelope.message.body.len));
        // Only after the receiver has returned, as its payload view points into the envelope.
        amqp_destroy_envelope(&envelope);
        continue;
      }
      if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) continue;
      // A frame other than a delivery is waiting and has to be read here before consuming can go
      // on. Only a close of the connection or channel, or a failed read, leads on to dropping the
      // link.
      if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        amqp_frame_t frame;
        timeval now{0, 0};
        if (amqp_simple_wait_frame_noblock(link.state(), &frame, &now) == AMQP_STATUS_OK &&
            (frame.frame_type != AMQP_FRAME_METHOD || (frame.payload.method.id != AMQP_CONNECTION_CLOSE_METHOD &&
                                                       frame.payload.method.id != AMQP_CHANNEL_CLOSE_METHOD))) {
          continue;
        }
      }
      link.Drop();  // gone: subscribe again on a new connection
    }
  }

  const Options& options_;
  Receiver receiver_;
  const std::string base_;
  std::vector<std::string> patterns_;
  AmqpLink publisher_;
  std::chrono::steady_clock::time_point last_attempt_;
  std::atomic<bool> closing_{false};
  std::thread consumer_;
};

}  // namespace

// Returns false only when the transport cannot start. With neither count nor duration above zero
// it runs until stop is set.
bool Run(const Options& options, Summary& summary) {
  mosquitto_lib_init();
  Watch watch(options.print);
  Log log(options.log);
  Receiver receiver = [&](const std::string& topic, std::string_view payload) {
    // The filter on the model's topics also matches what this run publishes, so its own inputs
    // come back and are recognised by their start.
    if (payload.starts_with(kInputStart)) return;
    log.Message(topic, payload);
    // Topics in listen may lie outside data/; their messages are logged but not counted as
    // outputs.
    if (topic.starts_with("data/")) watch.Received(topic, payload);
  };
  std::string base = "data/" + options.project + "/" + options.model + "/";
  std::vector<std::string> filters;
  if (options.watch || log.on()) filters.push_back(base + "#");
  filters.insert(filters.end(), options.listen.begin(), options.listen.end());
  std::unique_ptr<Transport> transport;
  if (options.broker == Broker::kRabbitMQ) {
    transport = std::make_unique<RabbitTransport>(options, receiver);
  } else {
    transport = std::make_unique<MqttTransport>(options, receiver);
  }
  if (!transport->Start(filters)) {
    mosquitto_lib_cleanup();
    return false;
  }

  Values values(options.devices, options.tags.size());
  auto start = Clock::now();
  auto next_progress = start + std::chrono::seconds(1);
  int64_t last_sent = 0, last_outputs = 0, unsent = 0;
  std::string payload;
  for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - start).count();
    if ((options.count > 0 && i >= options.count) || (options.duration > 0 && elapsed >= options.duration)) break;
    if (now >= next_progress) {
      int64_t outputs = watch.outputs();
      std::fprintf(stderr, "driver-sim: sent %lld (%lld msg/s)%s%s\n", static_cast<long long>(summary.sent),
                   static_cast<long long>(summary.sent - last_sent),
                   options.watch ? (", outputs " + std::to_string(outputs) + " (" +
                                    std::to_string(outputs - last_outputs) + "/s)")
                                       .c_str()
                                 : "",
                   unsent > 0 ? (", not taken " + std::to_string(unsent)).c_str() : "");
      last_sent = summary.sent;
      last_outputs = outputs;
      log.Flush();
      next_progress += std::chrono::seconds(1);
    }
    if (!options.send) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (options.rate > 0) {
      // Due times count from the start, so after a delay inputs follow without sleeping until the
      // pace is met again. At a rate of 200, input 400 is due after 2 s.
      auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / options.rate));
      if (due > now) std::this_thread::sleep_until(due);
    }
    // Done before the payload is built, so that its time does not include this wait.
    if (options.watch && options.window > 0) watch.WaitForRoom(options.window);

    // Devices take turns: with 3 devices and first_device 10, input 7 goes to device 1, whose id
    // ends in 11.
    int device = static_cast<int>(i % options.devices);
    std::string device_id = options.device_prefix + std::to_string(device + options.first_device);
    payload.assign(kInputStart);
    for (size_t t = 0; t < options.tags.size(); ++t) {
      payload += (t == 0 ? "\"" : ",\"") + options.tags[t] + "\":";
      json::AppendNumber(payload, values.Next(device, t));
    }
    // Follows the attempts, so an input that was not taken leaves a gap in the numbers.
    const int64_t seq = options.seq ? options.seq_start + i : 0;
    // Added while the fields object is still open, so it travels as one more field.
    if (options.seq) payload += ",\"seq\":" + std::to_string(seq);
    payload += "},\"time\":" + std::to_string(NowMs()) + "}";
    if (options.watch) watch.Sent(device_id);
    bool sent = transport->Publish(device_id, payload);
    log.Input(sent, device_id, seq);
    if (!sent) {
      ++unsent;
      if (options.watch) watch.Unsent(device_id);
    }
    // i counts attempts from 0: after i = 9 with 2 not taken, 8 were sent.
    summary.sent = i + 1 - unsent;
  }
  auto sent_end = Clock::now();
  if (options.watch && options.send && !stop) watch.Drain(options.drain);
  summary.outputs = watch.outputs();
  // Ends at the last output if that came after sending, so a drain that runs into its limit does
  // not lengthen the measured time.
  auto end = options.watch && summary.outputs > 0 ? std::max(sent_end, watch.last_output()) : sent_end;
  summary.seconds = std::chrono::duration<double>(end - start).count();
  auto latencies = watch.latencies();
  summary.p50_ms = Percentile(latencies, 0.50);
  summary.p99_ms = Percentile(latencies, 0.99);

  // Stops the network thread first; a message that arrived after the figures were read can still
  // be logged. The client is then destroyed before the library is cleaned up.
  transport->Close();
  transport.reset();
  mosquitto_lib_cleanup();
  return true;
}

}  // namespace computed::driver_sim
