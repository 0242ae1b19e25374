/*
 * Turns script calls and their answers into flat byte strings and back, and moves those strings
 * over a socket as length-prefixed frames. A body starts with a byte for its message type,
 * followed by fields in a fixed order with no names or padding, so each decoder must read exactly
 * what its encoder wrote, in the same order and widths. Values are written recursively, each led
 * by its kind. Decoding checks lengths against the bytes at hand and yields nullopt on a mismatch;
 * the frame functions know nothing of the contents.
 */
#include "expr/script/host/codec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/response_error.h"

namespace computed::expr::script::host {
namespace {

// Deeper values than the evaluator makes are refused, so that reading one
// cannot run out of stack.
constexpr int kMaxDepth = 1100;

// The first byte of every body, so that a request handed to DecodeAnswer, or the reverse, is
// refused at once.
enum : uint8_t { kRequest = 1, kAnswer = 2 };

// Appends fields to one growing buffer. Numbers go out as their bytes in memory, in native byte
// order, which works because both ends of the socket pair are on one machine.
class Writer {
 public:
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  template <class T>
  void Raw(T v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // The length takes 8 bytes and counts bytes, not characters: "abc" becomes 11 bytes, and an
  // empty text just the 8 of its zero length.
  void Text(std::string_view text) {
    Raw<uint64_t>(text.size());
    out_.append(text);
  }
  void Value(const json::Value& value) {
    // Reader::Value switches on this byte, so both programs must be built with the same numbering
    // of json::Value::Kind.
    Byte(static_cast<uint8_t>(value.kind()));
    std::visit(
        [this](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Null is its kind byte alone.
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
          } else if constexpr (std::is_same_v<T, bool>) {
            Byte(v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::string>) {
            Text(v);
          } else if constexpr (std::is_same_v<T, json::Array>) {
            Raw<uint64_t>(v.size());
            for (const auto& item : v) Value(item);
          } else if constexpr (std::is_same_v<T, json::Object>) {
            Raw<uint64_t>(v.size());
            for (const auto& [key, item] : v) {
              Text(key);
              Value(item);
            }
          } else {
            // The numeric alternatives keep their own type, and so their width; the kind byte
            // tells the reader which of them to read back.
            Raw<T>(v);
          }
        },
        value.data());
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Consumes a view of the body from the front without owning it, so the body must outlive the
// reader. After a false return, part of a field may already be consumed and outputs may be half
// filled: the caller has to drop the whole message.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Byte(uint8_t& b) { return Raw(b); }
  template <class T>
  bool Raw(T& v) {
    if (in_.size() < sizeof v) return false;
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return true;
  }
  bool Text(std::string& text) {
    uint64_t size = 0;
    // The size is compared with what remains after the length itself, before anything is copied: a
    // length of 10 with 4 bytes left fails here.
    if (!Raw(size) || size > in_.size()) return false;
    text.assign(in_.data(), size);
    in_.remove_prefix(size);
    return true;
  }
  // The outermost value has depth 0 and each array or object adds one, so a value at depth 1100 is
  // still read and one at 1101 is refused.
  bool Value(json::Value& value, int depth = 0) {
    uint8_t kind = 0;
    if (depth > kMaxDepth || !Byte(kind)) return false;
    switch (static_cast<json::Value::Kind>(kind)) {
      case json::Value::Kind::kNull:
        value = json::Value();
        return true;
      case json::Value::Kind::kBool: {
        uint8_t b = 0;
        if (!Byte(b)) return false;
        value = json::Value(b != 0);
        return true;
      }
      case json::Value::Kind::kInt:
        return Number<int64_t>(value);
      case json::Value::Kind::kUint:
        return Number<uint64_t>(value);
      case json::Value::Kind::kFloat32:
        return Number<float>(value);
      case json::Value::Kind::kDouble:
        return Number<double>(value);
      case json::Value::Kind::kString: {
        std::string text;
        if (!Text(text)) return false;
        value = json::Value(std::move(text));
        return true;
      }
      case json::Value::Kind::kArray: {
        uint64_t size = 0;
        // Each item takes at least its kind's byte.
        if (!Raw(size) || size > in_.size()) return false;
        json::Array items(size);
        for (auto& item : items) {
          if (!Value(item, depth + 1)) return false;
        }
        value = json::Value(std::move(items));
        return true;
      }
      case json::Value::Kind::kObject: {
        uint64_t size = 0;
        if (!Raw(size) || size > in_.size()) return false;
        json::Object members;
        for (uint64_t i = 0; i < size; ++i) {
          std::string key;
          json::Value item;
          if (!Text(key) || !Value(item, depth + 1)) return false;
          members.emplace(std::move(key), std::move(item));
        }
        value = json::Value(std::move(members));
        return true;
      }
    }
    // Reached only by a kind byte that matches none of the cases.
    return false;
  }
  bool AtEnd() const { return in_.empty(); }

 private:
  template <class T>
  bool Number(json::Value& value) {
    // Reading into a variable of the exact type makes the json::Value constructor for that type
    // run, which keeps the kind.
    T v{};
    if (!Raw(v)) return false;
    value = json::Value(v);
    return true;
  }

  std::string_view in_;
};

}  // namespace

std::string EncodeRequest(const Request& request) {
  Writer w;
  w.Byte(kRequest);
  w.Raw(request.id);
  w.Text(request.project);
  w.Text(request.script);
  w.Raw<uint64_t>(request.args.size());
  for (const auto& arg : request.args) w.Value(arg);
  return w.Take();
}

std::optional<Request> DecodeRequest(std::string_view body) {
  Reader r(body);
  Request request;
  uint8_t type = 0;
  uint64_t count = 0;
  if (!r.Byte(type) || type != kRequest || !r.Raw(request.id) || !r.Text(request.project) || !r.Text(request.script) ||
      !r.Raw(count) || count > body.size()) {
    return std::nullopt;
  }
  // The count was bounded by the body's length before sizing the vector, as every argument takes
  // at least one byte; a count that is still too high fails in the loop once the bytes run out.
  request.args.resize(count);
  for (auto& arg : request.args) {
    if (!r.Value(arg)) return std::nullopt;
  }
  // Leftover bytes mean the two sides disagree on the layout, so the request is refused even
  // though every field was readable.
  if (!r.AtEnd()) return std::nullopt;
  return request;
}

std::string EncodeAnswer(const Answer& answer) {
  Writer w;
  w.Byte(kAnswer);
  w.Raw(answer.id);
  w.Byte(answer.refused ? 1 : 0);
  if (answer.result.ok()) {
    w.Byte(0);
    w.Value(*answer.result);
    return w.Take();
  }
  const util::Error& error = answer.result.error();
  w.Byte(1);
  // The full text goes first even when a response error follows, because the decoder needs it to
  // tell whether that error had been wrapped.
  w.Text(error.Text());
  const json::ResponseError* response = json::AsResponseError(error);
  w.Byte(response != nullptr ? 1 : 0);
  if (response != nullptr) {
    w.Raw(response->Code);
    w.Text(response->Message);
    w.Raw(response->StatusCode);
    w.Text(response->Field);
    w.Value(response->Data);
    w.Byte(response->ERR ? 1 : 0);
    // The cause travels as text only; whatever structure it had ends here.
    if (response->ERR) w.Text(response->ERR->Text());
  }
  return w.Take();
}

std::optional<Answer> DecodeAnswer(std::string_view body) {
  Reader r(body);
  Answer answer;
  uint8_t type = 0, refused = 0, failed = 0;
  if (!r.Byte(type) || type != kAnswer || !r.Raw(answer.id) || !r.Byte(refused) || !r.Byte(failed)) {
    return std::nullopt;
  }
  answer.refused = refused != 0;
  // A zero byte means a result follows, any other value an error.
  if (failed == 0) {
    json::Value value;
    if (!r.Value(value) || !r.AtEnd()) return std::nullopt;
    answer.result = std::move(value);
    return answer;
  }
  std::string text;
  uint8_t has_response = 0;
  if (!r.Text(text) || !r.Byte(has_response)) return std::nullopt;
  if (has_response == 0) {
    if (!r.AtEnd()) return std::nullopt;
    answer.result = util::Error(std::move(text));
    return answer;
  }
  json::ResponseError response;
  uint8_t has_cause = 0;
  if (!r.Raw(response.Code) || !r.Text(response.Message) || !r.Raw(response.StatusCode) || !r.Text(response.Field) ||
      !r.Value(response.Data) || !r.Byte(has_cause)) {
    return std::nullopt;
  }
  if (has_cause != 0) {
    std::string cause;
    if (!r.Text(cause)) return std::nullopt;
    response.ERR = util::Error(std::move(cause));
  }
  if (!r.AtEnd()) return std::nullopt;
  // The rebuilt error produces its own text, which is compared with the one sent: equal texts
  // return it as is, different ones wrap it under the sent text, so that both the text and the
  // code survive.
  util::Error error = json::ToError(std::move(response));
  // The text the caller saw, when the response error was wrapped on its way.
  answer.result = error.Text() == text ? error : util::Error::Wrap(error, std::move(text));
  return answer;
}

// Length and body are joined in one buffer, but a send may take only part of it, hence the loop.
// Concurrent writers on one socket must take turns, or their frames would interleave.
bool WriteFrame(int fd, std::string_view body) {
  uint32_t size = static_cast<uint32_t>(body.size());
  std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
  frame.append(body);
  size_t written = 0;
  while (written < frame.size()) {
    // A peer gone is an error here, never a SIGPIPE.
    ssize_t n = ::send(fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Fills `data` completely or fails; a read of 0 is the end of the stream, even in the middle of a
// frame.
bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadFrame(int fd, std::string& body) {
  uint32_t size = 0;
  // The length is checked before the body is resized, so an excessive one allocates nothing. After
  // a false return the stream may stand inside a frame and cannot be read further.
  if (!ReadAll(fd, reinterpret_cast<char*>(&size), sizeof size) || size > kMaxFrameBytes) return false;
  body.resize(size);
  return ReadAll(fd, body.data(), size);
}

}  // namespace computed::expr::script::host
