/*
 * Puts finished log records on a file descriptor. The spdlog base class calls sink_it_ with its
 * mutex held; the payload is copied into a buffer and handed to WriteAll in one piece.
 */
#include "log/fd_sink.h"

#include <unistd.h>

#include <cerrno>

namespace computed::log {

void PassThroughFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
}

std::unique_ptr<spdlog::formatter> PassThroughFormatter::clone() const {
  return std::make_unique<PassThroughFormatter>();
}

bool WriteAll(int fd, const char* data, size_t size) {
  // After a partial write the rest is sent: if 4 of 10 bytes are taken, 6 remain at data + 4.
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      // EINTR means that nothing was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

FdSink::FdSink(int fd) : base_sink(std::make_unique<PassThroughFormatter>()), fd_(fd) {}

void FdSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t record;
  formatter_->format(msg, record);
  WriteAll(fd_, record.data(), record.size());
}

// Never destroyed, so that records written during exit still have a sink.
std::shared_ptr<spdlog::sinks::sink> StderrSink() {
  // A local static is initialised once even when threads race, so callers share one sink and its
  // lock.
  static const auto* sink = new std::shared_ptr<spdlog::sinks::sink>(std::make_shared<FdSink>(STDERR_FILENO));
  return *sink;
}

std::shared_ptr<spdlog::sinks::sink> StdoutSink() {
  static const auto* sink = new std::shared_ptr<spdlog::sinks::sink>(std::make_shared<FdSink>(STDOUT_FILENO));
  return *sink;
}

}  // namespace computed::log
