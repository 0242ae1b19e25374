#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/backend.h"
#include "api/config.h"
#include "json/fields.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::api {

// An access token of the platform.
struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix time, seconds
  std::string AccessToken;
};

const json::FieldTable<Token>& JsonFields(const Token*);

// The current Unix time in seconds.
using UnixClock = std::function<int64_t()>;
int64_t SystemUnixSeconds();

// The token holder: fetches an access token with the AK/SK pair of the
// settings and reuses it until it expires.
class AuthClient {
 public:
  explicit AuthClient(Config settings, UnixClock clock = SystemUnixSeconds);
  virtual ~AuthClient() = default;
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  // The backends that issue tokens; set once both exist.
  void SetClients(std::weak_ptr<BackendClient> spm, std::weak_ptr<BackendClient> core);

  // The access token: the held one while the current second is before its
  // ExpiresAt, else a new one. The lock is held for the whole step, so
  // concurrent callers that find it expired wait for one fetch. A failed
  // fetch keeps nothing.
  util::Result<std::string> Token(const util::Context& ctx);

 protected:
  // Asks the backend of the settings' Type for a token.
  virtual util::Result<api::Token> getToken(const util::Context& ctx);

 private:
  const Config settings_;
  const UnixClock clock_;

  std::mutex mutex_;  // held across a whole fetch; taken before any backend's lock
  bool hasToken_ = false;
  api::Token token_;
  std::weak_ptr<BackendClient> spm_;
  std::weak_ptr<BackendClient> core_;
};

}  // namespace computed::api
