/*
 * Pools SOCI sessions: Acquire lends an idle session or opens a new one, and the lease's
 * destructor gives it to Return, which keeps or closes it. One mutex guards the idle queue, the
 * limits, the closed flag and the count of open sessions, and whatever drops a session must lower
 * that count or waiting callers lose a place. NewGormDB builds the pool, proves the connection
 * with a ping, and only then applies the configured limits.
 */
#include "store/sql/db.h"

#include <filesystem>
#include <system_error>

#include "log/logger.h"
#include "store/sql/soci.h"
#include "store/sql/statement_log.h"
#include "util/abandonable.h"
#include "util/format.h"

namespace computed::store::sql {
namespace {

using Clock = std::chrono::steady_clock;

// The statement log level of the Gorm settings: 1 silent, 2 error,
// 3 warning, 4 info (0 counts as 3). Only info shows statements.
constexpr int64_t kInfoLevel = 4;

}  // namespace

// A moved-from lease holds no session and returns nothing. The lease keeps a plain pointer to its
// pool, so the pool must outlive it.
DB::Lease::~Lease() {
  if (session_ != nullptr) db_->Return(std::move(session_), opened_);
}

DB::DB(ConnectionText connection, bool log_statements, PoolClock clock)
    : connection_(std::move(connection)), log_statements_(log_statements), clock_(std::move(clock)) {}

DB::~DB() { (void)Close(); }

util::Error DB::Failure(const char* what, const std::exception& e) const {
  // The drivers do not all name the port (MySQL's refusal names only the
  // host), so the address leads.
  return util::Errorf("%s %s %s: %s", what, connection_.backend, connection_.address,
                      HidePassword(e.what(), connection_.password));
}

// Age counts from opening, not from last use: with a lifetime of 60 s, a session opened at 0 s is
// expired at 60 s.
bool DB::Expired(Clock::time_point opened, Clock::time_point now) const {
  return limits_.max_lifetime.count() > 0 && now - opened >= limits_.max_lifetime;
}

util::Result<DB::Lease> DB::Acquire() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_) return util::Error("sql: database is closed");
    auto now = clock_();
    while (!idle_.empty()) {
      // The session returned longest ago goes out first; expired ones met on the way are dropped.
      Idle idle = std::move(idle_.front());
      idle_.pop_front();
      if (!Expired(idle.opened, now)) return Lease(*this, std::move(idle.session), idle.opened);
      --open_;  // closed when `idle` goes out of scope
    }
    if (limits_.max_open <= 0 || open_ < limits_.max_open) break;
    returned_.wait(lock);
  }
  // The place is taken before unlocking, so that others count this session while it connects;
  // connecting itself holds up nobody.
  ++open_;
  lock.unlock();

  auto session = std::make_unique<soci::session>();
  try {
    if (log_statements_) session->set_logger(new StatementLog);
    session->open(connection_.backend, connection_.backend_text);
  } catch (const std::exception& e) {
    // Gives the reserved place back and wakes a waiter, who may now try to open a session.
    std::lock_guard relock(mutex_);
    --open_;
    returned_.notify_one();
    return Failure("open", e);
  }
  return Lease(*this, std::move(session), clock_());
}

void DB::Return(std::unique_ptr<soci::session> session, Clock::time_point opened) {
  std::lock_guard lock(mutex_);
  int64_t keep_idle = limits_.max_idle;
  // With max_idle 10 and max_open 4, at most 4 are kept.
  if (limits_.max_open > 0) keep_idle = std::min(keep_idle, limits_.max_open);
  if (closed_ || Expired(opened, clock_()) || static_cast<int64_t>(idle_.size()) >= keep_idle) {
    --open_;
    session.reset();
  } else {
    idle_.push_back({std::move(session), opened});
  }
  // Needed in both cases: a waiter can use either the idle session or the place freed by a closed
  // one.
  returned_.notify_one();
}

util::Status DB::Ping() {
  auto lease = Acquire();
  if (!lease) return lease.error();
  try {
    int one = 0;
    **lease << "SELECT 1", soci::into(one);
  } catch (const std::exception& e) {
    return Failure("ping", e);
  }
  return util::Ok();
}

void DB::SetLimits(PoolLimits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
  // A negative max_idle is raised to 0 in the loop's condition, or the loop would pop from an
  // empty queue.
  int64_t keep_idle = limits_.max_open > 0 ? std::min(limits_.max_idle, limits_.max_open) : limits_.max_idle;
  while (static_cast<int64_t>(idle_.size()) > std::max<int64_t>(keep_idle, 0)) {
    idle_.pop_back();
    --open_;
  }
  // A higher max_open may admit several waiters at once.
  returned_.notify_all();
}

util::Status DB::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= static_cast<int64_t>(idle_.size());
    // Sessions are taken out under the lock but closed after it, so a slow close blocks no one. A
    // second call finds none and succeeds.
    idle.swap(idle_);
    returned_.notify_all();
  }
  std::string failures;
  for (auto& session : idle) {
    try {
      session.session->close();
    } catch (const std::exception& e) {
      failures += (failures.empty() ? "" : "; ") + HidePassword(e.what(), connection_.password);
    }
  }
  if (!failures.empty()) return util::Error(failures);
  return util::Ok();
}

util::Result<std::pair<std::shared_ptr<DB>, std::function<void()>>> NewGormDB(const config::GormConfig& gorm,
                                                                                const util::Context& ctx, PoolClock clock) {
  auto connection = MakeConnectionText(gorm);
  if (!connection) return connection.error();
  if (connection->backend == "sqlite3") {
    // "data/computed.db" gives "data"; a bare file name has no parent and creates nothing.
    auto directory = std::filesystem::path(connection->text).parent_path();
    std::error_code error;
    if (!directory.empty()) std::filesystem::create_directories(directory, error);
    if (error) return util::Errorf("sqlite3 directory %s: %s", directory.string(), error.message());
  }
  bool log_statements = gorm.Debug || gorm.LogLevel == kInfoLevel;
  auto db = std::make_shared<DB>(std::move(*connection), log_statements, std::move(clock));
  // The first connection may wait for its time-out; a stop request during
  // start-up must not wait with it.
  auto pinged = util::RunAbandonable(ctx, [db] { return db->Ping(); });
  if (!pinged) return util::Wrapf(pinged.error(), "gormdb db ping err: %+v", pinged.error());
  db->SetLimits({.max_open = gorm.MaxOpenConns,
                 .max_idle = gorm.MaxIdleConns,
                 .max_lifetime = std::chrono::seconds(gorm.MaxLifetime)});
  auto cleanup = [db] {
    if (auto status = db->Close(); !status) log::Errorf("gormdb db close error: %s", status.error());
  };
  return std::make_pair(db, std::function<void()>(cleanup));
}

}  // namespace computed::store::sql
