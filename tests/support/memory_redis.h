#pragma once

// An in-process stand-in for the shared Redis, for the fuzz targets and the
// handler's unit tests: hashes in memory, answering the reads the caches and
// the handler send (the platform is never reached, so nothing is written
// back). The caller fills it first; a real server would cost a round trip
// per command and keep state between inputs.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "store/redis/client.h"

namespace computed::testing {

class MemoryRedis final : public store::redis::Client {
 public:
  void PutField(const std::string& key, const std::string& field, std::string value) {
    std::lock_guard lock(mutex_);
    hashes_[key][field] = std::move(value);
  }

  util::Result<store::redis::Reply> Do(const util::Context&, const store::redis::Args& args) override {
    std::lock_guard lock(mutex_);
    return Answer(args);
  }

  std::vector<util::Result<store::redis::Reply>> RunBatch(const util::Context&,
                                                          const std::vector<const store::redis::Args*>& commands,
                                                          bool) override {
    std::lock_guard lock(mutex_);
    std::vector<util::Result<store::redis::Reply>> replies;
    replies.reserve(commands.size());
    for (const store::redis::Args* args : commands) replies.push_back(Answer(*args));
    return replies;
  }

  util::Status Close() override { return util::Ok(); }

 private:
  using Reply = store::redis::Reply;

  static Reply Text(std::string text) { return Reply{.type = Reply::Type::kString, .text = std::move(text)}; }
  static Reply Error(std::string text) { return Reply{.type = Reply::Type::kError, .text = std::move(text)}; }

  // The value of `field` in hash `key`, or none.
  const std::string* Field(const std::string& key, const std::string& field) const {
    auto hash = hashes_.find(key);
    if (hash == hashes_.end()) return nullptr;
    auto value = hash->second.find(field);
    return value == hash->second.end() ? nullptr : &value->second;
  }

  Reply Answer(const store::redis::Args& args) {
    const std::string name = args.empty() ? std::string() : args[0];
    if (name == "HGET" && args.size() == 3) {
      const std::string* value = Field(args[1], args[2]);
      return value ? Text(*value) : Reply{};
    }
    if (name == "HGETALL" && args.size() == 2) {
      Reply all{.type = Reply::Type::kArray};
      if (auto hash = hashes_.find(args[1]); hash != hashes_.end()) {
        for (const auto& [field, value] : hash->second) {
          all.elements.push_back(Text(field));
          all.elements.push_back(Text(value));
        }
      }
      return all;
    }
    if (name == "HMGET" && args.size() >= 3) {
      Reply values{.type = Reply::Type::kArray};
      for (size_t i = 2; i < args.size(); ++i) {
        const std::string* value = Field(args[1], args[i]);
        values.elements.push_back(value ? Text(*value) : Reply{});
      }
      return values;
    }
    return Error("ERR command not kept in memory");
  }

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> hashes_;
};

}  // namespace computed::testing
