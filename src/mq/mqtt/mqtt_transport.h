#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "mq/mq.h"
#include "mq/mqtt/failure_log.h"
#include "util/worker_pool.h"
#include "util/result.h"

namespace computed::mq::mqtt {

// The settings after the zero-value rules.
struct MqttOptions {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  int keep_alive = 60;         // seconds
  int connect_timeout = 20;    // seconds
  int protocol_version = 0;    // MQTT_PROTOCOL_V31 or MQTT_PROTOCOL_V311
  bool order = false;
  std::string client_id;       // empty: the client library picks one
  bool tcp_nodelay = true;     // TCP_NODELAY on the broker connection
  // Pauses between reconnection attempts: the first, doubled after each
  // failed attempt up to the last.
  std::chrono::milliseconds reconnect_delay{1000};
  std::chrono::milliseconds reconnect_delay_max{60000};
};

// ProtocolVersion 0 becomes 4, KeepAlive 0 60 and ConnectTimeout 0 20; a
// ClientIdPrefix is followed by "_" and a fresh object identifier.
MqttOptions ResolveOptions(const config::MqttConfig& config);

// The MQTT transport over libmosquitto. Its network thread reads and writes
// the socket and, after a lost or refused connection, reconnects with
// back-off for as long as the transport is open, whatever the cause;
// failed attempts are logged, rate-limited. Connection events are raised on
// a thread of their own and messages are handed to the handlers on a
// delivery pool (one thread when ordered), so that users may subscribe or
// publish from inside both. The pool is bounded in messages and in bytes:
// when it is full the network thread waits, which holds the broker back
// instead of filling memory.
class MqttTransport final : public MQ, public std::enable_shared_from_this<MqttTransport> {
 public:
  // Threads of the delivery pool when messages need not keep their order.
  static constexpr size_t kConcurrentDeliveryThreads = 8;
  // Messages that may wait for a delivery thread before reading stops.
  static constexpr size_t kDeliveryCapacity = 1024;
  // Bytes of topics and payloads that may wait for a delivery thread.
  static constexpr size_t kDeliveryBytes = 64 << 20;
  // The network thread's buffers for its own deliveries are given back
  // after a message larger than this.
  static constexpr size_t kKeptBufferBytes = 256 << 10;

  // Connects and waits for the broker's answer, at most `connect_timeout`.
  static util::Result<std::shared_ptr<MqttTransport>> Connect(const MqttOptions& options);
  ~MqttTransport() override;

  void Callback(std::shared_ptr<mq::Callback> callback) override;
  util::Status Consume(const util::Context& ctx, const std::vector<std::string>& topic, int split_limit,
                       MessageHandler handler) override;
  // Calls `handler` on the network thread.
  util::Status ConsumeOnNetworkThread(const util::Context& ctx, const std::vector<std::string>& topic,
                                      int split_limit, MessageHandler handler) override;
  util::Status Publish(const util::Context& ctx, const std::vector<std::string>& topic,
                       std::string_view payload) override;
  util::Status UnSubscription(const util::Context& ctx, const std::vector<std::string>& topic) override;

  // Disconnects, allowing 250 milliseconds for work in progress, and stops
  // the threads. Later operations fail.
  void Close();

  // Messages received and not yet handed to a handler, and their bytes.
  size_t QueuedDeliveries() { return deliveries_->Queued(); }
  size_t QueuedDeliveryBytes() { return deliveries_->QueuedBytes(); }

  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

 private:
  struct Route {
    std::string filter;
    int split_limit;
    std::shared_ptr<const MessageHandler> handler;
    bool on_network_thread = false;
  };
  // A packet that waits for the broker's answer.
  struct Pending {
    bool done = false;
    std::optional<util::Error> error;
  };
  enum class Event { kConnect, kLost };

  explicit MqttTransport(const MqttOptions& options);
  util::Status Subscribe(const std::vector<std::string>& topic, int split_limit, MessageHandler handler,
                         bool on_network_thread);

  static void OnConnect(struct mosquitto* mosq, void* self, int rc);
  static void OnDisconnect(struct mosquitto* mosq, void* self, int rc);
  static void OnSubscribe(struct mosquitto* mosq, void* self, int mid, int qos_count, const int* granted_qos);
  static void OnUnsubscribe(struct mosquitto* mosq, void* self, int mid);
  static void OnMessage(struct mosquitto* mosq, void* self, const struct mosquitto_message* message);

  // Sends a packet with `send` (which returns a libmosquitto code and sets
  // the packet id) and waits until `Finish` or a lost connection settles it.
  template <class Send>
  util::Status SendAndWait(Send send);
  void Finish(int mid, std::optional<util::Error> error);
  void FailAllPending(const util::Error& error);
  void Raise(Event event);
  // The network thread: runs the client's loop and reconnects.
  void RunNetwork();
  // Waits `delay` unless the transport closes first; true when closed.
  bool WaitUnlessClosed(std::chrono::milliseconds delay);

  MqttOptions options_;
  struct mosquitto* mosq_ = nullptr;

  std::shared_mutex callbacks_mutex_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::shared_mutex routes_mutex_;
  std::vector<Route> routes_;

  std::mutex pending_mutex_;
  std::condition_variable pending_done_;
  std::unordered_map<int, Pending> pending_;
  std::unordered_map<int, std::optional<util::Error>> finished_early_;
  uint64_t connection_epoch_ = 0;  // moves on every lost connection

  // Connection state, guarded by state_mutex_.
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool connected_ = false;
  bool closed_ = false;
  bool disconnected_ = false;  // after our own disconnect
  std::optional<util::Error> connect_error_;  // of the first connection
  bool first_connect_settled_ = false;

  // Of the network thread alone.
  std::string attempt_failure_;  // why the last attempt failed, to log
  bool ever_connected_ = false;
  std::chrono::milliseconds reconnect_delay_;
  FailureLog reconnect_log_;

  util::WorkerPool events_{1};
  std::unique_ptr<util::WorkerPool> deliveries_;
  std::thread network_;
  std::atomic<bool> network_stop_{false};
  std::once_flag close_once_;
};

}  // namespace computed::mq::mqtt
