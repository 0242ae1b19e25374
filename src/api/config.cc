/*
 * Converts the client settings between their three forms: the service configuration's API section,
 * JSON and log text. FromApiConfig copies the section field by field, the JsonFields tables tie
 * members to JSON keys, and AppendFormatted writes the log form by hand so that the secret key
 * stays out of it. A new Config field has to be added in each of these places, as none of them
 * picks it up by itself.
 */
#include "api/config.h"

#include "json/value.h"

namespace computed::api {
namespace {

constexpr std::string_view kMask = "******";

// std::map iterates in key order, so the text is the same for equal maps: b=2 and a=1 give
// "map[a:1 b:2]", and an empty map gives "map[]".
void AppendTextMap(std::string& out, const std::map<std::string, std::string>& map) {
  out += "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
}

}  // namespace

// The pointer argument only selects the overload by type and is not read. The table is a
// function-local static, built once on the first call.
const json::FieldTable<Service>& JsonFields(const Service*) {
  static const json::FieldTable<Service> table("Service", {json::Field<&Service::Metadata>("metadata")});
  return table;
}

const json::FieldTable<Config>& JsonFields(const Config*) {
  static const json::FieldTable<Config> table("Config", {
                                                            json::Field<&Config::EtcdConfig>("etcdConfig"),
                                                            json::Field<&Config::Metadata>("metadata"),
                                                            json::Field<&Config::Services>("services"),
                                                            json::Field<&Config::Type>("type"),
                                                            json::Field<&Config::ProjectId>("projectId"),
                                                            json::Field<&Config::AK>("ak"),
                                                            json::Field<&Config::SK>("sk"),
                                                            json::Field<&Config::Timeout>("timeout"),
                                                        });
  return table;
}

Config FromApiConfig(const config::ApiConfig& api) {
  Config settings;
  settings.EtcdConfig = api.EtcdConfig;
  settings.Metadata = api.Metadata;
  // operator[] creates the entry, so a service with empty metadata is still carried over by name.
  for (const auto& [name, service] : api.Services) settings.Services[name].Metadata = service.Metadata;
  settings.Type = api.Type;
  settings.ProjectId = api.ProjectId;
  settings.AK = api.AK;
  settings.SK = api.SK;
  settings.Timeout = api.Timeout;
  return settings;
}

void AppendFormatted(std::string& out, const Config& config, util::Verb verb) {
  const bool names = verb == util::Verb::kVerbose;
  bool first_field = true;
  // Writes what precedes a value; the caller appends the value right after. An empty value keeps
  // its place, as in "AK:key SK: Timeout:120".
  auto field = [&](std::string_view name) {
    if (!first_field) out += ' ';
    first_field = false;
    if (names) {
      out += name;
      out += ':';
    }
  };
  out += '{';
  field("EtcdConfig");
  out += config.EtcdConfig;
  field("Metadata");
  AppendTextMap(out, config.Metadata);
  field("Services");
  out += "map[";
  bool first = true;
  for (const auto& [name, service] : config.Services) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += names ? ":{Metadata:" : ":{";
    AppendTextMap(out, service.Metadata);
    out += '}';
  }
  out += ']';
  field("Type");
  out += config.Type;
  field("ProjectId");
  out += config.ProjectId;
  field("AK");
  out += config.AK;
  field("SK");
  // The mask has a fixed length, so it does not show how long the key is, and an unset key stays
  // visibly empty.
  if (!config.SK.empty()) out += kMask;
  field("Timeout");
  out += std::to_string(config.Timeout);
  out += '}';
}

}  // namespace computed::api
