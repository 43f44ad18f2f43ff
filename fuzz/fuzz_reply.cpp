// CheckReply over arbitrary bytes from the network. The first byte picks the
// framing: as given, or the rest wrapped in a well-formed header (4- or 8-byte
// lengths) so that the mutations reach the JSON reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "sender/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string reply;
  switch (data[0] % 3) {
    case 0:
      reply.assign(rest);
      break;
    case 1:
    case 2: {
      const bool large = data[0] % 3 == 2;
      reply = large ? std::string("ZBXD\x05", 5) : std::string("ZBXD\x01", 5);
      const std::size_t width = large ? 8 : 4;
      for (std::size_t i = 0; i < 2 * width; ++i) {
        reply.push_back(i < width ? static_cast<char>((rest.size() >> (8 * i)) & 0xFF) : '\0');
      }
      reply.append(rest);
      FUZZ_CHECK(kestrin::sender::ReplyComplete(reply));
      break;
    }
  }
  const auto error = kestrin::sender::CheckReply(reply);
  if (!error) {
    FUZZ_CHECK(kestrin::sender::ReplyComplete(reply));
    FUZZ_CHECK(reply.find("success") != std::string::npos ||
               reply.find("\\u") != std::string::npos);
  } else {
    FUZZ_CHECK(error->Message().starts_with("zabbix reply: "));
    // The message goes into a log entry: the server's texts in it are escaped.
    for (const char c : error->Message()) {
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
  }
  return 0;
}
