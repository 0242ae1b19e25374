#pragma once

namespace computed::testing {

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes every
// connection, and nothing is ever read or written on it. A server that hangs
// before its greeting, for testing connect time-outs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace computed::testing
