#pragma once

// A broker for the fuzz targets and unit tests: a delivery goes straight to the service's
// subscription, split the way the MQTT transport splits topics, and what the
// service publishes is kept, so that the harness can send it back in as the
// broker would.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mq/mq.h"
#include "mq/mqtt/topic.h"

namespace computed::testing {

class LoopbackMQ final : public mq::MQ {
 public:
  struct Message {
    std::string topic;
    std::string payload;
  };

  void Callback(std::shared_ptr<mq::Callback>) override {}

  util::Status Consume(const util::Context&, const std::vector<std::string>&, int split_limit,
                       mq::MessageHandler handler) override {
    std::lock_guard lock(mutex_);
    split_limit_ = split_limit;
    handler_ = std::move(handler);
    return util::Ok();
  }

  util::Status Publish(const util::Context&, const std::vector<std::string>& topic, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    published_.push_back({mq::mqtt::JoinTopic(topic), std::string(payload)});
    return util::Ok();
  }

  util::Status UnSubscription(const util::Context&, const std::vector<std::string>&) override { return util::Ok(); }

  // Hands one message to the latest subscription, on the caller's thread.
  void Deliver(const Message& message) {
    mq::MessageHandler handler;
    int split_limit = 0;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
      split_limit = split_limit_;
    }
    if (handler) handler(message.topic, mq::mqtt::SplitTopic(message.topic, split_limit), message.payload);
  }

  // What was published since the last call.
  std::vector<Message> TakePublished() {
    std::lock_guard lock(mutex_);
    return std::exchange(published_, {});
  }

 private:
  std::mutex mutex_;
  mq::MessageHandler handler_;
  int split_limit_ = 0;
  std::vector<Message> published_;
};

}  // namespace computed::testing
