/*
 * Tests the Base64 decoder, AES decryption, the walk over nested configuration values and the
 * loading of the decryption key. Decrypt is checked both by round trips through the test helpers
 * and against fixed vectors, so an error shared by helper and code would still show. The walk is
 * compared as a whole value, and a counting supplier shows when a key is asked for. Most failure
 * cases compare the full error text, since that text is what tells an operator which setting to
 * mend.
 */
#include "config/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/decryption_key.h"
#include "support/config_helpers.h"
#include "support/process.h"

namespace computed::config {
namespace {

using testing::Base64;
using testing::Encrypted;
using testing::EncryptRaw;
using testing::ScopedEnv;

using testing::kTestKey;

// The lambda holds its own copy of the key and returns a fresh one per call. ResolveText wipes the
// copy it receives, so the captured key must stay separate to serve several encrypted values.
KeySupplier FixedKey(std::string key) {
  return [key] { return util::Result<std::string>(key); };
}

// What counts is whether a group was completed before the fault. "aGVsbG8=xx" keeps "hello"
// because the padded group is stored before the rest is looked at, while "aGVsbA=x" keeps just
// "hel" because its second group never gets its second '='.
TEST(Base64Test, DecodesWholeGroupsAndStopsAtTheFirstFault) {
  struct Case {
    const char* text;
    const char* want;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"aGVsbG8=", "hello", true},
      {"aGVsbA==", "hell", true},
      {"aGVs", "hel", true},
      {"aGVs\r\nbG8=", "hello", true},
      {"aGVsbG8", "hel", false},       // last group cut short without padding
      {"aGVs*G8=", "hel", false},      // illegal symbol in the second group
      {"aGVsbG8=xx", "hello", false},  // garbage after the padding
      {"aGVsb===", "hel", false},      // too much padding
      {"aGVsbA=", "hel", false},       // half of "==" missing
      {"aGVsbA=x", "hel", false},
      {"a===", "", false},
      {"aGVsbG8gd29ybGQ!", "hello wor", false},
  };
  for (const auto& c : cases) {
    // Old content shows that the decoder clears its output first, even for the empty text and for
    // "a===", where nothing is decoded.
    std::string decoded = "stale";
    EXPECT_EQ(DecodeBase64(c.text, decoded), c.ok) << c.text;
    EXPECT_EQ(decoded, c.want) << c.text;
  }
}

TEST(DecryptTest, RoundTripsWhatOpenSslEncrypts) {
  // The lengths cover the padding: an empty text is a whole block of padding, and a text of 16
  // bytes gains a second block holding nothing else.
  for (std::string plain : {std::string(""), std::string("p"), std::string("exactly-16-bytes"),
                            std::string("口令: a longer secret with UTF-8 and \x01 bytes")}) {
    auto decrypted = Decrypt(Base64(EncryptRaw(plain, kTestKey)), kTestKey);
    ASSERT_TRUE(decrypted.ok()) << plain << ": " << decrypted.error().Text();
    EXPECT_EQ(*decrypted, plain);
  }
  // Another key yields other bytes, never the plain text.
  std::string other_key = kTestKey;
  // Flipping one bit of the first byte changes both the key and the initialisation vector, which
  // is taken from the key's first 16 bytes.
  other_key[0] ^= 1;
  auto wrong = Decrypt(Base64(EncryptRaw("my secret value!", kTestKey)), other_key);
  // Either outcome is right: the garbled last byte may claim more padding than there is, which is
  // an error, or a smaller count, which gives garbled text.
  EXPECT_TRUE(!wrong.ok() || *wrong != "my secret value!");
}

// Vectors made outside this code, with the OpenSSL command line
//   printf '%s' "$plain" | openssl enc -aes-256-cbc -base64 -A -K "$key" -iv "$iv"
// where $key is kTestKey in hex,
//   6b33792d703472742d74776f2d38622e74686972647072746c61737470617274,
// and $iv its first 16 bytes. More than one block checks the chaining as
// well as the vector.
TEST(DecryptTest, KnownAnswers) {
  struct Case {
    const char* cipher;
    const char* plain;
  } cases[] = {
      {"tMnrEg/BWyewiu0EnOk65g==", "p"},
      {"7Gw/4xjoQBjY2fOuFs4Xy8y5+7v4c+TSMQm1tlJ7/Ng=", "exactly-16-bytes"},
      {"unrr0YvXQVeNeS/BghGG3qquaSGUv5JcSGtqqtT6H0ADXJVntsP9Y1dMWt5rP3Ow", "a secret of 40 bytes, in three blocks..."},
      {"XU3cRTdIDiTOWQTYcbUmMw==", ""},
  };
  for (const auto& c : cases) {
    auto decrypted = Decrypt(c.cipher, kTestKey);
    ASSERT_TRUE(decrypted.ok()) << c.plain << ": " << decrypted.error().Text();
    EXPECT_EQ(*decrypted, c.plain);
  }
  // The same three-block vector once more through the AES(...) mark, to cover the path from
  // decryptConfig to Decrypt.
  auto resolved = decryptConfig(json::Value(std::string("AES(") + cases[2].cipher + ")"), FixedKey(kTestKey));
  ASSERT_TRUE(resolved.ok()) << resolved.error().Text();
  EXPECT_EQ(*resolved, json::Value(cases[2].plain));
}

TEST(DecryptTest, Failures) {
  // One block whose last plain byte claims more padding than there is.
  std::string overlong_padding = EncryptRaw(std::string(15, 'x') + "\xff", kTestKey, /*pad=*/false);
  // Each text passes the checks that come before the one it is aimed at. The empty text is valid
  // Base64 and reaches the test for no bytes; 15 and 17 bytes lie on either side of one block; the
  // last case is a whole block, so it is decrypted and fails on its final byte, 255.
  struct Case {
    const char* title;
    std::string text;
    const char* error;
  } cases[] = {
      {"malformed base64", "not base64!", "illegal base64 data in the encrypted value"},
      {"empty", "", "加密字符串错误！"},
      {"15 bytes", Base64(std::string(15, 'a')),
       "the encrypted value holds 15 bytes, not a whole number of 16-byte blocks"},
      {"17 bytes", Base64(std::string(17, 'a')),
       "the encrypted value holds 17 bytes, not a whole number of 16-byte blocks"},
      {"padding longer than the text", Base64(overlong_padding),
       "the padding length 255 exceeds the 16 decrypted bytes"},
  };
  for (const auto& c : cases) {
    auto decrypted = Decrypt(c.text, kTestKey);
    ASSERT_FALSE(decrypted.ok()) << c.title;
    EXPECT_EQ(decrypted.error().Text(), c.error) << c.title;
  }
}

TEST(DecryptConfigTest, ResolvesEncodedAndEncryptedTextsAtAnyDepth) {
  std::string encrypted = Encrypted("s3cret", kTestKey);
  // Besides nesting, the input holds values that must come back untouched: numbers, a flag, null,
  // and texts with one mark missing. "enc(" is among them because the marks are matched by exact
  // case. "ENC()" becomes an empty text, whereas "AES()" is an error, as a later test shows.
  json::Value input(json::MakeObject({
      {"Plain", "AES and ENC are just words"},
      {"Encoded", "ENC(aGVsbG8=)"},
      {"Empty", "ENC()"},
      {"Number", 42.0},
      {"Flag", true},
      {"Null", nullptr},
      {"Nested", json::MakeObject({{"Deeper", json::MakeObject({{"Password", encrypted}})}})},
      {"List", json::Array{json::Value("ENC(YQ==)"), json::Value(1.0), json::Value(encrypted)}},
      {"ListOfMaps", json::Array{json::Value(json::MakeObject({{"Host", "ENC(aG9zdA==)"}})),
                                 json::Value(json::MakeObject({{"Host", "plain"}}))}},
      {"OnlyOpen", "ENC("},
      {"OnlyOpenAes", "AES("},
      {"NoClose", "AES(aGVsbG8=x"},
      {"NoOpen", "aGVsbG8=)"},
      {"Lower", "enc(aGVsbG8=)"},
  }));
  // The same keys as the input, with a change just where both marks were present.
  json::Value want(json::MakeObject({
      {"Plain", "AES and ENC are just words"},
      {"Encoded", "hello"},
      {"Empty", ""},
      {"Number", 42.0},
      {"Flag", true},
      {"Null", nullptr},
      {"Nested", json::MakeObject({{"Deeper", json::MakeObject({{"Password", "s3cret"}})}})},
      {"List", json::Array{json::Value("a"), json::Value(1.0), json::Value("s3cret")}},
      {"ListOfMaps", json::Array{json::Value(json::MakeObject({{"Host", "host"}})),
                                 json::Value(json::MakeObject({{"Host", "plain"}}))}},
      {"OnlyOpen", "ENC("},
      {"OnlyOpenAes", "AES("},
      {"NoClose", "AES(aGVsbG8=x"},
      {"NoOpen", "aGVsbG8=)"},
      {"Lower", "enc(aGVsbG8=)"},
  }));
  auto resolved = decryptConfig(input, FixedKey(kTestKey));
  ASSERT_TRUE(resolved.ok()) << resolved.error().Text();
  // Prints the whole resolved value on failure, so the entry that differs can be found.
  EXPECT_EQ(*resolved, want) << util::Format("%v", *resolved);
}

// An installation without encrypted values must work with no key set up, so the supplier may not
// be called in advance.
TEST(DecryptConfigTest, AKeyIsAskedForOnlyWhenAnEncryptedValueNeedsIt) {
  int asked = 0;
  KeySupplier counting = [&] {
    ++asked;
    return util::Result<std::string>(kTestKey);
  };
  // "AES(" has no closing mark and so counts as plain text, and ENC needs no key.
  ASSERT_TRUE(decryptConfig(json::Value(json::MakeObject({{"a", "ENC(YQ==)"}, {"b", "AES("}})), counting).ok());
  EXPECT_EQ(asked, 0);
  ASSERT_TRUE(decryptConfig(json::Value(Encrypted("x", kTestKey)), counting).ok());
  EXPECT_EQ(asked, 1);
}

// Errors from an AES value carry a prefix and then the cause word for word, the supplier's own
// message included. Errors from an ENC value have no prefix and do not repeat the value.
TEST(DecryptConfigTest, FailuresCarryTheirCause) {
  KeySupplier missing = [] {
    return util::Result<std::string>(util::Error("no configuration decryption key: set ..."));
  };
  // The first case decodes to 3 bytes and sits in a map inside a list, which shows that an error
  // comes up through both kinds of nesting unchanged.
  struct Case {
    const char* title;
    json::Value value;
    KeySupplier key;
    const char* error;
  } cases[] = {
      {"bad block size, deep in a list", json::Value(json::Array{json::Value(json::MakeObject({{"p", "AES(YWJj)"}}))}),
       FixedKey(kTestKey), "解析密码错误,the encrypted value holds 3 bytes, not a whole number of 16-byte blocks"},
      {"empty cipher text", json::Value("AES()"), FixedKey(kTestKey), "解析密码错误,加密字符串错误！"},
      {"no key", json::Value(Encrypted("x", kTestKey)), missing,
       "解析密码错误,no configuration decryption key: set ..."},
      {"encoded value with a bad symbol", json::Value(json::MakeObject({{"p", "ENC(aGVs*G8=)"}})), FixedKey(kTestKey),
       "an ENC(...) value is not standard Base64 with padding; write ENC(<base64 of the text>)"},
      {"encoded value without padding", json::Value("ENC(aGVsbG8)"), FixedKey(kTestKey),
       "an ENC(...) value is not standard Base64 with padding; write ENC(<base64 of the text>)"},
  };
  for (const auto& c : cases) {
    auto resolved = decryptConfig(c.value, c.key);
    // Stops here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(resolved.ok()) << c.title;
    EXPECT_EQ(resolved.error().Text(), c.error) << c.title;
  }
}

TEST(DecryptionKeyTest, FromTheEnvironmentOrAProtectedFile) {
  computed::testing::TempDir dir;
  // Four lines of 8 bytes; joined without their line ends they make the 32 bytes of kTestKey.
  const std::string parts = "k3y-p4rt\n-two-8b.\nthirdprt\nlastpart\n";
  // The file cases vary one thing at a time: the mode, the line ends, the number of lines or the
  // length of one line. Modes 0600 and 0400 are accepted, while a read bit for the group (0640) or
  // for others (0604) is refused. The last two cases set both sources and neither.
  struct Case {
    const char* title;
    std::string file_content;  // written with `mode` when not empty
    mode_t mode;
    std::optional<std::string> env_key;
    bool use_file;
    const char* error;  // substring; nullptr: the test key is returned
  } cases[] = {
      {"file", parts, 0600, std::nullopt, true, nullptr},
      {"owner read-only file", parts, 0400, std::nullopt, true, nullptr},
      {"file with CRLF and no final line end", "k3y-p4rt\r\n-two-8b.\r\nthirdprt\r\nlastpart", 0600, std::nullopt, true,
       nullptr},
      {"environment", "", 0, kTestKey, false, nullptr},
      {"group-readable file", parts, 0640, std::nullopt, true, "is accessible to group or others (mode 0640)"},
      {"world-readable file", parts, 0604, std::nullopt, true, "chmod 600"},
      {"three parts", "k3y-p4rt\n-two-8b.\nthirdprt\n", 0600, std::nullopt, true, "must hold 4 lines of 8 bytes each"},
      {"a short part", "k3y-p4rt\n-two-8b\nthirdprt\nlastpart\n", 0600, std::nullopt, true, "must hold 4 lines"},
      {"five parts", parts + "morepart\n", 0600, std::nullopt, true, "must hold 4 lines"},
      {"missing file", "", 0, std::nullopt, true, "No such file or directory"},
      {"short environment key", "", 0, std::string("too-short"), false,
       "COMPUTED_CONFIG_KEY must hold 32 bytes, it holds 9"},
      {"both", parts, 0600, kTestKey, true, "set only one of them"},
      {"neither", "", 0, std::nullopt, false, "no configuration decryption key: set COMPUTED_CONFIG_KEY_FILE"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a file name of its own, so a file made read-only by one case is not written
    // again by a later one.
    std::string path = dir.path() + "/key" + std::to_string(n++);
    // With no content no file is made, so the "missing file" case points the variable at a path
    // that does not exist.
    if (!c.file_content.empty()) {
      // `n` has already moved on, hence n - 1 for the name used in `path`.
      dir.Write("key" + std::to_string(n - 1), c.file_content);
      // chmod sets the exact mode, which the umask could narrow if it were given when the file is
      // created.
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    // Both variables are set or cleared in every case, so a key in the surrounding environment
    // cannot decide the result. The two objects are named so that they live until
    // LoadDecryptionKey has run.
    ScopedEnv file_var(std::string(kKeyFileVariable), c.use_file ? std::optional<std::string>(path) : std::nullopt);
    ScopedEnv key_var(std::string(kKeyVariable), c.env_key);
    auto key = LoadDecryptionKey();
    if (c.error == nullptr) {
      ASSERT_TRUE(key.ok()) << c.title << ": " << key.error().Text();
      EXPECT_EQ(*key, kTestKey) << c.title;
    } else {
      ASSERT_FALSE(key.ok()) << c.title;
      // Compares a part of the message, because the full text may contain the temporary path.
      EXPECT_NE(key.error().Text().find(c.error), std::string::npos) << c.title << ": " << key.error().Text();
      // Every key file written here has this line, so finding it in an error would mean that file
      // content was copied into the message.
      EXPECT_EQ(key.error().Text().find("thirdprt"), std::string::npos) << "key material leaked: " << c.title;
    }
  }
}

}  // namespace
}  // namespace computed::config
