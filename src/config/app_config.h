#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/log_config.h"
#include "json/fields.h"

namespace computed::config {

// The sections of the App settings. The field names are the configuration
// keys (matched regardless of case); secrets are every Password, SK,
// SigningKey, SecretAccessKey and Token, masked when the record is printed.

using TextMap = std::map<std::string, std::string>;

// The etcd connection used to load configuration documents and by the
// service's etcd client.
struct EtcdConfig {
  std::vector<std::string> Endpoints;
  int64_t DialTimeout = 0;  // seconds
  std::string Username;
  std::string Password;
};

struct MySQLConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
};

struct PostgresConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
};

struct Sqlite3Config {
  std::string Path;
};

// The SQL handle.
struct GormConfig {
  bool Debug = false;
  int64_t LogLevel = 0;
  std::string DBType;
  int64_t MaxLifetime = 0;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  int64_t QueryMaxLength = 0;
  MySQLConfig MySQL;
  PostgresConfig Postgres;
  Sqlite3Config Sqlite3;
};

// The Redis handle.
struct RedisConfig {
  std::string Type;
  std::vector<std::string> Addrs;
  std::string Password;
  int64_t PoolSize = 0;
};

// Per-backend overrides of the platform API client.
struct ApiServiceConfig {
  TextMap Metadata;
};

// The platform API client. Its keys are lower-case words of their own.
struct ApiConfig {
  std::string EtcdConfig;
  TextMap Metadata;
  std::map<std::string, ApiServiceConfig> Services;
  std::string Type;
  std::string ProjectId;
  std::string AK;
  std::string SK;
  uint64_t Timeout = 0;  // seconds
};

struct MqttConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;
  uint64_t ConnectTimeout = 0;
  uint64_t ProtocolVersion = 0;
  bool Order = false;
  std::string ClientIdPrefix;
  // Sends each packet at once instead of gathering small ones (Nagle's
  // algorithm would add tens of milliseconds at low rates).
  bool TcpNoDelay = true;
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
};

// Several instances sharing the work by device.
struct ClusterConfig {
  bool Enable = false;     // share the work with the other instances of the same ServerName
  std::string InstanceID;  // stable id of this instance; empty means the host name
  int64_t Partitions = 0;  // fixed for the life of the cluster; 0 means 64
  int64_t LeaseTTL = 0;    // seconds; 0 means 10
};

// The message queue.
struct MQConfig {
  std::string MQType;
  bool EnableSubShare = false;
  MqttConfig MQTT;
  RabbitMQConfig RabbitMQ;
};

// The profiling server.
struct PprofConfig {
  bool Enable = false;
  std::string Prefix;
  std::string Host;  // empty means 127.0.0.1
  int64_t Port = 0;  // 0 means a free port, logged
  // Requests must carry "Authorization: Bearer <Token>" when Token is set,
  // or Basic credentials User:Password when User is set; both may be set.
  std::string Token;
  std::string User;
  std::string Password;
  int64_t Timeout = 0;    // seconds a connection may wait to read or write; 0 means 5
  int64_t Threads = 0;    // request threads; 0 means 8
  int64_t BodyLimit = 0;  // bytes of a request body (the symbol lookup); 0 means 65536
};

// The metrics and health HTTP server.
struct MetricsConfig {
  bool Enable = false;
  std::string Host;  // empty means 127.0.0.1
  int64_t Port = 0;  // 0 means a free port, logged
  std::string Path;  // of the exposition; empty means /metrics
  // As in PprofConfig; they guard /healthz too.
  std::string Token;
  std::string User;
  std::string Password;
  int64_t Timeout = 0;  // seconds; 0 means 5
  int64_t Threads = 0;  // 0 means 8
};

// The supervision of tags and its warnings. Zero durations take the defaults
// named; the accessors below apply them.
struct WarningConfig {
  // Publish a recovery record when a warned tag receives data again or
  // changes its value.
  bool Recovery = false;
  // Seconds each platform call of a firing or of the sweep may take; 0 means
  // 10. A period shorter than this bounds the calls of its own firings.
  int64_t CallTimeout = 0;
  // Seconds a rule lookup with no list cached waits for the rule service; 0
  // means 3.
  int64_t RuleWait = 0;
  // Seconds a failed rule lookup is remembered before it is tried again; 0
  // means 5.
  int64_t RuleRetry = 0;
  // Threads that run firings and the sweep's projects; 0 means 16. A stuck
  // platform call holds one of them, not the supervision.
  int64_t Workers = 0;
};

// The bounds on users' scripts (see docs/operations.md, Script limits). Zero
// values take the defaults named.
struct ScriptConfig {
  // Seconds one call may run, its wait for the script's interpreter
  // included; 0 means 10.
  int64_t TimeLimit = 0;
  // Percent of GoroutineCount that the calls of one script (in one project)
  // may hold, running or waiting for its interpreter; a call beyond it fails
  // at once. 0 means 10; at least one call is always let through.
  int64_t SlotShare = 0;
  // Bytes one call may write through its console, line stamps included; 0
  // means 65536.
  int64_t ConsoleBytes = 0;
  // Run the seven libraries in every interpreter while it is prepared,
  // rather than before the first text that may use them.
  bool LibrariesFirst = false;
  // Script host processes the scripts run in, each interpreter in one of
  // them (4 when the key is absent); 0 runs them in the service itself,
  // with no memory bound.
  int64_t Hosts = 4;
  // MiB of resident memory one host may take; past it the host ends, its
  // calls fail with "script stopped: out of memory" and another host takes
  // its place. 0 means 1024.
  int64_t HostMemory = 0;
  // Threads that run scripts, each with the interpreters placed on it; 0
  // means the cores (at least 4, at most 16), never more than
  // GoroutineCount.
  int64_t Threads = 0;
  // Bytes of each script thread's GC heap, which holds the objects and
  // strings of all its interpreters; 0 means 67108864 (64 MiB).
  int64_t HeapBytes = 0;
};

// The script threads that `script` sets when there are `goroutine_count`
// handler slots and `default_threads` is the evaluator's own choice: more
// threads than slots would never all be used.
inline int64_t ScriptThreads(const ScriptConfig& script, int64_t goroutine_count, int64_t default_threads) {
  if (script.Threads > 0) return script.Threads;
  const int64_t threads = std::min(default_threads, goroutine_count);
  return threads > 0 ? threads : 1;
}

// The most calls of one script that `script` lets hold handler slots when
// there are `goroutine_count` of them.
inline int64_t MaxCallsPerScript(const ScriptConfig& script, int64_t goroutine_count) {
  const int64_t share = script.SlotShare > 0 ? script.SlotShare : 10;
  const int64_t calls = goroutine_count * share / 100;
  return calls > 0 ? calls : 1;
}

// A duration setting in seconds: `seconds`, or `fallback` when it is zero or
// less.
inline std::chrono::seconds SecondsOr(int64_t seconds, int64_t fallback) {
  return std::chrono::seconds(seconds > 0 ? seconds : fallback);
}

// ----- sections shared with the platform's other services, accepted and
// printed but not used here -------------------------------------------------

struct CaptchaConfig {
  std::string Store;
  int64_t Length = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};

struct JWTAuthConfig {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};

struct HTTPServerConfig {
  std::string Host;
  int64_t Port = 0;
  uint64_t Timeout = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
};

struct GRPCServerConfig {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;
  int64_t Limit = 0;
};

struct ServerConfig {
  TextMap Metadata;
  HTTPServerConfig HTTP;
  GRPCServerConfig GRPC;
};

struct EndpointConfig {
  TextMap Metadata;
  std::string Host;
};

struct RootConfig {
  std::string UserName;
};

struct CORSConfig {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};

struct GZIPConfig {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};

struct CasbinConfig {
  bool Enable = false;
  bool Debug = false;
  std::string Model;
  bool AutoLoad = false;
  int64_t AutoLoadInternal = 0;
};

struct RateLimiterConfig {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};

struct FlowConfig {
  std::string Host;
  int64_t Port = 0;
  int64_t WriteTimeout = 0;
};

struct MinioConfig {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool UseSSl = false;
  int64_t ExpireIn = 0;
};

struct FileServerConfig {
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  config::MinioConfig MinioConfig;
};

struct InfluxConfig {
  std::string Protocol;
  std::string Addr;
  std::string HttpAddr;
  std::string Username;
  std::string Password;
  bool Sharding = false;
  std::string CreateDatabaseSql;
  std::string RetentionPolicy;
};

// Absent optional settings keep the client library's defaults.
struct Influx2Config {
  std::string Addr;
  std::string Token;
  std::string Org;
  std::string Bucket;
  std::string Username;
  std::string Password;
  std::optional<bool> UseGZip;
  std::optional<uint64_t> LogLevel;
  std::optional<uint64_t> MaxRetries;
  std::optional<uint64_t> MaxIdleConns;
  std::optional<uint64_t> MaxIdleConnsPerHost;
  std::optional<uint64_t> IdleConnTimeout;
  std::optional<uint64_t> DialTimeout;
  std::optional<uint64_t> TLSHandshakeTimeout;
};

struct TDengineConfig {
  std::string DriverName;
  std::string Addr;
  int64_t WriteBatchSize = 0;
};

struct CassandraConfig {
  std::vector<std::string> Addrs;
  std::string Username;
  std::string Password;
  std::string Consistency;
};

struct TSDBConfig {
  std::string DBType;
  std::string DBName;
  int64_t Timeout = 0;
  int64_t MaxConn = 0;
  InfluxConfig Influx;
  Influx2Config Influx2;
  TDengineConfig TDengine;
  CassandraConfig Cassandra;
};

// Platform-wide settings shared with the platform's other services.
struct AppConfig {
  std::string ServerName;  // the service's name; must not be empty
  std::string RunMode;     // free text shown in the start line
  std::string EtcdConfig;  // key prefix of the configuration documents in etcd
  config::EtcdConfig Etcd;
  bool PrintConfig = false;  // print the loaded record at start
  LogConfig Log;
  GormConfig Gorm;
  RedisConfig Redis;
  ApiConfig API;
  MQConfig MQ;
  PprofConfig Pprof;
  MetricsConfig Metrics;
  WarningConfig Warning;
  ScriptConfig Script;
  // Seconds a stop may take before the process exits with what is left
  // unfinished logged; 0 means 10.
  int64_t StopTimeout = 0;
  // Limits of the intake. The largest data message handled, in bytes; a
  // larger one is dropped before it is decoded. 0 means 1 MiB.
  int64_t MaxPayloadBytes = 0;
  // The bounds on one evaluation of a formula: the work it may do, in units
  // of about one limb multiplication (0 means 1 000 000 000, about a second),
  // and the longest formula text in bytes (0 means 65536). A formula beyond
  // either fails with an error that names the bound.
  int64_t FormulaMaxWork = 0;
  int64_t FormulaMaxLength = 0;
  // Seconds a device, model or tag that the platform does not know is
  // remembered as not found (and its handler line written once); 0 means
  // 10, a negative value remembers none.
  int64_t NotFoundTTL = 0;
  ClusterConfig Cluster;

  // Accepted, not used by this service.
  std::string Version;
  std::string Platform;
  std::string LocaleDir;
  bool Swagger = false;
  CaptchaConfig Captcha;
  JWTAuthConfig JWTAuth;
  ServerConfig Server;
  std::vector<EndpointConfig> Endpoints;
  RootConfig Root;
  CORSConfig CORS;
  GZIPConfig GZIP;
  CasbinConfig Casbin;
  RateLimiterConfig RateLimiter;
  FlowConfig Flow;
  FileServerConfig FileServer;
  TSDBConfig TSDB;
};

const json::FieldTable<EtcdConfig>& JsonFields(const EtcdConfig*);
const json::FieldTable<MySQLConfig>& JsonFields(const MySQLConfig*);
const json::FieldTable<PostgresConfig>& JsonFields(const PostgresConfig*);
const json::FieldTable<Sqlite3Config>& JsonFields(const Sqlite3Config*);
const json::FieldTable<GormConfig>& JsonFields(const GormConfig*);
const json::FieldTable<RedisConfig>& JsonFields(const RedisConfig*);
const json::FieldTable<ApiServiceConfig>& JsonFields(const ApiServiceConfig*);
const json::FieldTable<ApiConfig>& JsonFields(const ApiConfig*);
const json::FieldTable<MqttConfig>& JsonFields(const MqttConfig*);
const json::FieldTable<RabbitMQConfig>& JsonFields(const RabbitMQConfig*);
const json::FieldTable<MQConfig>& JsonFields(const MQConfig*);
const json::FieldTable<PprofConfig>& JsonFields(const PprofConfig*);
const json::FieldTable<MetricsConfig>& JsonFields(const MetricsConfig*);
const json::FieldTable<ClusterConfig>& JsonFields(const ClusterConfig*);
const json::FieldTable<WarningConfig>& JsonFields(const WarningConfig*);
const json::FieldTable<ScriptConfig>& JsonFields(const ScriptConfig*);
const json::FieldTable<CaptchaConfig>& JsonFields(const CaptchaConfig*);
const json::FieldTable<JWTAuthConfig>& JsonFields(const JWTAuthConfig*);
const json::FieldTable<HTTPServerConfig>& JsonFields(const HTTPServerConfig*);
const json::FieldTable<GRPCServerConfig>& JsonFields(const GRPCServerConfig*);
const json::FieldTable<ServerConfig>& JsonFields(const ServerConfig*);
const json::FieldTable<EndpointConfig>& JsonFields(const EndpointConfig*);
const json::FieldTable<RootConfig>& JsonFields(const RootConfig*);
const json::FieldTable<CORSConfig>& JsonFields(const CORSConfig*);
const json::FieldTable<GZIPConfig>& JsonFields(const GZIPConfig*);
const json::FieldTable<CasbinConfig>& JsonFields(const CasbinConfig*);
const json::FieldTable<RateLimiterConfig>& JsonFields(const RateLimiterConfig*);
const json::FieldTable<FlowConfig>& JsonFields(const FlowConfig*);
const json::FieldTable<MinioConfig>& JsonFields(const MinioConfig*);
const json::FieldTable<FileServerConfig>& JsonFields(const FileServerConfig*);
const json::FieldTable<InfluxConfig>& JsonFields(const InfluxConfig*);
const json::FieldTable<Influx2Config>& JsonFields(const Influx2Config*);
const json::FieldTable<TDengineConfig>& JsonFields(const TDengineConfig*);
const json::FieldTable<CassandraConfig>& JsonFields(const CassandraConfig*);
const json::FieldTable<TSDBConfig>& JsonFields(const TSDBConfig*);
const json::FieldTable<AppConfig>& JsonFields(const AppConfig*);

}  // namespace computed::config
