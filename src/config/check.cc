/*
 * Finds the problems of a configuration by one of two routes. CheckFile first loads the file and
 * the environment into the caller's store as a whole; when that works, the decoded record goes to
 * SettingProblems and the store to UnknownKeyProblems. When it fails, ValueProblems reads the same
 * sources again and decodes each value alone, so that one bad value does not hide the next, then
 * runs the same two checks on a record built from the values that did decode. Paths travel
 * lower-cased, and KeyName spells them as the record does when a problem is written down.
 */
#include "config/check.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include "config/decryption_key.h"
#include "config/env_source.h"
#include "config/file_source.h"
#include "config/merge.h"
#include "config/print.h"
#include "config/secret.h"
#include "config/unknown_keys.h"
#include "util/format.h"

namespace computed::config {
namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes of UTF-8 text are where char is signed.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The record's JSON form: every key as the record spells it.
const json::Value& RecordKeys() {
  // Built once, on the first call, and kept until the program ends, so KeyName may hold pointers
  // into it. If the conversion fails the map is empty and KeyName returns every path as given.
  static const json::Value keys = [] {
    auto value = json::ToValue(Config{});
    return value.ok() ? std::move(*value) : json::Value(json::Object());
  }();
  return keys;
}

// `leaf` at `path` (lower-cased keys joined by dots) inside empty maps.
json::Object Nest(std::string_view path, json::Value leaf) {
  // Wraps from the innermost key outwards: "app.redis.poolsize" gives {poolsize: leaf}, then
  // {redis: {poolsize: leaf}}, and the call that finds no dot left returns the map under app.
  size_t dot = path.rfind('.');
  json::Object inner;
  inner.emplace(std::string(dot == std::string_view::npos ? path : path.substr(dot + 1)), std::move(leaf));
  if (dot == std::string_view::npos) return inner;
  return Nest(path.substr(0, dot), json::Value(std::move(inner)));
}

// The values of the file and the environment, each tried on its own:
// those that cannot be resolved or decoded, and the others, resolved.
struct Values {
  std::vector<Problem> problems;
  json::Object loadable;
};

// One value resolved and decoded as loading does.
void TryLeaf(const std::string& path, const json::Value& raw, LazyDecryptionKey& key, Values& values) {
  // The key is handed over as a callback, so it is obtained only if decryptConfig asks for it, and
  // one LazyDecryptionKey serves all the values of a check.
  auto resolved = decryptConfig(raw, [&key] { return key(); });
  if (!resolved) {
    values.problems.push_back({KeyName(path), resolved.error().Text()});
    return;
  }
  json::Object nested = Nest(path, std::move(*resolved));
  // A store holding this value alone ties a decode error to its path. The value is merged by copy
  // here because it is moved into the loadable settings once it has decoded.
  SettingsStore alone;
  alone.Merge(nested);
  Config config;
  if (auto status = alone.Decode(config); !status) {
    values.problems.push_back({KeyName(path), status.error().Text()});
    return;
  }
  MergeSettings(values.loadable, std::move(nested));
}

void TryLeaves(const json::Object& settings, const std::string& prefix, LazyDecryptionKey& key, Values& values) {
  for (const auto& [name, value] : settings) {
    std::string path = prefix.empty() ? name : prefix + "." + name;
    // An empty map is tried as a leaf, since recursing into it would visit nothing and a map
    // standing where a scalar belongs would go unnoticed. Lists are leaves too, so a wrong element
    // is reported under the key of its list.
    if (value.is_object() && !value.as_object().empty()) {
      TryLeaves(value.as_object(), path, key, values);
    } else {
      TryLeaf(path, value, key, values);
    }
  }
}

// Every problem of a configuration that does not load: each value on its
// own, then the settings of the record made of the values that load, but
// for keys already named. Empty when the sources themselves cannot be read.
std::vector<Problem> ValueProblems(std::string_view path) {
  std::vector<std::unique_ptr<Source>> list;
  list.push_back(std::make_unique<FileSource>(std::string(path)));
  list.push_back(std::make_unique<EnvironmentSource>(EnvNames::kUnchanged));
  SourceSet sources(std::move(list), nullptr);
  auto raw = sources.Load();
  (void)sources.Close();
  if (!raw) return {};
  LazyDecryptionKey key;
  Values values;
  TryLeaves(*raw, "", key, values);
  // Each value decodes alone, so none can be blamed; the empty result makes CheckFile report the
  // error of the load itself.
  if (values.problems.empty()) return {};

  SettingsStore partial;
  partial.Merge(values.loadable);
  Config config;
  // Without a record that decodes as a whole there are no settings to check, so only the value
  // problems are returned.
  if (!partial.Decode(config)) return values.problems;
  std::vector<Problem> problems = std::move(values.problems);
  // Taken before anything is appended: a setting problem is compared with the value problems only,
  // not with setting problems added before it.
  const size_t value_problems = problems.size();
  // A value that failed is absent from the partial record, where its field keeps the default. A
  // complaint about that default would name a key already reported for its real fault, so it is
  // dropped.
  for (auto& problem : SettingProblems(config)) {
    // Worked out again on each pass because push_back may reallocate the vector and invalidate
    // iterators.
    auto end = problems.begin() + static_cast<std::ptrdiff_t>(value_problems);
    if (std::none_of(problems.begin(), end, [&](const Problem& p) { return p.key == problem.key; })) {
      problems.push_back(std::move(problem));
    }
  }
  for (auto& problem : UnknownKeyProblems(partial, config)) problems.push_back(std::move(problem));
  return problems;
}

// Both bounds are accepted: 0 and 65535 pass, -1 and 70000 do not. The 64-bit parameter keeps a
// large number from wrapping into the range before the comparison.
void CheckPort(std::vector<Problem>& problems, const char* key, int64_t port) {
  if (port < 0 || port > 65535) problems.push_back({key, util::Format("port %d is out of range 0 to 65535", port)});
}

// Walks the two trees in step and takes each string that masking changed; an address that reads
// the same in both is left alone.
void CollectSecrets(const json::Value& plain, const json::Value& masked, std::vector<std::string>& secrets) {
  if (plain.is_object() && masked.is_object()) {
    for (const auto& [name, member] : plain.as_object()) {
      if (const json::Value* other = masked.Find(name)) CollectSecrets(member, *other, secrets);
    }
  } else if (plain.is_string() && masked.is_string() && plain.as_string() != masked.as_string()) {
    secrets.push_back(plain.as_string());
  }
}

}  // namespace

std::string ProblemLine(const Problem& problem) {
  return problem.key.empty() ? problem.message : problem.key + ": " + problem.message;
}

std::string KeyName(std::string_view lower_path) {
  std::string name;
  const json::Value* level = &RecordKeys();
  while (!lower_path.empty()) {
    size_t dot = lower_path.find('.');
    std::string_view segment = lower_path.substr(0, dot);
    std::string spelled(segment);
    const json::Value* next = nullptr;
    if (level != nullptr && level->is_object()) {
      // Both sides are lower-cased, so the path matches whatever its case. For
      // "app.redis.poolszie" the first two segments become App and Redis, and the third, matching
      // no field, stays as it is.
      for (const auto& [key, member] : level->as_object()) {
        if (LowerKey(key) == LowerKey(segment)) {
          spelled = key;
          next = &member;
          break;
        }
      }
    }
    // Null after an unmatched segment, so the rest of the path is copied unchanged and cannot
    // match a field of some other level.
    level = next;
    name += (name.empty() ? "" : ".") + spelled;
    if (dot == std::string_view::npos) break;
    lower_path.remove_prefix(dot + 1);
  }
  return name;
}

std::vector<Problem> LoadProblems(const Config& config) {
  std::vector<Problem> problems;
  // With no slot the first accepted data message would wait for ever.
  if (config.GoroutineCount < 1) {
    problems.push_back({"GoroutineCount", util::Format("must be at least 1, got %d", config.GoroutineCount)});
  }
  return problems;
}

std::vector<Problem> SettingProblems(const Config& config) {
  std::vector<Problem> problems = LoadProblems(config);

  // Refused only later, while the service is built, after the backends
  // before them were connected.
  const AppConfig& app = config.App;
  if (app.ServerName.empty()) problems.push_back({"App.ServerName", "服务名为空: the service's name must not be empty"});
  // An empty endpoint list is reported alone; EtcdConfig matters only once there is an address to
  // use it with.
  if (app.Etcd.Endpoints.empty()) {
    problems.push_back({"App.Etcd.Endpoints", "etcdclient: no available endpoints: the service needs etcd"});
  } else if (app.EtcdConfig.empty()) {
    problems.push_back({"App.EtcdConfig", "path invalid: must not be empty while App.Etcd.Endpoints lists an address"});
  }
  if (app.Redis.Addrs.empty()) problems.push_back({"App.Redis.Addrs", "no Redis server address"});
  // Compared exactly, so "MySQL" is refused, while the broker type below is upper-cased first and
  // "mqtt" passes. Only the port of the chosen database is checked.
  const std::string db = app.Gorm.DBType;
  if (db == "mysql") {
    CheckPort(problems, "App.Gorm.MySQL.Port", app.Gorm.MySQL.Port);
  } else if (db == "postgres") {
    CheckPort(problems, "App.Gorm.Postgres.Port", app.Gorm.Postgres.Port);
  } else if (db != "sqlite3") {
    problems.push_back({"App.Gorm.DBType", "unknown db \"" + db + "\": mysql, postgres or sqlite3"});
  }
  const std::string mq = Upper(app.MQ.MQType);
  if (mq == "MQTT") {
    CheckPort(problems, "App.MQ.MQTT.Port", app.MQ.MQTT.Port);
  } else if (mq == "RABBIT") {
    CheckPort(problems, "App.MQ.RabbitMQ.Port", app.MQ.RabbitMQ.Port);
  } else {
    problems.push_back({"App.MQ.MQType", "未知mq类型 \"" + app.MQ.MQType + "\": MQTT or RABBIT"});
  }
  // The two limits conflict only when output goes to a named file and both are above 0: MaxAge 10
  // with RotationCount 3 is refused, 10 with 0 is not.
  if (app.Log.Output == "file" && !app.Log.OutputFile.empty() && app.Log.MaxAge > 0 && app.Log.RotationCount > 0) {
    problems.push_back({"App.Log.RotationCount", "options MaxAge and RotationCount cannot be both set"});
  }
  if (app.Script.Hosts < 0) {
    problems.push_back({"App.Script.Hosts", util::Format("%d script hosts: 0 runs scripts in the service", app.Script.Hosts)});
  }
  if (app.Script.HostMemory < 0) {
    problems.push_back({"App.Script.HostMemory", util::Format("%d MiB is below 0 (0 means 1024)", app.Script.HostMemory)});
  }
  // The port of a disabled endpoint is not looked at, so a leftover value there raises no problem.
  if (app.Pprof.Enable) CheckPort(problems, "App.Pprof.Port", app.Pprof.Port);
  if (app.Metrics.Enable) CheckPort(problems, "App.Metrics.Port", app.Metrics.Port);
  return problems;
}

std::vector<Problem> UnknownKeyProblems(const SettingsStore& store, const Config& config) {
  std::vector<Problem> problems;
  for (const auto& key : UnknownKeys(store, config)) {
    problems.push_back({KeyName(key), "unknown key: start-up ignores it (with a warning)"});
  }
  return problems;
}

CheckedFile CheckFile(std::string_view path, SettingsStore& store) {
  CheckedFile checked;
  if (auto status = ScanFile(path, checked.config, store); !status) {
    // Loading stops at the first problem; name every one.
    checked.problems = ValueProblems(path);
    // Reached, for example, with a missing file: no single value is at fault, so the problem
    // carries no key.
    if (checked.problems.empty()) checked.problems.push_back({"", status.error().Text()});
    return checked;
  }
  // Says that the record was decoded, not that it is free of problems; callers have to look at the
  // list as well.
  checked.loaded = true;
  checked.problems = SettingProblems(checked.config);
  for (auto& problem : UnknownKeyProblems(store, checked.config)) checked.problems.push_back(std::move(problem));
  return checked;
}

// Comparing the record with its masked copy avoids a second list of secret fields: one that
// MaskSecrets starts to hide as a string member is picked up without a change here. A value used
// in two fields appears twice, and the result is empty if either conversion fails.
std::vector<std::string> SecretValues(const Config& config) {
  auto plain = json::ToValue(config);
  auto masked = json::ToValue(MaskSecrets(config));
  std::vector<std::string> secrets;
  if (plain.ok() && masked.ok()) CollectSecrets(*plain, *masked, secrets);
  return secrets;
}

}  // namespace computed::config
