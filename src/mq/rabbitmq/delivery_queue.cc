/*
 * Passes deliveries from the connection's reader to a handler thread through a bounded deque.
 * Push, TakeOver and Stop change the shared State under its mutex; Run takes from the front and
 * calls the handler with the mutex released. One condition variable signals both room for
 * producers and work for the thread, hence notify_all. Nothing resets the stopped flag, so a
 * stopped queue stays stopped.
 */
#include "mq/rabbitmq/delivery_queue.h"

#include <exception>
#include <iterator>
#include <utility>

#include "log/logger.h"
#include "mq/rabbitmq/routing_key.h"

namespace computed::mq::rabbitmq {
DeliveryQueue::DeliveryQueue(MessageHandler handler, int split_limit) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->split_limit = split_limit;
  StartThread();
}

DeliveryQueue::DeliveryQueue(AckedMessageHandler handler, int split_limit) : state_(std::make_shared<State>()) {
  state_->acked_handler = std::move(handler);
  state_->split_limit = split_limit;
  StartThread();
}

void DeliveryQueue::StartThread() {
  // The lambda holds its own reference to the state, so Run can finish after a detach even if the
  // queue object is gone. The handler must be set before this, since Run reads it without the
  // lock.
  thread_ = std::thread([state = state_] { Run(state); });
}

bool DeliveryQueue::HasRoom(const State& state, size_t bytes) {
  // With 0 bytes queued a 70 MiB delivery is let in despite the 64 MiB budget; after that even one
  // more byte waits until Run takes it.
  return state.stopped || (state.deliveries.size() < kCapacity &&
                           (state.bytes == 0 || state.bytes + bytes <= kByteBudget));
}

void DeliveryQueue::Push(std::string routing_key, std::string body, Ack ack) {
  const size_t bytes = routing_key.size() + body.size();
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return HasRoom(*state_, bytes); });
  if (state_->stopped) return;
  state_->deliveries.push_back({std::move(routing_key), std::move(body), std::move(ack)});
  state_->bytes += bytes;
  state_->changed.notify_all();
}

bool DeliveryQueue::WaitForRoom(size_t bytes, std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, wait, [&] { return HasRoom(*state_, bytes); });
}

void DeliveryQueue::TakeOver(DeliveryQueue& earlier) {
  std::deque<Delivery> taken;
  size_t taken_bytes = 0;
  {
    // The two locks are taken one after the other, never together, so lock order cannot deadlock.
    std::lock_guard lock(earlier.state_->mu);
    taken.swap(earlier.state_->deliveries);
    taken_bytes = std::exchange(earlier.state_->bytes, 0);
  }
  earlier.state_->changed.notify_all();
  if (taken.empty()) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    // This may pass kCapacity: 1000 taken plus 100 here makes 1100, and Push then waits until 77
    // are gone.
    state_->deliveries.insert(state_->deliveries.begin(), std::make_move_iterator(taken.begin()),
                              std::make_move_iterator(taken.end()));
    state_->bytes += taken_bytes;
  }
  state_->changed.notify_all();
}

void DeliveryQueue::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->deliveries.clear();
    state_->bytes = 0;
  }
  state_->changed.notify_all();
  if (!thread_.joinable()) return;
  // A thread cannot join itself, so a handler stopping its own queue must detach.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread owns its state and ends after this call
  } else {
    thread_.join();
  }
}

void DeliveryQueue::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (true) {
    state->changed.wait(lock, [&] { return state->stopped || !state->deliveries.empty(); });
    if (state->stopped) return;
    Delivery delivery = std::move(state->deliveries.front());
    state->deliveries.pop_front();
    // Subtracted before the handler runs, so the delivery in progress takes up no room.
    state->bytes -= delivery.routing_key.size() + delivery.body.size();
    state->changed.notify_all();
    lock.unlock();
    // An exception leaving the thread function would terminate the process.
    try {
      auto parts = SplitRoutingKey(delivery.routing_key, state->split_limit);
      if (state->acked_handler) {
        state->acked_handler(delivery.routing_key, parts, delivery.body, std::move(delivery.ack));
      } else {
        state->handler(delivery.routing_key, parts, delivery.body);
      }
    } catch (const std::exception& e) {
      log::Errorf("rabbitmq message handler error: %s", e.what());
    } catch (...) {
      log::Errorf("rabbitmq message handler error: %s", "unknown exception");
    }
    lock.lock();
  }
}

}  // namespace computed::mq::rabbitmq
