#include "app/systemd_notifier.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "log/logger.h"
#include "util/format.h"

namespace computed::app {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A decimal count, or nothing when `text` is not one.
std::optional<uint64_t> Count(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

SystemdNotifier::SystemdNotifier(std::string socket, std::chrono::microseconds watchdog)
    : socket_(std::move(socket)), watchdog_(watchdog) {
  if (socket_.empty() || socket_.size() >= sizeof(address_.sun_path)) return;
  if (socket_[0] != '/' && socket_[0] != '@') return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, socket_.data(), socket_.size());
  // An abstract name starts with a NUL and is as long as it says.
  if (socket_[0] == '@') address_.sun_path[0] = '\0';
  address_size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() + (socket_[0] == '/'));
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

SystemdNotifier::~SystemdNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

SystemdNotifier SystemdNotifier::FromEnvironment() {
  std::chrono::microseconds watchdog{0};
  const auto usec = Count(Environment("WATCHDOG_USEC"));
  const std::string pid = Environment("WATCHDOG_PID");
  const auto watched = Count(pid);
  if (usec && (pid.empty() || (watched && *watched == static_cast<uint64_t>(::getpid())))) {
    watchdog = std::chrono::microseconds(*usec);
  }
  return SystemdNotifier(Environment("NOTIFY_SOCKET"), watchdog);
}

util::Status SystemdNotifier::Status(std::string_view text) {
  std::string message = "STATUS=";
  // One line: the protocol separates its assignments by newlines.
  for (char c : text) message += c == '\n' ? ' ' : c;
  return Send(message);
}

util::Status SystemdNotifier::Ready() {
  if (stopping_.load()) return util::Ok();
  return Send("READY=1");
}

util::Status SystemdNotifier::Ping() {
  if (stopping_.load()) return util::Ok();
  return Send("WATCHDOG=1");
}

util::Status SystemdNotifier::Stopping() {
  stopping_.store(true);
  return Send("STOPPING=1");
}

util::Status SystemdNotifier::Send(std::string_view message) {
  if (socket_.empty()) return util::Ok();
  if (fd_ < 0) return util::Error(util::Format("NOTIFY_SOCKET %s: not a usable unix socket name", socket_));
  // Never waits: a manager that does not read must not hold the heartbeat
  // or the stop.
  const ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address_), address_size_);
  if (sent < 0) return util::Error(util::Format("NOTIFY_SOCKET %s: %s", socket_, std::strerror(errno)));
  return util::Ok();
}

SystemdNotifier& ProcessNotifier() {
  // Never destroyed: a stop past its bound exits with threads that may
  // still send.
  static SystemdNotifier* notifier = new SystemdNotifier(SystemdNotifier::FromEnvironment());
  return *notifier;
}

void WarnIfFailed(const util::Status& sent) {
  if (!sent.ok()) log::Warnf("service manager notification failed: %s", sent.error());
}

}  // namespace computed::app
