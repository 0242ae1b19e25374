/*
 * Turns ENC(...) and AES(...) texts inside a configuration value into their plain text.
 * decryptConfig walks maps and lists and hands each text to ResolveText, which decodes the Base64
 * itself for ENC and asks the key supplier and then Decrypt for AES. Decrypt uses the same decoder
 * before running AES-256-CBC through OpenSSL. The first failure ends the walk and is returned in
 * place of a partly resolved value.
 */
#include "config/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "util/format.h"

namespace computed::config {
namespace {

constexpr std::string_view kEncodedOpen = "ENC(";
constexpr std::string_view kEncryptedOpen = "AES(";
constexpr size_t kBlockSize = 16;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  // Zero is the value of 'A', so bytes outside the alphabet need another mark: -1, which the
  // decoder tests by sign.
  for (auto& entry : table) entry = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
// Built at compile time and indexed by an unsigned byte, so each possible input byte has an entry.
constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

// The text between `open` and ")" when `text` has both marks.
bool Between(std::string_view text, std::string_view open, std::string_view* inner) {
  // The size test keeps the subtraction below from wrapping. "ENC()" passes with an empty inner
  // text, "ENC(" does not pass.
  if (text.size() < open.size() + 1 || !text.starts_with(open) || !text.ends_with(')')) return false;
  *inner = text.substr(open.size(), text.size() - open.size() - 1);
  return true;
}

util::Result<json::Value> ResolveText(const std::string& text, const KeySupplier& key) {
  std::string_view inner;
  if (Between(text, kEncodedOpen, &inner)) {
    // Refused rather than cut short: a truncated password or address would
    // fail far from its cause. The value is not shown, it may be a secret.
    std::string decoded;
    if (!DecodeBase64(inner, decoded)) {
      return util::Error("an ENC(...) value is not standard Base64 with padding; write ENC(<base64 of the text>)");
    }
    // The decoded text is final: if it reads "AES(...)" itself, it is not resolved again.
    return json::Value(std::move(decoded));
  }
  if (Between(text, kEncryptedOpen, &inner)) {
    // The supplier is called anew for each encrypted text. An empty std::function would throw when
    // called, so it becomes an error here.
    auto secret = key ? key() : util::Result<std::string>(util::Error("no decryption key"));
    if (!secret) return util::Wrapf(secret.error(), "解析密码错误,%v", secret.error());
    auto plain = Decrypt(inner, *secret);
    // Wipes this copy of the key before the result is looked at, so the failure path passes
    // through it too. OPENSSL_cleanse is used because a plain memset just before the memory is
    // freed may be optimised away.
    OPENSSL_cleanse(secret->data(), secret->size());
    if (!plain) return util::Wrapf(plain.error(), "解析密码错误,%v", plain.error());
    return json::Value(std::move(*plain));
  }
  return json::Value(text);
}

// Lets a unique_ptr release the context on each way out of Decrypt.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

bool DecodeBase64(std::string_view text, std::string& decoded) {
  decoded.clear();
  size_t i = 0;
  while (true) {
    // One group of four symbols, the last one possibly padded.
    uint32_t bits = 0;
    int symbols = 0;
    bool padded = false;
    while (symbols < 4) {
      if (i == text.size()) {
        // The end of the text is fine between groups, which also makes an empty text valid.
        if (symbols == 0) return true;
        return false;  // a group cut short without padding
      }
      unsigned char c = static_cast<unsigned char>(text[i++]);
      if (c == '\n' || c == '\r') continue;
      if (kDecodeTable[c] >= 0) {
        // Each symbol adds 6 bits, so a full group holds 24. "aGVs" has the values 26, 6, 21 and
        // 44, which join to the bytes of "hel".
        bits = bits << 6 | static_cast<uint32_t>(kDecodeTable[c]);
        ++symbols;
        continue;
      }
      // Padding needs at least two symbols before it, as one symbol's 6 bits do not fill a byte.
      if (c != '=' || symbols < 2) return false;
      // Padding: "xx==" or "xxx=".
      if (symbols == 2) {
        while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
        if (i == text.size() || text[i] != '=') return false;
        ++i;
      }
      while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
      padded = true;
      break;
    }
    if (!padded) {
      // The cast keeps the low 8 bits, so the higher ones need no mask.
      decoded.push_back(static_cast<char>(bits >> 16));
      decoded.push_back(static_cast<char>(bits >> 8));
      decoded.push_back(static_cast<char>(bits));
      continue;
    }
    // The padded group ends the text; its bytes count even when garbage
    // follows.
    if (symbols == 2) {
      // Two symbols hold 12 bits, of which the last 4 are dropped: "YQ==" gives 1552, and 1552 >>
      // 4 is 97, 'a'.
      decoded.push_back(static_cast<char>(bits >> 4));
    } else {
      // Three symbols hold 18 bits: two bytes, with the last 2 bits dropped.
      decoded.push_back(static_cast<char>(bits >> 10));
      decoded.push_back(static_cast<char>(bits >> 2));
    }
    // Line breaks after the padding were skipped above, so just other trailing text gives false.
    return i == text.size();
  }
}

util::Result<std::string> Decrypt(std::string_view text, std::string_view key) {
  std::string cipher;
  if (!DecodeBase64(text, cipher)) return util::Error("illegal base64 data in the encrypted value");
  // OpenSSL gets a bare pointer and reads 32 bytes from it, so the length must be checked before
  // that.
  if (key.size() != 32) return util::Errorf("the decryption key must hold 32 bytes, it holds %d", key.size());
  // Zero passes the block size test below, and the code further on needs a last byte to read.
  if (cipher.empty()) return util::Error("加密字符串错误！");
  if (cipher.size() % kBlockSize != 0) {
    return util::Errorf("the encrypted value holds %d bytes, not a whole number of %d-byte blocks", cipher.size(),
                        kBlockSize);
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) return util::Error("cannot create a cipher context");
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  // EVP_DecryptUpdate may need room for one block more than its input.
  std::string plain(cipher.size() + kBlockSize, '\0');
  int written = 0;
  int final_written = 0;
  // The chain stops at the first call that fails. OpenSSL's own padding handling is switched off
  // after the cipher is set, because the padding is removed by hand below.
  bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key_bytes, key_bytes) == 1 &&
      EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_written) == 1;
  if (!ok) return util::Error("AES decryption failed");
  plain.resize(static_cast<size_t>(written + final_written));

  // The last byte is the number of padding bytes; they are not checked.
  size_t padding = static_cast<unsigned char>(plain.back());
  // Without this test the subtraction below would wrap around.
  if (padding > plain.size()) {
    return util::Errorf("the padding length %d exceeds the %d decrypted bytes", padding, plain.size());
  }
  // For "p" the single block ends in 15, so 16 - 15 leaves one byte.
  plain.resize(plain.size() - padding);
  return plain;
}

// Builds new maps and lists and leaves the input as it was. Map keys are copied, not resolved.
util::Result<json::Value> decryptConfig(const json::Value& value, const KeySupplier& key) {
  if (const auto* text = value.get_if<std::string>()) return ResolveText(*text, key);
  if (const auto* object = value.get_if<json::Object>()) {
    json::Object resolved;
    for (const auto& [name, member] : *object) {
      auto result = decryptConfig(member, key);
      if (!result) return result.error();
      resolved.emplace(name, std::move(*result));
    }
    return json::Value(std::move(resolved));
  }
  if (const auto* array = value.get_if<json::Array>()) {
    json::Array resolved;
    resolved.reserve(array->size());
    for (const auto& element : *array) {
      auto result = decryptConfig(element, key);
      if (!result) return result.error();
      resolved.push_back(std::move(*result));
    }
    return json::Value(std::move(resolved));
  }
  return value;
}

}  // namespace computed::config
