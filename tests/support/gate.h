#pragma once

#include <condition_variable>
#include <mutex>

namespace computed::testing {

// Holds message handlers back until opened, to play a slow consumer.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Opens a gate when it goes out of scope. Declared after the client whose
// handlers wait at the gate, it opens the gate before the client closes,
// whatever the outcome of the test, so that closing never waits for ever.
class OpenAtExit {
 public:
  explicit OpenAtExit(Gate& gate) : gate_(gate) {}
  ~OpenAtExit() { gate_.Open(); }
  OpenAtExit(const OpenAtExit&) = delete;
  OpenAtExit& operator=(const OpenAtExit&) = delete;

 private:
  Gate& gate_;
};

}  // namespace computed::testing
