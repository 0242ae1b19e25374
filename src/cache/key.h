#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace computed::cache {

// A cache key made of parts joined by a separator, built on the stack: a
// lookup that hits allocates nothing (keys longer than the inline room go
// to the heap). A key of one part is that part, not a copy: like a
// string_view, a key must not outlive its parts.
class Key {
 public:
  Key(std::initializer_list<std::string_view> parts, char separator)
      : Key(std::span(parts.begin(), parts.size()), separator) {}
  Key(std::span<const std::string_view> parts, char separator) {
    if (parts.size() == 1) {
      data_ = parts[0].data();
      size_ = parts[0].size();
      return;
    }
    size_t size = parts.size() == 0 ? 0 : parts.size() - 1;
    for (std::string_view part : parts) size += part.size();
    char* out = inline_;
    if (size > sizeof inline_) {
      heap_ = std::make_unique<char[]>(size);
      out = heap_.get();
    }
    data_ = out;
    bool first = true;
    for (std::string_view part : parts) {
      if (!first) *out++ = separator;
      first = false;
      std::memcpy(out, part.data(), part.size());
      out += part.size();
    }
    size_ = size;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor): a key is its text

 private:
  char inline_[160];
  std::unique_ptr<char[]> heap_;
  const char* data_ = inline_;
  size_t size_ = 0;
};

}  // namespace computed::cache
