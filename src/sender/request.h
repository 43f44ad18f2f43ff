// The values of a "sender data" request and the bytes that carry it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logging/render.h"
#include "sender/frame.h"

namespace kestrin::sender {

// One value of one Zabbix item. The value is sent as text, numbers too.
struct ItemValue {
  std::string Host;
  std::string Key;
  std::string Value;
  std::int64_t Clock = 0;  // whole seconds since the Unix epoch
  std::int64_t Ns = 0;     // nanoseconds within that second, 0 to 999999999
};

struct SenderRequest {
  std::string Request;  // always "sender data"
  std::vector<ItemValue> Data;
  std::int64_t Clock = 0;  // read after the clocks of Data
};

// An item value stamped with the current Unix time: its seconds and their
// nanoseconds from one reading of the real-time clock. The server keys its
// history by item, clock and nanoseconds, so two values of one item within
// one second are both kept only when their nanoseconds differ.
ItemValue MakeItemValue(std::string_view host, std::string_view key, std::string_view value);

// A "sender data" request of `data`, stamped with the current Unix time in
// whole seconds; made after its item values, so its clock is never earlier
// than theirs.
SenderRequest MakeRequest(std::vector<ItemValue> data);

// The request as compact JSON, members in the order request, data, clock and,
// in each element of data, host, key, value, clock, ns.
std::string RequestBody(const SenderRequest& request);

// The bytes sent on the connection: the body in a ZBXD frame (FrameBody).
std::string Frame(const SenderRequest& request);

// Renders an item value in a log entry as "{host key value clock}"; the
// nanoseconds go to the server only.
inline void AppendValue(std::string& out, const ItemValue& item) {
  logging::AppendRecord(out, item.Host, item.Key, item.Value, item.Clock);
}

}  // namespace kestrin::sender
