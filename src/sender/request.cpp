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

std::string RequestBody(const SenderRequest& request) {
  std::string body;
  body.append("{\"request\":");
  AppendJsonString(body, request.Request);
  body.append(",\"data\":[");
  for (std::size_t i = 0; i < request.Data.size(); ++i) {
    const ItemValue& item = request.Data[i];
    if (i > 0) body.push_back(',');
    body.append("{\"host\":");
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
  return body;
}

std::string Frame(const SenderRequest& request) { return FrameBody(RequestBody(request)); }

}  // namespace kestrin::sender
