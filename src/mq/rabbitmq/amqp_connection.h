#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "util/result.h"

namespace computed::mq::rabbitmq {

// What the broker declares for one subscription.
struct Binding {
  std::string exchange;
  std::string queue;
  std::string routing_key;  // also the consumer tag
};

// What the broker declares for the partition queues of one topic: the
// topic exchange feeds the consistent-hash exchange with the topic's routing
// key, and every partition queue is bound to the latter with equal weight.
struct PartitionTopology {
  std::string exchange;
  std::string hash_exchange;
  std::string routing_key;
  std::vector<std::string> queues;  // by partition
};

// One message, or a channel the broker closed, read from the connection.
struct Incoming {
  enum class Kind { kNothing, kDelivery, kChannelClosed };
  Kind kind = Kind::kNothing;
  amqp_channel_t channel = 0;
  uint64_t delivery_tag = 0;
  std::string routing_key;
  std::string body;
  std::optional<util::Error> error;  // why a channel was closed
};

// The error of a call made while there is no connection: "rabbitmq
// connection lost", with `cause` (the last failure, if any) and the
// mq::NotConnected detail.
util::Error ConnectionLost(const std::optional<util::Error>& cause);

// One AMQP connection on rabbitmq-c. Not thread-safe: the owner serialises
// every call. A connection-level failure seen by any call makes the
// connection broken for good; Broken() tells why, and such errors carry the
// mq::NotConnected detail.
class AmqpConnection {
 public:
  // Connects and logs in with a heartbeat of 10 seconds.
  static util::Result<std::unique_ptr<AmqpConnection>> Open(const config::RabbitMQConfig& config);
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  // Closes with the broker's handshake unless already broken.
  util::Status Close();

  const std::optional<util::Error>& Broken() const { return broken_; }
  int Socket() const { return amqp_get_sockfd(state_); }
  // True when frames are waiting to be read without touching the socket.
  bool HasBufferedInput() const;

  util::Status OpenChannel(amqp_channel_t channel);
  util::Status CloseChannel(amqp_channel_t channel);

  // On `channel`: declares the durable auto-delete queue and the durable
  // topic exchange, binds them with the routing key, sets a prefetch of one
  // and starts consuming with automatic acknowledgement, the routing key as
  // consumer tag.
  util::Status Subscribe(amqp_channel_t channel, const Binding& binding);
  // On `channel`: declares the exchanges, the durable single-active-consumer
  // queues and their bindings of `topology`; all of it is idempotent.
  util::Status DeclarePartitions(amqp_channel_t channel, const PartitionTopology& topology);
  // On `channel`: sets a prefetch of `prefetch` and consumes `queue` with
  // explicit acknowledgements, `queue` as consumer tag.
  util::Status ConsumeWithAcks(amqp_channel_t channel, const std::string& queue, uint16_t prefetch);
  // Acknowledges one delivery of `channel`; the broker answers nothing.
  util::Status Ack(amqp_channel_t channel, uint64_t delivery_tag);
  // Cancels the consumer `tag` on `channel` and waits for the broker's answer.
  util::Status Cancel(amqp_channel_t channel, std::string_view tag);
  // Sends one non-persistent "text/plain" message.
  util::Status Publish(amqp_channel_t channel, std::string_view exchange, std::string_view routing_key,
                       std::string_view body);

  // Reads what is already there without waiting (and sends heartbeats when
  // due): a delivery, a channel the broker closed, or nothing. With `idle`
  // it waits up to a millisecond, long enough to notice a broker that has
  // missed its heartbeats.
  util::Result<Incoming> Poll(bool idle);

  // Sends a heartbeat when half the negotiated interval has passed since
  // the last one sent here, without reading anything: keeps the connection
  // alive while its reader is held back.
  util::Status KeepAlive();

  // The highest channel number the broker allows (0 from it means no limit).
  int ChannelMax() const {
    int max = amqp_get_channel_max(state_);
    return max == 0 ? 65535 : max;
  }

 private:
  explicit AmqpConnection(amqp_connection_state_t state) : state_(state) {}
  // The error of an RPC reply on `channel`; a channel or connection closed by
  // the broker is acknowledged, and a connection failure marks it broken.
  util::Status CheckReply(amqp_channel_t channel, const amqp_rpc_reply_t& reply, std::string_view step);
  util::Status CheckStatus(int status);
  util::Error MarkBroken(util::Error error);

  amqp_connection_state_t state_;
  std::optional<util::Error> broken_;
  std::chrono::steady_clock::time_point last_keep_alive_ = std::chrono::steady_clock::now();
  int polls_since_release_ = 0;  // since every channel's memory was last given back
};

}  // namespace computed::mq::rabbitmq
