/*
 * Lends Redis connections to callers and bounds how many exist at once. Acquire hands out an idle
 * connection, or dials one while open_ is below size_, inside a PooledConnection whose destructor
 * passes it to Release. open_ counts idle, lent and still-dialling connections and changes under
 * mutex_ together with idle_ and closed_.
 */
#include "store/redis/connection_pool.h"

#include <thread>

#include "util/format.h"

namespace computed::store::redis {
namespace {

// How long a caller waits for a busy pool: one read time-out and a second.
constexpr auto kPoolTimeout = std::chrono::seconds(11);

util::Error ClosedError() { return util::Error("redis: client is closed"); }

}  // namespace

size_t DefaultPoolSize() {
  // The library may report 0 when the count is unknown; that is taken as 1 and gives 10, while 8
  // gives 80.
  unsigned cpus = std::thread::hardware_concurrency();
  return 10 * static_cast<size_t>(cpus == 0 ? 1 : cpus);
}

PooledConnection::~PooledConnection() {
  // Null after a move, so a connection is given back just once.
  if (connection_ != nullptr) pool_->Release(std::move(connection_));
}

ConnectionPool::ConnectionPool(std::string address, std::string password, size_t size)
    : address_(std::move(address)), password_(std::move(password)), size_(size == 0 ? DefaultPoolSize() : size) {}

ConnectionPool::~ConnectionPool() { (void)Close(); }

util::Result<PooledConnection> ConnectionPool::Acquire(const util::Context& ctx) {
  auto wait_until = util::Context::Clock::now() + kPoolTimeout;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < wait_until) wait_until = *deadline;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return ClosedError();
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->StillOpen()) return PooledConnection(this, std::move(connection));
      // A dead idle connection gives up its place, so a new one can be dialled below.
      --open_;
    }
    if (open_ < size_) break;
    if (released_.wait_until(lock, wait_until) == std::cv_status::timeout) {
      if (auto err = ctx.Err()) return *err;
      return util::Error("redis: connection pool timeout");
    }
  }
  // The place is taken before unlocking, so callers arriving during the slow dial cannot push the
  // count past size_; a failed dial returns it and wakes one waiter.
  ++open_;
  lock.unlock();
  auto dialled = Connection::Dial(address_, password_);
  if (!dialled.ok()) {
    lock.lock();
    --open_;
    released_.notify_one();
    return dialled.error();
  }
  return PooledConnection(this, std::move(*dialled));
}

void ConnectionPool::Release(std::unique_ptr<Connection> connection) {
  // Declared outside the locked block so that a dropped connection is destroyed after mutex_ is
  // released.
  std::unique_ptr<Connection> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || connection->broken()) {
      dropped = std::move(connection);
      --open_;
    } else {
      connection->MarkIdle();
      idle_.push_back(std::move(connection));
    }
  }
  released_.notify_one();
}

util::Status ConnectionPool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return ClosedError();
    closed_ = true;
    // Must come before the swap, which empties idle_; lent connections stay counted until Release.
    open_ -= idle_.size();
    idle.swap(idle_);
  }
  released_.notify_all();
  return util::Ok();
}

}  // namespace computed::store::redis
