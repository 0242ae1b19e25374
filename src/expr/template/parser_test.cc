/*
 * Checks the template parser from text to expression tree. Parse cuts a template into a root whose
 * children are constants, references, time, system-variable and script expressions; the tests
 * flatten those children into comparable Piece values and compare kind, offsets and identifying
 * text. Further tests call walkNext directly with made-up openers, and FindVariableName on parsed
 * trees. The offsets are byte offsets into the whole template, also for pieces nested in a script.
 */
#include "expr/template/parser.h"

#include <gtest/gtest.h>

#include "expr/template/find_variable_name.h"

namespace computed::expr::tmpl {
namespace {

// A piece as the tests describe it: kind, offsets, and the text that
// identifies it (variable path, content or time/system-variable path).
struct Piece {
  std::string kind;
  size_t start;
  size_t end;
  std::string text;
};

// Turns one expression into a Piece by trying the concrete types in turn with dynamic_cast. Which
// member supplies the text depends on the kind: a reference gives its path with blanks kept, a
// script its whole source including "{#" and "#}". An unknown type yields kind "?", which no case
// expects, so it shows up as a mismatch.
Piece Describe(const Expression& e) {
  if (auto* c = dynamic_cast<const constExpr*>(&e)) return {"const", e.Start(), e.End(), c->content};
  if (auto* r = dynamic_cast<const prevNodeVariableExpr*>(&e)) return {"ref", e.Start(), e.End(), r->trimContent};
  if (auto* t = dynamic_cast<const systemTimeExpr*>(&e)) return {"time", e.Start(), e.End(), t->variablePath};
  if (auto* v = dynamic_cast<const systemVariableExpr*>(&e)) return {"sysvar", e.Start(), e.End(), v->variablePath};
  if (dynamic_cast<const scriptExpr*>(&e)) return {"script", e.Start(), e.End(), std::string(e.Content())};
  return {"?", 0, 0, ""};
}

// Describes one level only; the children of a script have to be passed in separately, as the
// nested test does.
std::vector<Piece> DescribeAll(const ExpressionList& list) {
  std::vector<Piece> pieces;
  for (const auto& e : list) pieces.push_back(Describe(*e));
  return pieces;
}

// EXPECT_EQ on vectors of Piece needs this operator, and finds it by argument-dependent lookup, so
// it has to stay in the namespace of Piece.
bool operator==(const Piece& a, const Piece& b) {
  return a.kind == b.kind && a.start == b.start && a.end == b.end && a.text == b.text;
}

// GoogleTest calls this for a failed comparison, again found through the namespace of Piece. The
// half-open form "ref[1,6)'a'" mirrors the offsets, where the end is one past the last byte.
void PrintTo(const Piece& p, std::ostream* os) { *os << p.kind << "[" << p.start << "," << p.end << ")'" << p.text << "'"; }

TEST(ParseTest, TopLevelPieces) {
  struct Case {
    std::string tmpl;
    std::vector<Piece> pieces;
  };
  // Offsets count UTF-8 bytes, not characters. In the case with the full-width blank before
  // ".date", the opener takes 8 bytes, the blank 3, ".date" 5, the space 1 and the closer 2, so
  // the piece ends at 19. Time and system-variable paths lose their surrounding white space, while
  // the reference "{{ a }}" keeps it as " a ". Closers and single braces without an opener stay
  // plain text.
  const Case cases[] = {
      {"", {}},
      {"plain text", {{"const", 0, 10, "plain text"}}},
      {"{{a}}", {{"ref", 0, 5, "a"}}},
      {"x{{a}}y", {{"const", 0, 1, "x"}, {"ref", 1, 6, "a"}, {"const", 6, 7, "y"}}},
      {"{{ a }}{{b.c}}", {{"ref", 0, 7, " a "}, {"ref", 7, 14, "b.c"}}},
      {"{{#$time.date}}", {{"time", 0, 15, ".date"}}},
      {"{{#$time}} at", {{"time", 0, 10, ""}, {"const", 10, 13, " at"}}},
      {"v={{#$systemVariable. id1 }}", {{"const", 0, 2, "v="}, {"sysvar", 2, 28, "id1"}}},
      // Unicode white space: a full-width blank, a no-break space.
      {"{{#$systemVariable.\u3000id1\u00a0}}", {{"sysvar", 0, 29, "id1"}}},
      {"{{#$time\u3000.date }}", {{"time", 0, 19, ".date"}}},
      {"{# 1 #}", {{"script", 0, 7, "{# 1 #}"}}},
      {"{{#a}}", {{"ref", 0, 6, "#a"}}},
      {"}} #} {a}", {{"const", 0, 9, "}} #} {a}"}}},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.tmpl);
    ASSERT_TRUE(parsed.ok()) << c.tmpl << ": " << parsed.error().Text();
    // The root spans the whole template, so its content and end must match the input even when it
    // has no children, as for the empty template.
    EXPECT_EQ((*parsed)->Content(), c.tmpl);
    EXPECT_EQ((*parsed)->End(), c.tmpl.size());
    EXPECT_EQ(DescribeAll((*parsed)->Children()), c.pieces) << c.tmpl;
  }
}

TEST(ParseTest, ScriptChildrenAreCutAroundNestedExpressions) {
  struct Case {
    std::string tmpl;
    std::vector<Piece> children;
  };
  // Text between nested expressions becomes constants, and empty stretches are dropped:
  // "{#{{#$time}}#}" has a single child. A script with nothing nested is the exception, since
  // "{##}" still has one constant, empty and at offset 2.
  const Case cases[] = {
      {"{# 1 + 2 #}", {{"const", 2, 9, " 1 + 2 "}}},
      {"{##}", {{"const", 2, 2, ""}}},
      {"{# {{a}} + {{b}} #}",
       {{"const", 2, 3, " "}, {"ref", 3, 8, "a"}, {"const", 8, 11, " + "}, {"ref", 11, 16, "b"}, {"const", 16, 17, " "}}},
      {"{#{{#$time}}#}", {{"time", 2, 12, ""}}},
      {"{# f({# 2 #}) #}", {{"const", 2, 5, " f("}, {"script", 5, 12, "{# 2 #}"}, {"const", 12, 14, ") "}}},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.tmpl);
    ASSERT_TRUE(parsed.ok()) << c.tmpl << ": " << parsed.error().Text();
    // Has to be an ASSERT, because the next line indexes the first child.
    ASSERT_EQ((*parsed)->Children().size(), 1u) << c.tmpl;
    EXPECT_EQ(DescribeAll((*parsed)->Children()[0]->Children()), c.children) << c.tmpl;
  }
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string tmpl;
    std::string error;
  };
  // The quoted remainder depends on where the unclosed opener stands: in these cases one at offset
  // 0 is left out of the message ("{{a" reports 'a'), while a later one is included ("x {{a}} {{b"
  // reports '{{b'). The sub-expression errors come from the visitor's Visit and arrive with a
  // "parse expr ... failed" prefix around them.
  const Case cases[] = {
      {"{{a", "syntax: not found the suffix '}}' of previous node variable expression in 'a'"},
      {"x {{a}} {{b", "syntax: not found the suffix '}}' of previous node variable expression in '{{b'"},
      {"{# 1", "syntax: not found the suffix '#}' of script expression in ' 1'"},
      {"{{#$time.date", "syntax: not found the suffix '}}' of system variable expression in '.date'"},
      {"{{#$systemVariable.v", "syntax: not found the suffix '}}' of system variable expression in 'v'"},
      {"{{ {{a}} }}",
       "parse expr '{{ {{a}} }}' failed, syntax: previous node variable expression at position 0 '{{ {{a}} }}' "
       "cannot contains sub-expressions"},
      {"ab{{#$time {#1#} }}",
       "parse expr '{{#$time {#1#} }}' failed, syntax: system variable expression at position 2 '{{#$time {#1#} }}' "
       "cannot contains sub-expressions"},
      {"{# {{a #}", "syntax: not found the suffix '}}' of previous node variable expression in '{{a #}'"},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.tmpl);
    ASSERT_FALSE(parsed.ok()) << c.tmpl;
    EXPECT_EQ(parsed.error().Text(), c.error) << c.tmpl;
  }
}

// A visitor with a configurable opener, to exercise opener selection.
class TestVisitor : public PrevNodeVariableVisitor {
 public:
  explicit TestVisitor(std::string opener) : opener_(std::move(opener)) {}
  std::string_view Opener() const override { return opener_; }

 private:
  std::string opener_;
};

TEST(WalkNextTest, EarliestThenLongestOpenerWins) {
  TestVisitor short_one("<<"), long_one("<<<"), other("[[");
  struct Case {
    std::vector<const Visitor*> visitors;
    std::string text;
    size_t from;
    std::optional<size_t> start;
    const Visitor* visitor;
  };
  // Listing the "<<" and "<<<" visitors in both orders shows that length decides between openers
  // at the same offset, not the position in the list. The search from 1 in "[[x<<" passes over the
  // opener at 0 and reports 3, an offset into the full text and not into the part searched.
  const Case cases[] = {
      {{&short_one, &long_one}, "ab<<<c", 0, 2, &long_one},
      {{&long_one, &short_one}, "ab<<<c", 0, 2, &long_one},
      {{&short_one, &other}, "[[x<<", 0, 0, &other},
      {{&short_one, &other}, "[[x<<", 1, 3, &short_one},
      {{&short_one, &other}, "plain", 0, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    auto found = walkNext(c.text, c.from, c.visitors);
    ASSERT_TRUE(found.ok()) << c.text;
    ASSERT_EQ(found->has_value(), c.start.has_value()) << c.text;
    // The case without a match has a null visitor, so the checks below must not run for it.
    if (!c.start) continue;
    EXPECT_EQ((*found)->start, *c.start) << c.text;
    // For "<<<" found at 2, the scan goes on at 2 + 3 = 5.
    EXPECT_EQ((*found)->next, *c.start + c.visitor->Opener().size()) << c.text;
    EXPECT_EQ((*found)->visitor, c.visitor) << c.text;
  }

  // Two visitors with equal openers at the same offset cannot be ranked by length, so walkNext
  // returns an error instead of picking one. Parse hands that error on with its text unchanged.
  TestVisitor twin("<<");
  auto conflict = walkNext("a <<b>>", 0, {&short_one, &twin});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().Text(), "conflict: more than one expr have same prefix at position 2 '<<'");
  auto through_parse = Parse("a <<b}}", {&short_one, &twin});
  ASSERT_FALSE(through_parse.ok());
  EXPECT_EQ(through_parse.error().Text(), conflict.error().Text());
}

TEST(FindVariableNameTest, DepthFirstWithDuplicates) {
  struct Case {
    std::string tmpl;
    std::vector<std::string> names;
  };
  // Names come in template order, with the references inside a script listed before whatever
  // follows it, and repeated names stay repeated. Time and system-variable expressions add
  // nothing, and the blanks in " x.y " are kept.
  const Case cases[] = {
      {"{# {{a}} + {{b}} #} and {{a}}", {"a", "b", "a"}},
      {"{{#$time}} {{#$systemVariable.v}} {{ x.y }}", {" x.y "}},
      {"{# {# {{deep}} #} #}{{top}}", {"deep", "top"}},
      {"no references", {}},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.tmpl);
    ASSERT_TRUE(parsed.ok()) << c.tmpl;
    EXPECT_EQ(FindVariableName((*parsed)->Children()), c.names) << c.tmpl;
  }
}

}  // namespace
}  // namespace computed::expr::tmpl
