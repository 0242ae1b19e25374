#pragma once

// Keeps the messages of the records written to the process-wide logger, so
// that a test can wait for a line.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "log/logger.h"
#include "support/log_helpers.h"

namespace computed::testing {

class CapturedLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string level;  // as written: "debug", "error", ...
    std::string message;
    friend bool operator==(const Line&, const Line&) = default;
  };

  // Waits until a message starting with `start` was logged; returns its line.
  std::optional<Line> WaitFor(const std::string& start,
                              std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    std::optional<Line> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.message.starts_with(start)) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The records' fields ("level", "msg" and the rest), in the order of Lines.
  std::vector<log::testing::TextFields> Fields() {
    std::lock_guard lock(mutex_);
    return fields_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    fields_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto fields = log::testing::ParseTextRecord(std::string(msg.payload.data(), msg.payload.size()));
    if (!fields) return;
    const std::string* text = log::testing::FindField(*fields, "msg");
    const std::string* level = log::testing::FindField(*fields, "level");
    if (text == nullptr) return;
    std::lock_guard lock(mutex_);
    lines_.push_back({level == nullptr ? "" : *level, *text});
    fields_.push_back(std::move(*fields));
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  std::vector<log::testing::TextFields> fields_;
};

// Sends the process-wide logger's records at `level` and above to a
// CapturedLog while it lives; the logger writes to standard error again
// afterwards, at its former level.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::kDebug)
      : sink_(std::make_shared<CapturedLog>()), saved_level_(log::Default().GetLevel()) {
    log::Default().SetOutput(sink_);
    log::Default().SetLevel(static_cast<int64_t>(level));
  }
  ~LogCapture() {
    log::Default().SetOutput(log::StderrSink());
    log::Default().SetLevel(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLog::Line> Records() const { return sink_->Lines(); }
  // Every record's fields, in the order of Records.
  std::vector<log::testing::TextFields> Fields() const { return sink_->Fields(); }
  // The messages logged at `level` ("error", "warning", "debug", ...).
  std::vector<std::string> At(const std::string& level) const {
    std::vector<std::string> messages;
    for (const auto& line : Records()) {
      if (line.level == level) messages.push_back(line.message);
    }
    return messages;
  }
  void Clear() { sink_->Clear(); }

 private:
  std::shared_ptr<CapturedLog> sink_;
  int64_t saved_level_;
};

}  // namespace computed::testing
