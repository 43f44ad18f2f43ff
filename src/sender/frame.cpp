/*
 * Writes and reads the 13-byte ZBXD frame. FrameBody reserves room for the header, appends the
 * body and lets WriteFrameHeader fill the header in place. Unframe checks the magic, the flags and
 * the lengths, and reports a problem text along with whether more bytes could still complete the
 * frame.
 */
#include "sender/frame.h"

#include <cstdint>

namespace kestrin::sender {
namespace {

constexpr unsigned char kFlagProtocol = 0x01;
constexpr unsigned char kFlagCompressed = 0x02;
constexpr unsigned char kFlagLarge = 0x04;

std::uint64_t littleEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  // Walks from the last byte down so the first byte lands lowest: bytes 02 01 give 0x0102, which
  // is 258.
  for (std::size_t i = bytes.size(); i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

}  // namespace

Framed Unframe(std::string_view reply) {
  constexpr std::string_view kHeader = "ZBXD";
  if (reply.empty()) return {{}, "empty", true};
  if (reply.size() < 5 || reply.substr(0, 4) != kHeader) {
    // More bytes can mend this only when fewer than five arrived and they begin "ZBXD", as "ZBX"
    // does; "HTTP/1.0" cannot be mended.
    return {{}, "no ZBXD header", reply.size() < 5 && kHeader.starts_with(reply.substr(0, 4))};
  }
  const auto flags = static_cast<unsigned char>(reply[4]);
  if ((flags & kFlagProtocol) == 0) return {{}, "unknown header flags"};
  if ((flags & kFlagCompressed) != 0) return {{}, "compressed, which is not supported"};
  const std::size_t width = (flags & kFlagLarge) != 0 ? 8 : 4;
  const std::size_t header = 5 + 2 * width;
  if (reply.size() < header) return {{}, "truncated header", true};
  const std::uint64_t length = littleEndian(reply.substr(5, width));
  // Compared against the bytes left after the header, so a huge announced length never has to be
  // added to anything.
  if (length > reply.size() - header) return {{}, "truncated body", true};
  return {reply.substr(header, static_cast<std::size_t>(length)), std::nullopt};
}

std::string FrameBody(std::string_view body) {
  std::string frame;
  frame.reserve(kFrameHeader + body.size());
  frame.append(kFrameHeader, '\0');
  frame.append(body);
  WriteFrameHeader(frame);
  return frame;
}

void WriteFrameHeader(std::string& frame) {
  // Arguments are bounded by the system's limit on the argument vector, so
  // even fully escaped the body stays far below 4 GiB.
  const auto length = static_cast<std::uint32_t>(frame.size() - kFrameHeader);
  frame.replace(0, 5, "ZBXD\x01", 5);
  for (std::size_t i = 0; i < 4; ++i) {
    frame[5 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    frame[9 + i] = '\0';
  }
}

}  // namespace kestrin::sender
