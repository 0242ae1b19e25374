// Watches of a key prefix against a real etcd, across a restart of etcd.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "store/etcd/client.h"
#include "etcd_config.h"
#include "support/servers.h"

namespace computed::store::etcd {
namespace {

using computed::testing::EtcdServer;
using computed::testing::HasProgram;

// Runs a client's prefix watch against an etcd server started by each test and checks exactly
// which events reach the handler. Recorder turns each event into a line of text under a lock, and
// the test thread blocks in WaitFor until enough lines are there, then compares the whole list.
// The tests cover order and prefix bounds, a server restart followed by Cancel, and a watch
// refused for want of permission.
const util::Context kBackground = util::Context::Background();

// The events a watcher delivered, in order.
class Recorder {
 public:
  // The handler captures this, so the recorder must outlive the watcher; the tests declare it
  // first so that it is destroyed last.
  WatchHandler Handler() {
    return [this](const std::vector<Event>& events) {
      std::lock_guard lock(mutex_);
      for (const auto& e : events) {
        // A put of 1 to /svc/a becomes "put /svc/a=1"; a delete with no value ends in the bare
        // equals sign, "delete /svc/a=".
        seen_.push_back((e.type == Event::Type::kPut ? "put " : "delete ") + e.key + "=" + e.value);
      }
      changed_.notify_all();
    };
  }
  // The events once there are at least `count` (or after `timeout`).
  std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The wait's result is ignored: after a timeout the caller gets the shorter list, and its
    // comparison shows what did arrive.
    changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class EtcdWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no server is started.
    if (!HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
  }
};

TEST_F(EtcdWatchTest, DeliversChangesUnderThePrefixInOrder) {
  EtcdServer server;
  auto client = NewConn(EtcdConfigFor({server.endpoint()}));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // Written before the watch starts, so it must not appear among the events.
  ASSERT_TRUE((*client)->Put(kBackground, "/svc/old", "before the watch").ok());

  Recorder recorder;
  auto watcher = (*client)->Watch(kBackground, "/svc/", recorder.Handler());
  ASSERT_TRUE(watcher.ok()) << watcher.error().Text();
  ASSERT_TRUE((*client)->Put(kBackground, "/svc/a", "1").ok());
  // '0' is the byte right after '/', so /svc0 is the first key past the prefix range and would
  // show an inclusive end.
  ASSERT_TRUE((*client)->Put(kBackground, "/svc0", "outside").ok());
  ASSERT_TRUE((*client)->Put(kBackground, "/svc/b", "2").ok());
  ASSERT_TRUE((*client)->Delete(kBackground, "/svc/a").ok());

  EXPECT_EQ(recorder.WaitFor(3), (std::vector<std::string>{"put /svc/a=1", "put /svc/b=2", "delete /svc/a="}));
}

TEST_F(EtcdWatchTest, ContinuesAfterEtcdRestartsAndStopsWhenCancelled) {
  EtcdServer server;
  server.EnableAuth("rootpw");
  auto client = NewConn(EtcdConfigFor({server.endpoint()}, 5, "root", "rootpw"));
  ASSERT_TRUE(client.ok()) << client.error().Text();

  Recorder recorder;
  auto watcher = (*client)->Watch(kBackground, "/svc/", recorder.Handler());
  ASSERT_TRUE(watcher.ok()) << watcher.error().Text();
  ASSERT_TRUE((*client)->Put(kBackground, "/svc/a", "1").ok());
  ASSERT_EQ(recorder.WaitFor(1).size(), 1u);

  server.Stop();
  server.Start();
  // The client's own calls come back once the channel reconnects.
  util::Status put = util::Error("not tried");
  for (int attempt = 0; attempt < 50 && !put.ok(); ++attempt) {
    put = (*client)->Put(kBackground, "/svc/b", "2");
    if (!put.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(put.ok()) << put.error().Text();
  EXPECT_EQ(recorder.WaitFor(2), (std::vector<std::string>{"put /svc/a=1", "put /svc/b=2"}));

  (*watcher)->Cancel();
  // On success this wait runs its full second, since the third event must not come.
  ASSERT_TRUE((*client)->Put(kBackground, "/svc/c", "3").ok());
  // A watcher that still ran would deliver /svc/c quickly.
  EXPECT_EQ(recorder.WaitFor(3, std::chrono::seconds(1)).size(), 2u);
}

TEST_F(EtcdWatchTest, RefusedWatchFailsToStart) {
  EtcdServer server;
  server.EnableAuth("rootpw");
  std::string output;
  // The new user is given no role, so it can log in but may not read /svc/.
  ASSERT_EQ(server.Ctl({"user", "add", "reader:readerpw"}, &output, "root:rootpw"), 0) << output;
  auto client = NewConn(EtcdConfigFor({server.endpoint()}, 5, "reader", "readerpw"));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Recorder recorder;
  auto watcher = (*client)->Watch(kBackground, "/svc/", recorder.Handler());
  ASSERT_FALSE(watcher.ok());
  EXPECT_NE(watcher.error().Text().find("permission denied"), std::string::npos) << watcher.error().Text();
}

}  // namespace
}  // namespace computed::store::etcd
