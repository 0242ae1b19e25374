#pragma once

// The service manager's notify protocol: one datagram of "KEY=value" lines
// per message to the unix socket that $NOTIFY_SOCKET names, a file path or,
// with a leading '@', a name in the abstract namespace. Without the variable
// every message is a no-op.

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace computed::app {

class SystemdNotifier {
 public:
  // `socket` empty: nothing is ever sent. `watchdog` is the manager's
  // watchdog time-out, zero when it watches nothing.
  SystemdNotifier(std::string socket, std::chrono::microseconds watchdog);
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  // From NOTIFY_SOCKET and WATCHDOG_USEC; the watchdog only when
  // WATCHDOG_PID is unset or names this process (as the manager sets it).
  static SystemdNotifier FromEnvironment();

  bool Enabled() const { return !socket_.empty(); }
  // The manager's time-out; zero without a watchdog.
  std::chrono::microseconds Watchdog() const { return watchdog_; }

  // Ready and Ping are left out once Stopping has been sent, so that one on
  // its way from another thread never follows it.
  util::Status Ready();
  util::Status Ping();
  // A line that `systemctl status` shows.
  util::Status Status(std::string_view text);
  util::Status Stopping();
  // Stopping has been sent.
  bool Stopped() const { return stopping_.load(); }

 private:
  util::Status Send(std::string_view message);

  const std::string socket_;
  const std::chrono::microseconds watchdog_;
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t address_size_ = 0;
  std::atomic<bool> stopping_ = false;
};

// The process's notifier, made from the environment on first use.
SystemdNotifier& ProcessNotifier();

// Logs a notification that could not be sent; the service carries on
// without it.
void WarnIfFailed(const util::Status& sent);

}  // namespace computed::app
