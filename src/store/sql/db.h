#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/app_config.h"
#include "store/sql/connection_text.h"
#include "util/context.h"
#include "util/result.h"

namespace soci {
class session;
}

namespace computed::store::sql {

// Pool limits; zero or less means no limit, except for max_idle, where it
// means that no idle connection is kept.
struct PoolLimits {
  int64_t max_open = 0;
  int64_t max_idle = 0;
  std::chrono::seconds max_lifetime{0};
};

// The pool's time source for connection lifetimes; tests move their own.
using PoolClock = std::function<std::chrono::steady_clock::time_point()>;

// The SQL handle: a pool of database sessions. Safe for use from any number
// of threads at once.
class DB {
 public:
  // A session borrowed from the pool, returned to it on destruction.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    soci::session& operator*() const { return *session_; }
    soci::session* operator->() const { return session_.get(); }

   private:
    friend class DB;
    Lease(DB& db, std::unique_ptr<soci::session> session, std::chrono::steady_clock::time_point opened)
        : db_(&db), session_(std::move(session)), opened_(opened) {}
    DB* db_;
    std::unique_ptr<soci::session> session_;
    std::chrono::steady_clock::time_point opened_;
  };

  // Nothing is opened until a session is needed. `log_statements` logs
  // every statement at info level.
  DB(ConnectionText connection, bool log_statements, PoolClock clock = std::chrono::steady_clock::now);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // An idle session, or a new one while fewer than max_open are open;
  // otherwise waits for one to come back. Errors never show the password.
  util::Result<Lease> Acquire();
  // Opens (or reuses) a session and runs a trivial statement on it.
  util::Status Ping();
  void SetLimits(PoolLimits limits);
  // Closes the idle sessions; sessions still borrowed close when returned,
  // and later Acquire calls fail.
  util::Status Close();

  const std::string& backend() const { return connection_.backend; }

 private:
  struct Idle {
    std::unique_ptr<soci::session> session;
    std::chrono::steady_clock::time_point opened;
  };
  void Return(std::unique_ptr<soci::session> session, std::chrono::steady_clock::time_point opened);
  bool Expired(std::chrono::steady_clock::time_point opened, std::chrono::steady_clock::time_point now) const;
  util::Error Failure(const char* what, const std::exception& e) const;

  const ConnectionText connection_;
  const bool log_statements_;
  const PoolClock clock_;
  std::mutex mutex_;
  std::condition_variable returned_;
  PoolLimits limits_;
  int64_t open_ = 0;  // borrowed and idle
  std::deque<Idle> idle_;
  bool closed_ = false;
};

// Opens the database of the Gorm settings: the connection text by DBType
// ("unknown db" otherwise; for sqlite3 the directory of Path is created
// first), a ping ("gormdb db ping err: %+v"), then the pool limits
// MaxIdleConns, MaxOpenConns and MaxLifetime (seconds). The clean-up function
// closes the pool and logs a failure as "gormdb db close error: %s". When
// `ctx` ends before the ping is answered, fails at once with ctx's error.
util::Result<std::pair<std::shared_ptr<DB>, std::function<void()>>> NewGormDB(
    const config::GormConfig& gorm, const util::Context& ctx = util::Context::Background(),
    PoolClock clock = std::chrono::steady_clock::now);

}  // namespace computed::store::sql
