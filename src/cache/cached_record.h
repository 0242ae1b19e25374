#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/fields.h"
#include "util/format.h"
#include "util/result.h"

namespace computed::cache {

// An entry of the model and device caches: the decoded record, shared
// read-only by every caller that hits it, and the JSON text it came from
// (`Bs`), from which the record is read in other shapes.
template <class Record>
struct CachedRecord {
  Record Data;
  std::string Bs;
};

// The entry of the JSON text `text`; a text that is no record fails with
// `message`, whose "%s" takes the cause.
template <class Record>
util::Result<std::shared_ptr<const CachedRecord<Record>>> DecodeEntry(std::string text, std::string_view message) {
  auto entry = std::make_shared<CachedRecord<Record>>();
  if (auto decoded = json::Unmarshal(text, entry->Data); !decoded) {
    return util::Wrapf(decoded.error(), message, decoded.error());
  }
  entry->Bs = std::move(text);
  return std::shared_ptr<const CachedRecord<Record>>(std::move(entry));
}

// The entry's record as a T: the cached record itself when T is its type
// (no copy), else T decoded from the entry's text.
template <class T, class Record>
util::Result<std::shared_ptr<const T>> InShape(const std::shared_ptr<const CachedRecord<Record>>& entry) {
  if constexpr (std::is_same_v<T, Record>) {
    return std::shared_ptr<const T>(entry, &entry->Data);
  } else {
    auto record = std::make_shared<T>();
    if (auto decoded = json::Unmarshal(entry->Bs, *record); !decoded) {
      return util::Wrapf(decoded.error(), "解序列化工作表详情错误,%s", decoded.error());
    }
    return std::shared_ptr<const T>(std::move(record));
  }
}

}  // namespace computed::cache
