#include "sender/request.h"

#include <ctime>
#include <utility>

#include "sender/json.h"

namespace kestrin::sender {
namespace {

// The real-time clock. time() would read a coarser clock, which can still show
// the previous second for a moment after this one has turned: a request
// stamped through it could then be a second earlier than its items.
timespec now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

ItemValue MakeItemValue(std::string_view host, std::string_view key, std::string_view value) {
  const timespec ts = now();
  return ItemValue{std::string(host), std::string(key), std::string(value),
                   static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

SenderRequest MakeRequest(std::vector<ItemValue> data) {
  return SenderRequest{"sender data", std::move(data), static_cast<std::int64_t>(now().tv_sec)};
}

namespace {

// The bytes the body of `request` takes when nothing in it is escaped: what
// is reserved for it, so that a batch's body is not copied as it grows.
std::size_t plainSize(const SenderRequest& request) {
  // The member names, quotes and commas of one value, and its two numbers.
  constexpr std::size_t kPerValue = 48 + 20 + 10;
  std::size_t size = 64 + request.Request.size();
  for (const ItemValue& item : request.Data) {
    size += kPerValue + item.Host.size() + item.Key.size() + item.Value.size();
  }
  return size;
}

void appendBody(std::string& body, const SenderRequest& request) {
  body.append("{\"request\":");
  AppendJsonString(body, request.Request);
  body.append(",\"data\":[");
  for (std::size_t i = 0; i < request.Data.size(); ++i) {
    const ItemValue& item = request.Data[i];
    body.append(i > 0 ? ",{\"host\":" : "{\"host\":");
    AppendJsonString(body, item.Host);
    body.append(",\"key\":");
    AppendJsonString(body, item.Key);
    body.append(",\"value\":");
    AppendJsonString(body, item.Value);
    body.append(",\"clock\":");
    AppendJsonInt(body, item.Clock);
    body.append(",\"ns\":");
    AppendJsonInt(body, item.Ns);
    body.push_back('}');
  }
  body.append("],\"clock\":");
  AppendJsonInt(body, request.Clock);
  body.push_back('}');
}

}  // namespace

std::string RequestBody(const SenderRequest& request) {
  std::string body;
  body.reserve(plainSize(request));
  appendBody(body, request);
  return body;
}

std::string Frame(const SenderRequest& request) {
  // Built behind room for its header, not copied behind one as FrameBody would.
  std::string frame;
  frame.reserve(kFrameHeader + plainSize(request));
  frame.append(kFrameHeader, '\0');
  appendBody(frame, request);
  WriteFrameHeader(frame);
  return frame;
}

}  // namespace kestrin::sender
