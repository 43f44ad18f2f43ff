// The framing of requests over item values of any bytes and any clocks, and
// of any body: the header is "ZBXD", 0x01, the body's length as 32-bit
// little-endian and four zero bytes; the length field equals the length of
// the body that follows, so the frame is whole exactly at its last byte. The
// body of a request is one JSON object, with no raw control byte, holding a
// "data" array of one object per item value.
#include <fuzzer/FuzzedDataProvider.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "sender/reply.h"
#include "sender/request.h"

namespace {

constexpr std::size_t kHeader = 13;

// Checks the header and gives the body it carries.
std::string_view checkFrame(std::string_view frame) {
  FUZZ_CHECK(frame.size() >= kHeader && frame.starts_with(std::string_view("ZBXD\x01", 5)));
  std::uint64_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length |= std::uint64_t{static_cast<unsigned char>(frame[5 + i])} << (8 * i);
  }
  FUZZ_CHECK(frame.substr(9, 4) == std::string_view("\0\0\0\0", 4));
  FUZZ_CHECK(length == frame.size() - kHeader);
  FUZZ_CHECK(kestrin::sender::ReplyComplete(frame));
  FUZZ_CHECK(!kestrin::sender::ReplyComplete(frame.substr(0, frame.size() - 1)));
  return frame.substr(kHeader);
}

// Walks `body` as JSON text well enough to see its shape: strings with their
// escapes, and the nesting of objects and arrays. Gives the number of objects
// opened at depth 3 (the elements of "data"), or -1 when the text is not one
// balanced object or holds a raw control byte.
int itemObjects(std::string_view body) {
  int depth = 0;
  int items = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20) return -1;
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (depth == 0 && i > 0) return -1;  // something after the object
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (++depth == 3 && c == '{') ++items;
        break;
      case '}':
      case ']':
        if (--depth < 0) return -1;
        break;
      default:
        break;
    }
  }
  return depth == 0 && !in_string && body.starts_with('{') ? items : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  FuzzedDataProvider in(data, size);

  kestrin::sender::SenderRequest request;
  request.Request = "sender data";
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) {
    kestrin::sender::ItemValue item;
    item.Host = in.ConsumeRandomLengthString(256);
    item.Key = in.ConsumeRandomLengthString(256);
    item.Value = in.ConsumeRandomLengthString(1024);
    item.Clock = in.ConsumeIntegral<std::int64_t>();
    request.Data.push_back(item);
  }
  request.Clock = in.ConsumeIntegral<std::int64_t>();

  const std::string frame = kestrin::sender::Frame(request);
  const std::string_view body = checkFrame(frame);
  FUZZ_CHECK(body == kestrin::sender::RequestBody(request));
  FUZZ_CHECK(itemObjects(body) == static_cast<int>(count));
  FUZZ_CHECK(body.find("\"data\":[") != std::string_view::npos);

  // Any body at all, the server's replies among them, frames alike.
  const std::string any = in.ConsumeRemainingBytesAsString();
  const std::string framed = kestrin::sender::FrameBody(any);
  if (!any.empty()) FUZZ_CHECK(checkFrame(framed) == any);
  return 0;
}
