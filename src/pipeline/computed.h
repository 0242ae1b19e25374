#pragma once

// `Computed`, the computation service: its front door subscribes to the
// real-time data of every device, checks and decodes each delivery and hands
// it to the message handler on a task of the handler pool, with at most
// `GoroutineCount` handler tasks of a subscription in flight. A message above
// `App.MaxPayloadBytes` is dropped before it is decoded. It subscribes again
// with a fresh bound on every (re)connection of the broker.
//
// With several instances, it takes only the messages of the partitions this
// instance owns: on a broker that sends every member everything (MQTT), the
// others are dropped on the broker's thread before they are decoded; on a
// broker with partition queues (RabbitMQ), it consumes the queues of the
// partitions it owns and acknowledges each message once its handler has
// returned (its outputs are published by then).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/ownership.h"
#include "log/log_throttle.h"
#include "mq/mq.h"
#include "pipeline/handler_slots.h"
#include "pipeline/intake_progress.h"
#include "pipeline/message_handler.h"
#include "util/result.h"
#include "util/worker_pool.h"

namespace computed::pipeline {

// How the intake shares the work with other instances.
struct IntakeCluster {
  std::shared_ptr<const cluster::Ownership> ownership;  // null: the service runs alone
  // The broker keeps the partitions in queues of their own (RabbitMQ):
  // consume those of the owned partitions instead of data/#.
  bool partition_queues = false;
};

class Computed final : public std::enable_shared_from_this<Computed>, public cluster::PartitionListener {
 public:
  // Handler tasks mostly wait for Redis and the platform, so the pool has as
  // many threads as tasks may be in flight, up to this many.
  static constexpr int64_t kMaxHandlerThreads = 32;
  // The largest payload handled when the setting is 0 or absent.
  static constexpr int64_t kDefaultMaxPayloadBytes = 1 << 20;

  // `max_payload_bytes` ≤ 0 means kDefaultMaxPayloadBytes. The lines of
  // dropped deliveries are written once per period of `repeats` per line
  // (null: a throttle of log::kRepeatPeriod on the monotonic clock).
  Computed(std::shared_ptr<mq::MQ> mq, std::shared_ptr<MessageHandler> handler, int64_t goroutine_count,
           int64_t max_payload_bytes = 0, std::shared_ptr<log::LogThrottle> repeats = nullptr,
           IntakeCluster cluster = {});
  ~Computed() override { Stop(); }
  Computed(const Computed&) = delete;
  Computed& operator=(const Computed&) = delete;

  // Subscribes to data/# with a new bound of `GoroutineCount` slots; the
  // subscription's error, if any. With partition queues, nothing: the
  // partitions are consumed as they are adopted.
  util::Status ReceiveData();

  // Partitions changing hands. Release stops taking their messages and waits
  // for their handlers in flight; Adopt takes their messages; Lost stops
  // taking them at once.
  void Release(const std::vector<uint32_t>& partitions) override;
  void Adopt(const std::vector<uint32_t>& partitions) override;
  void Lost(const std::vector<uint32_t>& partitions) override;
  // Connection events of the broker: Connect subscribes again.
  util::Status Connect(mq::MQ& mq);
  util::Status Lost(mq::MQ& mq);

  // How far the delivery path has come, for the service's watchdog.
  IntakeProgress Progress() const { return intake_.Read(); }

  // Stops taking deliveries (those waiting for a slot are dropped), waits
  // until the handler tasks in flight have returned and stops the pool. For
  // the clean-up, before the broker connection closes.
  void Stop();

 private:
  // `partition`: the queue it came from, or kNoPartition; `ack`: null when
  // the broker needs none. A message that cannot be handled is
  // acknowledged, one this instance must not handle is not (the broker
  // gives it to the next consumer).
  void Deliver(const std::shared_ptr<HandlerSlots>& slots, const std::string& topic,
               const std::vector<std::string>& parts, const std::string& payload, uint32_t partition,
               const mq::Ack& ack);
  // True while the message of partition `partition` may be taken.
  bool Takes(uint32_t partition) const;
  // Stops taking `partitions` and, with partition queues, cancels them.
  void StopTaking(const std::vector<uint32_t>& partitions);
  // Consumes the queues of `partitions`; those the broker could not take
  // (it was away) are tried again at the next connection.
  void ConsumePartitions(const std::vector<uint32_t>& partitions);
  // Counts a payload above the bound and logs it once per period.
  void DropTooLarge(const std::string& topic, size_t size);
  void Finished(HandlerSlots& slots, uint32_t partition);
  // Counts (and logs once) a delivery that came too late to be handled.
  void DropWhileStopping();

  const std::shared_ptr<mq::MQ> mq_;
  const std::shared_ptr<MessageHandler> handler_;
  const int64_t goroutine_count_;
  const size_t max_payload_bytes_;
  const std::shared_ptr<log::LogThrottle> repeats_;
  const IntakeCluster cluster_;
  // By partition when clustered: being released (not taken any more), and
  // handler tasks in flight (under mutex_).
  std::unique_ptr<std::atomic<bool>[]> releasing_;
  std::vector<int64_t> in_flight_by_partition_;
  // The bound shared by the partition queues.
  std::shared_ptr<HandlerSlots> partition_slots_;
  // Owned partitions whose queue could not be consumed yet (under mutex_).
  std::vector<uint32_t> unconsumed_;

  std::mutex mutex_;
  std::condition_variable drained_;
  std::vector<std::weak_ptr<HandlerSlots>> bounds_;  // of every subscription made
  int64_t in_flight_ = 0;
  bool stopped_ = false;
  std::atomic<bool> stop_drop_logged_ = false;
  IntakeCounters intake_;

  util::WorkerPool pool_;
};

// Builds the service and subscribes it to the real-time data of `mq`
// ("启动实时数据订阅错误: %s" when that fails); then registers it for the
// connection events of `mq`.
util::Result<std::shared_ptr<Computed>> NewComputed(std::shared_ptr<mq::MQ> mq, std::shared_ptr<MessageHandler> handler,
                                                    int64_t goroutine_count, int64_t max_payload_bytes = 0,
                                                    std::shared_ptr<log::LogThrottle> repeats = nullptr,
                                                    IntakeCluster cluster = {});

}  // namespace computed::pipeline
