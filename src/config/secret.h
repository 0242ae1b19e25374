#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace computed::config {

// Supplies the 32-byte decryption key when an encrypted value needs it.
using KeySupplier = std::function<util::Result<std::string>()>;

// Resolves one configuration value, at any depth of maps and lists:
//   "ENC(<standard Base64>)" becomes the decoded text; malformed Base64 is
//   an error that does not show the value;
//   "AES(<standard Base64>)" becomes its plain text by Decrypt with the key
//   of `key`; a failure is "解析密码错误,<cause>".
// Any other value, a text with only one of the marks included, is unchanged.
util::Result<json::Value> decryptConfig(const json::Value& value, const KeySupplier& key);

// AES-256-CBC decryption of standard Base64 `text` with the 32-byte `key`,
// the initialisation vector being the key's first 16 bytes, then removal of
// the padding whose length the last byte gives.
util::Result<std::string> Decrypt(std::string_view text, std::string_view key);

// Standard Base64 (with padding) decoding that stops at the first fault:
// `decoded` receives the bytes of the whole groups before it. Line breaks
// are skipped. False when a fault was found.
bool DecodeBase64(std::string_view text, std::string& decoded);

}  // namespace computed::config
