/*
 * Obtains the 32-byte configuration key from the environment, either directly or from a file of
 * four parts. LazyDecryptionKey calls LoadDecryptionKey on first use and keeps the result; a file
 * name goes on to ReadKeyFile, which checks and reads the file and lets AssembleParts join the
 * lines. Failures are returned as errors, never as a partial key.
 */
#include "config/decryption_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/format.h"

namespace computed::config {
namespace {

constexpr char kHowToSupply[] =
    "set COMPUTED_CONFIG_KEY_FILE to a file readable by the service's account only (mode 0600) that holds the "
    "four 8-byte key parts, one per line, or set COMPUTED_CONFIG_KEY to the 32-byte key";

// Wipes the text it holds when it goes out of scope.
struct Scrubbed {
  std::string text;
  // OPENSSL_cleanse is used because a plain memset just before destruction may be optimized away.
  ~Scrubbed() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

util::Result<std::string> AssembleParts(std::string_view content, const std::string& path) {
  std::vector<std::string_view> lines;
  // A final newline leaves nothing to scan and adds no line, but a blank line after it counts as a
  // fifth and is refused.
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
  }
  bool valid = lines.size() == kKeyParts;
  for (auto line : lines) valid = valid && line.size() == kKeyPartSize;
  if (!valid) {
    return util::Errorf("configuration key file %s must hold %d lines of %d bytes each, the parts of the key", path,
                        kKeyParts, kKeyPartSize);
  }
  std::string key;
  // Reserving all 32 bytes keeps the appends from reallocating and leaving pieces of the key in
  // freed memory.
  key.reserve(kKeySize);
  for (auto line : lines) key.append(line);
  return key;
}

}  // namespace

util::Result<std::string> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Errorf("configuration key file %s: %s", path, std::strerror(errno));
  struct stat info;
  // Checking the open descriptor, not the path, ensures that the file examined is the one read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return util::Errorf("configuration key file %s is not a regular file", path);
  }
  // Any group or other bit is enough: 0640 & 077 is 040 and refused, 0600 gives 0.
  if ((info.st_mode & 077) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return util::Errorf(
        "configuration key file %s is accessible to group or others (mode %s); "
        "restrict it to its owner with chmod 600",
        path, mode);
  }
  Scrubbed content;
  char buffer[256];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since the calls below may overwrite errno.
      int error = errno;
      OPENSSL_cleanse(buffer, sizeof buffer);
      ::close(fd);
      if (n < 0) return util::Errorf("configuration key file %s: %s", path, std::strerror(error));
      break;
    }
    content.text.append(buffer, static_cast<size_t>(n));
    // A key file is tiny; anything large is not one.
    if (content.text.size() > 4096) {
      OPENSSL_cleanse(buffer, sizeof buffer);
      ::close(fd);
      return util::Errorf("configuration key file %s is too large to be a key file", path);
    }
  }
  return AssembleParts(content.text, path);
}

util::Result<std::string> LoadDecryptionKey() {
  const char* file = std::getenv(std::string(kKeyFileVariable).c_str());
  const char* key = std::getenv(std::string(kKeyVariable).c_str());
  // A variable set to an empty string counts as unset.
  bool has_file = file != nullptr && *file != '\0';
  bool has_key = key != nullptr && *key != '\0';
  if (has_file && has_key) {
    return util::Error("both COMPUTED_CONFIG_KEY_FILE and COMPUTED_CONFIG_KEY are set; set only one of them");
  }
  if (has_file) return ReadKeyFile(file);
  if (has_key) {
    size_t size = std::strlen(key);
    if (size != kKeySize) return util::Errorf("COMPUTED_CONFIG_KEY must hold %d bytes, it holds %d", kKeySize, size);
    return std::string(key, size);
  }
  return util::Errorf("no configuration decryption key: %s", kHowToSupply);
}

LazyDecryptionKey::~LazyDecryptionKey() {
  if (key_ && key_->ok()) OPENSSL_cleanse((*key_)->data(), (*key_)->size());
}

util::Result<std::string> LazyDecryptionKey::operator()() {
  // A failure is kept too, so later calls return the same error without trying again.
  if (!key_) key_.emplace(LoadDecryptionKey());
  return *key_;
}

}  // namespace computed::config
