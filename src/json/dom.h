#pragma once

// Access to the parsed form of a JSON text, shared by the value reader and the
// record decoder. Internal to the json library.

#include <simdjson.h>

#include <memory>
#include <string_view>

#include "util/result.h"

namespace computed::json::detail {

// Texts above this size are parsed by a parser of their own, freed with the
// parse: a parser's buffers grow to the largest text it has seen and never
// shrink, so the thread's parser would keep one large message's memory.
constexpr size_t kKeptParserBytes = 256 << 10;

// One parsed text: `root` stays valid while this lives and, for a text up to
// kKeptParserBytes, until the next parse on the same thread.
struct ParsedDom {
  simdjson::dom::element root;
  // The parser of a large text; type-erased so that holders of a parse need
  // not see simdjson.
  std::shared_ptr<void> own_parser;
};

// Parses `text`, a small one with this thread's parser.
util::Result<ParsedDom> ParseDom(std::string_view text);

// The 64-bit float of a number element (integers converted exactly or with
// correct rounding; "-0" keeps its sign).
double DomNumber(simdjson::dom::element element);

}  // namespace computed::json::detail
