// The RabbitMQ transport while its broker is killed and started again, with
// a publisher and a consumer at work: no crash and no hang, operations fail
// with the lost connection's error meanwhile, the subscription comes back
// by itself, and clean-up returns promptly.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faults/service_under_load.h"
#include "mq/rabbitmq/rabbitmq_client.h"
#include "support/servers.h"
#include "util/context.h"

namespace computed::faults {
namespace {

using namespace std::chrono_literals;

// What the publisher and the consumer saw, shared between their threads.
class Traffic : public mq::Callback {
 public:
  util::Status Connect(mq::MQ& mq) override {
    Note("connect");
    // Like the intake: subscribe again on every connection.
    return Subscribe(mq);
  }
  util::Status Lost(mq::MQ&) override {
    Note("lost");
    return util::Ok();
  }

  util::Status Subscribe(mq::MQ& mq) {
    return mq.Consume(util::Context::Background(), {"fault", "#"}, 2,
                      [this](const std::string&, const std::vector<std::string>&, const std::string& payload) {
                        std::lock_guard lock(mu_);
                        received_.insert(std::stoll(payload));
                        changed_.notify_all();
                      });
  }

  // Publishes numbered messages until told to stop; remembers which the
  // transport took, the last refusal, and refusals not marked as a lost
  // connection (the publisher's callers tell outages apart by that mark).
  void Publish(mq::MQ& mq, std::atomic<bool>& stop) {
    for (int64_t n = 0; !stop; ++n) {
      auto status = mq.Publish(util::Context::Background(), {"fault", "n"}, std::to_string(n));
      {
        std::lock_guard lock(mu_);
        if (status.ok()) {
          taken_.push_back({n, Clock::now()});
        } else {
          ++refused_;
          if (status.error().As<mq::NotConnected>() == nullptr) ++unmarked_refusals_;
          last_refusal_ = status.error().Text();
        }
        changed_.notify_all();
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, done);
  }
  // Guarded by mu_ (read inside WaitFor's predicate or under Lock()).
  std::vector<std::string> events_;
  std::set<int64_t> received_;
  struct Taken {
    int64_t n;
    Clock::time_point at;
  };
  std::vector<Taken> taken_;
  int64_t refused_ = 0;
  int64_t unmarked_refusals_ = 0;
  std::string last_refusal_;
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

 private:
  void Note(const char* event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
};

TEST(RabbitMqFaultTest, BrokerRestartIsSurvivedAndCleanUpIsPrompt) {
  if (!testing::HasProgram("rabbitmq-server")) GTEST_SKIP() << "rabbitmq-server is not installed";
  testing::RabbitMqServer server;
  config::RabbitMQConfig config;
  config.Host = "127.0.0.1";
  config.Port = server.port();
  config.Username = "guest";
  config.Password = "guest";
  config.Exchange = "faults";
  config.Queue = "faults";
  auto made = mq::rabbitmq::NewRabbitMQClient(config);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto [mq, cleanup] = *made;
  auto traffic = std::make_shared<Traffic>();
  mq->Callback(traffic);
  ASSERT_TRUE(traffic->Subscribe(*mq).ok());
  std::atomic<bool> stop = false;
  std::thread publisher([&] { traffic->Publish(*mq, stop); });
  struct JoinAtExit {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~JoinAtExit() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join_at_exit{stop, publisher};
  ASSERT_TRUE(traffic->WaitFor([&] { return traffic->received_.size() >= 10; }, 30s));

  server.Stop();
  ASSERT_TRUE(traffic->WaitFor([&] { return !traffic->events_.empty(); }, 30s));
  // The publisher goes on meanwhile: its calls return, refused.
  ASSERT_TRUE(traffic->WaitFor([&] { return traffic->refused_ >= 10; }, 30s));
  {
    auto lock = traffic->Lock();
    EXPECT_EQ(traffic->events_.front(), "lost");
    // The call that meets the broken socket fails with the socket's error;
    // the calls after it, with the lost connection's.
    EXPECT_EQ(traffic->unmarked_refusals_, 0);
    EXPECT_NE(traffic->last_refusal_.find("rabbitmq connection lost"), std::string::npos) << traffic->last_refusal_;
  }

  server.Start();
  auto back = Clock::now();
  // The first message sent after the broker's return that arrives.
  std::optional<Traffic::Taken> resumed;
  ASSERT_TRUE(traffic->WaitFor(
      [&] {
        for (const auto& taken : traffic->taken_) {
          if (taken.at >= back && traffic->received_.count(taken.n)) {
            resumed = taken;
            return true;
          }
        }
        return false;
      },
      60s));
  std::cout << "[fault] rabbitmq-server restart: deliveries resumed " << Seconds(Clock::now() - back)
            << " after the broker returned\n";
  std::this_thread::sleep_for(1s);  // traffic after recovery
  stop = true;
  publisher.join();
  {
    auto lock = traffic->Lock();
    EXPECT_EQ(traffic->events_, (std::vector<std::string>{"lost", "connect"}));
  }
  // Every message taken after the first one that came back arrives.
  EXPECT_TRUE(traffic->WaitFor(
      [&] {
        for (const auto& taken : traffic->taken_) {
          if (taken.n >= resumed->n && !traffic->received_.count(taken.n)) return false;
        }
        return true;
      },
      10s));

  auto cleaned = std::async(std::launch::async, cleanup);
  auto started = Clock::now();
  ASSERT_EQ(cleaned.wait_for(10s), std::future_status::ready) << "clean-up hangs";
  std::cout << "[fault] rabbitmq-server restart: clean-up took " << Seconds(Clock::now() - started) << "\n";
}

}  // namespace
}  // namespace computed::faults
