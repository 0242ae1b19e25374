#pragma once

// The service manager's end of the notify protocol for tests: a unix
// datagram socket bound to a fresh name (abstract, or a file in a folder),
// and a thread that records every datagram with the time it came.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace computed::testing {

class NotifyListener {
 public:
  struct Message {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };

  // `folder` empty: an abstract name ("@..."); otherwise a socket file in it.
  explicit NotifyListener(const std::string& folder = "") {
    std::random_device random;
    const std::string name = "computed-notify-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    name_ = folder.empty() ? "@" + name : folder + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (folder.empty()) address.sun_path[0] = '\0';
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) == 0;
    if (bound_) thread_ = std::thread([this] { Loop(); });
  }
  ~NotifyListener() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }
  // The value for NOTIFY_SOCKET.
  const std::string& name() const { return name_; }

  std::vector<Message> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits until a datagram equal to `text` has come; true when it has.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
      for (const auto& message : messages_) {
        if (message.text == text) return true;
      }
      return false;
    });
  }
  // Waits until `count` datagrams have come.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }

 private:
  void Loop() {
    char buffer[4096];
    while (!stop_.load()) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
      if (size < 0) continue;
      std::lock_guard lock(mutex_);
      messages_.push_back({std::chrono::steady_clock::now(), std::string(buffer, static_cast<size_t>(size))});
      arrived_.notify_all();
    }
  }

  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Message> messages_;
  std::thread thread_;
};

}  // namespace computed::testing
