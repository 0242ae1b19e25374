#pragma once

// Helpers shared by the configuration tests.

#include <openssl/evp.h>
#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace computed::config::testing {

// A key made for the tests, not the deployment's: 32 bytes.
inline const std::string kTestKey =
    "k3y-p4rt"
    "-two-8b."
    "thirdprt"
    "lastpart";

// Sets (or, with nullopt, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// AES-256-CBC with the key's first 16 bytes as initialisation vector; with
// `pad` PKCS#7 padding, without it `plain` must be whole blocks. The result
// is raw cipher bytes.
inline std::string EncryptRaw(const std::string& plain, const std::string& key, bool pad = true) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::string out(plain.size() + 32, '\0');
  int n = 0, m = 0;
  bool ok =
      EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, k, k) == 1 &&
      EVP_CIPHER_CTX_set_padding(context, pad ? 1 : 0) == 1 &&
      EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) throw std::runtime_error("test encryption failed");
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The configuration form of `plain` encrypted with `key`: "AES(<base64>)".
inline std::string Encrypted(const std::string& plain, const std::string& key) {
  return "AES(" + Base64(EncryptRaw(plain, key)) + ")";
}

}  // namespace computed::config::testing
