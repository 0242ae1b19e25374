#pragma once

#include <string_view>

namespace computed::expr::formula {

// The evaluator's error messages, formatted with util::Errorf.
inline constexpr std::string_view kInvalidOperation = "Invalid operation ‘%s’";
inline constexpr std::string_view kInvalidToken = "Invalid token ‘%s’";
inline constexpr std::string_view kMisplacedComma = "Misplaced ‘,’";
inline constexpr std::string_view kUnmatchedParentheses = "Unmatched parentheses";
inline constexpr std::string_view kUnexpected = "Unexpected ‘%s’";
inline constexpr std::string_view kUndefinedFunction = "Undefined function ‘%s’";
inline constexpr std::string_view kInvalidArgumentCount = "Invalid argument count for ‘%s’ (expected %d, got %d)";
inline constexpr std::string_view kUndefinedVariable = "Undefined variable ‘%s’";
inline constexpr std::string_view kInvalidLiteral = "Error parsing ‘%s’: invalid %s";
inline constexpr std::string_view kExpectingIntegers = "Expecting integers for ‘%s’";
inline constexpr std::string_view kDivisionByZero = "Division by zero";
inline constexpr std::string_view kAssignToLiteral = "Can't assign to literal";

// Our own, for what the language leaves open: results that have no exact
// value, and the size bound that keeps user formulas from exhausting time or
// memory.
inline constexpr std::string_view kNotFinite = "Result of ‘%s’ is not a finite number";
inline constexpr std::string_view kTooLarge = "Result of ‘%s’ exceeds %d bits";
inline constexpr std::string_view kLiteralTooLarge = "Error parsing ‘%s’: exceeds %d bits";
// The bounds on the time of one evaluation: the work it may do, and the
// length of the statement.
inline constexpr std::string_view kOverBudget = "Formula exceeds its work budget of %d";
inline constexpr std::string_view kTooLong = "Formula is longer than %d bytes";

}  // namespace computed::expr::formula
