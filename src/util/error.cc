/*
 * Builds wrapped errors, attaches a readable call stack to a copy of an error, and prints an error
 * with its stack. The stack is captured as text once, in WithStack, and Verbose later only looks
 * it up along the cause chain.
 */
#include "util/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

namespace computed::util {
namespace {

// Demangles the symbol of one backtrace_symbols line: "binary(symbol+0x1f) [0x...]".
std::string DescribeFrame(const char* line) {
  std::string text(line);
  auto open = text.find('(');
  // Searching from the parenthesis skips a plus sign in the binary's path.
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return text;
  std::string result = text.substr(0, open + 1) + demangled + text.substr(plus);
  std::free(demangled);
  return result;
}

std::string CaptureStack() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string stack;
  // Frame 0 is CaptureStack, frame 1 is WithStack.
  for (int i = 2; i < count; ++i) {
    stack += '\n';
    stack += symbols != nullptr ? DescribeFrame(symbols[i]) : std::string("?");
  }
  // backtrace_symbols allocates one block for the array and its strings, so a single free releases
  // both.
  std::free(symbols);
  return stack;
}

}  // namespace

Error Error::Wrap(Error cause, std::string text) {
  Error error(std::move(text));
  error.state_->cause = std::make_shared<const Error>(std::move(cause));
  return error;
}

Error Error::WithStack() const {
  Error copy = *this;
  // Copies share their state, so the stack goes into a fresh one; otherwise it would appear in the
  // original too.
  copy.state_ = std::make_shared<State>(*state_);
  copy.state_->stack = CaptureStack();
  return copy;
}

std::string Error::Verbose() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (!e->Stack().empty()) return Text() + e->Stack();
  }
  return Text();
}

}  // namespace computed::util
