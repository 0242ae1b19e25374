#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"

namespace computed::util {

// The verbs of the system's printf-style messages.
enum class Verb {
  kString,   // %s
  kValue,    // %v, %w
  kVerbose,  // %+v: errors with their call stack
  kDecimal,  // %d
  kHex,      // %x
};

// Appends a 64-bit float as the message texts' %v prints it: the shortest
// digits that read back to the same value, in exponent form with a signed
// two-digit exponent ("1e+06", "1.5e-05") when the decimal exponent is below
// -4 or at least 6, in plain notation otherwise (123456, 0.0001); "NaN",
// "+Inf", "-Inf".
void AppendFloat(std::string& out, double value);

// The formatters of the built-in argument kinds. Other types join in with an
// AppendFormatted(std::string&, const T&, Verb) found by argument-dependent
// lookup (the dynamic JSON value does).
void AppendFormatted(std::string& out, std::string_view text, Verb verb);
void AppendFormatted(std::string& out, bool value, Verb verb);
void AppendFormatted(std::string& out, int64_t value, Verb verb);
void AppendFormatted(std::string& out, uint64_t value, Verb verb);
void AppendFormatted(std::string& out, double value, Verb verb);
void AppendFormatted(std::string& out, const Error& error, Verb verb);

namespace format_detail {

struct Arg {
  const void* object;
  void (*append)(std::string&, const void*, Verb);
};

template <class T>
Arg MakeArg(const T& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return {&value, [](std::string& out, const void* p, Verb v) { AppendFormatted(out, *static_cast<const bool*>(p), v); }};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return {&value, [](std::string& out, const void* p, Verb v) {
              AppendFormatted(out, static_cast<int64_t>(*static_cast<const D*>(p)), v);
            }};
  } else if constexpr (std::is_integral_v<D>) {
    return {&value, [](std::string& out, const void* p, Verb v) {
              AppendFormatted(out, static_cast<uint64_t>(*static_cast<const D*>(p)), v);
            }};
  } else if constexpr (std::is_floating_point_v<D>) {
    return {&value, [](std::string& out, const void* p, Verb v) {
              AppendFormatted(out, static_cast<double>(*static_cast<const D*>(p)), v);
            }};
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return {&value, [](std::string& out, const void* p, Verb v) {
              AppendFormatted(out, std::string_view(*static_cast<const D*>(p)), v);
            }};
  } else {
    return {&value, [](std::string& out, const void* p, Verb v) { AppendFormatted(out, *static_cast<const D*>(p), v); }};
  }
}

std::string FormatArgs(std::string_view format, const Arg* args, size_t count);

}  // namespace format_detail

// Formats a message text: "%s", "%v", "%w" and "%+v" print an argument in its
// natural form, "%d" as a decimal number, "%x" in hexadecimal, "%%" a percent
// sign. A missing argument prints "%!v(MISSING)", an extra one is appended as
// "%!(EXTRA ...)", as the message texts' original formatter does.
template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format_detail::FormatArgs(format, nullptr, 0);
  } else {
    const format_detail::Arg list[] = {format_detail::MakeArg(args)...};
    return format_detail::FormatArgs(format, list, sizeof...(Args));
  }
}

// An error whose text is Format(format, args...).
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Format(format, args...));
}

// Wraps `cause` in a message whose placeholder takes the cause's text.
template <class... Args>
Error Wrapf(const Error& cause, std::string_view format, const Args&... args) {
  return Error::Wrap(cause, Format(format, args...));
}

}  // namespace computed::util
