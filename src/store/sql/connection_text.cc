#include "store/sql/connection_text.h"

#include <algorithm>

#include "util/format.h"

namespace computed::store::sql {
namespace {

constexpr std::string_view kMask = "******";

// Seconds a server may take to answer a new connection: one that accepts and
// never answers must not hold start-up for ever.
constexpr int kConnectTimeoutSeconds = 10;

// A value of a "key=value ..." text, quoted when it would not read back as
// one value otherwise.
std::string Value(const std::string& value) {
  bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '\'' || c == '\\' || c == '\t' || c == '\n';
  });
  if (plain) return value;
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// The "charset" of the MySQL Parameters ("charset=utf8mb4&parseTime=True"),
// the only one that SOCI's MySQL backend understands.
std::string MysqlCharset(std::string_view parameters) {
  while (!parameters.empty()) {
    auto end = parameters.find('&');
    std::string_view item = parameters.substr(0, end);
    if (item.starts_with("charset=")) {
      item.remove_prefix(8);
      return std::string(item.substr(0, item.find(',')));
    }
    if (end == std::string_view::npos) break;
    parameters.remove_prefix(end + 1);
  }
  return "";
}

// "host:port", with an IPv6 host in brackets.
std::string HostAndPort(const std::string& host, int64_t port) {
  return util::Format(host.find(':') == std::string::npos ? "%s:%d" : "[%s]:%d", host, port);
}

}  // namespace

util::Result<ConnectionText> MakeConnectionText(const config::GormConfig& gorm) {
  if (gorm.DBType == "mysql") {
    const auto& c = gorm.MySQL;
    std::string backend_text = util::Format("db=%s user=%s password=%s host=%s port=%d", Value(c.DBName),
                                            Value(c.User), Value(c.Password), Value(c.Host), c.Port);
    if (auto charset = MysqlCharset(c.Parameters); !charset.empty()) backend_text += " charset=" + Value(charset);
    // The greeting is read under the read time-out.
    backend_text += util::Format(" connect_timeout=%d read_timeout=%d", kConnectTimeoutSeconds, kConnectTimeoutSeconds);
    return ConnectionText{
        .backend = "mysql",
        .text = util::Format("%s:%s@tcp(%s:%d)/%s?%s", c.User, c.Password, c.Host, c.Port, c.DBName, c.Parameters),
        .backend_text = std::move(backend_text),
        .address = HostAndPort(c.Host, c.Port),
        .password = c.Password};
  }
  if (gorm.DBType == "postgres") {
    const auto& c = gorm.Postgres;
    return ConnectionText{
        .backend = "postgresql",
        .text = util::Format("host=%s port=%d user=%s dbname=%s password=%s sslmode=%s", c.Host, c.Port, c.User,
                             c.DBName, c.Password, c.SSLMode),
        .backend_text = util::Format("host=%s port=%d user=%s dbname=%s password=%s sslmode=%s connect_timeout=%d",
                                     Value(c.Host), c.Port, Value(c.User), Value(c.DBName), Value(c.Password),
                                     Value(c.SSLMode), kConnectTimeoutSeconds),
        .address = HostAndPort(c.Host, c.Port),
        .password = c.Password};
  }
  if (gorm.DBType == "sqlite3") {
    const auto& path = gorm.Sqlite3.Path;
    return ConnectionText{
        .backend = "sqlite3", .text = path, .backend_text = "db=" + Value(path), .address = path, .password = ""};
  }
  return util::Error("unknown db");
}

std::string HidePassword(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (auto at = text.find(password); at != std::string::npos; at = text.find(password, at + kMask.size())) {
    text.replace(at, password.size(), kMask);
  }
  return text;
}

}  // namespace computed::store::sql
