/*
 * Turns a template text into an expression tree. Parse calls walk, which first collects the
 * openers from left to right, then matches each with its closer, and last builds the expressions
 * from the back so that children exist before their parent. Parse then fills the gaps between the
 * top-level expressions with plain text. The visitors decide what an opener and a closer are and
 * create the expressions; the offsets kept here are relative to the whole template.
 */
#include "expr/template/parser.h"

#include <algorithm>

#include "util/format.h"

namespace computed::expr::tmpl {

util::Result<std::optional<element>> walkNext(std::string_view tmpl, size_t from,
                                              const std::vector<const Visitor*>& visitors) {
  std::optional<element> best;
  // Clamped, because substr throws for a start beyond the end.
  std::string_view rest = tmpl.substr(std::min(from, tmpl.size()));
  for (const Visitor* visitor : visitors) {
    std::optional<OpenerMatch> match = visitor->FindStart(rest);
    if (!match) continue;
    element found;
    // The visitor saw just the rest of the template, so its offsets are shifted by from.
    found.start = from + match->start;
    found.next = from + match->next;
    found.visitor = visitor;
    if (!best || found.start < best->start) {
      best = std::move(found);
    } else if (found.start == best->start) {
      size_t found_length = found.next - found.start;
      size_t best_length = best->next - best->start;
      if (found_length == best_length) {
        return util::Errorf("conflict: more than one expr have same prefix at position %d '%s'", found.start,
                            tmpl.substr(found.start, found_length));
      }
      if (found_length > best_length) best = std::move(found);
    }
  }
  return best;
}

namespace {

// Step 1: every opener in order, also those nested in other expressions.
util::Result<std::vector<element>> CollectOpeners(std::string_view tmpl, const std::vector<const Visitor*>& visitors) {
  std::vector<element> elements;
  size_t from = 0;
  while (from < tmpl.size()) {
    util::Result<std::optional<element>> next = walkNext(tmpl, from, visitors);
    if (!next) return next.error();
    if (!*next) break;
    // Continues right after the opener, not after its closer, so nested openers are found too. A
    // visitor must report an opener of at least one byte, or this loop would not advance.
    from = (*next)->next;
    elements.push_back(std::move(**next));
  }
  return elements;
}

// Step 2: closes the openers innermost first.
util::Status MatchClosers(std::string_view tmpl, std::vector<element>& elements) {
  // The code below reads elements[0].
  if (elements.empty()) return util::Ok();
  std::vector<size_t> pending;
  size_t current = 0;
  size_t following = 1;  // the first opener not yet taken up
  size_t search_from = elements[0].next;
  while (true) {
    element& open = elements[current];
    util::Result<size_t> closer = open.visitor->FindEnd(tmpl.substr(search_from));
    if (!closer) return closer.error();
    size_t end = search_from + *closer;
    // Another opener lies before this closer, so the closer may belong to the nested expression;
    // the outer one waits until that is closed.
    if (following < elements.size() && elements[following].start < end) {
      pending.push_back(current);
      current = following++;
      search_from = elements[current].start;
      continue;
    }
    open.end = static_cast<std::ptrdiff_t>(end);
    if (!pending.empty()) {
      current = pending.back();
      pending.pop_back();
      // Resuming after the nested expression keeps its closer from being taken for the outer one.
      search_from = end;
    } else if (following < elements.size()) {
      current = following++;
      search_from = elements[current].start;
    } else {
      return util::Ok();
    }
  }
}

bool Contains(const element& outer, const element& inner) {
  return outer.start <= inner.start && inner.end <= outer.end;
}

}  // namespace

util::Result<ExpressionList> walk(std::string_view tmpl, const std::vector<const Visitor*>& visitors) {
  util::Result<std::vector<element>> collected = CollectOpeners(tmpl, visitors);
  if (!collected) return collected.error();
  std::vector<element>& elements = *collected;
  if (util::Status closed = MatchClosers(tmpl, elements); !closed) return closed.error();

  // Puts equal starts next to each other for the check below, and places an outer expression
  // before those nested in it.
  std::stable_sort(elements.begin(), elements.end(),
                   [](const element& a, const element& b) { return a.start < b.start; });
  for (size_t i = 1; i < elements.size(); ++i) {
    if (elements[i].start == elements[i - 1].start) {
      return util::Errorf("find more than one expression at same position %d", elements[i].start);
    }
  }

  ExpressionList top_level;
  // Nested expressions start later, so going backwards has built and attached them by the time
  // their parent hands its children to Visit.
  for (size_t i = elements.size(); i-- > 0;) {
    element& e = elements[i];
    node n{.start = e.start,
           .end = static_cast<size_t>(e.end),
           .content = std::string(tmpl.substr(e.start, static_cast<size_t>(e.end) - e.start)),
           .originExpression = std::string(tmpl),
           .children = std::move(e.children)};
    util::Result<ExpressionPtr> expression = e.visitor->Visit(n);
    if (!expression) {
      return util::Wrapf(expression.error(), "parse expr '%s' failed, %+v", n.content, expression.error());
    }
    // The nearest earlier element that contains this one is its innermost parent. If there is
    // none, parent wraps around to the largest size_t, the test parent < i fails, and the
    // expression goes to top_level.
    size_t parent = i;
    while (parent-- > 0) {
      if (Contains(elements[parent], e)) break;
    }
    // Walking backwards, so each expression goes in front of its later siblings.
    ExpressionList& siblings = parent < i ? elements[parent].children : top_level;
    siblings.insert(siblings.begin(), std::move(*expression));
  }
  return top_level;
}

// For "x{{a}}y" the pieces are the text "x" at 0, the reference from 1 to 6 and the text "y" at 6.
// No empty text pieces are made, so a lone reference stays the single piece and keeps its value's
// type.
util::Result<std::shared_ptr<const executableExpr>> Parse(std::string_view tmpl,
                                                          const std::vector<const Visitor*>& visitors) {
  util::Result<ExpressionList> top_level = walk(tmpl, visitors);
  if (!top_level) return top_level.error();
  ExpressionList pieces;
  size_t at = 0;
  for (ExpressionPtr& expression : *top_level) {
    if (expression->Start() > at) {
      pieces.push_back(std::make_shared<constExpr>(at, std::string(tmpl.substr(at, expression->Start() - at))));
    }
    // max keeps the position from moving backwards, so text already covered is not added again.
    at = std::max(at, expression->End());
    pieces.push_back(std::move(expression));
  }
  if (at < tmpl.size()) pieces.push_back(std::make_shared<constExpr>(at, std::string(tmpl.substr(at))));
  return std::make_shared<const executableExpr>(std::string(tmpl), std::move(pieces));
}

util::Result<std::shared_ptr<const executableExpr>> Parse(std::string_view tmpl) { return Parse(tmpl, Visitors()); }

}  // namespace computed::expr::tmpl
