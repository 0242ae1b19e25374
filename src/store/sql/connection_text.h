#pragma once

#include <string>

#include "config/app_config.h"
#include "util/result.h"

namespace computed::store::sql {

// How to reach the database of the Gorm settings.
struct ConnectionText {
  // The SOCI backend: "mysql", "postgresql" or "sqlite3".
  std::string backend;
  // The connection text of the settings, by DBType:
  //   mysql     "User:Password@tcp(Host:Port)/DBName?Parameters"
  //   postgres  "host=Host port=Port user=User dbname=DBName password=Password sslmode=SSLMode"
  //   sqlite3   the Path
  std::string text;
  // The same connection in the form the SOCI backend reads, with a connect
  // time-out of 10 seconds for MySQL and PostgreSQL.
  std::string backend_text;
  // Where the database is, for errors: "Host:Port", or the Path of sqlite3.
  std::string address;
  // The password, to keep it out of logs and errors.
  std::string password;
};

// Fails with "unknown db" unless DBType is exactly "mysql", "postgres" or
// "sqlite3".
util::Result<ConnectionText> MakeConnectionText(const config::GormConfig& gorm);

// `text` with every occurrence of `password` masked.
std::string HidePassword(std::string text, const std::string& password);

}  // namespace computed::store::sql
