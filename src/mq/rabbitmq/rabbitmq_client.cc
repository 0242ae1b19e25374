#include "mq/rabbitmq/rabbitmq_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "mq/rabbitmq/amqp_connection.h"
#include "mq/rabbitmq/delivery_queue.h"
#include "mq/rabbitmq/routing_key.h"
#include "util/format.h"

namespace computed::mq::rabbitmq {
namespace {

using namespace std::chrono_literals;

// Publications of one thread share one channel; threads share these slots.
constexpr size_t kPublishChannels = 16;
// The reader looks at the connection at least this often, which keeps the
// heartbeats going while nothing arrives.
constexpr int kReadIntervalMs = 100;
// Deliveries read under the lock in one go.
constexpr int kReadBatch = 64;
constexpr auto kFirstBackOff = 200ms;
constexpr auto kMaxBackOff = 10s;

// A text of the context, else the configured one; "" when neither is set.
std::string ContextOr(const util::Context& ctx, util::ContextKey key, const std::string& configured) {
  std::string text = ctx.Text(key);
  return text.empty() ? configured : text;
}

class RabbitMQClient final : public MQ {
 public:
  explicit RabbitMQClient(config::RabbitMQConfig config) : config_(std::move(config)) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~RabbitMQClient() override {
    Close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  util::Status Start() {
    auto connection = AmqpConnection::Open(config_);
    if (!connection.ok()) {
      return util::Error::Wrap(connection.error(),
                               util::Format("创建AMQP客户端错误: %+v", connection.error()));
    }
    connection_ = std::move(*connection);
    metrics::Service().broker_connected.Set(1);
    reader_ = std::thread([this] { Read(); });
    return util::Ok();
  }

  void Close() {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lock(stop_mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    Wake();
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    {
      std::lock_guard lock(mu_);
      subscriptions = subscriptions_;
    }
    // Stopped first, so that a reader waiting on a full queue comes back.
    for (auto& subscription : subscriptions) subscription->deliveries->Stop();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    if (connection_) {
      if (auto closed = connection_->Close(); !closed.ok()) {
        log::Errorf("rabbitmq close error: %s", closed.error().Text());
      }
      connection_.reset();
      metrics::Service().broker_connected.Set(0);
    }
    subscriptions_.clear();
  }

  void Callback(std::shared_ptr<mq::Callback> callback) override {
    std::lock_guard lock(callbacks_mu_);
    callbacks_.push_back(std::move(callback));
  }

  util::Status Consume(const util::Context& ctx, const std::vector<std::string>& topic, int split_limit,
                       MessageHandler handler) override {
    Binding binding;
    binding.queue = ContextOr(ctx, util::ContextKey::kQueue, config_.Queue);
    if (binding.queue.empty()) return util::Error("context queue not found");
    binding.exchange = ContextOr(ctx, util::ContextKey::kExchange, config_.Exchange);
    if (binding.exchange.empty()) return util::Error("context exchange not found");
    binding.routing_key = JoinRoutingKey(topic);

    auto subscription = std::make_shared<Subscription>();
    subscription->binding = binding;
    subscription->deliveries = std::make_shared<DeliveryQueue>(std::move(handler), split_limit);
    std::vector<std::shared_ptr<Subscription>> replaced;
    util::Status status;
    {
      std::lock_guard lock(mu_);
      status = SubscribeLocked(*subscription);
      if (status.ok()) {
        // The same queue and consumer tag again (a Connect callback that
        // subscribes anew) replace the earlier subscription; the new
        // consumer comes first so the auto-delete queue never goes away.
        replaced = TakeLocked(binding.queue, binding.routing_key);
        for (auto& old : replaced) {
          (void)CancelLocked(*old);
          // Still waiting for the old handler: already acknowledged, so they
          // go to the new one (the reader cannot queue anything meanwhile).
          subscription->deliveries->TakeOver(*old->deliveries);
        }
        subscriptions_.push_back(subscription);
      }
    }
    Wake();  // the declarations may have queued deliveries of other channels
    for (auto& old : replaced) old->deliveries->Stop();
    if (!status.ok()) subscription->deliveries->Stop();
    return status;
  }

  util::Status Publish(const util::Context& ctx, const std::vector<std::string>& topic,
                       std::string_view payload) override {
    std::string exchange = ContextOr(ctx, util::ContextKey::kExchange, config_.Exchange);
    if (exchange.empty()) return util::Error("context exchange not found");
    std::string routing_key = JoinRoutingKey(topic);
    util::Status status;
    {
      std::lock_guard lock(mu_);
      if (!connection_) return NotConnectedLocked();
      auto channel = PublishChannelLocked();
      if (!channel.ok()) {
        status = channel.error();
      } else {
        status = connection_->Publish(*channel, exchange, routing_key, payload);
      }
      if (status.ok() || !connection_->Broken()) return status;
    }
    Wake();  // let the reader see the broken connection at once
    return status;
  }

  util::Status UnSubscription(const util::Context& ctx, const std::vector<std::string>& topic) override {
    std::string routing_key = JoinRoutingKey(topic);
    std::string queue = ContextOr(ctx, util::ContextKey::kQueue, config_.Queue);
    std::vector<std::shared_ptr<Subscription>> cancelled;
    util::Status status;
    {
      std::lock_guard lock(mu_);
      cancelled = TakeLocked(queue, routing_key);
      for (auto& subscription : cancelled) {
        if (auto s = CancelLocked(*subscription); !s.ok() && status.ok()) status = s;
      }
    }
    for (auto& subscription : cancelled) subscription->deliveries->Stop();
    return status;
  }

 private:
  struct Subscription {
    Binding binding;
    std::shared_ptr<DeliveryQueue> deliveries;
    amqp_channel_t channel = 0;  // 0 while not consuming
  };

  // ----- channels (callers hold mu_) -----

  util::Result<amqp_channel_t> OpenChannelLocked() {
    amqp_channel_t channel = 1;
    while (channels_.count(channel) != 0) ++channel;
    if (channel > connection_->ChannelMax()) return util::Error("rabbitmq: no free channel");
    if (auto s = connection_->OpenChannel(channel); !s.ok()) return s.error();
    channels_.insert(channel);
    return channel;
  }

  util::Result<amqp_channel_t> PublishChannelLocked() {
    size_t slot = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kPublishChannels;
    if (publish_channels_[slot] == 0) {
      auto channel = OpenChannelLocked();
      if (!channel.ok()) return channel.error();
      publish_channels_[slot] = *channel;
    }
    return publish_channels_[slot];
  }

  // A channel the broker closed: it is free again and no longer used.
  void ForgetChannelLocked(amqp_channel_t channel, const util::Error& why) {
    channels_.erase(channel);
    for (auto& publish : publish_channels_) {
      if (publish == channel) publish = 0;
    }
    for (auto& subscription : subscriptions_) {
      if (subscription->channel == channel) {
        subscription->channel = 0;
        log::Errorf("rabbitmq subscription %s on queue %s ended: %s", subscription->binding.routing_key,
                    subscription->binding.queue, why.Text());
        return;
      }
    }
    log::Errorf("rabbitmq channel closed: %s", why.Text());
  }

  // ----- subscriptions (callers hold mu_) -----

  util::Status SubscribeLocked(Subscription& subscription) {
    if (!connection_) return NotConnectedLocked();
    auto channel = OpenChannelLocked();
    if (!channel.ok()) return channel.error();
    if (auto s = connection_->Subscribe(*channel, subscription.binding); !s.ok()) {
      // The broker closed the channel with its refusal.
      channels_.erase(*channel);
      return s;
    }
    subscription.channel = *channel;
    return util::Ok();
  }

  // Removes the subscriptions of `routing_key` on `queue` (any queue when empty).
  std::vector<std::shared_ptr<Subscription>> TakeLocked(const std::string& queue, const std::string& routing_key) {
    std::vector<std::shared_ptr<Subscription>> taken;
    std::erase_if(subscriptions_, [&](const std::shared_ptr<Subscription>& subscription) {
      bool match = subscription->binding.routing_key == routing_key &&
                   (queue.empty() || subscription->binding.queue == queue);
      if (match) taken.push_back(subscription);
      return match;
    });
    return taken;
  }

  // Cancels the consumer on the channel that owns it, then closes the channel.
  util::Status CancelLocked(Subscription& subscription) {
    amqp_channel_t channel = std::exchange(subscription.channel, 0);
    if (channel == 0 || !connection_) return util::Ok();
    auto status = connection_->Cancel(channel, subscription.binding.routing_key);
    if (status.ok()) status = connection_->CloseChannel(channel);
    channels_.erase(channel);
    return status;
  }

  util::Error NotConnectedLocked() const {
    util::Error error = last_error_ ? util::Error::Wrap(*last_error_, util::Format("rabbitmq connection lost: %s",
                                                                                   last_error_->Text()))
                                    : util::Error("rabbitmq connection lost");
    return error.WithDetail(mq::NotConnected{});
  }

  // Declares again, backing off, the subscriptions left without a consumer:
  // a re-declaration the broker refused, a channel it closed.
  void ResubscribeLocked() {
    auto now = std::chrono::steady_clock::now();
    if (!connection_ || now < resubscribe_at_) return;
    bool failed = false;
    for (auto& subscription : subscriptions_) {
      if (subscription->channel != 0) continue;
      if (auto s = SubscribeLocked(*subscription); !s.ok()) {
        log::Errorf("RabbitMQ 重新订阅错误: %s", s.error().Text());
        failed = true;
        if (connection_->Broken()) break;
      }
    }
    if (!failed) {
      resubscribe_delay_ = kFirstBackOff;
      return;
    }
    resubscribe_at_ = now + resubscribe_delay_;
    resubscribe_delay_ = std::min<std::chrono::milliseconds>(resubscribe_delay_ * 2, kMaxBackOff);
  }

  // Sends a heartbeat if due while the reader is held back.
  void KeepAlive() {
    std::lock_guard lock(mu_);
    // A failure marks the connection broken; the next read sees it.
    if (connection_) (void)connection_->KeepAlive();
  }

  // ----- the reader -----

  void Wake() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  bool Stopping() {
    std::lock_guard lock(stop_mu_);
    return stopping_;
  }

  // Reads the connection, hands deliveries to their subscriptions and
  // replaces the connection when it is lost.
  void Read() {
    while (!Stopping()) {
      int socket = -1;
      bool buffered = false;
      {
        std::lock_guard lock(mu_);
        if (!connection_) return;  // stopped while reconnecting
        buffered = connection_->HasBufferedInput();
        socket = connection_->Socket();
      }
      bool idle = false;
      if (!buffered) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        idle = ::poll(fds, 2, kReadIntervalMs) == 0;
        uint64_t drained;
        (void)!::read(wake_fd_, &drained, sizeof drained);
      }
      std::vector<std::pair<std::shared_ptr<DeliveryQueue>, Incoming>> ready;
      std::optional<util::Error> lost;
      {
        std::lock_guard lock(mu_);
        ResubscribeLocked();
        for (int i = 0; i < kReadBatch; ++i) {
          auto incoming = connection_->Poll(idle && i == 0);
          if (!incoming.ok()) {
            lost = incoming.error();
            break;
          }
          if (incoming->kind == Incoming::Kind::kNothing) break;
          if (incoming->kind == Incoming::Kind::kChannelClosed) {
            ForgetChannelLocked(incoming->channel, *incoming->error);
            continue;
          }
          for (auto& subscription : subscriptions_) {
            if (subscription->channel == incoming->channel) {
              ready.emplace_back(subscription->deliveries, std::move(*incoming));
              break;
            }
          }
        }
      }
      for (auto& [deliveries, incoming] : ready) {
        // A full queue holds the reader back; the heartbeats go on, or the
        // broker would drop a connection whose handler is merely slow.
        const size_t bytes = incoming.routing_key.size() + incoming.body.size();
        while (!deliveries->WaitForRoom(bytes, std::chrono::milliseconds(kReadIntervalMs))) KeepAlive();
        deliveries->Push(std::move(incoming.routing_key), std::move(incoming.body));
      }
      if (lost) Recover(*lost);
    }
  }

  // Logs the loss, then reconnects and declares every subscription again,
  // backing off between attempts, so that a broker restart does not end
  // the intake.
  void Recover(const util::Error& cause) {
    log::Errorf("RabbitMQ Lost错误: %s", cause.Text());
    {
      std::lock_guard lock(mu_);
      DropConnectionLocked(cause);
    }
    RaiseEvent(&mq::Callback::Lost, "lost callback err, %s");
    auto back_off = std::chrono::milliseconds(kFirstBackOff);
    while (true) {
      {
        std::unique_lock lock(stop_mu_);
        if (stop_cv_.wait_for(lock, back_off, [&] { return stopping_; })) break;
      }
      back_off = std::min<std::chrono::milliseconds>(back_off * 2, kMaxBackOff);
      auto connection = AmqpConnection::Open(config_);
      if (!connection.ok()) {
        log::Errorf("RabbitMQ 重连错误: %s", connection.error().Text());
        std::lock_guard lock(mu_);
        last_error_ = connection.error();
        continue;
      }
      std::lock_guard lock(mu_);
      connection_ = std::move(*connection);
      // Subscriptions the broker refuses now are tried again by the reader.
      resubscribe_at_ = {};
      resubscribe_delay_ = kFirstBackOff;
      ResubscribeLocked();
      if (connection_->Broken()) {
        DropConnectionLocked(*connection_->Broken());
        continue;
      }
      last_error_.reset();
      metrics::Service().broker_reconnections.Inc();
      metrics::Service().broker_connected.Set(1);
      break;
    }
    if (Stopping()) return;
    log::Infof("RabbitMQ 已经连接");
    RaiseEvent(&mq::Callback::Connect, "connect callback err, %s");
  }

  // Forgets the connection and everything that lived on it. `why` is taken
  // by value because it may be the connection's own error.
  void DropConnectionLocked(util::Error why) {
    connection_.reset();
    metrics::Service().broker_connected.Set(0);
    last_error_ = std::move(why);
    channels_.clear();
    publish_channels_.fill(0);
    for (auto& subscription : subscriptions_) subscription->channel = 0;
  }

  void RaiseEvent(util::Status (mq::Callback::*event)(MQ&), std::string_view format) {
    std::lock_guard lock(callbacks_mu_);
    for (auto& callback : callbacks_) {
      auto s = ((*callback).*event)(*this);
      if (s.ok()) continue;
      // A broker that flaps can take the connection away while a Connect
      // callback subscribes; the reader reconnects and raises Connect again.
      if (event == &mq::Callback::Connect && s.error().As<mq::NotConnected>() != nullptr) {
        log::Errorf(format, s.error().Text());
        continue;
      }
      log::Fatalf(format, s.error().Text());
    }
  }

  const config::RabbitMQConfig config_;

  std::mutex mu_;  // the connection and everything below
  std::unique_ptr<AmqpConnection> connection_;  // null while reconnecting
  std::optional<util::Error> last_error_;
  std::set<amqp_channel_t> channels_;  // open channels
  std::array<amqp_channel_t, kPublishChannels> publish_channels_{};  // 0: not open
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  std::chrono::steady_clock::time_point resubscribe_at_;  // the next try of those without a consumer
  std::chrono::milliseconds resubscribe_delay_ = kFirstBackOff;

  std::mutex callbacks_mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::atomic<bool> closed_{false};
  int wake_fd_ = -1;
  std::thread reader_;
};

}  // namespace

util::Result<std::pair<std::shared_ptr<MQ>, std::function<void()>>> NewRabbitMQClient(
    const config::RabbitMQConfig& config) {
  auto client = std::make_shared<RabbitMQClient>(config);
  if (auto started = client->Start(); !started.ok()) return started.error();
  std::function<void()> cleanup = [client] { client->Close(); };
  return std::pair<std::shared_ptr<MQ>, std::function<void()>>{client, std::move(cleanup)};
}

}  // namespace computed::mq::rabbitmq
