#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expr/formula/budget.h"
#include "expr/formula/options.h"
#include "expr/formula/rational.h"
#include "util/result.h"

namespace computed::expr::formula {

// The most arguments any function takes.
inline constexpr int kMaxArity = 2;

// A built-in function: exactly `arity` arguments in, an exact value out.
// fact() fails before computing a result that would surely exceed
// options.max_bits; the caller checks the size of every result.
struct Function {
  // What dominates the work of a call beside the sizes it reads and writes:
  // nothing, a product of limb counts (of the two arguments, or of the one
  // argument's numerator and denominator), or the square of the result.
  enum class Work : uint8_t { kLinear, kProduct, kSquareOfResult };

  int arity;
  util::Result<Rational> (*fn)(std::span<const Rational> args, const Options& options);
  Work work = Work::kLinear;
};

// The function called `name`, or null.
const Function* FindFunction(std::string_view name);

// Calls `function`, named `name`, on exactly its arity of arguments, then
// bounds the size of the result and spends its work from `budget`: what
// evaluating a call does.
util::Result<Rational> CallFunction(const Function& function, std::string_view name, std::span<const Rational> args,
                                    const Options& options, Budget& budget);

// The function names in registration order: abs, ceil, floor, sin, cos, tan,
// asin, acos, atan, ln, log, logn, max, min, sqrt, rand, fact, gcd, list.
const std::vector<std::string>& FunctionNames();

// A pseudo-random double uniformly drawn from [0, 1) from the one
// process-wide generator; safe to call from any thread.
double Rand();

}  // namespace computed::expr::formula
