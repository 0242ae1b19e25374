#pragma once

#include <condition_variable>
#include <mutex>

namespace computed::testing {

// Holds message handlers back until opened, to play a slow consumer.
class Gate {
 public:
  Gate() = default;
  // Opens the gate and waits until every waiter has left it: a handler
  // released by the gate's end must not wake on a destroyed mutex.
  ~Gate() {
    std::unique_lock lock(mutex_);
    open_ = true;
    opened_.notify_all();
    left_.wait(lock, [&] { return waiting_ == 0; });
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    opened_.wait(lock, [&] { return open_; });
    --waiting_;
    left_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::condition_variable left_;
  bool open_ = false;
  int waiting_ = 0;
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
