/*
 * Works out which cluster slot a command belongs to and reads the server's redirections to another
 * node. CommandSlot finds the first key, KeySlot picks the part of it that counts, and Crc16
 * hashes that part with a table built at compile time.
 */
#include "store/redis/slots.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>

namespace computed::store::redis {
namespace {

constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    uint16_t crc = static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // One step of the division by the polynomial. For byte 1 the value starts at 0x0100, seven
      // shifts make it 0x8000, and the eighth drops the top bit and leaves 0x1021.
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// Upper-cases `a` alone, so `b` must already be in upper case; different lengths compare unequal.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::toupper(static_cast<unsigned char>(x)) == y; });
}

}  // namespace

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xff]);
  return crc;
}

int KeySlot(std::string_view key) {
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    // The search starts behind the "{", so an earlier "}" is ignored. In "{user1000}.following"
    // the braces are at 0 and 9, leaving the 8 characters "user1000"; in "foo{}{bar}" they are
    // adjacent and the whole key is hashed.
    size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return Crc16(key) % kSlotCount;
}

std::optional<int> CommandSlot(const Args& args) {
  if (args.empty()) return std::nullopt;
  const std::string& name = args[0];
  if (EqualsIgnoreCase(name, "EVAL") || EqualsIgnoreCase(name, "EVALSHA")) {
    // EVAL script numkeys key...: the first key follows the key count.
    if (args.size() < 4 || args[2] == "0") return std::nullopt;
    return KeySlot(args[3]);
  }
  if (args.size() < 2 || EqualsIgnoreCase(name, "PING") || EqualsIgnoreCase(name, "CLUSTER") ||
      EqualsIgnoreCase(name, "INFO") || EqualsIgnoreCase(name, "SCRIPT") || EqualsIgnoreCase(name, "CLIENT") ||
      EqualsIgnoreCase(name, "CONFIG")) {
    return std::nullopt;
  }
  // Further keys are not looked at: "DEL bar foo" goes by "bar".
  return KeySlot(args[1]);
}

std::optional<Redirection> ParseRedirection(const Reply& reply) {
  if (!reply.IsError()) return std::nullopt;
  std::string_view text = reply.text;
  Redirection out;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    out.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, out.slot);
  // The number must fill the whole field up to the space, so "12x" is refused, and it must lie in
  // 0 to 16383.
  if (ec != std::errc() || end != text.data() + space || out.slot < 0 || out.slot >= kSlotCount) return std::nullopt;
  out.address = std::string(text.substr(space + 1));
  if (out.address.empty()) return std::nullopt;
  return out;
}

}  // namespace computed::store::redis
