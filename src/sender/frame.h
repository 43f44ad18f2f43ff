// The ZBXD frame that carries a request's body to the server and its reply
// back, written and read here: "ZBXD", a flag byte (0x01, the protocol; 0x04
// for large frames, whose lengths take 8 bytes in place of 4), the body's
// length as unsigned little-endian, as many bytes more (the uncompressed
// length, zero here), then the body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::sender {

// `body` behind the header with the flag byte 0x01 and 4-byte lengths.
std::string FrameBody(std::string_view body);

// The bytes of that header.
inline constexpr std::size_t kFrameHeader = 13;

// Writes the header over the first kFrameHeader bytes of `frame`, for the
// body that follows them there: a frame built in place, as FrameBody gives.
void WriteFrameHeader(std::string& frame);

// A frame split into its header and body.
struct Framed {
  std::string_view Body;
  std::optional<std::string> Problem;  // why the bytes hold no frame: "empty", "no ZBXD header"...
  bool MoreCouldMend = false;          // the problem is only that bytes are missing
};

// Splits off the header of the frame at the start of `bytes`; bytes after
// the body the header announces are not part of it. A compressed frame is
// refused ("compressed, which is not supported").
Framed Unframe(std::string_view bytes);

}  // namespace kestrin::sender
