#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/redis/reply.h"

namespace computed::store::redis {

inline constexpr int kSlotCount = 16384;

// CRC16 (XMODEM: polynomial 0x1021, initial value 0) as the cluster uses it.
uint16_t Crc16(std::string_view data);
// The cluster slot of a key: only the part between the first "{" and the
// next "}" counts when that part is not empty.
int KeySlot(std::string_view key);
// The slot of the command's first key; none for commands without keys.
std::optional<int> CommandSlot(const Args& args);

// A MOVED or ASK redirection read from an error reply.
struct Redirection {
  bool ask = false;
  int slot = 0;
  std::string address;
};
std::optional<Redirection> ParseRedirection(const Reply& reply);

}  // namespace computed::store::redis
