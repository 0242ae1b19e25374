#pragma once

#include <string>

namespace computed::store::redis {

// The server-side script that releases a lock: it deletes KEYS[1] only while
// its value equals ARGV[1] and returns the delete count, else 0. It is run by
// its digest; the text is sent when the server does not know the digest.
class ReleaseScript {
 public:
  static const ReleaseScript& Get();
  const std::string& source() const { return source_; }
  // Lower-case hexadecimal SHA-1 of the source, as the server names scripts.
  const std::string& digest() const { return digest_; }

 private:
  ReleaseScript();
  std::string source_;
  std::string digest_;
};

// Lower-case hexadecimal SHA-1 of `text`.
std::string Sha1Hex(const std::string& text);

}  // namespace computed::store::redis
