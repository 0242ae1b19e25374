/*
 * Binds a loopback TCP socket in the constructor and hands it to one background thread, which
 * accepts and closes connections until the destructor sets stop_ and joins it. When the port
 * cannot be taken, fd_ stays -1 and no thread starts.
 */
#include "support/closing_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace computed::testing {

ClosingListener::ClosingListener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  fd_ = fd;
  // Started last, because the thread reads fd_ without a lock.
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&ready, 1, 50) <= 0) continue;  // wakes now and then to see stop_
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      close(client);
      ++accepted_;
    }
  });
}

ClosingListener::~ClosingListener() {
  stop_ = true;
  // Joined before the close, so that the thread cannot poll a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

}  // namespace computed::testing
