/*
 * Builds the configuration record from files, the environment and optionally etcd. Load runs
 * ScanFile first, because the file and environment name the etcd endpoints and prefix, and then
 * Scan, which reads all three kinds of source when endpoints are set. Both steps end in
 * LoadSources, which merges into the shared store and decodes it into the target. MustLoad adds
 * Validate and keeps the result as the one record that C returns; C takes no lock, so other
 * threads should read only after MustLoad has returned.
 */
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/check.h"
#include "config/config.h"
#include "config/decryption_key.h"
#include "config/env_source.h"
#include "config/etcd_source.h"
#include "config/file_source.h"
#include "config/secret.h"
#include "config/standard_log.h"
#include "util/format.h"

namespace computed::config {
namespace {

// Closes the source set on every path, printing a failure with `message`.
struct CloseOnExit {
  SourceSet& sources;
  const char* message;
  ~CloseOnExit() {
    if (auto status = sources.Close(); !status) StandardLog(message + status.error().Text());
  }
};

// The first three are formats with a %s for the error; close is a plain prefix to which the
// error's text is joined.
struct StepMessages {
  const char* load;
  const char* scan;
  const char* decode;
  const char* close;
};

util::Status LoadSources(std::vector<std::unique_ptr<Source>> list, Config& target, SettingsStore& store,
                         const StepMessages& messages) {
  // Shared ownership, so the key lives as long as the callback given to SourceSet, and copies of
  // that callback use the same one.
  auto key = std::make_shared<LazyDecryptionKey>();
  SourceSet sources(std::move(list),
                    [key](const json::Value& value) { return decryptConfig(value, [&key = *key] { return key(); }); });
  // Declared after sources and so destroyed before it, while the reference is still good.
  CloseOnExit closer{sources, messages.close};

  auto merged = sources.Load();
  if (!merged) return util::Wrapf(merged.error(), messages.load, merged.error());
  auto settings = CopySettings(*merged);
  if (!settings) return util::Wrapf(settings.error(), messages.scan, settings.error());
  store.Merge(*settings);
  if (auto status = store.Decode(target); !status) return util::Wrapf(status.error(), messages.decode, status.error());
  return util::Ok();
}

Config& Loaded() {
  static Config config;
  return config;
}

}  // namespace

util::Status ScanFile(std::string_view path, Config& target, SettingsStore& store) {
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::make_unique<FileSource>(std::string(path)));
  sources.push_back(std::make_unique<EnvironmentSource>(EnvNames::kUnchanged));
  return LoadSources(std::move(sources), target, store,
                     {.load = "config local load err, %s",
                      .scan = "config local scan err, %s",
                      .decode = "config local decode err, %s",
                      .close = "config local close err, "});
}

util::Status Scan(std::string_view path, std::string_view prefix, Config& target, const EtcdConfig& etcd,
                  SettingsStore& store) {
  if (etcd.Endpoints.empty()) return util::Ok();
  auto connection = ConnectEtcd(etcd);
  if (!connection) return connection.error();
  KeyValueReader& reader = **connection;
  struct CloseConnection {
    KeyValueReader& reader;
    ~CloseConnection() {
      if (auto status = reader.Close(); !status) StandardLog("connect close err, " + status.error().Text());
    }
  } close_connection{reader};

  // The source holds a reference to the reader; close_connection was declared earlier, so the
  // connection closes only after the sources are gone, on every return from here on.
  auto etcd_source = EtcdSource::New(reader, prefix);
  if (!etcd_source) return util::Wrapf(etcd_source.error(), "get etcd config err, %s", etcd_source.error());
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::move(*etcd_source));
  // File and environment are loaded again after etcd so that they keep overriding it; the store
  // already holds their earlier values, which etcd's would otherwise replace.
  sources.push_back(std::make_unique<FileSource>(std::string(path)));
  sources.push_back(std::make_unique<EnvironmentSource>(EnvNames::kWithoutLeadingUnderscore));
  return LoadSources(std::move(sources), target, store,
                     {.load = "config load err, %s",
                      .scan = "config scan err, %s",
                      .decode = "config decode err, %s",
                      .close = "config close err, "});
}

util::Result<Config> Load(std::string_view path, SettingsStore& store) {
  Config config;
  if (auto status = ScanFile(path, config, store); !status) return status.error();
  // Copies: decoding the etcd step writes into `config`.
  std::string prefix = config.App.EtcdConfig;
  EtcdConfig etcd = config.App.Etcd;
  if (auto status = Scan(path, prefix, config, etcd, store); !status) {
    return status.error();
  }
  return config;
}

util::Status Validate(const Config& config) {
  // Returns in the first pass, so only the first problem is reported.
  for (const auto& problem : LoadProblems(config)) {
    return util::Errorf("config check err, %s %s", problem.key, problem.message);
  }
  return util::Ok();
}

void MustLoad(std::string_view path) {
  static std::once_flag once;
  std::call_once(once, [path] {
    auto config = Load(path);
    util::Status valid = config ? Validate(*config) : util::Status(config.error());
    if (!valid) {
      StandardLog(valid.error().Text());
      std::exit(1);
    }
    // Assigned in place, so a reference taken from C before loading sees the new values.
    Loaded() = std::move(*config);
  });
}

const Config& C() { return Loaded(); }

}  // namespace computed::config
