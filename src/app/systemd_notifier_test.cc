// The notify protocol's sending end against a socket the test binds, by a
// file name and by an abstract name.
#include "app/systemd_notifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/notify_listener.h"
#include "support/process.h"

namespace computed::app {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Texts(testing::NotifyListener& listener) {
  std::vector<std::string> texts;
  for (const auto& message : listener.Messages()) texts.push_back(message.text);
  return texts;
}

TEST(SystemdNotifierTest, SendsEachMessageAsOneDatagramToFileAndAbstractNames) {
  testing::TempDir dir;
  // One round with a folder for the socket file, one with an empty string for the abstract name.
  for (const std::string& folder : {dir.path(), std::string()}) {
    testing::NotifyListener listener(folder);
    ASSERT_TRUE(listener.bound()) << listener.name();
    SystemdNotifier notifier(listener.name(), 0us);
    ASSERT_TRUE(notifier.Enabled());
    ASSERT_TRUE(notifier.Status("start-up: etcd").ok());
    ASSERT_TRUE(notifier.Ready().ok());
    ASSERT_TRUE(notifier.Ping().ok());
    // The newline must arrive as a space; otherwise "lines" would stand as an assignment of its
    // own in the datagram.
    ASSERT_TRUE(notifier.Status("two\nlines").ok());
    ASSERT_TRUE(notifier.Stopping().ok());
    // Left out once the stop is announced.
    ASSERT_TRUE(notifier.Ping().ok());
    ASSERT_TRUE(notifier.Ready().ok());
    ASSERT_TRUE(notifier.Status("stopping").ok());
    // Eight calls, six datagrams: the ping and the readiness after Stopping return ok without
    // sending. The last status follows them on the same socket, so a message wrongly sent would
    // show up before it in the list.
    ASSERT_TRUE(listener.WaitForCount(6, 5s)) << listener.name();
    EXPECT_EQ(Texts(listener), (std::vector<std::string>{"STATUS=start-up: etcd", "READY=1", "WATCHDOG=1",
                                                         "STATUS=two lines", "STOPPING=1", "STATUS=stopping"}))
        << listener.name();
  }
}

TEST(SystemdNotifierTest, WithoutASocketNothingIsSentAndNothingFails) {
  SystemdNotifier notifier("", 0us);
  EXPECT_FALSE(notifier.Enabled());
  EXPECT_TRUE(notifier.Ready().ok());
  EXPECT_TRUE(notifier.Ping().ok());
  // Ok as well, since Send returns on an empty name before it looks at the descriptor.
  EXPECT_TRUE(notifier.Stopping().ok());
}

TEST(SystemdNotifierTest, AnUnusableSocketIsAnErrorNamingIt) {
  testing::TempDir dir;
  // The first two names are turned down by the constructor, one for its first character, the other
  // because 201 characters do not fit `sun_path`, and no socket is opened. The third is well
  // formed and fails only in `sendto`.
  struct Case {
    std::string socket;
    std::string expected;
  } cases[] = {
      {"relative/name", "not a usable unix socket name"},
      {"/" + std::string(200, 'x'), "not a usable unix socket name"},
      {dir.path() + "/nobody-listens", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // The constructor reports nothing; an unusable name shows up as the error of the first send.
    SystemdNotifier notifier(c.socket, 0us);
    auto sent = notifier.Ready();
    ASSERT_FALSE(sent.ok()) << c.socket;
    EXPECT_NE(sent.error().Text().find(c.expected), std::string::npos) << sent.error().Text();
    EXPECT_NE(sent.error().Text().find("NOTIFY_SOCKET"), std::string::npos) << sent.error().Text();
  }
}

// A manager that stops reading fills its socket's queue: sending then fails
// at once instead of holding the heartbeat's thread.
TEST(SystemdNotifierTest, AFullSocketIsAnErrorNotAWait) {
  // The process id keeps test processes that run at the same time from binding the same abstract
  // name.
  const std::string name = "@computed-notifier-full-" + std::to_string(::getpid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The length ends with the last character of the name. In an abstract name every byte counts, so
  // passing the full size of `address` would bind a longer name, padded with NULs, that the
  // notifier's sends would not reach.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  // Shared with the detached thread, which may outlive this test's body if a send blocks.
  auto notifier = std::make_shared<SystemdNotifier>(name, 0us);
  auto refused = std::make_shared<std::promise<std::string>>();
  // Detached: were sending to wait, the test fails instead of hanging.
  std::thread([notifier, refused] {
    // Nobody reads from `fd`, so the queue fills up long before the bound, which only keeps the
    // loop finite.
    for (int i = 0; i < 100'000; ++i) {
      if (auto sent = notifier->Ping(); !sent.ok()) return refused->set_value(sent.error().Text());
    }
    // An empty text means that no send was refused, and the search for the error text below then
    // fails.
    refused->set_value("");
  }).detach();
  auto outcome = refused->get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "sending waits for the reader";
  // The system's text for EAGAIN, which a non-blocking send gets when the queue is full.
  EXPECT_NE(outcome.get().find("Resource temporarily unavailable"), std::string::npos);
  ::close(fd);
}

// The environment as the service manager sets it; the watchdog is this
// process's only when WATCHDOG_PID is unset or names it.
TEST(SystemdNotifierTest, TakesTheWatchdogFromTheEnvironmentForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  // "3s" is rejected as a whole and not read as 3, which leaves the watchdog off.
  struct Case {
    const char* title;
    const char* usec;  // null: unset
    std::string pid;   // empty: unset
    std::chrono::microseconds expected;
  } cases[] = {
      {"no watchdog", nullptr, "", 0us},
      {"watchdog, no pid", "3000000", "", 3s},
      {"watchdog for this process", "1500000", self, 1500ms},
      {"watchdog for another process", "3000000", "1", 0us},
      {"not a number", "3s", "", 0us},
  };
  for (const auto& c : cases) {
    ::setenv("NOTIFY_SOCKET", "@computed-notifier-test", 1);
    // Unsetting matters as much as setting: values from the case before, or from the environment
    // the test was started in, would otherwise carry over.
    if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1); else ::unsetenv("WATCHDOG_USEC");
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1); else ::unsetenv("WATCHDOG_PID");
    SystemdNotifier notifier = SystemdNotifier::FromEnvironment();
    EXPECT_TRUE(notifier.Enabled()) << c.title;
    EXPECT_EQ(notifier.Watchdog(), c.expected) << c.title;
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  EXPECT_FALSE(SystemdNotifier::FromEnvironment().Enabled());
}

}  // namespace
}  // namespace computed::app
