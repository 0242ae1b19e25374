#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/redis/connection.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::store::redis {

class ConnectionPool;

// A connection taken from a pool; gives it back (or drops it when broken)
// when it goes out of scope.
class PooledConnection {
 public:
  PooledConnection(ConnectionPool* pool, std::unique_ptr<Connection> connection)
      : pool_(pool), connection_(std::move(connection)) {}
  PooledConnection(PooledConnection&&) = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();
  Connection* operator->() const { return connection_.get(); }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> connection_;
};

// Up to `size` connections to one server, dialled when first needed. A
// connection that broke, or that the server closed while it was idle, is
// dropped and a new one is dialled on the next use.
class ConnectionPool {
 public:
  ConnectionPool(std::string address, std::string password, size_t size);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Waits for a free connection until the context is done or the pool
  // time-out passes.
  util::Result<PooledConnection> Acquire(const util::Context& ctx);
  // Closes the idle connections; those in use close when given back.
  util::Status Close();
  const std::string& address() const { return address_; }

 private:
  friend class PooledConnection;
  void Release(std::unique_ptr<Connection> connection);

  const std::string address_;
  const std::string password_;
  const size_t size_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

// The pool size used when the configuration gives none.
size_t DefaultPoolSize();

}  // namespace computed::store::redis
