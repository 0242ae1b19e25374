#pragma once

#include <atomic>
#include <thread>

namespace computed::testing {

// A TCP listener on a given loopback port that accepts every connection and
// closes it at once: a server that turns its clients away (as one that
// starts up, or is out of resources, does), in the place of the real one.
class ClosingListener {
 public:
  // Fails the running test when the port cannot be taken.
  explicit ClosingListener(int port);
  ~ClosingListener();
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  bool listening() const { return fd_ >= 0; }
  // Connections accepted (and closed) so far.
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace computed::testing
