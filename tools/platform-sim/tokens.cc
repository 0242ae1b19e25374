/*
 * Issues random access tokens for one key pair and later recognises them by looking them up in a
 * map of expiry times. Issue checks the pair, stores the token and sweeps out expired ones; Valid
 * only reads. The mutex guards the map, while the lifetime is atomic so that SetTtl needs no lock.
 */
#include "platform-sim/tokens.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>

#include "util/format.h"

namespace computed::platform_sim {
namespace {

// The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both. Its running
// time does not depend on where the contents differ.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

util::Result<std::string> RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return util::Error("no random bytes for a token");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, so that the shift yields an index from 0 to 15: byte 0xa7 becomes "a7".
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

}  // namespace

const json::FieldTable<IssuedToken>& JsonFields(const IssuedToken*) {
  static const json::FieldTable<IssuedToken> table("IssuedToken", {
      json::Field<&IssuedToken::tokenType>("tokenType"),
      json::Field<&IssuedToken::expiresAt>("expiresAt"),
      json::Field<&IssuedToken::accessToken>("accessToken"),
  });
  return table;
}

int64_t TokenIssuer::SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TokenIssuer::TokenIssuer(std::optional<KeyPair> keys, int64_t ttl_seconds, Clock clock)
    : keys_(std::move(keys)), ttl_seconds_(ttl_seconds), clock_(std::move(clock)) {}

util::Result<IssuedToken> TokenIssuer::Issue(std::string_view ak, std::string_view sk) {
  if (!keys_) return util::Error("no key pair is configured: tokens are not issued");
  if (ak != keys_->ak || !SameSecret(sk, keys_->sk)) return util::Error("the access key or the secret key is wrong");
  auto text = RandomHex(16);
  if (!text.ok()) return text.error();
  int64_t now = clock_();
  IssuedToken token{.expiresAt = now + ttl_seconds_.load(), .accessToken = *text};
  std::lock_guard lock(mutex_);
  // Uses the same boundary as Valid: a token whose expiresAt equals now is already dead.
  std::erase_if(expiry_, [now](const auto& entry) { return entry.second <= now; });
  expiry_.emplace(token.accessToken, token.expiresAt);
  return token;
}

bool TokenIssuer::Valid(std::string_view token) const {
  // The prefix is matched with exact case and one space; a bare token passes through unchanged.
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  if (token.empty()) return false;
  int64_t now = clock_();
  std::lock_guard lock(mutex_);
  auto it = expiry_.find(std::string(token));
  return it != expiry_.end() && now < it->second;
}

}  // namespace computed::platform_sim
