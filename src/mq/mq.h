#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/result.h"

namespace computed::mq {

// Receives one message: the topic as received, the topic split into at most
// the subscription's split limit parts, and the payload.
using MessageHandler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

// Tells the broker that a delivery has been handled, so that it is not
// delivered again. Callable from any thread, at most once; a no-op once the
// delivery's channel has gone (the broker then delivers it again).
using Ack = std::function<void()>;
// Receives one message of a partition queue with its acknowledgement.
using AckedMessageHandler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                               const std::string& payload, Ack ack)>;

class MQ;

// The detail of an error (util::Error::As) that failed because the broker
// connection was not there or went away meanwhile. A Connect callback that
// fails with it is not fatal: the next reconnection raises Connect again.
struct NotConnected {};

// Receives connection events of a message queue, for example to subscribe
// again after the broker connection came back.
class Callback {
 public:
  virtual ~Callback() = default;
  // After every successful connection to the broker, the first one included.
  virtual util::Status Connect(MQ& mq) = 0;
  // After the connection to the broker was lost.
  virtual util::Status Lost(MQ& mq) = 0;
};

// The service's door to the message broker. Topics are lists of topic parts;
// each transport joins them with its own separator.
class MQ {
 public:
  virtual ~MQ() = default;
  // Registers a receiver of connection events.
  virtual void Callback(std::shared_ptr<mq::Callback> callback) = 0;
  // Subscribes; every message received on the subscription goes to `handler`.
  virtual util::Status Consume(const util::Context& ctx, const std::vector<std::string>& topic, int split_limit,
                               MessageHandler handler) = 0;
  // Like Consume, for a handler that returns quickly, never waits for the
  // broker's answer to a request of its own (it may publish) and may block
  // only to hold deliveries back: a transport may call it on its network
  // thread, sparing a thread hand-off per message. Others call it where
  // Consume would.
  virtual util::Status ConsumeOnNetworkThread(const util::Context& ctx, const std::vector<std::string>& topic,
                                              int split_limit, MessageHandler handler) {
    return Consume(ctx, topic, split_limit, std::move(handler));
  }
  // Sends one message.
  virtual util::Status Publish(const util::Context& ctx, const std::vector<std::string>& topic,
                               std::string_view payload) = 0;
  // For several instances: consumes partition `partition` of `partitions` of
  // the messages of `topic`, which the broker keeps apart by their routing
  // key (the same key always lands in the same partition while the broker
  // runs), with at most one consumer of a partition active at a time
  // across all instances. Each message goes to `handler` with its
  // acknowledgement; a message not acknowledged when the consumer goes is
  // delivered again. A transport without partition queues fails.
  virtual util::Status ConsumePartition(const util::Context& /*ctx*/, const std::vector<std::string>& /*topic*/,
                                        int /*split_limit*/, uint32_t /*partition*/, uint32_t /*partitions*/,
                                        AckedMessageHandler /*handler*/) {
    return util::Error("this message queue has no partition queues");
  }
  // Stops consuming partition `partition`; its messages not acknowledged go
  // back to the broker for the next consumer.
  virtual util::Status CancelPartition(const util::Context& /*ctx*/, uint32_t /*partition*/) {
    return util::Error("this message queue has no partition queues");
  }
  // Ends a subscription.
  virtual util::Status UnSubscription(const util::Context& ctx, const std::vector<std::string>& topic) = 0;
};

}  // namespace computed::mq
