#pragma once

#include "config/source.h"

namespace computed::config {

// How variable names become key paths.
enum class EnvNames {
  kUnchanged,                 // the file step
  kWithoutLeadingUnderscore,  // the etcd step: one leading "_" removed
};

// The process environment: every variable is one key whose path is its name
// split at dots ("App.MQ.MQType"), its value the text. Variables with an
// empty name, and those that supply the decryption key, are left out.
class EnvironmentSource : public Source {
 public:
  // `environment` is a null-terminated list of "NAME=value" entries; null
  // means the process environment at the time of loading.
  explicit EnvironmentSource(EnvNames names, const char* const* environment = nullptr)
      : names_(names), environment_(environment) {}
  util::Result<json::Object> Load() override;

 private:
  EnvNames names_;
  const char* const* environment_;
};

}  // namespace computed::config
