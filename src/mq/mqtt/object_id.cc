/*
 * Builds identifiers from the clock, random bytes fixed for the process and an atomic counter. The
 * random bytes and the counter sit in one shared object made on first use; every call takes the
 * next count from it and then writes the twelve bytes out as text.
 */
#include "mq/mqtt/object_id.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <random>

namespace computed::mq::mqtt {
namespace {

struct ProcessPart {
  std::array<uint8_t, 5> random;
  std::atomic<uint32_t> counter;
};

// The object is never deleted, so threads still running at process exit can go on using it.
ProcessPart& Process() {
  static ProcessPart* part = [] {
    std::random_device device;
    auto* made = new ProcessPart;
    for (auto& byte : made->random) byte = static_cast<uint8_t>(device());
    made->counter = device();
    return made;
  }();
  return *part;
}

}  // namespace

std::string NewObjectId() {
  ProcessPart& process = Process();
  std::array<uint8_t, 12> bytes{};
  auto seconds = static_cast<uint32_t>(std::time(nullptr));
  // Relaxed order is enough because only the number itself must differ between callers. Just the
  // low 24 bits are written below, so a count of 0x1000000 appears as 000000.
  uint32_t count = process.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(seconds >> (24 - 8 * i));
  for (int i = 0; i < 5; ++i) bytes[4 + i] = process.random[i];
  for (int i = 0; i < 3; ++i) bytes[9 + i] = static_cast<uint8_t>(count >> (16 - 8 * i));

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(24);
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

}  // namespace computed::mq::mqtt
