// The SQL handle with SQLite files in temporary directories, and with
// servers that do not answer.
#include "store/sql/db.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "log/logger.h"

#include "store/sql/soci.h"
#include "support/servers.h"
#include "support/silent_listener.h"

namespace computed::store::sql {
namespace {

using computed::testing::FreePort;
using computed::testing::TempDir;

// Checks how a database handle is opened from a config and how its connection pool behaves
// afterwards. Tests fill in a config, pass it to NewGormDB and look at the result before using the
// handle, because a failed opening carries only an error. Connections are borrowed with Acquire
// and go back when the lease is destroyed, so the braces and resets around leases decide what the
// next borrower gets. Pool tests tell a reused connection from a new one by a temporary table.
config::GormConfig Sqlite(const std::string& path) {
  config::GormConfig gorm;
  gorm.DBType = "sqlite3";
  gorm.Sqlite3.Path = path;
  return gorm;
}

TEST(GormDBTest, SqliteFileIsCreatedWithItsDirectories) {
  TempDir dir;
  std::string path = dir.path() + "/nested/deeper/computed.db";
  auto opened = NewGormDB(Sqlite(path));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  // The names refer into `opened`, which therefore has to outlive both the handle and its cleanup
  // function.
  auto& [db, cleanup] = *opened;
  // Checked before the first Acquire, so opening alone must have created the directories and the
  // file.
  EXPECT_TRUE(std::filesystem::exists(path));
  {
    auto lease = db->Acquire();
    ASSERT_TRUE(lease.ok()) << lease.error().Text();
    **lease << "CREATE TABLE Tags (Name TEXT)";
    **lease << "INSERT INTO Tags (Name) VALUES ('a'), ('b')";
  }
  {
    auto lease = db->Acquire();
    ASSERT_TRUE(lease.ok());
    int count = 0;
    **lease << "SELECT COUNT(*) FROM Tags", soci::into(count);
    EXPECT_EQ(count, 2);
  }
  cleanup();
  // The handle object still exists after the cleanup, but borrowing from it must fail instead of
  // opening a new connection.
  EXPECT_FALSE(db->Acquire().ok());
}

TEST(GormDBTest, UnknownDatabaseType) {
  // Matching is exact: "MySQL" differs from the accepted "mysql" only in case, "sqlite" lacks the
  // final 3, and an empty type selects no default.
  for (std::string db_type : {"MySQL", "sqlite", ""}) {
    config::GormConfig gorm;
    gorm.DBType = db_type;
    auto opened = NewGormDB(gorm);
    ASSERT_FALSE(opened.ok()) << db_type;
    EXPECT_EQ(opened.error().Text(), "unknown db");
  }
}

TEST(GormDBTest, UnreachableServerFailsThePingWithoutThePassword) {
  const std::string password = "s3cr3t-Passw0rd";
  // Both openings use this port and rely on nothing listening there while they run.
  int port = FreePort();
  config::GormConfig postgres;
  postgres.DBType = "postgres";
  postgres.Postgres = {.Host = "127.0.0.1", .Port = port, .User = "app", .Password = password, .DBName = "iot",
                       .SSLMode = "disable"};
  config::GormConfig mysql;
  mysql.DBType = "mysql";
  mysql.MySQL = {.Host = "127.0.0.1", .Port = port, .User = "app", .Password = password, .DBName = "iot",
                 .Parameters = "charset=utf8mb4"};
  for (const auto& gorm : {postgres, mysql}) {
    SCOPED_TRACE(gorm.DBType);
    auto opened = NewGormDB(gorm);
    ASSERT_FALSE(opened.ok());
    const std::string& text = opened.error().Text();
    EXPECT_TRUE(text.starts_with("gormdb db ping err: ")) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;  // the driver's own reason
    // The address with its port leads the cause: MySQL's own reason names
    // only the host.
    const std::string backend = gorm.DBType == "postgres" ? "postgresql" : "mysql";
    EXPECT_TRUE(text.starts_with("gormdb db ping err: open " + backend + " 127.0.0.1:" + std::to_string(port) + ": "))
        << text;
  }
}

// A server that accepts and never answers: the ping ends with the connect
// time-out, or at once when the start-up context is cancelled.
TEST(GormDBTest, SilentServerEndsWithinTheConnectTimeoutOrWhenCancelled) {
  computed::testing::SilentListener silent;
  config::GormConfig postgres;
  postgres.DBType = "postgres";
  postgres.Postgres = {.Host = "127.0.0.1", .Port = silent.port(), .User = "app", .DBName = "iot", .SSLMode = "disable"};
  config::GormConfig mysql;
  mysql.DBType = "mysql";
  mysql.MySQL = {.Host = "127.0.0.1", .Port = silent.port(), .User = "app", .DBName = "iot"};
  struct Case {
    config::GormConfig gorm;
    bool cancel;
    // A prefix of the expected text. The time-out cases give only the common part, since the rest
    // is not fixed here.
    const char* error;
  } cases[] = {
      {postgres, true, "gormdb db ping err: context canceled"},
      {mysql, true, "gormdb db ping err: context canceled"},
      {postgres, false, "gormdb db ping err: "},
      {mysql, false, "gormdb db ping err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gorm.DBType + (c.cancel ? " cancelled" : " timed out"));
    auto [ctx, cancel] = util::Context::Background().WithCancel();
    // Runs on its own thread so that the test can cancel meanwhile. Capturing `c` by reference is
    // valid because the future's destructor waits for the thread before the iteration ends.
    auto opening = std::async(std::launch::async, [&c, ctx = ctx] { return NewGormDB(c.gorm, ctx); });
    if (c.cancel) {
      // Still pending after 300 ms, so it is the cancellation that ends the opening and not an
      // early failure.
      EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
      cancel();
    }
    // Far beyond the 10-second connect time-out, which a loaded machine may
    // stretch: without one, the ping would wait for ever.
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto opened = opening.get();
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().Text().starts_with(c.error)) << opened.error().Text();
  }
}

TEST(GormDBTest, SqliteDirectoryThatCannotBeCreated) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so the directories cannot be made.
  std::string blocker = dir.Write("file", "not a directory");
  auto opened = NewGormDB(Sqlite(blocker + "/computed.db"));
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().Text().find(blocker), std::string::npos) << opened.error().Text();
}

// Temporary tables live as long as their connection: one seen again means
// the connection was reused.
bool ReusedConnection(DB& db) {
  {
    // This lease ends with its block. Held any longer, it would keep its connection from the
    // second Acquire, which with one connection allowed would wait for ever.
    auto lease = db.Acquire();
    EXPECT_TRUE(lease.ok());
    **lease << "CREATE TEMP TABLE IF NOT EXISTS Marker (x INTEGER)";
    **lease << "INSERT INTO Marker VALUES (1)";
  }
  auto lease = db.Acquire();
  EXPECT_TRUE(lease.ok());
  int count = 0;
  **lease << "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'Marker'", soci::into(count);
  return count == 1;
}

TEST(GormDBTest, PoolLimits) {
  TempDir dir;
  struct Case {
    int64_t max_open;
    int64_t max_idle;
    bool reused;
  };
  // Zero open connections means no limit, as {0, 2} still gets its leases. Zero idle ones means
  // none is kept, so {3, 0} opens a new one each time.
  for (const auto& c : std::vector<Case>{{0, 0, false}, {0, 2, true}, {1, 5, true}, {3, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.max_open) + "/" + std::to_string(c.max_idle));
    auto gorm = Sqlite(dir.path() + "/pool.db");
    gorm.MaxOpenConns = c.max_open;
    gorm.MaxIdleConns = c.max_idle;
    auto opened = NewGormDB(gorm);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(ReusedConnection(*opened->first), c.reused);
  }
}

TEST(GormDBTest, BorrowerWaitsWhileAllConnectionsAreOpen) {
  TempDir dir;
  auto gorm = Sqlite(dir.path() + "/wait.db");
  gorm.MaxOpenConns = 1;
  gorm.MaxIdleConns = 1;
  auto opened = NewGormDB(gorm);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  DB& db = *opened->first;
  // The optional lets the test end the lease at a chosen moment.
  auto first = std::make_optional(db.Acquire());
  ASSERT_TRUE(first->ok());
  auto second = std::async(std::launch::async, [&db] { return db.Acquire().ok(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  first.reset();  // returns the connection
  EXPECT_TRUE(second.get());
}

TEST(GormDBTest, ConnectionsAreNotReusedPastTheirLifetime) {
  TempDir dir;
  auto gorm = Sqlite(dir.path() + "/lifetime.db");
  gorm.MaxIdleConns = 2;
  gorm.MaxLifetime = 60;
  std::chrono::steady_clock::time_point now{};
  // The pool reads time through this lambda, so the test ages connections without sleeping; `now`
  // must outlive the handle's use of it.
  auto opened = NewGormDB(gorm, util::Context::Background(), [&now] { return now; });
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  DB& db = *opened->first;
  // A temporary table lives as long as its connection: it tells whether a
  // lease got the same connection back.
  auto marked = [&db] {
    auto lease = db.Acquire();
    EXPECT_TRUE(lease.ok());
    int count = -1;
    **lease << "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'Marker'", soci::into(count);
    if (count == 0) **lease << "CREATE TEMP TABLE Marker (x INTEGER)";
    return count == 1;
  };
  EXPECT_FALSE(marked());  // a new connection, marked now
  now += std::chrono::seconds(59);
  EXPECT_TRUE(marked()) << "reused within its lifetime";
  // The connection is now exactly 60 s old, and the limit itself already counts as expired.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(marked()) << "closed at the end of its lifetime, a new one opened";
  // The clock stands at 119 s, but the second connection was opened at 60 s and is only 59 s old.
  now += std::chrono::seconds(59);
  EXPECT_TRUE(marked()) << "the new connection counts its own lifetime";
}

TEST(GormDBTest, StatementsAreLoggedWithDebugOrAtInfoLevel) {
  TempDir dir;
  struct Case {
    bool debug;
    int64_t level;
    bool logged;
  };
  for (const auto& c : std::vector<Case>{{true, 0, true}, {true, 1, true}, {false, 4, true}, {false, 0, false},
                                         {false, 3, false}}) {
    SCOPED_TRACE(std::to_string(c.debug) + "/" + std::to_string(c.level));
    auto gorm = Sqlite(dir.path() + "/log.db");
    gorm.Debug = c.debug;
    gorm.LogLevel = c.level;
    std::ostringstream out;
    // The default logger is shared by the process, and the new sink refers to the local `out`. The
    // old output is put back before the assertion, which could leave the test early.
    auto previous = log::Default().Output();
    log::Default().SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    auto opened = NewGormDB(gorm);
    log::Default().SetOutput(previous);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    // The test runs no statement itself: "SELECT 1" comes from the opening.
    EXPECT_EQ(out.str().find("SELECT 1") != std::string::npos, c.logged) << out.str();
  }
}

}  // namespace
}  // namespace computed::store::sql
