/*
 * Splits UTF-8 text into characters, counts them, turns character indexes into byte offsets and
 * trims white space. CharacterLength alone decides where a character ends; the counting, the
 * offsets and both directions of trimming rest on it, so they agree on malformed text too. The
 * functions keep no state and read only the view they are given.
 */
#include "expr/jsonlogic/utf8.h"

namespace computed::expr::jsonlogic {
namespace {

unsigned char Byte(std::string_view text, size_t at) { return static_cast<unsigned char>(text[at]); }

bool IsContinuation(std::string_view text, size_t at) { return at < text.size() && (Byte(text, at) & 0xC0) == 0x80; }

// The code point of the valid sequence of `length` bytes at text[at].
char32_t Decode(std::string_view text, size_t at, size_t length) {
  char32_t c = Byte(text, at);
  if (length == 1) return c;
  // Drops the length marker of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  // E3 80 80 thus starts from 3 and ends as 0x3000.
  c &= 0x3F >> (length - 1);
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (Byte(text, at + k) & 0x3F);
  return c;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Start of the character that ends just before text[end] (end > 0): the
// valid multi-byte sequence ending there, else the single byte.
size_t CharacterBefore(std::string_view text, size_t end) {
  for (size_t length = 2; length <= 4 && length <= end; ++length) {
    size_t at = end - length;
    // The length must match exactly, so a sequence that stops short of `end` or runs past it is
    // not taken.
    if (Byte(text, at) >= 0xC0 && CharacterLength(text, at) == length) return at;
  }
  return end - 1;
}

}  // namespace

size_t CharacterLength(std::string_view text, size_t at) {
  unsigned char c = Byte(text, at);
  size_t available = text.size() - at;
  if (c < 0x80) return 1;
  // Zero marks bytes that cannot lead a sequence: continuation bytes, C0 and C1, and F5 upwards.
  // They count as one character, like a sequence cut off by the end of the text.
  size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (length == 0 || length > available) return 1;
  for (size_t k = 1; k < length; ++k) {
    if (!IsContinuation(text, at + k)) return 1;
  }
  unsigned char second = Byte(text, at + 1);
  if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
      (c == 0xF4 && second >= 0x90)) {
    return 1;  // overlong, surrogate or beyond U+10FFFF
  }
  return length;
}

size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); at += CharacterLength(text, at)) ++count;
  return count;
}

size_t ByteOffset(std::string_view text, size_t index) {
  size_t at = 0;
  // An index past the end stops at the size, and each step moves at least one byte.
  for (; at < text.size() && index > 0; --index) at += CharacterLength(text, at);
  return at;
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = CharacterLength(text, begin);
    // Decode gives a stray byte its own value, so a lone 0xA0 would pass for U+00A0; the second
    // test keeps such a byte in the text.
    if (!IsSpace(Decode(text, begin, length)) || (length == 1 && Byte(text, begin) >= 0x80)) break;
    begin += length;
  }
  size_t end = text.size();
  // The bound at `begin` makes a text of nothing but space come out empty.
  while (end > begin) {
    size_t start = CharacterBefore(text, end);
    size_t length = end - start;
    if (length == 1 && Byte(text, start) >= 0x80) break;  // an invalid byte
    if (!IsSpace(Decode(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace computed::expr::jsonlogic
