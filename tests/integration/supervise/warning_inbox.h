#pragma once

// The warnings the supervision tests receive from the broker, parsed.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "mq/mq.h"

namespace computed::supervise {

// The warnings received, parsed.
class Inbox {
 public:
  mq::MessageHandler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>&, const std::string& payload) {
      std::lock_guard lock(mutex_);
      received_.push_back({topic, json::Parse(payload).value_or(json::Value("<not JSON>"))});
      changed_.notify_all();
    };
  }
  // The first message on `topic` whose "ruleid" is `rule_id`.
  std::optional<json::Value> WaitFor(const std::string& topic, const std::string& rule_id,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    std::optional<json::Value> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& [on, body] : received_) {
        const json::Value* id = body.Find("ruleid");
        if (on == topic && id && *id == json::Value(rule_id)) {
          found = body;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // How many messages on `topic` have "ruleid" `rule_id`.
  int Count(const std::string& topic, const std::string& rule_id) {
    std::lock_guard lock(mutex_);
    return CountLocked(topic, rule_id);
  }
  // Waits until `count` messages on `topic` have "ruleid" `rule_id`.
  bool WaitForCount(const std::string& topic, const std::string& rule_id, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(topic, rule_id) >= count; });
  }
  // The messages received on `topic`.
  std::vector<json::Value> On(const std::string& topic) {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> found;
    for (const auto& [on, body] : received_) {
      if (on == topic) found.push_back(body);
    }
    return found;
  }

 private:
  int CountLocked(const std::string& topic, const std::string& rule_id) {
    int count = 0;
    for (const auto& [on, body] : received_) {
      const json::Value* id = body.Find("ruleid");
      count += on == topic && id && *id == json::Value(rule_id);
    }
    return count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json::Value>> received_;
};

}  // namespace computed::supervise
