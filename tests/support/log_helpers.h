#pragma once

// Helpers shared by the logger's tests.

#include "support/time_zone.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace computed::log::testing {

using TextFields = std::vector<std::pair<std::string, std::string>>;

// Reads a text record ("key=value key=\"quoted value\" ...", newline-ended)
// back into its keys and values; nullopt when it is not well formed.
inline std::optional<TextFields> ParseTextRecord(std::string_view line) {
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  TextFields fields;
  size_t i = 0;
  while (i < line.size()) {
    size_t equals = line.find('=', i);
    if (equals == std::string_view::npos) return std::nullopt;
    std::string key(line.substr(i, equals - i));
    if (key.empty() || key.find(' ') != std::string::npos) return std::nullopt;
    i = equals + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) return std::nullopt;
        char c = line[i++];
        if (c == '"') break;
        if (c != '\\') {
          value += c;
          continue;
        }
        if (i >= line.size()) return std::nullopt;
        char e = line[i++];
        switch (e) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case '"': value += '"'; break;
          case '\\': value += '\\'; break;
          case 'x':
            if (i + 2 > line.size()) return std::nullopt;
            value += static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16));
            i += 2;
            break;
          default: return std::nullopt;
        }
      }
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      value = std::string(line.substr(i, end - i));
      i = end;
    }
    fields.emplace_back(std::move(key), std::move(value));
    if (i < line.size()) {
      if (line[i] != ' ') return std::nullopt;
      ++i;
    }
  }
  return fields;
}

inline const std::string* FindField(const TextFields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The newline-ended lines of `text`; a trailing piece without newline is kept
// as a line of its own so that tests notice it.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "computed-log-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sends everything written to `fd` (1 or 2) into a file until destroyed.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), file_(dir_.path() / "captured") {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    int target = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, fd_);
    ::close(target);
  }
  ~CapturedFd() { Restore(); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Stops capturing and returns what was written.
  std::string Finish() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  TempDir dir_;
  int fd_;
  std::filesystem::path file_;
  int saved_ = -1;
};

// Sets the local time zone until destroyed.
using computed::testing::ScopedTimeZone;

}  // namespace computed::log::testing
