#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace computed::config {

// The configuration decryption key comes from the deployment, never from the
// source code nor from the configuration it decrypts:
//   COMPUTED_CONFIG_KEY_FILE  names a file readable by its owner only that
//                             holds the four 8-byte parts of the key, one per
//                             line;
//   COMPUTED_CONFIG_KEY       holds the 32 bytes of the key themselves.
// These variables are never read as settings.
inline constexpr std::string_view kKeyFileVariable = "COMPUTED_CONFIG_KEY_FILE";
inline constexpr std::string_view kKeyVariable = "COMPUTED_CONFIG_KEY";
inline constexpr size_t kKeyPartSize = 8;
inline constexpr size_t kKeyParts = 4;
inline constexpr size_t kKeySize = kKeyPartSize * kKeyParts;

// The 32-byte key from the environment as described above.
util::Result<std::string> LoadDecryptionKey();

// The key assembled from a key file: exactly four lines of 8 bytes each
// ("\n" or "\r\n" line ends; the last line's end is optional). Refused when
// it is not a regular file or when group or others have any access to it.
util::Result<std::string> ReadKeyFile(const std::string& path);

// The key read from the deployment the first time an encrypted value needs
// it (a configuration without one needs no key), and wiped on destruction.
class LazyDecryptionKey {
 public:
  ~LazyDecryptionKey();
  util::Result<std::string> operator()();

 private:
  std::optional<util::Result<std::string>> key_;
};

}  // namespace computed::config
