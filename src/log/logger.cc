/*
 * Turns the Log settings and a context's values into log records and hands them to one sink.
 * Configure sets level and format before it picks the sink; WithContext gathers fields into an
 * Entry, whose calls come back to Write, which filters, formats and logs. The four settings are
 * separate atomics, so a record written during a reconfiguration may mix old and new ones. The
 * free functions act on the one Logger that Default makes on first use.
 */
#include "log/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <spdlog/details/log_msg.h>

#include "log/rotating_file_sink.h"

namespace computed::log {
namespace {

// RotationTime and MaxAge are counted in minutes, so a RotationTime of 60 rotates hourly.
// Conflicting options are left for Open to reject.
RotationOptions RotationOptionsFrom(const config::LogConfig& config) {
  RotationOptions options;
  options.path = config.OutputFile;
  options.rotation_time = std::chrono::minutes(config.RotationTime);
  options.rotation_size = config.RotationSize;
  options.rotation_count = config.RotationCount;
  options.max_age = std::chrono::minutes(config.MaxAge);
  return options;
}

}  // namespace

// The version starts as an empty string, not a null pointer, because Version() dereferences it
// unchecked.
Logger::Logger(std::shared_ptr<spdlog::sinks::sink> output) : version_(std::make_shared<const std::string>()) {
  SetOutput(std::move(output));
}

void Logger::SetFormatter(std::string_view format) {
  format_.store(format == "json" ? RecordFormat::kJson : RecordFormat::kText, std::memory_order_relaxed);
}

void Logger::SetOutput(std::shared_ptr<spdlog::sinks::sink> output) {
  // Must come before the store: once published, the sink can get records from other threads, and
  // these are already formatted.
  output->set_formatter(std::make_unique<PassThroughFormatter>());
  output_.store(std::move(output));
}

void Logger::SetVersion(std::string version) {
  version_.store(std::make_shared<const std::string>(std::move(version)));
}

util::Status Logger::Configure(const config::LogConfig& config) {
  // Level and format stay changed even when opening the file below fails; the output is then the
  // old one.
  SetLevel(config.Level);
  SetFormatter(config.Format);
  if (config.Output == "file") {
    if (!config.OutputFile.empty()) {
      auto file = RotatingFileSink::Open(RotationOptionsFrom(config));
      if (!file.ok()) return file.error();
      SetOutput(std::move(*file));
    }
  } else if (config.Output == "stderr") {
    SetOutput(StderrSink());
  } else if (config.Output == "stdout") {
    SetOutput(StdoutSink());
  }
  return util::Ok();
}

Entry Logger::WithContext(const util::Context& ctx) {
  std::vector<Field> fields;
  // Five is the most that the lines below can add.
  fields.reserve(5);
  fields.push_back({"version", Version()});
  if (std::string id = ctx.TraceID(); !id.empty()) fields.push_back({"trace_id", std::move(id)});
  if (std::string id = ctx.UserID(); !id.empty()) fields.push_back({"user_id", std::move(id)});
  if (std::string tag = ctx.Tag(); !tag.empty()) fields.push_back({"tag", std::move(tag)});
  if (auto error = ctx.Stack()) fields.push_back({"stack", util::Format("%+v", *error)});
  return Entry(*this, std::move(fields));
}

void Logger::Write(Level level, std::string_view message, std::span<const Field> fields) {
  if (!Enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  // One buffer per thread: a record costs no allocation once it has grown.
  thread_local std::string record;
  record.clear();
  AppendRecord(record, Format(), now, level, message, fields);
  // The message only views `record`, so the buffer must stay unchanged until the sink returns.
  spdlog::details::log_msg msg(now, spdlog::source_loc{}, "computed", ToSpdlogLevel(level), record);
  try {
    Output()->log(msg);
  } catch (...) {
    // Write errors are not the callers' concern.
  }
}

void ExitFatal() {
  // _Exit does not flush stdio buffers itself.
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger& Default() {
  // Never destroyed, so that records written during exit still work.
  static Logger* logger = new Logger();
  return *logger;
}

util::Result<std::function<void()>> NewLogger(const config::LogConfig& config) {
  if (auto configured = Default().Configure(config); !configured.ok()) return configured.error();
  return std::function<void()>([] {});
}

void SetVersion(std::string version) { Default().SetVersion(std::move(version)); }

void SetFormatter(std::string_view format) { Default().SetFormatter(format); }

Entry WithContext(const util::Context& ctx) { return Default().WithContext(ctx); }

Entry WithContext(const util::Context* ctx) {
  return ctx != nullptr ? Default().WithContext(*ctx) : Default().WithContext(util::Context::Background());
}

}  // namespace computed::log
