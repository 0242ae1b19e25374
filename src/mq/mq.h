#pragma once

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
  // Ends a subscription.
  virtual util::Status UnSubscription(const util::Context& ctx, const std::vector<std::string>& topic) = 0;
};

}  // namespace computed::mq
