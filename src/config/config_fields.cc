/*
 * Ties the configuration structs to the keys used in documents, with one JsonFields overload per
 * struct. The pointer parameter is unnamed and never read; its type alone selects the overload.
 * Each table is a function-local static, built on the first call under the language's thread-safe
 * initialization and then returned by reference. The tables run from inner sections to outer ones
 * and end with AppConfig and Config, which list the sections as fields. An entry pairs a member
 * pointer with a key: renaming a member breaks the build until its entry follows, while changing a
 * key compiles and changes the document format.
 */
#include "config/app_config.h"
#include "config/config.h"

// The field tables of the configuration record: keys are the field names,
// except in the API section, whose keys are its own lower-case words.

namespace computed::config {

using json::Field;

// Load takes this section from its first pass, over file and environment, and hands it to Scan.
// With no Endpoints, Scan does nothing and the first pass stands. Values for this section that are
// themselves stored in etcd come too late to affect the connection used in that load.
const json::FieldTable<EtcdConfig>& JsonFields(const EtcdConfig*) {
  // The table is named Etcd, but App lists the connection under the key EtcdConfig. App's separate
  // key Etcd is the prefix that Load passes to Scan, so the two must not be confused.
  static const json::FieldTable<EtcdConfig> table("Etcd", {
      Field<&EtcdConfig::Endpoints>("Endpoints"),
      Field<&EtcdConfig::DialTimeout>("DialTimeout"),
      Field<&EtcdConfig::Username>("Username"),
      Field<&EtcdConfig::Password>("Password"),
  });
  // The static lives until process exit, so a caller may hold on to the reference instead of
  // copying the table.
  return table;
}

// The first five keys are the same as in the Postgres table. They don't collide, because each
// table belongs to its own struct and Gorm lists the two under different keys.
const json::FieldTable<MySQLConfig>& JsonFields(const MySQLConfig*) {
  // The account key is User here and in Postgres, Pprof and Metrics, but Username in the etcd,
  // MQTT, RabbitMQ, Influx, Influx2 and Cassandra tables.
  static const json::FieldTable<MySQLConfig> table("MySQL", {
      Field<&MySQLConfig::Host>("Host"),
      Field<&MySQLConfig::Port>("Port"),
      Field<&MySQLConfig::User>("User"),
      Field<&MySQLConfig::Password>("Password"),
      Field<&MySQLConfig::DBName>("DBName"),
      Field<&MySQLConfig::Parameters>("Parameters"),
  });
  return table;
}

// Differs from the MySQL table only in the last entry: SSLMode has a key of its own here, where
// MySQL has Parameters.
const json::FieldTable<PostgresConfig>& JsonFields(const PostgresConfig*) {
  static const json::FieldTable<PostgresConfig> table("Postgres", {
      Field<&PostgresConfig::Host>("Host"),
      Field<&PostgresConfig::Port>("Port"),
      Field<&PostgresConfig::User>("User"),
      Field<&PostgresConfig::Password>("Password"),
      Field<&PostgresConfig::DBName>("DBName"),
      Field<&PostgresConfig::SSLMode>("SSLMode"),
  });
  return table;
}

const json::FieldTable<Sqlite3Config>& JsonFields(const Sqlite3Config*) {
  static const json::FieldTable<Sqlite3Config> table("Sqlite3", {
      Field<&Sqlite3Config::Path>("Path"),
  });
  return table;
}

// The last three entries are sections, which gives paths such as App.Gorm.MySQL.Host. DBType
// stands beside them, and the table sets no condition between it and the sections, so a document
// may fill in more than one of them.
const json::FieldTable<GormConfig>& JsonFields(const GormConfig*) {
  static const json::FieldTable<GormConfig> table("Gorm", {
      Field<&GormConfig::Debug>("Debug"),
      Field<&GormConfig::LogLevel>("LogLevel"),
      Field<&GormConfig::DBType>("DBType"),
      Field<&GormConfig::MaxLifetime>("MaxLifetime"),
      Field<&GormConfig::MaxOpenConns>("MaxOpenConns"),
      Field<&GormConfig::MaxIdleConns>("MaxIdleConns"),
      Field<&GormConfig::TablePrefix>("TablePrefix"),
      Field<&GormConfig::EnableAutoMigrate>("EnableAutoMigrate"),
      Field<&GormConfig::QueryMaxLength>("QueryMaxLength"),
      Field<&GormConfig::MySQL>("MySQL"),
      Field<&GormConfig::Postgres>("Postgres"),
      Field<&GormConfig::Sqlite3>("Sqlite3"),
  });
  return table;
}

// There is no database number or key prefix here. Captcha, JWTAuth and RateLimiter each have a
// RedisDB key of their own, so a change for one of them belongs in that section.
const json::FieldTable<RedisConfig>& JsonFields(const RedisConfig*) {
  static const json::FieldTable<RedisConfig> table("Redis", {
      Field<&RedisConfig::Type>("Type"),
      Field<&RedisConfig::Addrs>("Addrs"),
      Field<&RedisConfig::Password>("Password"),
      Field<&RedisConfig::PoolSize>("PoolSize"),
  });
  return table;
}

// The key is lower-case metadata, following the API section, while the Server and Endpoints tables
// use Metadata.
const json::FieldTable<ApiServiceConfig>& JsonFields(const ApiServiceConfig*) {
  static const json::FieldTable<ApiServiceConfig> table("Service", {
      Field<&ApiServiceConfig::Metadata>("metadata"),
  });
  return table;
}

// Member names and keys differ in this table, so a key can't be copied from the member: ProjectId
// is read from projectId, and AK from ak. A new entry should follow the lower-case style its
// neighbours use.
const json::FieldTable<ApiConfig>& JsonFields(const ApiConfig*) {
  static const json::FieldTable<ApiConfig> table("API", {
      Field<&ApiConfig::EtcdConfig>("etcdConfig"),
      Field<&ApiConfig::Metadata>("metadata"),
      Field<&ApiConfig::Services>("services"),
      Field<&ApiConfig::Type>("type"),
      Field<&ApiConfig::ProjectId>("projectId"),
      Field<&ApiConfig::AK>("ak"),
      Field<&ApiConfig::SK>("sk"),
      Field<&ApiConfig::Timeout>("timeout"),
  });
  return table;
}

// This section sits below MQ, so the broker address is at App.MQ.MQTT.Host. Entries carry no unit,
// default or range, so nothing in the table constrains a value such as KeepAlive or
// ProtocolVersion.
const json::FieldTable<MqttConfig>& JsonFields(const MqttConfig*) {
  static const json::FieldTable<MqttConfig> table("MQTT", {
      Field<&MqttConfig::Host>("Host"),
      Field<&MqttConfig::Port>("Port"),
      Field<&MqttConfig::Username>("Username"),
      Field<&MqttConfig::Password>("Password"),
      Field<&MqttConfig::KeepAlive>("KeepAlive"),
      Field<&MqttConfig::ConnectTimeout>("ConnectTimeout"),
      Field<&MqttConfig::ProtocolVersion>("ProtocolVersion"),
      Field<&MqttConfig::Order>("Order"),
      Field<&MqttConfig::ClientIdPrefix>("ClientIdPrefix"),
      Field<&MqttConfig::TcpNoDelay>("TcpNoDelay"),
  });
  return table;
}

// Shares Host, Port, Username and Password with the MQTT table; VHost, Exchange and Queue exist
// only here.
const json::FieldTable<RabbitMQConfig>& JsonFields(const RabbitMQConfig*) {
  static const json::FieldTable<RabbitMQConfig> table("RabbitMQ", {
      Field<&RabbitMQConfig::Host>("Host"),
      Field<&RabbitMQConfig::Port>("Port"),
      Field<&RabbitMQConfig::Username>("Username"),
      Field<&RabbitMQConfig::Password>("Password"),
      Field<&RabbitMQConfig::VHost>("VHost"),
      Field<&RabbitMQConfig::Exchange>("Exchange"),
      Field<&RabbitMQConfig::Queue>("Queue"),
  });
  return table;
}

// MQType and EnableSubShare apply at this level, above the two broker sections. Both sections are
// bound whatever MQType holds, so a document may carry settings for both brokers at once.
const json::FieldTable<MQConfig>& JsonFields(const MQConfig*) {
  static const json::FieldTable<MQConfig> table("MQ", {
      Field<&MQConfig::MQType>("MQType"),
      Field<&MQConfig::EnableSubShare>("EnableSubShare"),
      Field<&MQConfig::MQTT>("MQTT"),
      Field<&MQConfig::RabbitMQ>("RabbitMQ"),
  });
  return table;
}

// Eight of these keys also appear in the Metrics table, but the two sections are independent: a
// Token or Port set under App.Pprof has no effect on App.Metrics. Prefix and BodyLimit are found
// only here.
const json::FieldTable<PprofConfig>& JsonFields(const PprofConfig*) {
  static const json::FieldTable<PprofConfig> table("Pprof", {
      Field<&PprofConfig::Enable>("Enable"),
      Field<&PprofConfig::Prefix>("Prefix"),
      Field<&PprofConfig::Host>("Host"),
      Field<&PprofConfig::Port>("Port"),
      Field<&PprofConfig::Token>("Token"),
      Field<&PprofConfig::User>("User"),
      Field<&PprofConfig::Password>("Password"),
      Field<&PprofConfig::Timeout>("Timeout"),
      Field<&PprofConfig::Threads>("Threads"),
      Field<&PprofConfig::BodyLimit>("BodyLimit"),
  });
  return table;
}

// Where Pprof has Prefix, this section has Path, and it has no BodyLimit. The other keys match
// those of Pprof and must be set again here if both should have the same values.
const json::FieldTable<MetricsConfig>& JsonFields(const MetricsConfig*) {
  static const json::FieldTable<MetricsConfig> table("Metrics", {
      Field<&MetricsConfig::Enable>("Enable"),
      Field<&MetricsConfig::Host>("Host"),
      Field<&MetricsConfig::Port>("Port"),
      Field<&MetricsConfig::Path>("Path"),
      Field<&MetricsConfig::Token>("Token"),
      Field<&MetricsConfig::User>("User"),
      Field<&MetricsConfig::Password>("Password"),
      Field<&MetricsConfig::Timeout>("Timeout"),
      Field<&MetricsConfig::Threads>("Threads"),
  });
  return table;
}

// Enable is an ordinary field: the table doesn't make the other entries depend on it, so
// InstanceID, Partitions and LeaseTTL are bound even when it is false.
const json::FieldTable<ClusterConfig>& JsonFields(const ClusterConfig*) {
  static const json::FieldTable<ClusterConfig> table("Cluster", {
      Field<&ClusterConfig::Enable>("Enable"),
      Field<&ClusterConfig::InstanceID>("InstanceID"),
      Field<&ClusterConfig::Partitions>("Partitions"),
      Field<&ClusterConfig::LeaseTTL>("LeaseTTL"),
  });
  return table;
}

// A new setting for this section needs both a struct member and an entry here. A member without an
// entry compiles, but no document key leads to it.
const json::FieldTable<WarningConfig>& JsonFields(const WarningConfig*) {
  static const json::FieldTable<WarningConfig> table("Warning", {
      Field<&WarningConfig::Recovery>("Recovery"),
      Field<&WarningConfig::CallTimeout>("CallTimeout"),
      Field<&WarningConfig::RuleWait>("RuleWait"),
      Field<&WarningConfig::RuleRetry>("RuleRetry"),
      Field<&WarningConfig::Workers>("Workers"),
  });
  return table;
}

// Only part of the computation limits are in this section: FormulaMaxWork and FormulaMaxLength are
// keys of App itself, so App.Script.FormulaMaxWork would match no entry.
const json::FieldTable<ScriptConfig>& JsonFields(const ScriptConfig*) {
  static const json::FieldTable<ScriptConfig> table("Script", {
      Field<&ScriptConfig::TimeLimit>("TimeLimit"),
      Field<&ScriptConfig::SlotShare>("SlotShare"),
      Field<&ScriptConfig::ConsoleBytes>("ConsoleBytes"),
      Field<&ScriptConfig::LibrariesFirst>("LibrariesFirst"),
      Field<&ScriptConfig::Hosts>("Hosts"),
      Field<&ScriptConfig::HostMemory>("HostMemory"),
      Field<&ScriptConfig::Threads>("Threads"),
      Field<&ScriptConfig::HeapBytes>("HeapBytes"),
  });
  return table;
}

// RedisDB and RedisPrefix belong to this section alone. JWTAuth has a pair with the same names,
// and changing one pair leaves the other as it was.
const json::FieldTable<CaptchaConfig>& JsonFields(const CaptchaConfig*) {
  static const json::FieldTable<CaptchaConfig> table("Captcha", {
      Field<&CaptchaConfig::Store>("Store"),
      Field<&CaptchaConfig::Length>("Length"),
      Field<&CaptchaConfig::Width>("Width"),
      Field<&CaptchaConfig::Height>("Height"),
      Field<&CaptchaConfig::RedisDB>("RedisDB"),
      Field<&CaptchaConfig::RedisPrefix>("RedisPrefix"),
  });
  return table;
}

// FilePath and the two Redis keys are bound whatever Store holds, so a document may set all of
// them together. SigningKey is bound like a plain field; nothing in its entry marks it as a
// secret.
const json::FieldTable<JWTAuthConfig>& JsonFields(const JWTAuthConfig*) {
  static const json::FieldTable<JWTAuthConfig> table("JWTAuth", {
      Field<&JWTAuthConfig::Enable>("Enable"),
      Field<&JWTAuthConfig::SigningMethod>("SigningMethod"),
      Field<&JWTAuthConfig::SigningKey>("SigningKey"),
      Field<&JWTAuthConfig::Expired>("Expired"),
      Field<&JWTAuthConfig::Store>("Store"),
      Field<&JWTAuthConfig::FilePath>("FilePath"),
      Field<&JWTAuthConfig::RedisDB>("RedisDB"),
      Field<&JWTAuthConfig::RedisPrefix>("RedisPrefix"),
  });
  return table;
}

// Reached through Server, for example App.Server.HTTP.Port. Timeout and ShutdownTimeout are two
// separate settings, as are MaxContentLength and MaxLoggerLength.
const json::FieldTable<HTTPServerConfig>& JsonFields(const HTTPServerConfig*) {
  static const json::FieldTable<HTTPServerConfig> table("HTTP", {
      Field<&HTTPServerConfig::Host>("Host"),
      Field<&HTTPServerConfig::Port>("Port"),
      Field<&HTTPServerConfig::Timeout>("Timeout"),
      Field<&HTTPServerConfig::CertFile>("CertFile"),
      Field<&HTTPServerConfig::KeyFile>("KeyFile"),
      Field<&HTTPServerConfig::ShutdownTimeout>("ShutdownTimeout"),
      Field<&HTTPServerConfig::MaxContentLength>("MaxContentLength"),
      Field<&HTTPServerConfig::MaxLoggerLength>("MaxLoggerLength"),
  });
  return table;
}

// Host, Port and Timeout have the same names as in HTTP but are set separately under
// App.Server.GRPC. Limit has no counterpart there.
const json::FieldTable<GRPCServerConfig>& JsonFields(const GRPCServerConfig*) {
  static const json::FieldTable<GRPCServerConfig> table("GRPC", {
      Field<&GRPCServerConfig::Host>("Host"),
      Field<&GRPCServerConfig::Port>("Port"),
      Field<&GRPCServerConfig::Timeout>("Timeout"),
      Field<&GRPCServerConfig::Limit>("Limit"),
  });
  return table;
}

// Metadata sits beside the two listeners, not inside either of them, so it is written once at
// App.Server.Metadata.
const json::FieldTable<ServerConfig>& JsonFields(const ServerConfig*) {
  static const json::FieldTable<ServerConfig> table("Server", {
      Field<&ServerConfig::Metadata>("Metadata"),
      Field<&ServerConfig::HTTP>("HTTP"),
      Field<&ServerConfig::GRPC>("GRPC"),
  });
  return table;
}

// The struct is EndpointConfig, but the table takes the name of the App key, Endpoints. This is
// the one table with a Host and no Port.
const json::FieldTable<EndpointConfig>& JsonFields(const EndpointConfig*) {
  static const json::FieldTable<EndpointConfig> table("Endpoints", {
      Field<&EndpointConfig::Metadata>("Metadata"),
      Field<&EndpointConfig::Host>("Host"),
  });
  return table;
}

// Despite its name this is a section under App; the outermost table is the one for Config. The key
// is UserName with a capital N, unlike the Username of the broker and database sections.
const json::FieldTable<RootConfig>& JsonFields(const RootConfig*) {
  static const json::FieldTable<RootConfig> table("Root", {
      Field<&RootConfig::UserName>("UserName"),
  });
  return table;
}

// The entries after Enable line up with the Access-Control response headers of the CORS protocol,
// from Allow-Origin to Max-Age.
const json::FieldTable<CORSConfig>& JsonFields(const CORSConfig*) {
  static const json::FieldTable<CORSConfig> table("CORS", {
      Field<&CORSConfig::Enable>("Enable"),
      Field<&CORSConfig::AllowOrigins>("AllowOrigins"),
      Field<&CORSConfig::AllowMethods>("AllowMethods"),
      Field<&CORSConfig::AllowHeaders>("AllowHeaders"),
      Field<&CORSConfig::AllowCredentials>("AllowCredentials"),
      Field<&CORSConfig::MaxAge>("MaxAge"),
  });
  return table;
}

// Documents must spell ExcludedExtentions exactly as it stands here. Changing only the string
// would compile, yet cut existing documents off from the member.
const json::FieldTable<GZIPConfig>& JsonFields(const GZIPConfig*) {
  static const json::FieldTable<GZIPConfig> table("GZIP", {
      Field<&GZIPConfig::Enable>("Enable"),
      Field<&GZIPConfig::ExcludedExtentions>("ExcludedExtentions"),
      Field<&GZIPConfig::ExcludedPaths>("ExcludedPaths"),
  });
  return table;
}

// AutoLoad and AutoLoadInternal are two members with two keys that differ only in their ending, so
// check which one a document sets.
const json::FieldTable<CasbinConfig>& JsonFields(const CasbinConfig*) {
  static const json::FieldTable<CasbinConfig> table("Casbin", {
      Field<&CasbinConfig::Enable>("Enable"),
      Field<&CasbinConfig::Debug>("Debug"),
      Field<&CasbinConfig::Model>("Model"),
      Field<&CasbinConfig::AutoLoad>("AutoLoad"),
      Field<&CasbinConfig::AutoLoadInternal>("AutoLoadInternal"),
  });
  return table;
}

// Has RedisDB but, unlike Captcha and JWTAuth, no RedisPrefix.
const json::FieldTable<RateLimiterConfig>& JsonFields(const RateLimiterConfig*) {
  static const json::FieldTable<RateLimiterConfig> table("RateLimiter", {
      Field<&RateLimiterConfig::Enable>("Enable"),
      Field<&RateLimiterConfig::Count>("Count"),
      Field<&RateLimiterConfig::RedisDB>("RedisDB"),
  });
  return table;
}

// The time limit is called WriteTimeout here, not Timeout as in the HTTP and GRPC tables.
const json::FieldTable<FlowConfig>& JsonFields(const FlowConfig*) {
  static const json::FieldTable<FlowConfig> table("Flow", {
      Field<&FlowConfig::Host>("Host"),
      Field<&FlowConfig::Port>("Port"),
      Field<&FlowConfig::WriteTimeout>("WriteTimeout"),
  });
  return table;
}

// Nested in FileServer under a key that keeps the Config suffix, so the address is at
// App.FileServer.MinioConfig.Endpoint. UseSSl is written with a small final letter in both the
// member and the key.
const json::FieldTable<MinioConfig>& JsonFields(const MinioConfig*) {
  static const json::FieldTable<MinioConfig> table("MinioConfig", {
      Field<&MinioConfig::Endpoint>("Endpoint"),
      Field<&MinioConfig::AccessKeyID>("AccessKeyID"),
      Field<&MinioConfig::SecretAccessKey>("SecretAccessKey"),
      Field<&MinioConfig::UseSSl>("UseSSl"),
      Field<&MinioConfig::ExpireIn>("ExpireIn"),
  });
  return table;
}

// FileServerType, FileServer, MediaLibraryPath and SystemDefaultMediaLibrary also exist as keys at
// the top level of Config. Those are other members: a value written there doesn't reach this
// section. The key FileServer occurs inside the section of the same name, which gives the path
// App.FileServer.FileServer.
const json::FieldTable<FileServerConfig>& JsonFields(const FileServerConfig*) {
  static const json::FieldTable<FileServerConfig> table("FileServer", {
      Field<&FileServerConfig::FileServerType>("FileServerType"),
      Field<&FileServerConfig::FileServer>("FileServer"),
      Field<&FileServerConfig::MediaLibraryPath>("MediaLibraryPath"),
      Field<&FileServerConfig::SystemDefaultMediaLibrary>("SystemDefaultMediaLibrary"),
      Field<&FileServerConfig::SystemDefaultMediaLibraryMod>("SystemDefaultMediaLibraryMod"),
      Field<&FileServerConfig::UserFilesPath>("UserFilesPath"),
      Field<&FileServerConfig::MinioConfig>("MinioConfig"),
  });
  return table;
}

// Has two address keys, Addr and HttpAddr, where Influx2 has only Addr. Neither section falls back
// on the other in these tables.
const json::FieldTable<InfluxConfig>& JsonFields(const InfluxConfig*) {
  static const json::FieldTable<InfluxConfig> table("Influx", {
      Field<&InfluxConfig::Protocol>("Protocol"),
      Field<&InfluxConfig::Addr>("Addr"),
      Field<&InfluxConfig::HttpAddr>("HttpAddr"),
      Field<&InfluxConfig::Username>("Username"),
      Field<&InfluxConfig::Password>("Password"),
      Field<&InfluxConfig::Sharding>("Sharding"),
      Field<&InfluxConfig::CreateDatabaseSql>("CreateDatabaseSql"),
      Field<&InfluxConfig::RetentionPolicy>("RetentionPolicy"),
  });
  return table;
}

// Token, Org and Bucket stand next to Username and Password, and the table doesn't make either
// group exclude the other. DialTimeout is separate from the key of the same name in the etcd
// section.
const json::FieldTable<Influx2Config>& JsonFields(const Influx2Config*) {
  static const json::FieldTable<Influx2Config> table("Influx2", {
      Field<&Influx2Config::Addr>("Addr"),
      Field<&Influx2Config::Token>("Token"),
      Field<&Influx2Config::Org>("Org"),
      Field<&Influx2Config::Bucket>("Bucket"),
      Field<&Influx2Config::Username>("Username"),
      Field<&Influx2Config::Password>("Password"),
      Field<&Influx2Config::UseGZip>("UseGZip"),
      Field<&Influx2Config::LogLevel>("LogLevel"),
      Field<&Influx2Config::MaxRetries>("MaxRetries"),
      Field<&Influx2Config::MaxIdleConns>("MaxIdleConns"),
      Field<&Influx2Config::MaxIdleConnsPerHost>("MaxIdleConnsPerHost"),
      Field<&Influx2Config::IdleConnTimeout>("IdleConnTimeout"),
      Field<&Influx2Config::DialTimeout>("DialTimeout"),
      Field<&Influx2Config::TLSHandshakeTimeout>("TLSHandshakeTimeout"),
  });
  return table;
}

// Addr is singular, as in the Influx tables. There is no account key in this section.
const json::FieldTable<TDengineConfig>& JsonFields(const TDengineConfig*) {
  static const json::FieldTable<TDengineConfig> table("TDengine", {
      Field<&TDengineConfig::DriverName>("DriverName"),
      Field<&TDengineConfig::Addr>("Addr"),
      Field<&TDengineConfig::WriteBatchSize>("WriteBatchSize"),
  });
  return table;
}

// Uses the plural Addrs, as Redis does, where the other time-series sections use Addr.
const json::FieldTable<CassandraConfig>& JsonFields(const CassandraConfig*) {
  static const json::FieldTable<CassandraConfig> table("Cassandra", {
      Field<&CassandraConfig::Addrs>("Addrs"),
      Field<&CassandraConfig::Username>("Username"),
      Field<&CassandraConfig::Password>("Password"),
      Field<&CassandraConfig::Consistency>("Consistency"),
  });
  return table;
}

// DBName is set once at this level and does not occur in the four backend sections. Gorm does the
// opposite, with a DBName inside both MySQL and Postgres. DBType also exists in Gorm, as a
// separate setting.
const json::FieldTable<TSDBConfig>& JsonFields(const TSDBConfig*) {
  static const json::FieldTable<TSDBConfig> table("TSDB", {
      Field<&TSDBConfig::DBType>("DBType"),
      Field<&TSDBConfig::DBName>("DBName"),
      Field<&TSDBConfig::Timeout>("Timeout"),
      Field<&TSDBConfig::MaxConn>("MaxConn"),
      Field<&TSDBConfig::Influx>("Influx"),
      Field<&TSDBConfig::Influx2>("Influx2"),
      Field<&TSDBConfig::TDengine>("TDengine"),
      Field<&TSDBConfig::Cassandra>("Cassandra"),
  });
  return table;
}

// Sections meet here with plain settings such as StopTimeout. A section struct can be reached from
// a document only if it is listed here or inside a section listed here, so a new table alone has
// no effect. PrintConfig is the switch that PrintWithJSON consults.
const json::FieldTable<AppConfig>& JsonFields(const AppConfig*) {
  static const json::FieldTable<AppConfig> table("App", {
      Field<&AppConfig::ServerName>("ServerName"),
      Field<&AppConfig::RunMode>("RunMode"),
      Field<&AppConfig::EtcdConfig>("EtcdConfig"),
      Field<&AppConfig::Etcd>("Etcd"),
      Field<&AppConfig::PrintConfig>("PrintConfig"),
      Field<&AppConfig::Log>("Log"),
      Field<&AppConfig::Gorm>("Gorm"),
      Field<&AppConfig::Redis>("Redis"),
      Field<&AppConfig::API>("API"),
      Field<&AppConfig::MQ>("MQ"),
      Field<&AppConfig::Pprof>("Pprof"),
      Field<&AppConfig::Metrics>("Metrics"),
      Field<&AppConfig::Warning>("Warning"),
      Field<&AppConfig::Script>("Script"),
      Field<&AppConfig::StopTimeout>("StopTimeout"),
      Field<&AppConfig::MaxPayloadBytes>("MaxPayloadBytes"),
      Field<&AppConfig::FormulaMaxWork>("FormulaMaxWork"),
      Field<&AppConfig::FormulaMaxLength>("FormulaMaxLength"),
      Field<&AppConfig::NotFoundTTL>("NotFoundTTL"),
      Field<&AppConfig::Cluster>("Cluster"),
      Field<&AppConfig::Version>("Version"),
      Field<&AppConfig::Platform>("Platform"),
      Field<&AppConfig::LocaleDir>("LocaleDir"),
      Field<&AppConfig::Swagger>("Swagger"),
      Field<&AppConfig::Captcha>("Captcha"),
      Field<&AppConfig::JWTAuth>("JWTAuth"),
      Field<&AppConfig::Server>("Server"),
      Field<&AppConfig::Endpoints>("Endpoints"),
      Field<&AppConfig::Root>("Root"),
      Field<&AppConfig::CORS>("CORS"),
      Field<&AppConfig::GZIP>("GZIP"),
      Field<&AppConfig::Casbin>("Casbin"),
      Field<&AppConfig::RateLimiter>("RateLimiter"),
      Field<&AppConfig::Flow>("Flow"),
      Field<&AppConfig::FileServer>("FileServer"),
      Field<&AppConfig::TSDB>("TSDB"),
  });
  return table;
}

// The outermost table, used for the record that ScanFile and Scan fill. GoroutineCount starts at 0
// and Validate refuses anything below 1, so some source has to supply it. It is a top-level key,
// not part of App.
const json::FieldTable<Config>& JsonFields(const Config*) {
  static const json::FieldTable<Config> table("Config", {
      Field<&Config::App>("App"),
      Field<&Config::GoroutineCount>("GoroutineCount"),
      Field<&Config::Forbidden>("Forbidden"),
      Field<&Config::FileServerType>("FileServerType"),
      Field<&Config::FileServer>("FileServer"),
      Field<&Config::MediaLibraryPath>("MediaLibraryPath"),
      Field<&Config::SystemDefaultMediaLibrary>("SystemDefaultMediaLibrary"),
      Field<&Config::Backup>("Backup"),
      Field<&Config::Html>("Html"),
      Field<&Config::SVG>("SVG"),
  });
  return table;
}

}  // namespace computed::config
