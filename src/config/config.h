#pragma once

// The service's configuration record and its loading, once per process, from
// the file named on the command line, the environment and etcd documents.
// Precedence: environment over file over etcd. See docs/configuration.md.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "config/settings_store.h"
#include "json/fields.h"
#include "util/result.h"

namespace computed::config {

struct Config {
  AppConfig App;
  int64_t GoroutineCount = 0;  // bound on data messages handled at the same time

  // Accepted, not used by this service.
  bool Forbidden = false;
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  std::string Backup;
  std::string Html;
  std::string SVG;
};

const json::FieldTable<Config>& JsonFields(const Config*);

// Reads the file (or every file of the directory) at `path` and the
// environment into `store` and decodes the store into `target`.
util::Status ScanFile(std::string_view path, Config& target, SettingsStore& store = Settings());

// When `etcd` lists endpoints: reads the etcd documents under `prefix`, then
// the file and the environment (names with one leading "_" removed) into
// `store`, and decodes the store into `target`. Without endpoints it does
// nothing. Needs an etcd connector (see etcd_source.h).
util::Status Scan(std::string_view path, std::string_view prefix, Config& target, const EtcdConfig& etcd,
                  SettingsStore& store = Settings());

// ScanFile, then Scan with the App section's EtcdConfig and Etcd that the
// first step produced.
util::Result<Config> Load(std::string_view path, SettingsStore& store = Settings());

// Refuses settings the service cannot run with: a GoroutineCount below 1.
util::Status Validate(const Config& config);

// Loads the process-wide record from `path` once per process and validates
// it; later calls do nothing. On failure prints the error as a standard log line and ends the
// process with status 1.
void MustLoad(std::string_view path);

// The process-wide record: empty before MustLoad, read-only after it.
const Config& C();

// Writes the process-wide record as indented JSON to standard output, with
// its secrets masked, when App.PrintConfig is set.
void PrintWithJSON();

}  // namespace computed::config
