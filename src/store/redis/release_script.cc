/*
 * Holds the lock-release script as one shared object and computes the SHA-1 digest by which it is
 * called. The digest is derived from the text, so editing the script changes both together.
 */
#include "store/redis/release_script.h"

#include <openssl/evp.h>

namespace computed::store::redis {

std::string Sha1Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: byte 0x2f gives "2" then "f", and the 20 bytes of a SHA-1 give 40
    // characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

ReleaseScript::ReleaseScript()
    : source_(
          "if redis.call(\"get\", KEYS[1]) == ARGV[1] then\n"
          "  return redis.call(\"del\", KEYS[1])\n"
          "else\n"
          "  return 0\n"
          "end\n"),
      digest_(Sha1Hex(source_)) {}

const ReleaseScript& ReleaseScript::Get() {
  static const ReleaseScript kScript;
  return kScript;
}

}  // namespace computed::store::redis
