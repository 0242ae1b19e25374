#pragma once

// CopyByJson: copies a value into another shape through its JSON form, for
// example a typed record into a plain map keyed by the record's JSON field
// names, or a plain map into a settings record.

#include <string>
#include <type_traits>

#include "json/fields.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/format.h"
#include "util/result.h"

namespace computed::convert {

// Encodes *src as JSON (records by their field tables) and decodes that text
// into *dst. A null `dst` or `src`, and a null dynamic value as source, are
// refused ("dst cannot be nil", "src cannot be nil"); encoding and decoding
// failures carry the encoder's or decoder's message. Decoding into a map adds
// to what it holds.
template <class Dst, class Src>
util::Status CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return util::Error("dst cannot be nil");
  if (src == nullptr) return util::Error("src cannot be nil");
  if constexpr (std::is_same_v<Src, json::Value>) {
    if (src->is_null()) return util::Error("src cannot be nil");
  }
  util::Result<std::string> text = json::Marshal(*src);
  if (!text) return util::Wrapf(text.error(), "unable to marshal src: %s", text.error().Text());
  if (util::Status decoded = json::Unmarshal(*text, *dst); !decoded) {
    return util::Wrapf(decoded.error(), "unable to unmarshal into dst: %s", decoded.error().Text());
  }
  return util::Ok();
}

}  // namespace computed::convert
