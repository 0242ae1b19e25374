#pragma once

// The visitors of the parser: one per expression kind that has an opener.
// Each finds its opener and closer in a text and turns a parsed node into its
// expression.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expr/template/expression.h"
#include "util/result.h"

namespace computed::expr::tmpl {

// A piece of the template between an opener and its closer, with the
// expressions found inside it.
struct node {
  size_t start = 0;
  size_t end = 0;
  std::string content;
  std::string originExpression;
  ExpressionList children;
};

struct OpenerMatch {
  size_t start;  // offset of the opener
  size_t next;   // offset after it
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // The first opener in `text`, if any.
  virtual std::optional<OpenerMatch> FindStart(std::string_view text) const;
  // The offset after the first closer in `text`, or the visitor's syntax error.
  virtual util::Result<size_t> FindEnd(std::string_view text) const;
  virtual util::Result<ExpressionPtr> Visit(const node& n) const = 0;

  virtual std::string_view Opener() const = 0;
  virtual std::string_view Closer() const = 0;

 protected:
  // The name of the kind in the "not found the suffix" message.
  virtual std::string_view KindName() const = 0;
  // The text between opener and closer of `n`.
  std::string_view Inner(const node& n) const;
};

class SystemTimeVisitor : public Visitor {
 public:
  util::Result<ExpressionPtr> Visit(const node& n) const override;
  std::string_view Opener() const override { return "{{#$time"; }
  std::string_view Closer() const override { return "}}"; }

 protected:
  std::string_view KindName() const override { return "system variable"; }
};

class SystemVariableVisitor : public Visitor {
 public:
  util::Result<ExpressionPtr> Visit(const node& n) const override;
  std::string_view Opener() const override { return "{{#$systemVariable."; }
  std::string_view Closer() const override { return "}}"; }

 protected:
  std::string_view KindName() const override { return "system variable"; }
};

class PrevNodeVariableVisitor : public Visitor {
 public:
  util::Result<ExpressionPtr> Visit(const node& n) const override;
  std::string_view Opener() const override { return "{{"; }
  std::string_view Closer() const override { return "}}"; }

 protected:
  std::string_view KindName() const override { return "previous node variable"; }
};

class ScriptVisitor : public Visitor {
 public:
  util::Result<ExpressionPtr> Visit(const node& n) const override;
  std::string_view Opener() const override { return "{#"; }
  std::string_view Closer() const override { return "#}"; }

 protected:
  std::string_view KindName() const override { return "script"; }
};

// The visitors of the template language, in the order they are asked.
const std::vector<const Visitor*>& Visitors();

}  // namespace computed::expr::tmpl
