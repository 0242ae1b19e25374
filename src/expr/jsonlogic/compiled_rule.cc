#include "expr/jsonlogic/compiled_rule.h"

#include <deque>
#include <string>
#include <utility>

#include "expr/jsonlogic/compiled_node.h"
#include "expr/jsonlogic/convert.h"
#include "expr/jsonlogic/evaluation.h"
#include "expr/jsonlogic/guarded.h"

namespace computed::expr::jsonlogic {

struct CompiledRule::Program {
  json::Value rule;
  std::deque<CompiledNode> nodes;  // a deque: nodes point at each other
  const CompiledNode* root = nullptr;
};

namespace {

// Rules nested deeper than this are left to the interpreter, which aborts
// them by the limits of each evaluation; compiling stays within the stack.
constexpr size_t kMaxCompiledDepth = 512;

class Compiler {
 public:
  explicit Compiler(std::deque<CompiledNode>& nodes) : nodes_(nodes) {}

  const CompiledNode* CompileRule(const json::Object& rule, size_t depth) {
    CompiledNode& node = nodes_.emplace_back();
    node.rule = &rule;
    if (rule.empty()) return &node;  // kEmpty
    if (depth > kMaxCompiledDepth) {
      node.kind = CompiledNode::Kind::kInterpreted;
      return &node;
    }
    // A rule has one key; of several, the first in key order is taken.
    const auto& [name, operands] = *rule.begin();
    node.op = OperatorOf(name);
    node.operands = &operands;
    switch (node.op) {
      case Operator::kFilter:
      case Operator::kMap:
      case Operator::kAll:
      case Operator::kNone:
      case Operator::kSome:
      case Operator::kReduce:
        node.kind = CompiledNode::Kind::kPerElement;
        CompilePerElement(node, operands, depth);
        return &node;
      case Operator::kVar:
        if (CompileVar(operands, node.var)) {
          node.kind = CompiledNode::Kind::kVar;
          return &node;
        }
        break;
      default:
        break;
    }
    if (const auto* object = operands.get_if<json::Object>()) {
      node.kind = CompiledNode::Kind::kOperandRule;
      node.operand_rule = CompileRule(*object, depth + 1);
    } else if (const auto* list = operands.get_if<json::Array>()) {
      node.kind = CompiledNode::Kind::kOperandList;
      node.list.reserve(list->size());
      for (const auto& element : *list) {
        CompiledOperand& operand = node.list.emplace_back();
        if (const auto* element_rule = element.get_if<json::Object>()) {
          operand.rule = CompileRule(*element_rule, depth + 1);
        } else {
          operand.literal = &element;
          operand.copy_bytes = CopyBytes(element);
        }
      }
    } else {
      node.kind = CompiledNode::Kind::kOperandLiteral;
    }
    return &node;
  }

 private:
  // The subject rule, and the rule of "reduce", which sees only its own
  // context. The rule of the others is prepared against the data when
  // evaluated, and stays the interpreter's.
  void CompilePerElement(CompiledNode& node, const json::Value& operands, size_t depth) {
    const auto* list = operands.get_if<json::Array>();
    if (list == nullptr || list->empty()) return;
    if (const auto* subject = (*list)[0].get_if<json::Object>()) node.subject = CompileRule(*subject, depth + 1);
    if (node.op != Operator::kReduce || list->size() < 2) return;
    if (const auto* rule = (*list)[1].get_if<json::Object>()) node.element_rule = CompileRule(*rule, depth + 1);
  }

  // A "var" whose name holds no rule; false for one that does (it is
  // evaluated as any operand list is).
  static bool CompileVar(const json::Value& name, CompiledVar& var) {
    var.name = &name;
    const auto* list = name.get_if<json::Array>();
    if (list == nullptr) {
      if (name.is_object()) return false;
      if (name.is_null() || (name.is_string() && name.as_string().empty())) {
        var.kind = CompiledVar::Kind::kWholeData;
      } else if (name.is_string()) {
        var.kind = CompiledVar::Kind::kPath;
        var.parts = SplitPath(name.as_string());
      } else if (name.is_number()) {
        std::string text;
        AppendNumberText(text, name.as_double());
        var.kind = CompiledVar::Kind::kPath;
        var.parts = SplitPath(text);
      }  // else kGeneral: refused unless the data is null
      return true;
    }
    var.operand_bytes = list->size() * sizeof(json::Value);
    for (const auto& element : *list) {
      if (element.is_object()) return false;
      var.operand_bytes += CopyBytes(element);
    }
    if (list->empty()) {
      var.kind = CompiledVar::Kind::kWholeData;
    } else if ((*list)[0].is_string()) {
      var.kind = CompiledVar::Kind::kPath;
      var.parts = SplitPath((*list)[0].as_string());
      if (list->size() == 2) var.fallback = &(*list)[1];
    }  // else kGeneral: a name that is not text is refused
    return true;
  }

  std::deque<CompiledNode>& nodes_;
};

}  // namespace

CompiledRule CompiledRule::Compile(const json::Object& rule) { return Compile(json::Value(rule)); }

CompiledRule CompiledRule::Compile(json::Value rule) {
  auto program = std::make_shared<Program>();
  program->rule = std::move(rule);
  if (const auto* object = program->rule.get_if<json::Object>()) {
    program->root = Compiler(program->nodes).CompileRule(*object, 1);
  }
  return CompiledRule(std::move(program));
}

util::Result<json::Value> CompiledRule::Evaluate(const json::Value& data, const Limits& limits) const {
  if (program_->root == nullptr) return program_->rule;
  return EvaluateGuarded(limits, [&](Evaluation& evaluation) { return evaluation.ApplyCompiled(*program_->root, data); });
}

}  // namespace computed::expr::jsonlogic
