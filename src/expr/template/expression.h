#pragma once

// The expression tree of a template: plain text, references to variables,
// scripts, the current time and system variables, and the whole template.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expr/template/context.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::expr::tmpl {

class Expression;
using ExpressionPtr = std::shared_ptr<const Expression>;
using ExpressionList = std::vector<ExpressionPtr>;

class Expression {
 public:
  virtual ~Expression() = default;
  // Byte offsets in the template: the first byte and the one after the last.
  virtual size_t Start() const = 0;
  virtual size_t End() const = 0;
  // The source text of the piece.
  virtual std::string_view Content() const = 0;
  // The variable path of a reference; "" for other kinds.
  virtual std::string_view Variable() const { return {}; }
  virtual const ExpressionList& Children() const;
  virtual util::Result<json::Value> Call(Context& ctx) const = 0;
};

// A whole template: one piece gives that piece's value, several give their
// texts concatenated, none gives "".
class executableExpr : public Expression {
 public:
  executableExpr(std::string content, ExpressionList expressions)
      : content(std::move(content)), expressions(std::move(expressions)) {}
  size_t Start() const override { return 0; }
  size_t End() const override { return content.size(); }
  std::string_view Content() const override { return content; }
  const ExpressionList& Children() const override { return expressions; }
  util::Result<json::Value> Call(Context& ctx) const override;

  std::string content;
  ExpressionList expressions;
};

// Plain text, its own value.
class constExpr : public Expression {
 public:
  constExpr(size_t start, std::string content) : start(start), content(std::move(content)) {}
  size_t Start() const override { return start; }
  size_t End() const override { return start + content.size(); }
  std::string_view Content() const override { return content; }
  util::Result<json::Value> Call(Context&) const override { return json::Value(content); }

  size_t start;
  std::string content;
};

// "{{path}}": the value at the path of the variables document.
class prevNodeVariableExpr : public Expression {
 public:
  prevNodeVariableExpr(std::string originExpression, size_t start, size_t end, std::string content,
                       std::string trimContent)
      : originExpression(std::move(originExpression)),
        start(start),
        end(end),
        content(std::move(content)),
        trimContent(std::move(trimContent)) {}
  size_t Start() const override { return start; }
  size_t End() const override { return end; }
  std::string_view Content() const override { return content; }
  std::string_view Variable() const override { return trimContent; }
  util::Result<json::Value> Call(Context& ctx) const override;

  std::string originExpression;
  size_t start;
  size_t end;
  std::string content;
  std::string trimContent;  // the text between the braces, as written

 private:
  util::Result<json::Value> findExtra(Context& ctx) const;
};

// "{# code #}": runs the code as the body of a handler, with the values of
// nested expressions bound to placeholder names.
class scriptExpr : public Expression {
 public:
  scriptExpr(size_t start, size_t end, std::string content, ExpressionList children)
      : start(start), end(end), content(std::move(content)), children(std::move(children)) {}
  size_t Start() const override { return start; }
  size_t End() const override { return end; }
  std::string_view Content() const override { return content; }
  const ExpressionList& Children() const override { return children; }
  util::Result<json::Value> Call(Context& ctx) const override;

  size_t start;
  size_t end;
  std::string content;
  ExpressionList children;

  // The script text and its parameter map, from the children's values.
  util::Result<std::pair<std::string, json::Object>> generateScript(Context& ctx) const;
};

// An expression that is a path after a fixed head: the two below.
class pathExpr : public Expression {
 public:
  pathExpr(size_t start, size_t end, std::string content, std::string variablePath)
      : start(start), end(end), content(std::move(content)), variablePath(std::move(variablePath)) {}
  size_t Start() const override { return start; }
  size_t End() const override { return end; }
  std::string_view Content() const override { return content; }

  size_t start;
  size_t end;
  std::string content;
  std::string variablePath;
};

// "{{#$time...}}": the current local date and time.
class systemTimeExpr : public pathExpr {
 public:
  using pathExpr::pathExpr;
  util::Result<json::Value> Call(Context& ctx) const override;
};

// "{{#$systemVariable.id}}": the value of a system variable of the project.
class systemVariableExpr : public pathExpr {
 public:
  using pathExpr::pathExpr;
  util::Result<json::Value> Call(Context& ctx) const override;
};

}  // namespace computed::expr::tmpl
