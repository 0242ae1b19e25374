#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace computed::log {

// Copies a message's payload unchanged: records are formatted whole, time,
// level and fields included, before they reach a sink.
class PassThroughFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// Writes all of `data` to `fd`: one write call unless the kernel takes less.
// False on an error other than an interruption.
bool WriteAll(int fd, const char* data, size_t size);

// A sink that writes each record with one write call on a file descriptor
// that it does not own, under its own lock, so that records of concurrent
// writers never interleave. Write errors are dropped.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  int fd_;
};

// The process's shared sinks of standard error and standard output.
std::shared_ptr<spdlog::sinks::sink> StderrSink();
std::shared_ptr<spdlog::sinks::sink> StdoutSink();

}  // namespace computed::log
