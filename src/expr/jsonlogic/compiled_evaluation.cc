// Evaluation of a compiled rule. Every node takes the same steps, charges and
// aborts, in the same order, as the interpreter on the node's source rule;
// what it saves is the work that does not depend on the data: naming the
// operator, splitting "var" paths, and copying literal operands into a new
// list (the copy is still charged, so that limits are crossed alike).

#include <memory>
#include <new>
#include <utility>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/compiled_node.h"
#include "expr/jsonlogic/evaluation.h"
#include "expr/jsonlogic/lookup.h"

namespace computed::expr::jsonlogic {

// The operands of one list, evaluated: results owned here, literals and
// variables by pointer into the rule and the data. A result is constructed in its slot only when there
// is one, and few operands fit inline, without an allocation.
class GatheredOperands {
 public:
  explicit GatheredOperands(size_t size) : size_(size) {
    if (size > kInline) {
      heap_ = std::make_unique<Slot[]>(size);
      heap_pointers_ = std::make_unique<const json::Value*[]>(size);
      slots_ = heap_.get();
      pointers_ = heap_pointers_.get();
    }
  }
  ~GatheredOperands() {
    for (size_t i = 0; i < filled_; ++i) {
      if (Owned(i)) slots_[i].value.~Value();
    }
  }
  GatheredOperands(const GatheredOperands&) = delete;
  GatheredOperands& operator=(const GatheredOperands&) = delete;

  // Operands are set in order, each once.
  void SetResult(size_t i, json::Value&& value) {
    new (&slots_[i].value) json::Value(std::move(value));
    pointers_[i] = &slots_[i].value;
    filled_ = i + 1;
  }
  void SetLiteral(size_t i, const json::Value* literal) {
    pointers_[i] = literal;
    filled_ = i + 1;
  }

  OperandView view() const { return OperandView(pointers_, size_); }

  // The outcome's value: a result is moved out, a literal or variable copied
  // (its copy was charged when gathered, as the interpreter charges it).
  json::Value Take(ListOutcome&& outcome) {
    if (outcome.operand == ListOutcome::kOwnValue) return std::move(outcome.value);
    size_t i = outcome.operand;
    if (Owned(i)) return std::move(slots_[i].value);
    return *pointers_[i];
  }

 private:
  // Storage for one result, constructed only when set.
  union Slot {
    Slot() {}
    ~Slot() {}
    json::Value value;
  };
  static constexpr size_t kInline = 4;

  bool Owned(size_t i) const { return pointers_[i] == &slots_[i].value; }

  size_t size_;
  size_t filled_ = 0;
  Slot inline_slots_[kInline];
  const json::Value* inline_pointers_[kInline];
  std::unique_ptr<Slot[]> heap_;
  std::unique_ptr<const json::Value*[]> heap_pointers_;
  Slot* slots_ = inline_slots_;
  const json::Value** pointers_ = inline_pointers_;
};

json::Value Evaluation::ApplyCompiled(const CompiledNode& node, const json::Value& data) {
  switch (node.kind) {
    case CompiledNode::Kind::kInterpreted:
      return ApplyRule(*node.rule, data);  // counts its own step and depth
    case CompiledNode::Kind::kVar: {
      const json::Value* found = FindCompiledVar(node, data);
      return found != nullptr ? *found : json::Value();
    }
    default:
      break;
  }
  Step();
  DepthGuard guard(*this);
  switch (node.kind) {
    case CompiledNode::Kind::kEmpty:
      return false;
    case CompiledNode::Kind::kPerElement:
      return CompiledPerElement(node, data);
    case CompiledNode::Kind::kOperandRule:
      return Operation(node.op, ApplyCompiled(*node.operand_rule, data), data);
    case CompiledNode::Kind::kOperandLiteral:
      return Operation(node.op, Copy(*node.operands), data);
    case CompiledNode::Kind::kOperandList:
      return CompiledOperandList(node, data);
    default:
      return ApplyRule(*node.rule, data);  // not reached
  }
}

const json::Value* Evaluation::FindCompiledVar(const CompiledNode& node, const json::Value& data) {
  Step();
  DepthGuard guard(*this);
  const CompiledVar& var = node.var;
  Charge(var.operand_bytes);
  const json::Value* found = nullptr;
  switch (var.kind) {
    case CompiledVar::Kind::kWholeData:
      found = &data;
      break;
    case CompiledVar::Kind::kPath:
      found = data.is_null() ? var.fallback : LookupParts(var.parts, data, var.fallback);
      break;
    case CompiledVar::Kind::kGeneral:
      found = Lookup(*var.name, data);
      break;
  }
  // Charged as the interpreter charges its copy, whether or not one is made.
  if (found != nullptr) {
    if (size_t bytes = CopyBytes(*found); bytes != 0) Charge(bytes);
  }
  return found;
}

// The interpreter's own, given what is compiled: the subject rule, and the
// rule of "reduce" (the rule of the others is prepared against the data).
json::Value Evaluation::CompiledPerElement(const CompiledNode& node, const json::Value& data) {
  switch (node.op) {
    case Operator::kFilter:
    case Operator::kMap:
      return FilterMap(node.op, *node.operands, data, node.subject);
    case Operator::kReduce:
      return Reduce(*node.operands, data, node.subject, node.element_rule);
    default:
      return AllNoneSome(node.op, *node.operands, data, node.subject);
  }
}

void Evaluation::Gather(const CompiledNode& node, const json::Value& data, GatheredOperands& gathered) {
  ChargeElements(node.list.size());
  for (size_t i = 0; i < node.list.size(); ++i) {
    const CompiledOperand& operand = node.list[i];
    if (operand.rule != nullptr && operand.rule->kind == CompiledNode::Kind::kVar) {
      // Read in place: the data outlives the evaluation.
      static const json::Value null_value;
      const json::Value* found = FindCompiledVar(*operand.rule, data);
      gathered.SetLiteral(i, found != nullptr ? found : &null_value);
    } else if (operand.rule != nullptr) {
      gathered.SetResult(i, ApplyCompiled(*operand.rule, data));
    } else {
      if (operand.copy_bytes != 0) Charge(operand.copy_bytes);
      gathered.SetLiteral(i, operand.literal);
    }
  }
}

json::Value Evaluation::CompiledOperandList(const CompiledNode& node, const json::Value& data) {
  switch (node.op) {
    case Operator::kMissing:
    case Operator::kMissingSome:
    case Operator::kVar:
    case Operator::kSet:
    case Operator::kCat:
    case Operator::kSubstr:
    case Operator::kMerge: {
      // Own functions that keep or change their operand list: given one, as
      // the interpreter builds it.
      ChargeElements(node.list.size());
      json::Array values;
      values.reserve(node.list.size());
      for (const CompiledOperand& operand : node.list) {
        if (operand.rule != nullptr) {
          values.push_back(ApplyCompiled(*operand.rule, data));
        } else {
          if (operand.copy_bytes != 0) Charge(operand.copy_bytes);
          values.push_back(*operand.literal);
        }
      }
      return Operation(node.op, std::move(values), data);
    }
    case Operator::kIf: {
      GatheredOperands gathered(node.list.size());
      Gather(node, data, gathered);
      return gathered.Take(IfChoice(gathered.view(), data));
    }
    default: {
      // A list is no primitive: straight to the list operators.
      GatheredOperands gathered(node.list.size());
      Gather(node, data, gathered);
      return gathered.Take(ListOperation(node.op, gathered.view()));
    }
  }
}

}  // namespace computed::expr::jsonlogic
