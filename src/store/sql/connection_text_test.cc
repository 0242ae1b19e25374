/*
 * Checks the three forms of output built from one set of settings: the settings' own connection
 * text, the text the SOCI backend reads, and the masking of the password. Each test starts from
 * Gorm(), which fills the sections of all three databases, so that DBType alone decides which one
 * is used.
 */
#include "store/sql/connection_text.h"

#include <gtest/gtest.h>

namespace computed::store::sql {
namespace {

config::GormConfig Gorm(std::string db_type) {
  config::GormConfig gorm;
  gorm.DBType = std::move(db_type);
  gorm.MySQL = {.Host = "db.local", .Port = 3306, .User = "app", .Password = "pw", .DBName = "iot",
                .Parameters = "charset=utf8mb4&parseTime=True&loc=Local"};
  gorm.Postgres = {.Host = "pg.local", .Port = 5432, .User = "app", .Password = "pw", .DBName = "iot",
                   .SSLMode = "disable"};
  gorm.Sqlite3 = {.Path = "data/computed.db"};
  return gorm;
}

// The MySQL backend text takes only charset from Parameters; parseTime and loc stay in the
// settings' text.
TEST(ConnectionTextTest, TextsByDatabaseType) {
  struct Case {
    std::string db_type;
    std::string backend;
    std::string text;
    std::string backend_text;
  };
  for (const auto& c : std::vector<Case>{
           {"mysql", "mysql", "app:pw@tcp(db.local:3306)/iot?charset=utf8mb4&parseTime=True&loc=Local",
            "db=iot user=app password=pw host=db.local port=3306 charset=utf8mb4 connect_timeout=10 read_timeout=10"},
           {"postgres", "postgresql", "host=pg.local port=5432 user=app dbname=iot password=pw sslmode=disable",
            "host=pg.local port=5432 user=app dbname=iot password=pw sslmode=disable connect_timeout=10"},
           {"sqlite3", "sqlite3", "data/computed.db", "db=data/computed.db"},
       }) {
    auto text = MakeConnectionText(Gorm(c.db_type));
    ASSERT_TRUE(text.ok()) << c.db_type;
    EXPECT_EQ(text->backend, c.backend);
    EXPECT_EQ(text->text, c.text);
    EXPECT_EQ(text->backend_text, c.backend_text);
  }
}

// A space would end the value early, so it is quoted, with the quote and backslash inside escaped;
// an empty value needs '' to stay a value.
TEST(ConnectionTextTest, BackendTextQuotesValuesThatWouldSplit) {
  auto gorm = Gorm("postgres");
  gorm.Postgres.Password = "it's a pw\\";
  gorm.Postgres.SSLMode = "";
  auto text = MakeConnectionText(gorm);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->backend_text,
            R"(host=pg.local port=5432 user=app dbname=iot password='it\'s a pw\\' sslmode='' connect_timeout=10)");
  // The password is kept unescaped.
  EXPECT_EQ(text->password, "it's a pw\\");
}

TEST(ConnectionTextTest, OnlyExactLowerCaseTypesAreKnown) {
  for (std::string db_type : {"MySQL", "Postgres", "SQLITE3", "sqlite", "postgresql", "", " mysql"}) {
    auto text = MakeConnectionText(Gorm(db_type));
    ASSERT_FALSE(text.ok()) << db_type;
    EXPECT_EQ(text.error().Text(), "unknown db");
  }
}

// An empty password masks nothing. "aaaa" holds "aa" twice without overlap, hence two masks of six
// asterisks.
TEST(HidePasswordTest, MasksEveryOccurrence) {
  EXPECT_EQ(HidePassword("password=pw x pw", "pw"), "password=****** x ******");
  EXPECT_EQ(HidePassword("nothing secret", ""), "nothing secret");
  EXPECT_EQ(HidePassword("aaaa", "aa"), "************");
}

}  // namespace
}  // namespace computed::store::sql
