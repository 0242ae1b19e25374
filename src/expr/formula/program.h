#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expr/formula/budget.h"
#include "expr/formula/functions.h"
#include "expr/formula/options.h"
#include "expr/formula/rational.h"
#include "expr/formula/token.h"
#include "util/result.h"

namespace computed::json {
class Value;
}

namespace computed::expr::formula {

class Program;

// The variables of evaluations of one Program, one value per slot, and the
// scratch stack of a run. Reused from one evaluation to the next, it
// allocates nothing after the first but the values computed. Belongs to one
// task at a time.
class Bindings {
 public:
  explicit Bindings(const Program& program);

  // Unbinds every slot, including those the last run assigned: the state of
  // a fresh parser.
  void Clear();

 private:
  friend class Program;
  // An entry of the stack: a literal or variable not read yet, or a value.
  struct Entry {
    enum class Source : uint8_t { kValue, kLiteral, kSlot };
    Source source;
    int index;  // of the literal or slot
    Rational value;
  };

  // A value for `slot` to write in place: the one made for the slot before
  // when nothing holds it any more, so that binding allocates no more.
  std::shared_ptr<mpq_class> writable(int slot);

  std::vector<Rational> values_;  // null while unbound
  std::vector<std::shared_ptr<mpq_class>> made_;  // per slot, the value last made for it
  std::vector<Entry> stack_;
};

// A statement lexed and parsed once, then evaluated any number of times with
// other values of its variables. Each variable is a slot; one Program may be
// run by many threads at once, each with its own Bindings.
//
// A run gives exactly what Parser::Run gives for the statement on a fresh
// parser on which the bindings were made by assignment statements, in the
// same order: the same value, or the same first error (an undefined variable
// met before a misplaced comma reports the variable, as the parser does).
// Variables are read as the parser reads them: the value assigned in this
// run or bound, else the shared default (pi, e, true, ...), else "Undefined
// variable". Assignments in the statement write their slot.
//
//   auto program = Program::Compile("a + b * 2");
//   Bindings bindings(*program);
//   program->BindNumber(bindings, program->Slot("a"), 21.5);
//   program->BindNumber(bindings, program->Slot("b"), 0.1);
//   auto result = program->Run(bindings);  // 217/10
//   bindings.Clear();                      // before the next values
//
// Binding values as the pipeline does. The pipeline binds a value by running
// "<name> = <text>", where text is the value as InterfaceTypeToString writes
// it (doubles in plain notation, "true"/"false", texts as they are, "" for
// null, lists and maps); a statement that fails leaves the variable as it
// was. The Bind functions give the same outcome without a statement, and a
// binding that would fail leaves the slot as it was. Those that return bool
// return false when they cannot promise that outcome; the caller then
// evaluates this set of values the old way, with a Parser and the
// statements. Bind takes the fast path for:
//   - numbers: integers, and finite doubles as their plain decimal text
//     reads exactly (0.1 is 1/10), negative ones through unary minus, with
//     the bound of Options::max_bits on the literal;
//   - booleans, which read the variables true and false: they always have
//     slots, so that a binding of them is seen;
//   - texts that lex to a number literal or to the name of a slot, with an
//     optional "-" in front, and texts with no token at all (the statement
//     "<name> = " always fails, so nothing changes).
// A binding statement longer than Options::max_length, or beyond
// Options::max_work, fails, so the slot stays as it was.
// Anything else returns false: "abc" (a variable with no slot, which an
// earlier binding the program skipped may have set), "1+2", "x = 3" (which
// would assign x), "NaN", "+Inf" and "-Inf" unless NaN or Inf has a slot.
//
// So a caller binds every (name, value) in the pipeline's order, and takes
// the old way for the whole set as soon as a name is not IsPlainName (the
// statement would not assign it alone) or Bind returns false. A name the
// statement does not mention has slot -1: Bind still checks its value and
// stores nothing, since nothing on the fast path reads a variable without a
// slot.
class Program {
 public:
  // Lexes and parses `statement`. Fails only when it is longer than
  // options.max_length or does not lex, with the error Parser::Run returns;
  // every other error is met by the runs, where the parser would meet it.
  static util::Result<Program> Compile(std::string_view statement, Options options = {});

  // Whether `name` lexes to exactly one identifier: then "<name> = <text>"
  // assigns that variable.
  static bool IsPlainName(std::string_view name);

  // The slot of variable `name`, or -1 when the statement does not mention
  // it (true and false always have one).
  int Slot(std::string_view name) const;
  // The variable of each slot, by slot.
  const std::vector<std::string>& Names() const { return names_; }

  // Sets a slot to `value` as it is, with no bound on its size.
  void BindRational(Bindings& bindings, int slot, Rational value) const;
  // As the pipeline binds values of these kinds; see above.
  void BindInteger(Bindings& bindings, int slot, int64_t value) const;
  void BindUnsigned(Bindings& bindings, int slot, uint64_t value) const;
  void BindBool(Bindings& bindings, int slot, bool value) const;
  bool BindNumber(Bindings& bindings, int slot, double value) const;
  bool BindText(Bindings& bindings, int slot, std::string_view text) const;
  bool Bind(Bindings& bindings, int slot, const json::Value& value) const;

  // Evaluates the statement with the values bound, within options.max_work
  // as the parser's run of it; its assignments stay in `bindings`.
  util::Result<Rational> Run(Bindings& bindings) const;

 private:
  friend class Bindings;
  using Entry = Bindings::Entry;

  // One step of evaluation, in the order the parser takes them.
  struct Step {
    enum class Op : uint8_t { kPushLiteral, kPushSlot, kApplyOperator, kCallFunction };
    Op op;
    int index;  // of the literal, slot, operator token or call
  };
  struct Literal {
    std::string text;
    util::Result<Rational> value;  // or the error of reading it, met when it is read
  };
  struct Call {
    const Function* function;
    int token;  // the name
  };

  Program() = default;
  util::Status compile();
  void pushOperand(const Token& token);
  int slotFor(std::string_view name);

  util::Result<const Rational*> lookup(const Bindings& bindings, const Entry& entry) const;
  util::Status applyOperator(Bindings& bindings, const Token& token, Budget& budget) const;
  util::Status callFunction(Bindings& bindings, const Call& call, Budget& budget) const;
  // How the parser names an operand left over: its text, or the value.
  std::string textOf(const Entry& entry) const;
  // Whether the pipeline's statement "<name> = <text>" binding `slot` to a
  // text of `text_size` bytes is within options.max_length; a longer one
  // fails and leaves the slot as it was. True for slot -1.
  bool fits(int slot, size_t text_size) const;
  // Sets `slot` to `value` unless the size bound or the work budget fails
  // the assignment, of a value `negated` by a "-" in the statement or not.
  void store(Bindings& bindings, int slot, Rational value, bool negated) const;
  // Sets `slot` to a number made in place by `make(mpq_class&)`, which
  // returns false when the binding fails.
  template <class Make>
  void bindMade(Bindings& bindings, int slot, bool negated, Make make) const;
  // Sets `slot` to the value of `source`, negated when `negate`, as
  // "<name> = [-]<source name>" does.
  void bindVariable(Bindings& bindings, int slot, int source, bool negate) const;
  // Sets `slot` to the value of decimal `text` with an optional leading "-".
  void bindDecimal(Bindings& bindings, int slot, std::string_view text) const;

  Options options_;
  std::vector<Token> tokens_;
  std::vector<Step> steps_;
  std::vector<Literal> literals_;
  std::vector<Call> calls_;
  // The error that ends every run that gets past the steps.
  std::optional<util::Error> failure_;
  std::vector<std::string> names_;         // by slot
  std::vector<const Rational*> defaults_;  // by slot; null for no default
};

}  // namespace computed::expr::formula
