#include "pipeline/computed.h"

#include <algorithm>
#include <utility>

#include "entity/data_message.h"
#include "json/fields.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "util/context.h"
#include "util/format.h"

namespace computed::pipeline {
namespace {

using metrics::DropReason;

// The topic parts data/<project>/<model>/<device>; the device keeps any
// further levels.
constexpr int kTopicParts = 4;

void Drop(DropReason reason) { metrics::Service().data_dropped[metrics::Index(reason)].Inc(); }

// The broker's connection events, passed on to the service while it lives:
// the broker holds its callbacks for good and must not keep the service.
class ConnectionEvents final : public mq::Callback {
 public:
  explicit ConnectionEvents(std::weak_ptr<Computed> service) : service_(std::move(service)) {}
  util::Status Connect(mq::MQ& mq) override {
    auto service = service_.lock();
    return service ? service->Connect(mq) : util::Ok();
  }
  util::Status Lost(mq::MQ& mq) override {
    auto service = service_.lock();
    return service ? service->Lost(mq) : util::Ok();
  }

 private:
  std::weak_ptr<Computed> service_;
};

}  // namespace

Computed::Computed(std::shared_ptr<mq::MQ> mq, std::shared_ptr<MessageHandler> handler, int64_t goroutine_count,
                   int64_t max_payload_bytes, std::shared_ptr<log::LogThrottle> repeats, IntakeCluster cluster)
    : mq_(std::move(mq)),
      handler_(std::move(handler)),
      goroutine_count_(goroutine_count),
      max_payload_bytes_(static_cast<size_t>(max_payload_bytes > 0 ? max_payload_bytes : kDefaultMaxPayloadBytes)),
      repeats_(repeats ? std::move(repeats) : std::make_shared<log::LogThrottle>(log::kRepeatPeriod)),
      cluster_(std::move(cluster)),
      pool_(static_cast<size_t>(std::clamp<int64_t>(goroutine_count, 1, kMaxHandlerThreads))) {
  metrics::Service().handler_bound.Set(static_cast<double>(goroutine_count));
  if (cluster_.ownership) {
    const uint32_t partitions = cluster_.ownership->partitions();
    releasing_.reset(new std::atomic<bool>[partitions]);
    for (uint32_t p = 0; p < partitions; ++p) releasing_[p].store(false);
    in_flight_by_partition_.assign(partitions, 0);
    if (cluster_.partition_queues) {
      partition_slots_ = std::make_shared<HandlerSlots>(goroutine_count);
      bounds_.push_back(partition_slots_);
    }
  }
}

util::Status Computed::ReceiveData() {
  if (cluster_.partition_queues) return util::Ok();
  auto slots = std::make_shared<HandlerSlots>(goroutine_count_);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(bounds_, [](const auto& bound) { return bound.expired(); });
    bounds_.push_back(slots);
  }
  std::weak_ptr<Computed> self = weak_from_this();
  // Checking and decoding are quick and the bound holds deliveries back, so
  // they run where the message arrives, and one task goes to the pool.
  return mq_->ConsumeOnNetworkThread(util::Context::Background(), {"data", "#"}, kTopicParts,
                      [self, slots](const std::string& topic, const std::vector<std::string>& parts,
                                    const std::string& payload) {
                        if (auto service = self.lock()) {
                          service->Deliver(slots, topic, parts, payload, cluster::kNoPartition, nullptr);
                        }
                      });
}

bool Computed::Takes(uint32_t partition) const {
  if (partition == cluster::kNoPartition) return true;
  return !releasing_[partition].load(std::memory_order_acquire) && cluster_.ownership->Owns(partition);
}

void Computed::Adopt(const std::vector<uint32_t>& partitions) {
  for (uint32_t partition : partitions) releasing_[partition].store(false, std::memory_order_release);
  if (cluster_.partition_queues) ConsumePartitions(partitions);
}

void Computed::ConsumePartitions(const std::vector<uint32_t>& partitions) {
  std::weak_ptr<Computed> self = weak_from_this();
  const uint32_t count = cluster_.ownership->partitions();
  for (uint32_t partition : partitions) {
    auto consumed = mq_->ConsumePartition(
        util::Context::Background(), {"data", "#"}, kTopicParts, partition, count,
        [self, slots = partition_slots_, partition](const std::string& topic, const std::vector<std::string>& parts,
                                                    const std::string& payload, mq::Ack ack) {
          if (auto service = self.lock()) service->Deliver(slots, topic, parts, payload, partition, ack);
        });
    std::lock_guard lock(mutex_);
    std::erase(unconsumed_, partition);
    if (!consumed) {
      log::Errorf("cluster: partition %d not consumed, again once the broker is back: %s", partition,
                  consumed.error());
      unconsumed_.push_back(partition);
    }
  }
}

void Computed::StopTaking(const std::vector<uint32_t>& partitions) {
  for (uint32_t partition : partitions) releasing_[partition].store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  for (uint32_t partition : partitions) std::erase(unconsumed_, partition);
}

void Computed::Release(const std::vector<uint32_t>& partitions) {
  StopTaking(partitions);
  {
    // Their handlers finish here, so that their outputs and supervision
    // updates come before the state is handed over.
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] {
      return std::all_of(partitions.begin(), partitions.end(),
                         [&](uint32_t partition) { return in_flight_by_partition_[partition] == 0; });
    });
  }
  // Only then does the queue go: what it delivered meanwhile was not
  // acknowledged and goes to the next owner.
  if (!cluster_.partition_queues) return;
  for (uint32_t partition : partitions) {
    if (auto cancelled = mq_->CancelPartition(util::Context::Background(), partition); !cancelled) {
      log::Warnf("cluster: partition %d not cancelled: %s", partition, cancelled.error());
    }
  }
}

void Computed::Lost(const std::vector<uint32_t>& partitions) {
  StopTaking(partitions);
  if (!cluster_.partition_queues) return;
  for (uint32_t partition : partitions) (void)mq_->CancelPartition(util::Context::Background(), partition);
}

util::Status Computed::Connect(mq::MQ&) {
  if (cluster_.partition_queues) {
    // The transport consumes again what it consumed; what it could not take
    // while the broker was away is taken now.
    std::vector<uint32_t> retry;
    {
      std::lock_guard lock(mutex_);
      retry.swap(unconsumed_);
    }
    std::erase_if(retry, [this](uint32_t partition) { return !Takes(partition); });
    ConsumePartitions(retry);
    return util::Ok();
  }
  log::Debugf("连接后订阅实时数据");
  if (auto status = ReceiveData(); !status.ok()) {
    return util::Wrapf(status.error(), "再次启动实时数据订阅错误: %s", status.error());
  }
  return util::Ok();
}

util::Status Computed::Lost(mq::MQ&) { return util::Ok(); }

void Computed::Deliver(const std::shared_ptr<HandlerSlots>& slots, const std::string& topic,
                       const std::vector<std::string>& parts, const std::string& payload, uint32_t partition,
                       const mq::Ack& ack) {
  IntakeCounters::Inside inside(intake_);
  metrics::Service().data_received.Inc();
  // A message that cannot be handled is done with: the broker must not give
  // it to anyone again.
  auto done_with = [&ack] {
    if (ack) ack();
  };
  if (parts.size() != kTopicParts) {
    Drop(DropReason::kTopic);  // counted first: the line is what a watcher waits for
    log::RepeatedLog(repeats_.get()).Errorf("实时数据主题格式错误");
    return done_with();
  }
  if (cluster_.ownership) {
    // Before anything else: most messages belong to another member.
    if (partition == cluster::kNoPartition) partition = cluster_.ownership->PartitionOfDevice(parts[1], parts[2], parts[3]);
    if (!Takes(partition)) {
      metrics::Service().cluster_skipped.Inc();
      return;
    }
  }
  // Before decoding: the decoded form of a huge text costs several times
  // its size, and the handler pool may hold GoroutineCount of them.
  if (payload.size() > max_payload_bytes_) {
    DropTooLarge(topic, payload.size());
    return done_with();
  }
  entity::DataMessage message;
  if (auto status = json::Unmarshal(payload, message); !status.ok()) {
    Drop(DropReason::kDecode);
    log::RepeatedLog(repeats_.get()).Errorf("接收的数据解序列化失败:%s", status.error());
    return done_with();
  }
  if (!message.Fields || message.Fields->empty()) {
    Drop(DropReason::kEmpty);
    log::RepeatedLog(repeats_.get()).Errorf("实时数据数据点为空");
    return done_with();
  }
  message.TableID = parts[2];
  message.Partition = partition;

  // A full bound holds the delivery path back here.
  if (!slots->Acquire()) return DropWhileStopping();
  {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      slots->Release();
      return DropWhileStopping();
    }
    ++in_flight_;
    if (partition != cluster::kNoPartition) ++in_flight_by_partition_[partition];
  }
  metrics::Service().handlers_in_flight.Add(1);
  pool_.Submit([this, slots, project_id = parts[1], device_id = parts[3], message = std::move(message), partition,
                ack]() mutable {
    // Releases the slot on every way out of the handler.
    struct Release {
      Computed* service;
      HandlerSlots& slots;
      uint32_t partition;
      ~Release() { service->Finished(slots, partition); }
    } release{this, *slots, partition};
    handler_->Handle(project_id, device_id, std::move(message));
    // The outputs are published: the broker may forget the message.
    if (ack) ack();
  });
}

void Computed::DropWhileStopping() {
  Drop(DropReason::kStopping);
  // One line per stop: the broker may deliver many more before it closes.
  if (!stop_drop_logged_.exchange(true)) {
    log::Warnf("data messages that arrive while the service stops are dropped (counted as reason \"stopping\")");
  }
}

void Computed::DropTooLarge(const std::string& topic, size_t size) {
  Drop(DropReason::kTooLarge);
  log::RepeatedLog(repeats_.get())
      .Warnf("data message on %s dropped: %d bytes exceed App.MaxPayloadBytes (%d) (counted as reason \"too_large\")",
             topic, size, max_payload_bytes_);
}

void Computed::Finished(HandlerSlots& slots, uint32_t partition) {
  slots.Release();
  metrics::Service().handlers_in_flight.Add(-1);
  std::lock_guard lock(mutex_);
  const bool partition_drained = partition != cluster::kNoPartition && --in_flight_by_partition_[partition] == 0;
  if (--in_flight_ == 0 || partition_drained) drained_.notify_all();
}

void Computed::Stop() {
  std::vector<std::shared_ptr<HandlerSlots>> bounds;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (const auto& bound : bounds_) {
      if (auto slots = bound.lock()) bounds.push_back(std::move(slots));
    }
  }
  for (const auto& slots : bounds) slots->Close();
  {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return in_flight_ == 0; });
  }
  pool_.Stop();
}

util::Result<std::shared_ptr<Computed>> NewComputed(std::shared_ptr<mq::MQ> mq, std::shared_ptr<MessageHandler> handler,
                                                    int64_t goroutine_count, int64_t max_payload_bytes,
                                                    std::shared_ptr<log::LogThrottle> repeats, IntakeCluster cluster) {
  auto service = std::make_shared<Computed>(mq, std::move(handler), goroutine_count, max_payload_bytes,
                                            std::move(repeats), std::move(cluster));
  if (auto status = service->ReceiveData(); !status.ok()) {
    return util::Wrapf(status.error(), "启动实时数据订阅错误: %s", status.error());
  }
  mq->Callback(std::make_shared<ConnectionEvents>(service));
  return service;
}

}  // namespace computed::pipeline
