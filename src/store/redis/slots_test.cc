/*
 * Checks the slot arithmetic, the choice of a command's key and the parsing of redirections
 * against fixed values. Expected slots come from Crc16 directly or from literal numbers, so
 * KeySlot is not tested only against itself.
 */
#include "store/redis/slots.h"

#include <gtest/gtest.h>

namespace computed::store::redis {
namespace {

TEST(SlotsTest, Crc16MatchesTheXmodemCheckValue) {
  // The standard check input of CRC-16/XMODEM.
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  // With an initial value of 0 and no input bytes, nothing changes the result.
  EXPECT_EQ(Crc16(""), 0);
}

TEST(SlotsTest, KeySlotHonoursHashTags) {
  struct Case {
    const char* key;
    // The text that should be hashed. It goes straight to Crc16, so braces in it are plain
    // characters and not read as a tag again.
    const char* same_slot_as;
  };
  const Case cases[] = {
      {"{user1000}.following", "user1000"},
      {"foo{bar}{zap}", "bar"},          // only the first tag counts
      {"foo{}{bar}", "foo{}{bar}"},      // an empty first tag means the whole key
      {"foo{{bar}}zap", "{bar"},         // the tag ends at the first "}"
      {"foo{bar", "foo{bar"},            // no closing brace: the whole key
      {"}{x}", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeySlot(c.key), Crc16(c.same_slot_as) % kSlotCount) << c.key;
  }
  // Slot numbers the cluster itself reports for these keys (CLUSTER KEYSLOT).
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot("bar"), 5061);
  // 0x31C3 is 12739, below 16384, so the remainder leaves it unchanged.
  EXPECT_EQ(KeySlot("123456789"), 0x31C3 % kSlotCount);
}

TEST(SlotsTest, CommandSlotUsesTheFirstKey) {
  EXPECT_EQ(CommandSlot({"GET", "foo"}), KeySlot("foo"));
  // Lower-case names must work too, here and for "eval" below.
  EXPECT_EQ(CommandSlot({"hgetall", "bar"}), KeySlot("bar"));
  EXPECT_EQ(CommandSlot({"DEL", "bar", "foo"}), KeySlot("bar"));
  EXPECT_EQ(CommandSlot({"EVALSHA", "abc", "1", "foo", "v"}), KeySlot("foo"));
  // A key count of 0 means that the script has no key to choose a slot by.
  EXPECT_EQ(CommandSlot({"eval", "return 1", "0"}), std::nullopt);
  EXPECT_EQ(CommandSlot({"PING"}), std::nullopt);
  EXPECT_EQ(CommandSlot({"CLUSTER", "SLOTS"}), std::nullopt);
  EXPECT_EQ(CommandSlot({}), std::nullopt);
}

TEST(SlotsTest, ParseRedirection) {
  auto error = [](const char* text) {
    Reply reply;
    reply.type = Reply::Type::kError;
    reply.text = text;
    return reply;
  };
  auto moved = ParseRedirection(error("MOVED 3999 127.0.0.1:6381"));
  // ASSERT stops the test here, because the next lines dereference the optional.
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(moved->ask);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->address, "127.0.0.1:6381");

  auto ask = ParseRedirection(error("ASK 12 :7000"));
  ASSERT_TRUE(ask.has_value());
  EXPECT_TRUE(ask->ask);
  EXPECT_EQ(ask->slot, 12);
  EXPECT_EQ(ask->address, ":7000");

  // In turn: no redirection prefix, a slot that is not a number, a slot one past the last (16383),
  // no address field, and an empty address.
  for (const char* text : {"ERR unknown command", "MOVED x 1.2.3.4:5", "MOVED 16384 a:1", "MOVED 12", "ASK 1 "}) {
    EXPECT_FALSE(ParseRedirection(error(text)).has_value()) << text;
  }
  // The text alone would parse; the reply is refused because its type is not an error.
  Reply status;
  status.type = Reply::Type::kStatus;
  status.text = "MOVED 1 a:1";
  EXPECT_FALSE(ParseRedirection(status).has_value());
}

}  // namespace
}  // namespace computed::store::redis
