#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "config/log_config.h"
#include "log/fd_sink.h"
#include "log/level.h"
#include "log/record_format.h"
#include "util/context.h"
#include "util/format.h"
#include "util/result.h"

namespace computed::log {

class Entry;

// A levelled logger that formats whole records (time, level, message and
// fields, as text or JSON) and hands each to one spdlog sink. Level, format,
// output and version may change while other threads log; every record is
// written whole.
class Logger {
 public:
  // Text records at level info to `output`.
  explicit Logger(std::shared_ptr<spdlog::sinks::sink> output = StderrSink());

  // The level number of the Log settings; records above it are dropped.
  void SetLevel(int64_t level) { level_.store(level, std::memory_order_relaxed); }
  int64_t GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return static_cast<int64_t>(level) <= GetLevel(); }

  // "json" selects JSON records; anything else, "JSON" included, text.
  void SetFormatter(std::string_view format);
  RecordFormat Format() const { return format_.load(std::memory_order_relaxed); }

  // Records go to `output` from now on; its formatter is replaced by one
  // that passes the formatted records through.
  void SetOutput(std::shared_ptr<spdlog::sinks::sink> output);
  std::shared_ptr<spdlog::sinks::sink> Output() const { return output_.load(); }

  // The "version" field of every entry made by WithContext.
  void SetVersion(std::string version);
  std::string Version() const { return *version_.load(); }

  // Level, format and output from the Log settings: output "file" with a
  // path opens a rotating file, "stderr" and "stdout" the standard streams,
  // anything else (also "file" without a path) keeps the current output.
  // The only error is that of the rotating file's creation.
  util::Status Configure(const config::LogConfig& config);

  // An entry with the standard fields of `ctx`: "version", then "trace_id",
  // "user_id" and "tag" when not empty, then "stack" when the context
  // carries an error for it (formatted with its call stack).
  Entry WithContext(const util::Context& ctx);

  // Writes one record if `level` is enabled. Write errors are dropped.
  void Write(Level level, std::string_view message, std::span<const Field> fields = {});

  template <class... Args>
  void Logf(Level level, std::string_view format, const Args&... args) {
    if (Enabled(level)) Write(level, util::Format(format, args...));
  }

 private:
  std::atomic<int64_t> level_{static_cast<int64_t>(Level::kInfo)};
  std::atomic<RecordFormat> format_{RecordFormat::kText};
  std::atomic<std::shared_ptr<spdlog::sinks::sink>> output_;
  std::atomic<std::shared_ptr<const std::string>> version_;
};

// Ends the process with status 1 without running destructors, once the
// standard streams are flushed; what a fatal record does after it is written.
[[noreturn]] void ExitFatal();

namespace entry_detail {

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Operands printed with "%v": spaces between neighbours that are both not
// text when `always_space` is false, between all of them when it is true.
template <class... Args>
std::string Join(bool always_space, const Args&... args) {
  std::string out;
  bool first = true;
  bool previous_text = false;
  auto append = [&](const auto& arg, bool is_text) {
    if (!first && (always_space || (!is_text && !previous_text))) out += ' ';
    out += util::Format("%v", arg);
    first = false;
    previous_text = is_text;
  };
  (append(args, kIsText<Args>), ...);
  return out;
}

}  // namespace entry_detail

// A record's fields bound to a logger, with the levelled operations.
class Entry {
 public:
  Entry(Logger& logger, std::vector<Field> fields) : logger_(&logger), fields_(std::move(fields)) {}

  // A copy that also carries `key`=`value` after the present fields.
  Entry WithField(std::string key, std::string value) const& {
    Entry copy = *this;
    copy.fields_.push_back({std::move(key), std::move(value)});
    return copy;
  }
  Entry WithField(std::string key, std::string value) && {
    fields_.push_back({std::move(key), std::move(value)});
    return std::move(*this);
  }
  const std::vector<Field>& Fields() const { return fields_; }

  template <class... Args>
  void Logf(Level level, std::string_view format, const Args&... args) const {
    if (logger_->Enabled(level)) logger_->Write(level, util::Format(format, args...), fields_);
  }
  template <class... Args>
  void Tracef(std::string_view format, const Args&... args) const {
    Logf(Level::kTrace, format, args...);
  }
  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    Logf(Level::kDebug, format, args...);
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) const {
    Logf(Level::kInfo, format, args...);
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    Logf(Level::kWarning, format, args...);
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    Logf(Level::kError, format, args...);
  }
  // Writes the record, then ends the process with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) const {
    Logf(Level::kFatal, format, args...);
    ExitFatal();
  }

  // At info level: the values printed with "%v", a space between two
  // neighbours when neither is text.
  template <class... Args>
  void Print(const Args&... args) const {
    if (logger_->Enabled(Level::kInfo)) logger_->Write(Level::kInfo, entry_detail::Join(false, args...), fields_);
  }
  // At error level: the values printed with "%v", joined by spaces.
  template <class... Args>
  void Errorln(const Args&... args) const {
    if (logger_->Enabled(Level::kError)) logger_->Write(Level::kError, entry_detail::Join(true, args...), fields_);
  }

 private:
  Logger* logger_;
  std::vector<Field> fields_;
};

// The process-wide logger: text records at level info on standard error
// until NewLogger configures it.
Logger& Default();

// Configures the process-wide logger from the Log settings (see
// Logger::Configure); the clean-up function does nothing.
util::Result<std::function<void()>> NewLogger(const config::LogConfig& config);

void SetVersion(std::string version);
void SetFormatter(std::string_view format);

// An entry of the process-wide logger with the standard fields of `ctx`;
// no context counts as the background context.
Entry WithContext(const util::Context& ctx);
Entry WithContext(const util::Context* ctx);

// Records of the process-wide logger without context fields.
template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  Default().Logf(Level::kDebug, format, args...);
}
template <class... Args>
void Infof(std::string_view format, const Args&... args) {
  Default().Logf(Level::kInfo, format, args...);
}
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  Default().Logf(Level::kWarning, format, args...);
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  Default().Logf(Level::kError, format, args...);
}
// Writes the record, then ends the process with status 1.
template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Default().Logf(Level::kFatal, format, args...);
  ExitFatal();
}

}  // namespace computed::log
