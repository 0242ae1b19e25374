/*
 * Puts a script's console text on standard error, one stamped line per call of WriteConsole. The
 * text is escaped and cut to the line limit, then checked against the budget, then written with
 * poll guarding against a blocked descriptor. The budget carries the state from one line to the
 * next: once it is marked cut or blocked, later lines are dropped before any work is done.
 */
#include "expr/script/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "util/format.h"

namespace computed::expr::script {
namespace {

using std::chrono::steady_clock;

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t size = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(stamp, size);
}

// The length of the longest prefix of `text` within `limit` bytes that ends
// on a character boundary of UTF-8.
size_t CharacterPrefix(std::string_view text, size_t limit) {
  // At the limit, text[end] is the first byte left out. If it continues a character, the cut moves
  // back to that character's lead byte, so a two-byte character with a limit of 1 is dropped
  // whole.
  if (text.size() <= limit) return text.size();
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// Writes `line` whole, or nothing when standard error stays blocked until
// `deadline`. A line of at most kMaxConsoleLine bytes goes in one write once
// a pipe has room for it.
bool WriteWithin(std::string_view line, steady_clock::time_point deadline) {
  size_t written = 0;
  while (written < line.size()) {
    // Rounding up keeps a last fraction of a millisecond from counting as no time left.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
    // The cap keeps the count within an int for a distant deadline.
    int ready = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 1'000'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fd.revents & (POLLERR | POLLNVAL)) != 0) return false;
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    // An interrupted or refused write goes back to the poll, where the deadline is checked again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string EscapeLineBreaks(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // As unsigned, the bytes of multi-byte characters lie above 0x7F and pass through unchanged;
    // as signed they could fall below 0x20.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      // Four characters, such as \x1b, and the terminating zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string ConsoleLine(std::string_view stamp, std::string_view text) {
  std::string line(stamp);
  // Escaping can lengthen the text, so it comes before the measuring.
  std::string escaped = EscapeLineBreaks(text);
  constexpr std::string_view kCut = "...";
  // One byte is kept for the line end. A stamp of 20 bytes leaves 4075, of which a cut text fills
  // at most 4072 before the dots. The comparison keeps the unsigned subtraction from wrapping.
  size_t room = kMaxConsoleLine - 1 > line.size() ? kMaxConsoleLine - 1 - line.size() : 0;
  if (escaped.size() > room) {
    escaped.resize(CharacterPrefix(escaped, room > kCut.size() ? room - kCut.size() : 0));
    escaped += kCut;
  }
  line += escaped;
  line += '\n';
  return line;
}

void WriteConsole(std::string_view text, ConsoleBudget& budget, steady_clock::time_point deadline) {
  if (budget.cut || budget.blocked) return;
  std::string stamp = LocalStamp();
  std::string line = ConsoleLine(stamp, text);
  if (budget.used + line.size() > budget.bound) {
    // The notice is not added to `used`; the flag makes it the last line of the call.
    budget.cut = true;
    line = ConsoleLine(stamp, util::Format("console output of this call cut at its bound of %d bytes",
                                           static_cast<int64_t>(budget.bound)));
  } else {
    budget.used += line.size();
  }
  if (!WriteWithin(line, deadline)) budget.blocked = true;
}

}  // namespace computed::expr::script
