#include "mq/rabbitmq/rabbitmq_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "mq/rabbitmq/amqp_connection.h"
#include "mq/rabbitmq/delivery_queue.h"
#include "mq/rabbitmq/publish_link.h"
#include "mq/rabbitmq/routing_key.h"
#include "util/format.h"

namespace computed::mq::rabbitmq {
namespace {

using namespace std::chrono_literals;

// The reader looks at the connection at least this often, which keeps the
// heartbeats going while nothing arrives.
constexpr int kReadIntervalMs = 100;
// Deliveries read under the lock in one go.
constexpr int kReadBatch = 64;
constexpr auto kFirstBackOff = 200ms;
constexpr auto kMaxBackOff = 10s;
// Unacknowledged deliveries the broker sends one partition consumer: enough
// to keep its handler busy, well below what a DeliveryQueue holds, so a
// partition never holds the reader back by count.
constexpr uint16_t kPartitionPrefetch = 256;

// Acknowledgements on their way from any thread to the reader, the only
// one that talks to the connection. Shared with the Ack functions, which
// may outlive the client.
struct AckBox {
  struct Pending {
    amqp_channel_t channel;
    uint64_t consumer;  // the consumer that received it: a later one on the same channel number must not ack it
    uint64_t delivery_tag;
  };
  std::mutex mu;
  bool closed = false;  // the client has gone: acknowledgements are dropped
  int wake_fd = -1;     // the reader's
  std::vector<Pending> pending;
};

// One delivery's acknowledgement; the flag makes a second call harmless
// (the broker would close the channel over an unknown delivery tag).
struct AckToken {
  std::shared_ptr<AckBox> box;
  AckBox::Pending ack;
  std::atomic<bool> done{false};
};

// A text of the context, else the configured one; "" when neither is set.
std::string ContextOr(const util::Context& ctx, util::ContextKey key, const std::string& configured) {
  std::string text = ctx.Text(key);
  return text.empty() ? configured : text;
}

class RabbitMQClient final : public MQ {
 public:
  explicit RabbitMQClient(config::RabbitMQConfig config) : config_(config), publisher_(std::move(config)) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    acks_->wake_fd = wake_fd_;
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
    {
      // Ack functions that outlive the client must not touch its wake fd.
      std::lock_guard lock(acks_->mu);
      acks_->closed = true;
      acks_->pending.clear();
    }
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    std::vector<std::shared_ptr<PartitionConsumer>> partitions;
    {
      std::lock_guard lock(mu_);
      subscriptions = subscriptions_;
      for (auto& [number, consumer] : partitions_) partitions.push_back(consumer);
    }
    // Stopped first, so that a reader waiting on a full queue comes back.
    for (auto& subscription : subscriptions) subscription->deliveries->Stop();
    for (auto& consumer : partitions) consumer->deliveries->Stop();
    if (reader_.joinable()) reader_.join();
    publisher_.Close();
    std::lock_guard lock(mu_);
    if (connection_) {
      if (auto closed = connection_->Close(); !closed.ok()) {
        log::Errorf("rabbitmq close error: %s", closed.error().Text());
      }
      connection_.reset();
      metrics::Service().broker_connected.Set(0);
    }
    subscriptions_.clear();
    partitions_.clear();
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
    return publisher_.Publish(exchange, JoinRoutingKey(topic), payload);
  }

  util::Status ConsumePartition(const util::Context& ctx, const std::vector<std::string>& topic, int split_limit,
                                uint32_t partition, uint32_t partitions, AckedMessageHandler handler) override {
    if (partitions == 0 || partition >= partitions) {
      return util::Errorf("rabbitmq: partition %d of %d", partition, partitions);
    }
    std::string queue = ContextOr(ctx, util::ContextKey::kQueue, config_.Queue);
    if (queue.empty()) return util::Error("context queue not found");
    std::string exchange = ContextOr(ctx, util::ContextKey::kExchange, config_.Exchange);
    if (exchange.empty()) return util::Error("context exchange not found");

    auto topology = std::make_shared<PartitionTopology>();
    topology->exchange = exchange;
    topology->hash_exchange = exchange + ".partitions";
    topology->routing_key = JoinRoutingKey(topic);
    for (uint32_t p = 0; p < partitions; ++p) topology->queues.push_back(util::Format("%s.partition.%d", queue, p));
    auto consumer = std::make_shared<PartitionConsumer>();
    consumer->topology = std::move(topology);
    consumer->partition = partition;
    consumer->deliveries = std::make_shared<DeliveryQueue>(std::move(handler), split_limit);

    std::shared_ptr<PartitionConsumer> replaced;
    util::Status status;
    {
      std::lock_guard lock(mu_);
      status = ConsumePartitionLocked(*consumer);
      if (status.ok()) {
        auto& slot = partitions_[partition];
        replaced = std::exchange(slot, consumer);
        // Its deliveries not acknowledged go back to the broker.
        if (replaced) (void)CancelPartitionLocked(*replaced);
      }
    }
    Wake();
    if (replaced) replaced->deliveries->Stop();
    if (!status.ok()) consumer->deliveries->Stop();
    return status;
  }

  util::Status CancelPartition(const util::Context& /*ctx*/, uint32_t partition) override {
    std::shared_ptr<PartitionConsumer> consumer;
    {
      std::lock_guard lock(mu_);
      auto found = partitions_.find(partition);
      if (found == partitions_.end()) return util::Ok();
      consumer = found->second;
    }
    // The running handler finishes first, so that its acknowledgement
    // still counts; what is queued behind it goes back to the broker.
    consumer->deliveries->Stop();
    std::lock_guard lock(mu_);
    auto found = partitions_.find(partition);
    if (found == partitions_.end() || found->second != consumer) return util::Ok();  // replaced meanwhile
    partitions_.erase(found);
    FlushAcksLocked();
    return CancelPartitionLocked(*consumer);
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

  struct PartitionConsumer {
    std::shared_ptr<const PartitionTopology> topology;
    uint32_t partition = 0;
    std::shared_ptr<DeliveryQueue> deliveries;
    amqp_channel_t channel = 0;  // 0 while not consuming
    uint64_t id = 0;             // of the broker consumer on `channel`, unique within the client
    const std::string& Queue() const { return topology->queues[partition]; }
  };

  // ----- channels (callers hold mu_) -----

  // Numbers go round rather than lowest first: frames of a channel just
  // closed may still wait in rabbitmq-c's queue, and must not be taken for
  // those of a new channel with the same number.
  util::Result<amqp_channel_t> OpenChannelLocked() {
    const int max = connection_->ChannelMax();
    if (static_cast<int>(channels_.size()) >= max) return util::Error("rabbitmq: no free channel");
    amqp_channel_t channel = last_channel_;
    do {
      channel = channel >= max ? 1 : static_cast<amqp_channel_t>(channel + 1);
    } while (channels_.count(channel) != 0);
    if (auto s = connection_->OpenChannel(channel); !s.ok()) return s.error();
    last_channel_ = channel;
    channels_.insert(channel);
    return channel;
  }

  // A channel the broker closed: it is free again and no longer used.
  void ForgetChannelLocked(amqp_channel_t channel, const util::Error& why) {
    channels_.erase(channel);
    for (auto& subscription : subscriptions_) {
      if (subscription->channel == channel) {
        subscription->channel = 0;
        log::Errorf("rabbitmq subscription %s on queue %s ended: %s", subscription->binding.routing_key,
                    subscription->binding.queue, why.Text());
        return;
      }
    }
    for (auto& [number, consumer] : partitions_) {
      if (consumer->channel == channel) {
        consumer->channel = 0;
        // Declared again with the next consumer: the broker may have lost some of it.
        declared_.erase(TopologyKey(*consumer->topology));
        log::Errorf("rabbitmq partition queue %s ended: %s", consumer->Queue(), why.Text());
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

  // ----- partitions (callers hold mu_) -----

  static std::string TopologyKey(const PartitionTopology& topology) {
    return util::Format("%s\n%s\n%s\n%d", topology.hash_exchange, topology.routing_key, topology.queues.front(),
                        topology.queues.size());
  }

  // Declares the topology once per connection, then consumes the
  // partition's queue on a channel of its own.
  util::Status ConsumePartitionLocked(PartitionConsumer& consumer) {
    if (!connection_) return NotConnectedLocked();
    auto channel = OpenChannelLocked();
    if (!channel.ok()) return channel.error();
    std::string key = TopologyKey(*consumer.topology);
    util::Status status;
    if (declared_.count(key) == 0) {
      status = connection_->DeclarePartitions(*channel, *consumer.topology);
      if (status.ok()) declared_.insert(key);
    }
    if (status.ok()) status = connection_->ConsumeWithAcks(*channel, consumer.Queue(), kPartitionPrefetch);
    if (!status.ok()) {
      // The broker closed the channel with its refusal.
      channels_.erase(*channel);
      return status;
    }
    consumer.channel = *channel;
    consumer.id = ++last_consumer_id_;
    return util::Ok();
  }

  // Closing the channel ends its consumer and hands its unacknowledged
  // deliveries back to the broker. No basic.cancel first: on a queue with a
  // single active consumer the broker (3.10) at times answers it with
  // INTERNAL_ERROR and closes the whole connection.
  util::Status CancelPartitionLocked(PartitionConsumer& consumer) {
    amqp_channel_t channel = std::exchange(consumer.channel, 0);
    if (channel == 0 || !connection_) return util::Ok();
    auto status = connection_->CloseChannel(channel);
    channels_.erase(channel);
    return status;
  }

  Ack MakeAck(const PartitionConsumer& consumer, uint64_t delivery_tag) {
    auto token = std::make_shared<AckToken>();
    token->box = acks_;
    token->ack = {consumer.channel, consumer.id, delivery_tag};
    return [token] {
      if (token->done.exchange(true)) return;
      AckBox& box = *token->box;
      std::lock_guard lock(box.mu);
      if (box.closed) return;
      box.pending.push_back(token->ack);
      // Once per batch: the reader takes them all.
      if (box.pending.size() == 1) {
        uint64_t one = 1;
        (void)!::write(box.wake_fd, &one, sizeof one);
      }
    };
  }

  // Sends the acknowledgements queued by handlers whose consumer is still there.
  void FlushAcksLocked() {
    std::vector<AckBox::Pending> pending;
    {
      std::lock_guard lock(acks_->mu);
      pending.swap(acks_->pending);
    }
    if (pending.empty() || !connection_) return;
    for (const auto& ack : pending) {
      bool live = std::any_of(partitions_.begin(), partitions_.end(), [&](const auto& entry) {
        return entry.second->channel == ack.channel && entry.second->id == ack.consumer;
      });
      if (!live) continue;  // the broker delivers it again
      // A failure marks the connection broken; the next read sees it.
      if (!connection_->Ack(ack.channel, ack.delivery_tag).ok()) return;
    }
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

  util::Error NotConnectedLocked() const { return ConnectionLost(last_error_); }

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
    for (auto& [number, consumer] : partitions_) {
      if (connection_->Broken()) break;
      if (consumer->channel != 0) continue;
      if (auto s = ConsumePartitionLocked(*consumer); !s.ok()) {
        log::Errorf("RabbitMQ 重新订阅错误: %s", s.error().Text());
        failed = true;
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
    // Acknowledgements let the broker go on with the partitions.
    FlushAcksLocked();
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
      std::vector<std::tuple<std::shared_ptr<DeliveryQueue>, Incoming, Ack>> ready;
      std::optional<util::Error> lost;
      {
        std::lock_guard lock(mu_);
        FlushAcksLocked();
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
          bool found = false;
          for (auto& subscription : subscriptions_) {
            if (subscription->channel == incoming->channel) {
              ready.emplace_back(subscription->deliveries, std::move(*incoming), nullptr);
              found = true;
              break;
            }
          }
          if (found) continue;
          for (auto& [number, consumer] : partitions_) {
            if (consumer->channel == incoming->channel) {
              Ack ack = MakeAck(*consumer, incoming->delivery_tag);
              ready.emplace_back(consumer->deliveries, std::move(*incoming), std::move(ack));
              break;
            }
          }
        }
      }
      for (auto& [deliveries, incoming, ack] : ready) {
        // A full queue holds the reader back; the heartbeats go on, or the
        // broker would drop a connection whose handler is merely slow.
        const size_t bytes = incoming.routing_key.size() + incoming.body.size();
        while (!deliveries->WaitForRoom(bytes, std::chrono::milliseconds(kReadIntervalMs))) KeepAlive();
        deliveries->Push(std::move(incoming.routing_key), std::move(incoming.body), std::move(ack));
      }
      if (lost) Recover(*lost);
      publisher_.Tend();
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
    last_channel_ = 0;
    declared_.clear();
    for (auto& subscription : subscriptions_) subscription->channel = 0;
    // Their deliveries not acknowledged go to the next consumer.
    for (auto& [number, consumer] : partitions_) consumer->channel = 0;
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
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  amqp_channel_t last_channel_ = 0;  // the last one opened
  std::map<uint32_t, std::shared_ptr<PartitionConsumer>> partitions_;
  std::set<std::string> declared_;  // partition topologies declared on this connection
  uint64_t last_consumer_id_ = 0;
  const std::shared_ptr<AckBox> acks_ = std::make_shared<AckBox>();
  std::chrono::steady_clock::time_point resubscribe_at_;  // the next try of those without a consumer
  std::chrono::milliseconds resubscribe_delay_ = kFirstBackOff;

  std::mutex callbacks_mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  PublishLink publisher_;  // its own connection, with its own lock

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
