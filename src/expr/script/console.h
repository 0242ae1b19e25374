#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace computed::expr::script {

// What scripts may write on standard error through their console.

// Bytes one call may write by default, lines and stamps included.
inline constexpr size_t kDefaultConsoleBytesPerCall = 64 * 1024;
// The longest line written, stamp and line end included: a pipe takes a
// write of up to this many bytes whole, so a line is never interleaved with
// another and no lock between writers is needed.
inline constexpr size_t kMaxConsoleLine = 4096;

// The console of one call: what it may still write, and whether it has
// been cut or found standard error blocked (then it writes nothing more).
struct ConsoleBudget {
  size_t bound = kDefaultConsoleBytesPerCall;
  size_t used = 0;
  bool cut = false;
  bool blocked = false;
};

// `text` with its line breaks and other control characters (tab aside)
// written as escapes, so that a script's text stays on its own line.
std::string EscapeLineBreaks(std::string_view text);

// The line written for `text` at `stamp`: "stamp text\n", escaped and cut
// to kMaxConsoleLine on a character boundary.
std::string ConsoleLine(std::string_view stamp, std::string_view text);

// Writes the line for `text` on standard error after the local date and
// time, within `budget` and never waiting past `deadline` for a blocked
// standard error (the line is then dropped and the console closes for the
// call). The line that exhausts the budget is replaced by one that says so.
void WriteConsole(std::string_view text, ConsoleBudget& budget, std::chrono::steady_clock::time_point deadline);

}  // namespace computed::expr::script
