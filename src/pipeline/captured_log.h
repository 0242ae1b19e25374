/*
 * Puts a recording sink and a chosen level into the process-wide logger for the lifetime of one
 * object. Each line logged meanwhile is parsed back into level and message and kept in order, and
 * tests read copies of these records. Lines from other threads are recorded too, and a second
 * capture takes over the output from the first.
 */
#pragma once

// For tests: the records the process-wide logger writes while one is alive,
// as level and message.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "log/test_support.h"

namespace computed::pipeline::testing {

struct LogRecord {
  std::string level;
  std::string msg;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class CapturedLog {
 public:
  explicit CapturedLog(log::Level level = log::Level::kDebug)
      : sink_(std::make_shared<Sink>()), saved_level_(log::Default().GetLevel()) {
    log::Default().SetOutput(sink_);
    log::Default().SetLevel(static_cast<int64_t>(level));
  }
  // The level returns to its saved value, but the output goes to StderrSink whatever was set
  // before, so ending an inner capture also ends an outer one's recording.
  ~CapturedLog() {
    log::Default().SetOutput(log::StderrSink());
    log::Default().SetLevel(saved_level_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<LogRecord> Records() const { return sink_->Records(); }
  // The records at `level` ("error", "warning", "debug", ...).
  std::vector<std::string> At(const std::string& level) const {
    std::vector<std::string> messages;
    for (const LogRecord& record : Records()) {
      if (record.level == level) messages.push_back(record.msg);
    }
    return messages;
  }
  void Clear() { sink_->Clear(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogRecord> Records() {
      // Shares the mutex base_sink holds while logging, so the copy is consistent even if other
      // threads still log.
      std::lock_guard lock(mutex_);
      return records_;
    }
    void Clear() {
      std::lock_guard lock(mutex_);
      records_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      auto fields = log::testing::ParseTextRecord(std::string(msg.payload.data(), msg.payload.size()));
      // Works on the raw payload; lines that do not parse or lack either field are skipped.
      if (!fields) return;
      const std::string* level = log::testing::FindField(*fields, "level");
      const std::string* text = log::testing::FindField(*fields, "msg");
      if (level == nullptr || text == nullptr) return;
      records_.push_back({*level, *text});  // base_sink holds its mutex here
    }
    void flush_() override {}

   private:
    std::vector<LogRecord> records_;
  };

  std::shared_ptr<Sink> sink_;
  int64_t saved_level_;
};

}  // namespace computed::pipeline::testing
