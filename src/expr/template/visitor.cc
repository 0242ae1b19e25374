/*
 * Finds the openers and closers of the template's expression kinds and turns a parsed node into
 * its expression. The base class does the searching and cuts out the inner text, using the opener
 * and closer that the subclass supplies; each Visit then builds one kind. Only scripts accept
 * nested expressions, and they fill the gaps between them with constants.
 */
#include "expr/template/visitor.h"

#include <algorithm>

#include "expr/jsonlogic/utf8.h"
#include "util/format.h"

namespace computed::expr::tmpl {

// Paths are trimmed of Unicode white space, such as the full-width blank.
using jsonlogic::TrimSpace;

// Both offsets are relative to the text passed in, so a caller that searches a suffix has to add
// its start.
std::optional<OpenerMatch> Visitor::FindStart(std::string_view text) const {
  size_t at = text.find(Opener());
  if (at == std::string_view::npos) return std::nullopt;
  return OpenerMatch{at, at + Opener().size()};
}

util::Result<size_t> Visitor::FindEnd(std::string_view text) const {
  size_t at = text.find(Closer());
  if (at == std::string_view::npos) {
    return util::Errorf("syntax: not found the suffix '%s' of %s expression in '%s'", Closer(), KindName(), text);
  }
  return at + Closer().size();
}

// The result is a view into n.content, so it must be copied before the node goes away.
std::string_view Visitor::Inner(const node& n) const {
  std::string_view content = n.content;
  // Clamped because substr throws when it starts beyond the end of the content.
  size_t from = std::min(Opener().size(), content.size());
  size_t to = content.size() >= Closer().size() ? content.size() - Closer().size() : 0;
  // An opener and a closer that share characters ("{#}") leave nothing between.
  if (to < from) return {};
  return content.substr(from, to - from);
}

util::Result<ExpressionPtr> SystemTimeVisitor::Visit(const node& n) const {
  if (!n.children.empty()) {
    return util::Errorf("syntax: system variable expression at position %d '%s' cannot contains sub-expressions",
                        n.start, n.content);
  }
  return ExpressionPtr(std::make_shared<systemTimeExpr>(n.start, n.end, n.content, std::string(TrimSpace(Inner(n)))));
}

util::Result<ExpressionPtr> SystemVariableVisitor::Visit(const node& n) const {
  if (!n.children.empty()) {
    return util::Errorf("syntax: system variable expression at position %d '%s' cannot contains sub-expressions",
                        n.start, n.content);
  }
  return ExpressionPtr(
      std::make_shared<systemVariableExpr>(n.start, n.end, n.content, std::string(TrimSpace(Inner(n)))));
}

// Unlike the two visitors above, this keeps white space in the path: "{{ a }}" refers to the key "
// a ".
util::Result<ExpressionPtr> PrevNodeVariableVisitor::Visit(const node& n) const {
  if (!n.children.empty()) {
    return util::Errorf("syntax: previous node variable expression at position %d '%s' cannot contains sub-expressions",
                        n.start, n.content);
  }
  return ExpressionPtr(
      std::make_shared<prevNodeVariableExpr>(n.originExpression, n.start, n.end, n.content, std::string(Inner(n))));
}

util::Result<ExpressionPtr> ScriptVisitor::Visit(const node& n) const {
  ExpressionList children = n.children;
  // The loop below only moves forward, so it needs the children in order of their start.
  std::stable_sort(children.begin(), children.end(),
                   [](const ExpressionPtr& a, const ExpressionPtr& b) { return a->Start() < b->Start(); });
  std::string_view code = Inner(n);
  // Children carry offsets into the template, so code_start is taken off to index the code and
  // added back for new constants.
  size_t code_start = n.start + Opener().size();
  ExpressionList pieces;
  if (children.empty()) {
    pieces.push_back(std::make_shared<constExpr>(code_start, std::string(code)));
  } else {
    // Offsets below are relative to the code.
    size_t at = 0;
    auto add_text = [&](size_t from, size_t to) {
      if (to > from) {
        pieces.push_back(std::make_shared<constExpr>(code_start + from, std::string(code.substr(from, to - from))));
      }
    };
    // For "{# {{a}} + {{b}} #}" the code starts at 2 and is 15 long. Child a covers [1,6) of it
    // and child b [9,14), which leaves the constants [0,1), [6,9) and [14,15).
    for (const ExpressionPtr& child : children) {
      size_t child_start = child->Start() - code_start;
      add_text(at, child_start);
      pieces.push_back(child);
      // The maximum keeps the position from moving back if a child ends before one already passed.
      at = std::max(at, child->End() - code_start);
    }
    add_text(at, code.size());
  }
  return ExpressionPtr(std::make_shared<scriptExpr>(n.start, n.end, n.content, std::move(pieces)));
}

// The list holds pointers to function-local statics, so they stay valid after the call. "{{" is a
// prefix of the time and system-variable openers, and walkNext prefers the longest opener at an
// offset, so these win over a plain reference. A new visitor needs an opener of its own, as equal
// ones are reported as a conflict.
const std::vector<const Visitor*>& Visitors() {
  static const SystemTimeVisitor kTime;
  static const SystemVariableVisitor kSystemVariable;
  static const PrevNodeVariableVisitor kPrevNode;
  static const ScriptVisitor kScript;
  static const std::vector<const Visitor*> kVisitors{&kTime, &kSystemVariable, &kPrevNode, &kScript};
  return kVisitors;
}

}  // namespace computed::expr::tmpl
