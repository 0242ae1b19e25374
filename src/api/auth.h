#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // ExpiresAt, else a new one. One fetch at a time: callers that find it
  // expired while a fetch is under way wait for that fetch and share its
  // outcome, its error included, but no longer than their own context
  // allows, so a slow token method holds up no caller past its deadline.
  // A failed fetch keeps nothing; the next caller fetches again.
  util::Result<std::string> Token(const util::Context& ctx);

  // Told that a backend refused `access_token` as unknown or expired: when it
  // is the held one, it is dropped, so that the next call fetches a new one
  // instead of sending it until its expiry (a restarted platform service
  // may have forgotten the tokens it issued).
  void Refused(const std::string& access_token);

 protected:
  // Asks the backend of the settings' Type for a token, within the deadline
  // of `ctx` (its values and metadata are not sent).
  virtual util::Result<api::Token> getToken(const util::Context& ctx);

 private:
  // The outcome of the fetch under way once it ends, or the context's error.
  util::Result<std::string> AwaitFetch(const util::Context& ctx, std::unique_lock<std::mutex>& lock);

  const Config settings_;
  const UnixClock clock_;

  std::mutex mutex_;  // guards what follows; never held across a fetch
  std::condition_variable fetch_ended_;
  bool fetching_ = false;
  uint64_t fetches_ended_ = 0;
  std::optional<util::Error> fetch_error_;  // of the last fetch
  bool hasToken_ = false;
  api::Token token_;
  std::weak_ptr<BackendClient> spm_;
  std::weak_ptr<BackendClient> core_;
};

}  // namespace computed::api
