/*
 * Picks metric names out of a PromQL expression in one pass from left to right, without parsing
 * its grammar. Strings, label matchers, ranges, variables and numbers are stepped over as units;
 * each identifier left is judged by its word and by whether a parenthesis follows. Text that ends
 * inside a string or bracket ends the scan and raises no error.
 */
#include "promql_names.h"

#include <cctype>

namespace computed::testing {
namespace {

bool IdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
// The casts matter: the <cctype> functions are undefined for a negative char, as bytes beyond
// ASCII can be.
bool IdentifierPart(char c) { return IdentifierStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

const std::set<std::string, std::less<>> kAggregations = {
    "sum", "min", "max", "avg", "group", "stddev", "stdvar", "count", "count_values", "bottomk", "topk", "quantile"};
const std::set<std::string, std::less<>> kKeywords = {"bool", "and", "or", "unless", "offset", "inf", "nan"};
// Keywords followed by a list of label names in parentheses.
const std::set<std::string, std::less<>> kLabelLists = {"by", "without", "on", "ignoring", "group_left", "group_right"};

// The index past the bracket that closes the one at `at`, strings inside
// skipped.
size_t PastClosing(std::string_view text, size_t at, char open, char close) {
  // The character at `at` must be `open`, or the depth does not balance. For {a="}"} and at = 0,
  // the brace in the string is skipped and the result is 7; if nothing closes, it is the text's
  // size.
  int depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

size_t SkipSpaces(std::string_view text, size_t i) {
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

}  // namespace

std::set<std::string> PromqlMetricNames(std::string_view expr) {
  std::set<std::string> names;
  size_t i = 0;
  while (i < expr.size()) {
    char c = expr[i];
    if (c == '"' || c == '\'') {
      size_t end = i + 1;
      while (end < expr.size() && expr[end] != c) end += expr[end] == '\\' ? 2 : 1;
      // May land one or two past the end for an unclosed string; the loop condition allows for
      // that.
      i = end + 1;
    } else if (c == '{') {
      i = PastClosing(expr, i, '{', '}');
    } else if (c == '[') {
      i = PastClosing(expr, i, '[', ']');
    } else if (c == '$') {
      // A Grafana variable: $name or ${name}.
      ++i;
      if (i < expr.size() && expr[i] == '{') {
        i = PastClosing(expr, i, '{', '}');
      } else {
        while (i < expr.size() && IdentifierPart(expr[i])) ++i;
      }
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      // A number or a duration (1e-3, 0.99, 5m).
      while (i < expr.size() && (IdentifierPart(expr[i]) || expr[i] == '.' ||
                                 ((expr[i] == '-' || expr[i] == '+') && (expr[i - 1] == 'e' || expr[i - 1] == 'E')))) {
        // Letters go with the digits, or 5m would leave a metric named m. A sign belongs to the
        // number only right after e or E.
        ++i;
      }
    } else if (IdentifierStart(c)) {
      size_t start = i;
      while (i < expr.size() && IdentifierPart(expr[i])) ++i;
      std::string word(expr.substr(start, i - start));
      size_t next = SkipSpaces(expr, i);
      // Functions need no list of their own: a parenthesis after the word marks them. Aggregations
      // do, as in "sum by (le) (...)", where another word follows.
      bool call = next < expr.size() && expr[next] == '(';
      if (kLabelLists.contains(word)) {
        // Skips the labels too, which would otherwise count as metrics. A group_left without a
        // list just passes.
        if (call) i = PastClosing(expr, next, '(', ')');
      } else if (!call && !kAggregations.contains(word) && !kKeywords.contains(word)) {
        names.insert(std::move(word));
      }
    } else {
      ++i;
    }
  }
  return names;
}

}  // namespace computed::testing
