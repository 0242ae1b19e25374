#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/fields.h"
#include "util/result.h"

namespace computed::platform_sim {

struct KeyPair {
  std::string ak;
  std::string sk;
};

// An issued access token, in the JSON shape of the token services' answer.
struct IssuedToken {
  std::string tokenType = "Bearer";
  int64_t expiresAt = 0;  // Unix seconds
  std::string accessToken;
};
const json::FieldTable<IssuedToken>& JsonFields(const IssuedToken*);

// Issues access tokens for one key pair and checks the tokens it issued.
// Without a key pair it issues none. Safe for concurrent use.
class TokenIssuer {
 public:
  using Clock = std::function<int64_t()>;  // Unix time in seconds

  TokenIssuer(std::optional<KeyPair> keys, int64_t ttl_seconds, Clock clock = SystemSeconds);

  // A new token when `ak` and `sk` are the pair; else an error.
  util::Result<IssuedToken> Issue(std::string_view ak, std::string_view sk);
  // True for a token issued here that has not expired (now < expiresAt). A
  // leading "Bearer " is allowed.
  bool Valid(std::string_view token) const;
  // Lifetime of the tokens issued from now on.
  void SetTtl(int64_t ttl_seconds) { ttl_seconds_ = ttl_seconds; }

  static int64_t SystemSeconds();

 private:
  const std::optional<KeyPair> keys_;
  std::atomic<int64_t> ttl_seconds_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int64_t> expiry_;  // token -> expiresAt
};

}  // namespace computed::platform_sim
