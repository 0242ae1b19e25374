/*
 * Implements the built-in functions of formulas and lists them in one table, kFunctions, which
 * lookup, the list of names and list() all read. FindFunction hands out an entry; CallFunction
 * runs one, refuses a result that is too large and charges the budget. Some functions stay exact
 * on rationals, while the trigonometric, logarithm and root functions go through double and return
 * the exact value of the rounded result. Apart from the constant tables, the only shared state is
 * the random generator, which a mutex guards.
 */
#include "expr/formula/functions.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "expr/formula/arithmetic.h"
#include "expr/formula/messages.h"
#include "util/format.h"

namespace computed::expr::formula {

namespace {

constexpr double kLog10E = 0.4342944819032518;
constexpr double kHalfPi = 1.5707963267948966;

using Args = std::span<const Rational>;

// The exact value of a double result, which must be finite.
util::Result<Rational> FromDouble(std::string_view name, double value) {
  // A rational cannot hold infinity or NaN, so ln(0), which gives minus infinity, and sqrt(-1),
  // which gives NaN, end as errors here.
  if (!std::isfinite(value)) return util::Errorf(kNotFinite, name);
  return MakeRational(ExactValue(value));
}

double Arg(Args args, size_t i) { return NearestDouble(*args[i]); }

// A function of one double argument computed through 64-bit floating point.
template <const char* kName, double (*kFn)(double)>
util::Result<Rational> OnDouble(Args args, const Options&) {
  return FromDouble(kName, kFn(Arg(args, 0)));
}

// Named arrays because a string literal cannot be a template argument; OnDouble needs the name for
// its error text.
constexpr char kSin[] = "sin", kCos[] = "cos", kTan[] = "tan", kAsin[] = "asin", kAcos[] = "acos", kAtan[] = "atan",
               kLn[] = "ln", kLog[] = "log", kSqrt[] = "sqrt";

double Sin(double x) { return std::sin(x); }
double Cos(double x) { return std::cos(x); }
double Tan(double x) { return std::tan(x); }
double Asin(double x) { return std::asin(x); }
// Uses acos(x) = pi/2 - asin(x); outside -1 to 1 asin gives NaN, which FromDouble turns into an
// error.
double Acos(double x) { return kHalfPi - std::asin(x); }
double Atan(double x) { return std::atan(x); }
double Ln(double x) { return std::log(x); }
double Log(double x) { return std::log(x) * kLog10E; }
double Sqrt(double x) { return std::sqrt(x); }

util::Result<Rational> Abs(Args args, const Options&) {
  if (*args[0] >= 0) return args[0];
  return MakeRational(-*args[0]);
}

util::Result<Rational> CeilFn(Args args, const Options&) { return MakeRational(Ceil(*args[0])); }
util::Result<Rational> FloorFn(Args args, const Options&) { return MakeRational(Floor(*args[0])); }

// The logarithm of the second argument to the base given by the first.
util::Result<Rational> Logn(Args args, const Options&) {
  // The base comes first: logn(2, 8) is about 3. The factor kLog10E cancels out except for
  // rounding, so removing it could change last digits. Base 1 divides by ln 1 = 0, and the
  // infinity or NaN that follows is reported as an error.
  return FromDouble("logn", (std::log(Arg(args, 1)) * kLog10E) / (std::log(Arg(args, 0)) * kLog10E));
}

util::Result<Rational> Max(Args args, const Options&) { return *args[0] > *args[1] ? args[0] : args[1]; }
util::Result<Rational> Min(Args args, const Options&) { return *args[0] < *args[1] ? args[0] : args[1]; }

util::Result<Rational> RandFn(Args, const Options&) { return MakeRational(ExactValue(Rand())); }

util::Result<Rational> Fact(Args args, const Options& options) {
  // The argument is floored, so fact(5.5) is 5! = 120, and anything below 1 after flooring returns
  // 1 without further work.
  mpz_class n = RationalToInteger(*args[0]);
  if (n < 1) return MakeRational(1);
  // log2(n!) = lgamma(n + 1) / ln 2 tells the size before it is computed.
  if (!n.fits_slong_p() || std::lgamma(n.get_d() + 1) / std::log(2.0) > static_cast<double>(options.max_bits)) {
    return util::Errorf(kTooLarge, "fact", options.max_bits);
  }
  return MakeRational(mpq_class(Factorial(n.get_si())));
}

util::Result<Rational> GcdFn(Args args, const Options&) { return MakeRational(mpq_class(Gcd(*args[0], *args[1]))); }

// Declared ahead because the table names List and List loops over the table.
util::Result<Rational> List(Args, const Options& options);

// The number that starts each Function below is its argument count; the functions index args
// without checking, so it must match what they read. Entries that give no kind of work use the
// default.
struct Entry {
  const char* name;
  Function function;
};

// In registration order, which list() and FunctionNames follow.
const Entry kFunctions[] = {
    {"abs", {1, Abs}},
    {"ceil", {1, CeilFn, Function::Work::kProduct}},
    {"floor", {1, FloorFn, Function::Work::kProduct}},
    {"sin", {1, OnDouble<kSin, Sin>}},
    {"cos", {1, OnDouble<kCos, Cos>}},
    {"tan", {1, OnDouble<kTan, Tan>}},
    {"asin", {1, OnDouble<kAsin, Asin>}},
    {"acos", {1, OnDouble<kAcos, Acos>}},
    {"atan", {1, OnDouble<kAtan, Atan>}},
    {"ln", {1, OnDouble<kLn, Ln>}},
    {"log", {1, OnDouble<kLog, Log>}},
    {"logn", {2, Logn}},
    {"max", {2, Max, Function::Work::kProduct}},
    {"min", {2, Min, Function::Work::kProduct}},
    {"sqrt", {1, OnDouble<kSqrt, Sqrt>}},
    {"rand", {0, RandFn}},
    {"fact", {1, Fact, Function::Work::kSquareOfResult}},
    {"gcd", {2, GcdFn, Function::Work::kProduct}},
    {"list", {0, List}},
};

util::Result<Rational> List(Args, const Options& options) {
  std::string line;
  for (const Entry& entry : kFunctions) {
    line += entry.name;
    line += ' ';
  }
  line += '\n';
  // The line is put together first and written in one go. Without an output stream nothing is
  // printed, and the result is 1 either way.
  if (options.list_output != nullptr) *options.list_output << line << std::flush;
  return MakeRational(1);
}

}  // namespace

// The match is exact and case-sensitive, and null means there is no such function. The pointer
// leads into the static table, so it stays valid and must not be freed.
const Function* FindFunction(std::string_view name) {
  for (const Entry& entry : kFunctions) {
    if (name == entry.name) return &entry.function;
  }
  return nullptr;
}

const std::vector<std::string>& FunctionNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> result;
    for (const Entry& entry : kFunctions) result.emplace_back(entry.name);
    return result;
  }();
  return names;
}

double Rand() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  // Drawing a number changes the generator's state, so concurrent evaluations have to take turns.
  // The result lies in [0, 1): at most (2^53 - 1) / 2^53.
  std::lock_guard lock(mutex);
  // The top 53 bits: every double of the form k / 2^53.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

// The caller must pass as many arguments as the function takes; this is not checked here. The
// function runs first and is charged afterwards, since the cost depends on the size of its result.
util::Result<Rational> CallFunction(const Function& function, std::string_view name, std::span<const Rational> args,
                                    const Options& options, Budget& budget) {
  auto result = function.fn(args, options);
  if (!result) return result;
  if (ExceedsBits(**result, options.max_bits)) return util::Errorf(kTooLarge, name, options.max_bits);
  // As for operators (see operators.cc): one unit, the sizes, and the
  // products that dominate the large cases.
  const uint64_t result_limbs = Limbs(**result);
  uint64_t work = 1 + result_limbs;
  for (const Rational& arg : args) work += Limbs(*arg);
  switch (function.work) {
    case Function::Work::kLinear:
      break;
    case Function::Work::kProduct:
      // Example: max(2, 3) has values of two limbs each, one for the numerator and one for the
      // denominator, so the work is 1 + 2 + 2 + 2, plus the product 2 * 2, which makes 11. With
      // one argument, as in floor(3/2), the product is numerator by denominator: 1 + 2 + 2 + 1 =
      // 6.
      work += args.size() == 2 ? Limbs(*args[0]) * Limbs(*args[1])
                               : mpz_size(args[0]->get_num_mpz_t()) * mpz_size(args[0]->get_den_mpz_t());
      break;
    case Function::Work::kSquareOfResult:
      work += result_limbs * result_limbs;
      break;
  }
  // A result that was computed is still dropped when the budget cannot pay for it.
  if (auto spent = budget.Spend(work); !spent) return spent.error();
  return result;
}

}  // namespace computed::expr::formula
