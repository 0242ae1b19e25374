#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/result.h"

namespace computed::expr::script::host {

// What goes between the service and a script host, in frames of a 32-bit
// length and a body. Values keep their exact kind (an integer stays an
// integer, NaN and -0 stay themselves), so that a script's result is the
// same whether it ran in a host or in the service.

// The most bytes of one frame's body; a longer frame ends the connection.
inline constexpr size_t kMaxFrameBytes = 256u << 20;

// A script call.
struct Request {
  uint64_t id = 0;
  std::string project;
  std::string script;
  std::vector<json::Value> args;
};

// How a call ended: its result, or its error with the response error it
// carries (code, message, status) and the text of that one's cause.
struct Answer {
  uint64_t id = 0;
  util::Result<json::Value> result = json::Value();
  bool refused = false;  // the script already held its share of the calls
};

std::string EncodeRequest(const Request& request);
std::optional<Request> DecodeRequest(std::string_view body);
std::string EncodeAnswer(const Answer& answer);
std::optional<Answer> DecodeAnswer(std::string_view body);

// Writes one frame whole on the socket `fd`; false when the peer is gone.
bool WriteFrame(int fd, std::string_view body);
// Reads one frame; false at the end of the stream or on a frame too long.
bool ReadFrame(int fd, std::string& body);

}  // namespace computed::expr::script::host
