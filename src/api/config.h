#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "config/app_config.h"
#include "json/fields.h"
#include "util/format.h"

namespace computed::api {

// Per-backend overrides of the client settings.
struct Service {
  std::map<std::string, std::string> Metadata;  // replaces the global Metadata when not empty
};

// The settings of the platform API client.
struct Config {
  std::string EtcdConfig;                        // prefix of the remote configuration documents
  std::map<std::string, std::string> Metadata;   // what a backend instance must satisfy
  std::map<std::string, Service> Services;       // by registry name
  std::string Type;                              // "tenant" or "project"
  std::string ProjectId;                         // the project a "project" key pair asks in the name of
  std::string AK;
  std::string SK;
  uint64_t Timeout = 0;  // seconds per call
};

inline constexpr std::string_view kDefaultEtcdConfig = "/tessra/config/pro.json";
inline constexpr uint64_t kDefaultTimeoutSeconds = 120;

const json::FieldTable<Service>& JsonFields(const Service*);
const json::FieldTable<Config>& JsonFields(const Config*);

// The client settings of the service configuration's API section.
Config FromApiConfig(const config::ApiConfig& api);

// The settings as log lines show them ("%v", "%+v"): field names and values,
// with SK masked.
void AppendFormatted(std::string& out, const Config& config, util::Verb verb);

}  // namespace computed::api
