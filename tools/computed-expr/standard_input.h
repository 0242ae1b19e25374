#pragma once

#include <initializer_list>
#include <string>

namespace computed::tools {

// The text given for "-": read from standard input.
inline constexpr char kStandardInput[] = "-";

// An argument of a subcommand and its name in messages ("the rule").
struct TextArgument {
  const char* name;
  std::string* text;
};

// Replaces the argument given as "-" with the whole of standard input. Only
// one argument can be read so: with more than one "-" this prints which on
// standard error and returns false.
bool ReadStandardInput(std::initializer_list<TextArgument> arguments);

}  // namespace computed::tools
