#include "json/reader.h"

#include "json/dom.h"
#include "json/node.h"
#include "json/plain_reader.h"

namespace computed::json {
namespace detail {
namespace {

// Integer literals that the parser would not read as the intended 64-bit
// float rewritten as float literals: those beyond 64 bits, which it refuses
// ("123...9" becomes "123...9.0", the nearest float), and "-0", which it
// reads as the integer 0 and so loses the sign. Empty when nothing changed.
std::string WidenBigIntegers(std::string_view text) {
  std::string out;
  bool in_string = false;
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      if (c == '-') ++i;
      size_t digits = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
      bool integral = i == text.size() || (text[i] != '.' && text[i] != 'e' && text[i] != 'E');
      if (!integral) {
        // The fraction and exponent belong to this number: an exponent's
        // "-0" is no negative zero.
        if (i < text.size() && text[i] == '.') ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      }
      out.append(text.substr(start, i - start));
      bool negative_zero = c == '-' && digits == 1 && text[start + 1] == '0';
      if (integral && (digits >= 19 || negative_zero)) {
        out += ".0";
        changed = true;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return changed ? out : std::string();
}

}  // namespace

util::Result<ParsedDom> ParseDom(std::string_view text) {
  thread_local simdjson::dom::parser kept;
  std::shared_ptr<simdjson::dom::parser> own;
  if (text.size() > kKeptParserBytes) own = std::make_shared<simdjson::dom::parser>();
  simdjson::dom::parser& parser = own ? *own : kept;
  simdjson::dom::element element;
  auto error = parser.parse(text.data(), text.size(), true).get(element);
  if (error == simdjson::NUMBER_ERROR || (error == simdjson::SUCCESS && text.find("-0") != std::string_view::npos)) {
    std::string widened = WidenBigIntegers(text);
    if (!widened.empty()) error = parser.parse(widened.data(), widened.size(), true).get(element);
  }
  if (error != simdjson::SUCCESS) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return util::Error("unexpected end of JSON input");
    }
    return util::Error(std::string("json: ") + simdjson::error_message(error));
  }
  return ParsedDom{element, std::move(own)};
}

double DomNumber(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::INT64:
      return static_cast<double>(int64_t(element));
    case simdjson::dom::element_type::UINT64:
      return static_cast<double>(uint64_t(element));
    default:
      return double(element);
  }
}

}  // namespace detail

util::Result<Value> Parse(std::string_view text) {
  // Small texts, the usual ones, are read directly when they are plain; the
  // full reader's set-up would cost more than reading them.
  constexpr size_t kPlainTextLimit = 64 * 1024;
  if (text.size() <= kPlainTextLimit) {
    util::Result<Value> plain = Value();
    if (detail::ReadPlain(text, *plain)) return plain;
  }
  auto dom = detail::ParseDom(text);
  if (!dom) return dom.error();
  return DomNode::FromElement(&dom->root).ToValue();
}

}  // namespace computed::json
