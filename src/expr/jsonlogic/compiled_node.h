#pragma once

// The parts of a compiled rule (compiled_rule.cc builds them, and
// Evaluation::ApplyCompiled reads them). A node stands for one rule object of
// the source and points into it; everything a node keeps is what does not
// depend on the data.

#include <cstddef>
#include <vector>

#include "expr/jsonlogic/lookup.h"
#include "expr/jsonlogic/operators.h"
#include "json/value.h"

namespace computed::expr::jsonlogic {

struct CompiledNode;

// One element of an operand list: a rule, or a literal read in place.
struct CompiledOperand {
  const CompiledNode* rule = nullptr;  // null for a literal
  const json::Value* literal = nullptr;
  // What the interpreter charges for its copy of the literal (0 for numbers,
  // booleans and null, which it copies for nothing).
  size_t copy_bytes = 0;
};

// A "var" whose name is written in the rule.
struct CompiledVar {
  enum class Kind {
    kWholeData,  // null, "" or []
    kPath,       // a text (or number) path, split once
    kGeneral,    // any other name: looked up, and refused, as the interpreter does
  };
  Kind kind = Kind::kGeneral;
  std::vector<PathPart> parts;
  const json::Value* fallback = nullptr;  // the default of [name, default]
  const json::Value* name = nullptr;      // the operands, for kGeneral
  // A name written as a list is first copied as an operand list; this is
  // what that copy is charged.
  size_t operand_bytes = 0;
};

struct CompiledNode {
  enum class Kind {
    kEmpty,           // {}: false
    kInterpreted,     // evaluated by the interpreter, whole (nested too deeply to compile)
    kPerElement,      // filter, map, all, none, some, reduce: the interpreter's own, on the raw operands,
                      // with the subject rule and the rule of "reduce" compiled
    kVar,             // "var" of a written name
    kOperandRule,     // the operands are one rule
    kOperandLiteral,  // the operands are a literal other than a list
    kOperandList,     // the operands are a list of rules and literals
  };
  Kind kind = Kind::kEmpty;
  Operator op = Operator::kOther;
  const json::Object* rule = nullptr;
  const json::Value* operands = nullptr;
  const CompiledNode* operand_rule = nullptr;  // kOperandRule
  const CompiledNode* subject = nullptr;       // kPerElement, when the subject is a rule
  const CompiledNode* element_rule = nullptr;  // kPerElement: the rule of "reduce"
  std::vector<CompiledOperand> list;           // kOperandList
  CompiledVar var;                             // kVar
};

}  // namespace computed::expr::jsonlogic
