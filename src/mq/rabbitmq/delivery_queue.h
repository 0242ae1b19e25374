#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mq/mq.h"

namespace computed::mq::rabbitmq {

// Hands the deliveries of one subscription to its message handler, one at a
// time in arrival order, on a thread of its own, so that a slow handler holds
// up neither the connection's reader (and with it the heartbeats) nor the
// other subscriptions. A queue of a partition carries each delivery's
// acknowledgement to its handler.
class DeliveryQueue {
 public:
  DeliveryQueue(MessageHandler handler, int split_limit);
  DeliveryQueue(AckedMessageHandler handler, int split_limit);
  ~DeliveryQueue() { Stop(); }
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Deliveries, and bytes of their routing keys and bodies, that may wait
  // for the handler; one larger than the byte budget waits alone.
  static constexpr size_t kCapacity = 1024;
  static constexpr size_t kByteBudget = 64 << 20;

  // Queues one delivery; waits while the queue is full, so that a handler
  // that cannot keep up slows the reader down instead of filling memory.
  void Push(std::string routing_key, std::string body, Ack ack = nullptr);
  // Waits at most `wait` for room for a delivery of `bytes`; true when its
  // Push would not wait (there is room, or the queue has stopped).
  bool WaitForRoom(size_t bytes, std::chrono::milliseconds wait);
  // Takes the deliveries still queued in `earlier` (a subscription this one
  // replaces) and hands them to this queue's handler before its own: they
  // were acknowledged on arrival, so dropping them would lose them. Not for
  // queues of a partition, whose deliveries the broker keeps until acknowledged.
  void TakeOver(DeliveryQueue& earlier);
  // Drops what is queued and starts no further handler call; waits for the
  // running one unless called from the handler itself.
  void Stop();

 private:
  struct Delivery {
    std::string routing_key;
    std::string body;
    Ack ack;  // empty unless of a partition
  };
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Delivery> deliveries;
    size_t bytes = 0;  // of deliveries
    bool stopped = false;
    MessageHandler handler;               // one of the two
    AckedMessageHandler acked_handler;
    int split_limit = 0;
  };
  void StartThread();
  static void Run(const std::shared_ptr<State>& state);
  // Under the state's lock.
  static bool HasRoom(const State& state, size_t bytes);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace computed::mq::rabbitmq
