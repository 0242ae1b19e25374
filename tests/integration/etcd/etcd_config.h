/*
 * Builds the client configuration for the etcd tests, with endpoints taken as given, a five-second
 * dial timeout and no user unless the caller says otherwise.
 */
#pragma once

#include <string>
#include <vector>

#include "config/app_config.h"

namespace computed::store::etcd {

inline config::EtcdConfig EtcdConfigFor(std::vector<std::string> endpoints, int64_t dial_timeout = 5,
                                        std::string user = "", std::string password = "") {
  return {.Endpoints = std::move(endpoints),
          .DialTimeout = dial_timeout,
          .Username = std::move(user),
          .Password = std::move(password)};
}

}  // namespace computed::store::etcd
