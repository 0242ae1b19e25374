#include "mq/mqtt/mqtt_transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "mq/mqtt/object_id.h"
#include "mq/mqtt/topic.h"
#include "util/format.h"

namespace computed::mq::mqtt {
namespace {

constexpr auto kDisconnectGrace = std::chrono::milliseconds(250);
// The longest wait of the network thread in the client's loop; it also
// bounds how long Close waits for a thread whose connection did not end.
constexpr int kLoopTimeoutMs = 250;
// Repeated failed reconnections share a log line this often.
constexpr auto kReconnectLogInterval = std::chrono::seconds(60);
// A refusal in a SUBACK.
constexpr int kSubscriptionRefused = 0x80;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ClientErrorText(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

util::Error ClientError(int rc) {
  util::Error error = util::Errorf("%s", mosquitto_strerror(rc));
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) return error.WithDetail(mq::NotConnected{});
  return error;
}

}  // namespace

MqttOptions ResolveOptions(const config::MqttConfig& config) {
  MqttOptions options;
  options.host = config.Host;
  options.port = static_cast<int>(config.Port);
  options.username = config.Username;
  options.password = config.Password;
  options.keep_alive = config.KeepAlive == 0 ? 60 : static_cast<int>(config.KeepAlive);
  options.connect_timeout = config.ConnectTimeout == 0 ? 20 : static_cast<int>(config.ConnectTimeout);
  uint64_t version = config.ProtocolVersion == 0 ? 4 : config.ProtocolVersion;
  // Levels above 128 carry the bridge flag, which this client cannot send;
  // their level is applied. Any other level leaves the client's default, 4.
  if (version > 128) version &= 0x7f;
  options.protocol_version = version == 3 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311;
  options.order = config.Order;
  options.tcp_nodelay = config.TcpNoDelay;
  if (!config.ClientIdPrefix.empty()) options.client_id = util::Format("%s_%s", config.ClientIdPrefix, NewObjectId());
  return options;
}

MqttTransport::MqttTransport(const MqttOptions& options)
    : options_(options),
      reconnect_delay_(options.reconnect_delay),
      reconnect_log_(kReconnectLogInterval),
      deliveries_(std::make_unique<util::WorkerPool>(options.order ? 1 : kConcurrentDeliveryThreads, kDeliveryCapacity,
                                                     kDeliveryBytes)) {}

MqttTransport::~MqttTransport() {
  Close();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

util::Result<std::shared_ptr<MqttTransport>> MqttTransport::Connect(const MqttOptions& options) {
  InitLibrary();
  std::shared_ptr<MqttTransport> transport(new MqttTransport(options));
  MqttTransport& self = *transport;
  // Clean session: the broker forgets subscriptions when the connection ends.
  self.mosq_ = mosquitto_new(options.client_id.empty() ? nullptr : options.client_id.c_str(), true, &self);
  if (self.mosq_ == nullptr) return util::Errorf("mqtt: cannot create the client");
  mosquitto_int_option(self.mosq_, MOSQ_OPT_PROTOCOL_VERSION, options.protocol_version);
  mosquitto_int_option(self.mosq_, MOSQ_OPT_TCP_NODELAY, options.tcp_nodelay ? 1 : 0);
  if (!options.username.empty()) {
    int rc = mosquitto_username_pw_set(self.mosq_, options.username.c_str(),
                                       options.password.empty() ? nullptr : options.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return ClientError(rc);
  }
  // The network thread is ours (RunNetwork): libmosquitto's own ends for
  // good on some refusals.
  mosquitto_threaded_set(self.mosq_, true);
  mosquitto_connect_callback_set(self.mosq_, &OnConnect);
  mosquitto_disconnect_callback_set(self.mosq_, &OnDisconnect);
  mosquitto_subscribe_callback_set(self.mosq_, &OnSubscribe);
  mosquitto_unsubscribe_callback_set(self.mosq_, &OnUnsubscribe);
  mosquitto_message_callback_set(self.mosq_, &OnMessage);

  std::string address = util::Format("tcp://%s:%d", options.host, options.port);
  int rc = mosquitto_connect_async(self.mosq_, options.host.c_str(), options.port, options.keep_alive);
  if (rc != MOSQ_ERR_SUCCESS) return util::Errorf("mqtt connect %s: %s", address, ClientErrorText(rc));
  self.network_ = std::thread([&self] { self.RunNetwork(); });

  std::unique_lock lock(self.state_mutex_);
  bool settled = self.state_changed_.wait_for(lock, std::chrono::seconds(options.connect_timeout),
                                              [&] { return self.first_connect_settled_; });
  std::optional<util::Error> failure = self.connect_error_;
  lock.unlock();
  if (!settled) failure = util::Errorf("mqtt connect %s: no answer within %d seconds", address, options.connect_timeout);
  if (failure) {
    // The first connection is not retried.
    self.Close();
    return *failure;
  }
  return transport;
}

void MqttTransport::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(state_mutex_);
      closed_ = true;
    }
    state_changed_.notify_all();  // ends a wait between reconnections
    if (mosq_ != nullptr) {
      mosquitto_disconnect(mosq_);
      std::unique_lock lock(state_mutex_);
      state_changed_.wait_for(lock, kDisconnectGrace, [this] { return disconnected_ || !connected_; });
    }
    // First, so that a network thread waiting for room in the pool goes on.
    deliveries_->Stop();
    network_stop_ = true;
    if (network_.joinable()) network_.join();
    FailAllPending(util::Errorf("mqtt: client closed"));
    events_.Stop();
  });
}

bool MqttTransport::WaitUnlessClosed(std::chrono::milliseconds delay) {
  std::unique_lock lock(state_mutex_);
  return state_changed_.wait_for(lock, delay, [this] { return closed_; });
}

void MqttTransport::RunNetwork() {
  while (!network_stop_) {
    int rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
    if (rc == MOSQ_ERR_SUCCESS) continue;
    // The connection ended or an attempt failed; a lost connection has
    // logged its own line. Whatever the cause, try again after a pause.
    if (ever_connected_ && !attempt_failure_.empty()) {
      if (auto line = reconnect_log_.Note(attempt_failure_, FailureLog::Clock::now())) {
        log::Errorf("MQTT 重连错误: %s", *line);
      }
    }
    attempt_failure_.clear();
    if (WaitUnlessClosed(reconnect_delay_)) return;
    reconnect_delay_ = std::min(reconnect_delay_ * 2, options_.reconnect_delay_max);
    rc = mosquitto_reconnect_async(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) attempt_failure_ = ClientErrorText(rc);
  }
}

void MqttTransport::Callback(std::shared_ptr<mq::Callback> callback) {
  std::unique_lock lock(callbacks_mutex_);
  callbacks_.push_back(std::move(callback));
}

void MqttTransport::Raise(Event event) {
  events_.Submit([this, event] {
    std::unique_lock lock(callbacks_mutex_);
    for (const auto& callback : callbacks_) {
      if (event == Event::kConnect) {
        util::Status status = callback->Connect(*this);
        if (status.ok()) continue;
        // A connection can drop again before its Connect event has run; what
        // the callback did then (resubscribing) fails for want of a
        // connection, and the next reconnection's Connect does it again.
        if (status.error().As<mq::NotConnected>() != nullptr) {
          log::Errorf("connect callback err, %s", status.error());
          continue;
        }
        log::Fatalf("connect callback err, %s", status.error());
      } else {
        util::Status status = callback->Lost(*this);
        if (!status.ok()) log::Fatalf("lost callback err, %s", status.error());
      }
    }
  });
}

template <class Send>
util::Status MqttTransport::SendAndWait(Send send) {
  // The answer may come from the network thread before the packet is
  // registered here; it then waits in finished_early_. The lock is not held
  // while sending, so that the network thread never waits for this one.
  // Nor does it wait for room in the delivery pool meanwhile: a handler may
  // be the one waiting here.
  util::WorkerPool::Lift lift(*deliveries_);
  uint64_t epoch;
  {
    std::lock_guard lock(pending_mutex_);
    epoch = connection_epoch_;
  }
  int mid = 0;
  int rc = send(&mid);
  if (rc != MOSQ_ERR_SUCCESS) return ClientError(rc);
  std::unique_lock lock(pending_mutex_);
  std::optional<util::Error> error;
  if (auto early = finished_early_.find(mid); early != finished_early_.end()) {
    error = std::move(early->second);
    finished_early_.erase(early);
  } else if (epoch != connection_epoch_) {
    // The packet went with the connection.
    return util::Errorf("mqtt: connection lost").WithDetail(mq::NotConnected{});
  } else {
    auto it = pending_.try_emplace(mid).first;
    pending_done_.wait(lock, [&] { return it->second.done; });
    error = std::move(it->second.error);
    pending_.erase(it);
  }
  if (error) return *error;
  return util::Ok();
}

void MqttTransport::Finish(int mid, std::optional<util::Error> error) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(mid);
  if (it == pending_.end()) {
    finished_early_[mid] = std::move(error);
    return;
  }
  if (it->second.done) return;
  it->second.done = true;
  it->second.error = std::move(error);
  pending_done_.notify_all();
}

void MqttTransport::FailAllPending(const util::Error& error) {
  std::lock_guard lock(pending_mutex_);
  ++connection_epoch_;
  for (auto& [mid, pending] : pending_) {
    if (pending.done) continue;
    pending.done = true;
    pending.error = error;
  }
  pending_done_.notify_all();
}

util::Status MqttTransport::Consume(const util::Context&, const std::vector<std::string>& topic, int split_limit,
                                    MessageHandler handler) {
  return Subscribe(topic, split_limit, std::move(handler), false);
}

util::Status MqttTransport::ConsumeOnNetworkThread(const util::Context&, const std::vector<std::string>& topic,
                                                   int split_limit, MessageHandler handler) {
  return Subscribe(topic, split_limit, std::move(handler), true);
}

util::Status MqttTransport::Subscribe(const std::vector<std::string>& topic, int split_limit, MessageHandler handler,
                                      bool on_network_thread) {
  std::string filter = JoinTopic(topic);
  {
    // Registered first so that no message of the new subscription is missed.
    std::unique_lock lock(routes_mutex_);
    std::erase_if(routes_, [&](const Route& route) { return route.filter == filter; });
    routes_.push_back(
        Route{filter, split_limit, std::make_shared<const MessageHandler>(std::move(handler)), on_network_thread});
  }
  util::Status status = SendAndWait([&](int* mid) { return mosquitto_subscribe(mosq_, mid, filter.c_str(), 0); });
  if (!status.ok()) {
    std::unique_lock lock(routes_mutex_);
    std::erase_if(routes_, [&](const Route& route) { return route.filter == filter; });
  }
  return status;
}

util::Status MqttTransport::Publish(const util::Context&, const std::vector<std::string>& topic,
                                    std::string_view payload) {
  std::string name = JoinTopic(topic);
  // The message is handed over once the client has queued it for its network
  // thread; with QoS 0 nothing else comes back. Waiting for the socket write
  // as well would cost a thread round trip per message, which measured at
  // several times the client's CPU per message.
  int rc = mosquitto_publish(mosq_, nullptr, name.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  if (rc != MOSQ_ERR_SUCCESS) return ClientError(rc);
  return util::Ok();
}

util::Status MqttTransport::UnSubscription(const util::Context&, const std::vector<std::string>& topic) {
  std::string filter = JoinTopic(topic);
  {
    std::unique_lock lock(routes_mutex_);
    std::erase_if(routes_, [&](const Route& route) { return route.filter == filter; });
  }
  return SendAndWait([&](int* mid) { return mosquitto_unsubscribe(mosq_, mid, filter.c_str()); });
}

// ----- callbacks of the network thread --------------------------------------

void MqttTransport::OnConnect(struct mosquitto*, void* data, int rc) {
  auto* self = static_cast<MqttTransport*>(data);
  {
    std::lock_guard lock(self->state_mutex_);
    if (!self->first_connect_settled_) {
      self->first_connect_settled_ = true;
      if (rc != 0) self->connect_error_ = util::Errorf("%s", mosquitto_connack_string(rc));
    }
    if (rc == 0) self->connected_ = true;
    self->state_changed_.notify_all();
  }
  if (rc != 0) {
    // The network thread logs it and tries again later.
    self->attempt_failure_ = mosquitto_connack_string(rc);
    return;
  }
  auto& metrics = metrics::Service();
  if (self->ever_connected_) metrics.broker_reconnections.Inc();
  metrics.broker_connected.Set(1);
  self->ever_connected_ = true;
  self->reconnect_delay_ = self->options_.reconnect_delay;
  self->reconnect_log_.Reset();
  log::Infof("MQTT 已经连接");
  self->Raise(Event::kConnect);
}

void MqttTransport::OnDisconnect(struct mosquitto*, void* data, int rc) {
  auto* self = static_cast<MqttTransport*>(data);
  util::Error cause = rc == MOSQ_ERR_ERRNO ? util::Errorf("%s", std::strerror(errno)) : ClientError(rc);
  // A refusal has noted its own reason; our own disconnect is no failure.
  if (rc != MOSQ_ERR_SUCCESS && self->attempt_failure_.empty()) self->attempt_failure_ = cause.Text();
  bool lost = false;
  {
    std::lock_guard lock(self->state_mutex_);
    if (!self->first_connect_settled_) {
      self->first_connect_settled_ = true;
      self->connect_error_ = util::Errorf("mqtt connect tcp://%s:%d: %s", self->options_.host, self->options_.port,
                                          cause.Text());
    }
    lost = self->connected_ && rc != MOSQ_ERR_SUCCESS;
    self->connected_ = false;
    metrics::Service().broker_connected.Set(0);
    if (rc == MOSQ_ERR_SUCCESS) self->disconnected_ = true;
    self->state_changed_.notify_all();
  }
  // Packets in flight are gone with the connection.
  self->FailAllPending((lost ? util::Errorf("mqtt: connection lost: %s", cause.Text()) : util::Errorf("mqtt: not connected"))
                           .WithDetail(mq::NotConnected{}));
  if (!lost) return;
  self->attempt_failure_.clear();  // the lost line says it
  log::Errorf("MQTT Lost错误: %s", cause);
  self->Raise(Event::kLost);
}

void MqttTransport::OnSubscribe(struct mosquitto*, void* data, int mid, int qos_count, const int* granted_qos) {
  std::optional<util::Error> error;
  if (qos_count < 1 || granted_qos[0] == kSubscriptionRefused) error = util::Errorf("mqtt: subscription refused");
  static_cast<MqttTransport*>(data)->Finish(mid, std::move(error));
}

void MqttTransport::OnUnsubscribe(struct mosquitto*, void* data, int mid) {
  static_cast<MqttTransport*>(data)->Finish(mid, std::nullopt);
}

void MqttTransport::OnMessage(struct mosquitto*, void* data, const struct mosquitto_message* message) {
  auto* self = static_cast<MqttTransport*>(data);
  const std::string_view payload_bytes(static_cast<const char*>(message->payload),
                                       static_cast<size_t>(message->payloadlen));
  // Handlers called here, after the routes' lock is let go (one may block
  // to hold deliveries back); the network thread's own buffers are reused.
  thread_local std::vector<std::pair<std::shared_ptr<const MessageHandler>, int>> here;
  here.clear();
  std::shared_ptr<const std::string> topic, payload;  // shared by the pool's deliveries
  {
    std::shared_lock lock(self->routes_mutex_);
    for (const Route& route : self->routes_) {
      bool matches = false;
      if (mosquitto_topic_matches_sub(route.filter.c_str(), message->topic, &matches) != MOSQ_ERR_SUCCESS ||
          !matches) {
        continue;
      }
      if (route.on_network_thread) {
        here.emplace_back(route.handler, route.split_limit);
        continue;
      }
      if (!topic) {
        topic = std::make_shared<const std::string>(message->topic);
        payload = std::make_shared<const std::string>(payload_bytes);
      }
      self->deliveries_->Submit(
          [handler = route.handler, limit = route.split_limit, topic, payload] {
            (*handler)(*topic, SplitTopic(*topic, limit), *payload);
          },
          topic->size() + payload->size());
    }
  }
  if (here.empty()) return;
  thread_local std::string topic_text, payload_text;
  thread_local std::vector<std::string> parts;
  topic_text.assign(message->topic);
  payload_text.assign(payload_bytes);
  for (const auto& [handler, limit] : here) {
    SplitTopicInto(topic_text, limit, parts);
    (*handler)(topic_text, parts, payload_text);
  }
  here.clear();  // the handlers are not kept past their delivery
  // One large message must not keep its size on this thread for good.
  if (payload_text.capacity() > kKeptBufferBytes) std::string().swap(payload_text);
  if (topic_text.capacity() > kKeptBufferBytes) std::string().swap(topic_text);
}

}  // namespace computed::mq::mqtt
