// What a broker restart does to the partition queues' hash ring: routes
// 1000 routing keys through the partitions, restarts the broker (durable
// exchanges, queues and bindings survive it), routes the same keys again
// and prints the fraction that landed in another partition.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mq/rabbitmq/rabbitmq_client.h"
#include "support/servers.h"
#include "util/context.h"

namespace {

using namespace std::chrono_literals;
using computed::mq::MQ;

// Each partition's consumer writes its own number into a shared Routes map, so one round of
// publishing yields a snapshot of key to partition. main takes two snapshots without a restart as
// a control, then one after each restart, and Moved turns a pair of them into a fraction.
// Connected counts reconnections, so that a round starts only once the client is back. The
// handlers and the waiting main thread meet through a mutex and a condition variable.
constexpr int kKeys = 1000;

// The partition each routing key was delivered to.
class Routes {
 public:
  // The closure keeps a pointer to this object, so Routes must outlive the consumers. A topic
  // delivered twice overwrites its entry and doesn't raise the size WaitFor looks at.
  computed::mq::AckedMessageHandler Handler(uint32_t partition) {
    return [this, partition](const std::string& topic, const std::vector<std::string>&, const std::string&,
                             computed::mq::Ack ack) {
      ack();
      std::lock_guard lock(mu_);
      partition_of_[topic] = partition;
      changed_.notify_all();
    };
  }
  void Clear() {
    std::lock_guard lock(mu_);
    partition_of_.clear();
  }
  // Returns a copy taken under the lock. After 60 seconds it returns whatever has arrived, so a
  // caller that needs the full set must check the size.
  std::map<std::string, uint32_t> WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 60s, [&] { return partition_of_.size() >= count; });
    return partition_of_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, uint32_t> partition_of_;
};

class Connected : public computed::mq::Callback {
 public:
  computed::util::Status Connect(MQ&) override {
    std::lock_guard lock(mu_);
    ++connects_;
    changed_.notify_all();
    return computed::util::Ok();
  }
  computed::util::Status Lost(MQ&) override { return computed::util::Ok(); }
  // The count is cumulative and never reset, so the caller passes a running total, not 1 for each
  // restart. False means the 120 seconds ran out.
  bool WaitFor(int connects) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 120s, [&] { return connects_ >= connects; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int connects_ = 0;
};

// Publishes every key once (retrying while the client reconnects) and
// returns where each landed.
std::map<std::string, uint32_t> Route(MQ& mq, Routes& routes) {
  // Without this, WaitFor would be satisfied at once by the 1000 entries of the previous round.
  routes.Clear();
  auto ctx = computed::util::Context::Background();
  // k advances only after a successful publish, so no key is skipped while the broker is away.
  for (int k = 0; k < kKeys; ++k) {
    while (!mq.Publish(ctx, {"data", "p", "m", "d" + std::to_string(k)}, "x").ok()) std::this_thread::sleep_for(100ms);
  }
  return routes.WaitFor(kKeys);
}

// The buckets of the hash ring of `exchange` (its queues' weights added up).
std::string RingBuckets(const computed::testing::RabbitMqServer& server, const std::string& exchange) {
  // Evaluates Erlang inside the broker. The match on [R] needs exactly one ring record for the
  // exchange in the default virtual host, and the name is pasted into a binary literal, so it must
  // not contain quotes.
  std::string output;
  server.Ctl({"eval",
              "[R] = mnesia:dirty_read(rabbit_exchange_type_consistent_hash_ring_state, "
              "rabbit_misc:r(<<\"/\">>, exchange, <<\"" +
                  exchange + "\">>)), element(4, R)."},
             &output);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

// A key absent from after counts as moved: 125 changed or absent keys out of 1000 give 0.125.
// before must not be empty, as 0.0 / 0.0 is NaN.
double Moved(const std::map<std::string, uint32_t>& before, const std::map<std::string, uint32_t>& after) {
  int moved = 0;
  for (const auto& [key, partition] : before) {
    auto found = after.find(key);
    if (found == after.end() || found->second != partition) ++moved;
  }
  return static_cast<double>(moved) / static_cast<double>(before.size());
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that isn't a number, in which case only the control comparison is
  // printed.
  const int restarts = argc > 1 ? std::atoi(argv[1]) : 3;
  computed::testing::RabbitMqServer server;
  for (uint32_t partitions : {8u, 64u}) {
    computed::config::RabbitMQConfig config;
    config.Host = "127.0.0.1";
    config.Port = server.port();
    config.Username = "guest";
    config.Password = "guest";
    // Both sizes share one broker, so each gets its own exchange and queue names, such as ring8
    // and ringq8, to keep the two rings apart.
    config.Exchange = "ring" + std::to_string(partitions);
    config.Queue = "ringq" + std::to_string(partitions);
    auto made = computed::mq::rabbitmq::NewRabbitMQClient(config);
    if (!made.ok()) {
      std::fprintf(stderr, "%s\n", made.error().Text().c_str());
      return 1;
    }
    auto [mq, cleanup] = *made;
    auto connected = std::make_shared<Connected>();
    mq->Callback(connected);
    Routes routes;
    // All consumers use the same topic pattern, so the partition number is what tells their
    // deliveries apart.
    for (uint32_t p = 0; p < partitions; ++p) {
      auto consumed = mq->ConsumePartition(computed::util::Context::Background(), {"data", "#"}, 4, p, partitions,
                                           routes.Handler(p));
      if (!consumed.ok()) {
        std::fprintf(stderr, "%s\n", consumed.error().Text().c_str());
        return 1;
      }
    }
    auto first = Route(*mq, routes);
    // The control: movement here can't be blamed on a restart.
    auto again = Route(*mq, routes);
    std::printf("%u partitions, %d keys: moved without a restart %.3f\n", partitions, kKeys, Moved(first, again));
    auto previous = first;
    for (int r = 1; r <= restarts; ++r) {
      server.Stop();
      server.Start();
      if (!connected->WaitFor(r)) {
        std::fprintf(stderr, "no reconnection\n");
        return 1;
      }
      auto after = Route(*mq, routes);
      // Absent keys would be counted by Moved as changed partitions, so an incomplete round ends
      // the program instead of distorting the figures.
      if (after.size() != static_cast<size_t>(kKeys)) {
        std::fprintf(stderr, "only %zu keys came back\n", after.size());
        return 1;
      }
      std::printf("%u partitions, restart %d: moved %.3f against the previous run, %.3f against the first; "
                  "ring buckets %s\n",
                  partitions, r, Moved(previous, after), Moved(first, after),
                  RingBuckets(server, config.Exchange + ".partitions").c_str());
      // Comparing with both the last and the first round shows whether keys drift further with
      // each restart or return to where they were.
      previous = after;
    }
    // Runs while routes is still in scope, since the handlers point into it.
    cleanup();
  }
  return 0;
}
