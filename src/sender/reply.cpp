#include "sender/reply.h"

#include <cstdint>
#include <string>

#include "sender/frame.h"
#include "sender/json.h"
#include "sender/redirect.h"
#include "util/escape.h"
#include "util/quote.h"

namespace kestrin::sender {
namespace {

// The N of "<marker>N" in the info text ("failed: N"), or nothing when it
// holds none.
std::optional<std::uint64_t> countAfter(std::string_view info, std::string_view marker) {
  const std::size_t at = info.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + marker.size();
  if (i >= info.size() || info[i] < '0' || info[i] > '9') return std::nullopt;
  std::uint64_t count = 0;
  for (; i < info.size() && info[i] >= '0' && info[i] <= '9'; ++i) {
    // Past this bound the count is known to be above zero; stop growing it.
    if (count < 1'000'000'000'000) count = count * 10 + static_cast<unsigned>(info[i] - '0');
  }
  return count;
}

std::optional<std::uint64_t> failedCount(std::string_view info) {
  return countAfter(info, "failed: ");
}

// A reply that is no Zabbix reply at all is BadInput; one that answers other
// than "success" did not take the request (Other: the server does not say
// whether a later try would fare better); a "success" that counts failed
// values took the request and refused those values (Rejected).
Error replyError(std::string_view why, Error::Kind kind = Error::Kind::BadInput) {
  return Error("zabbix reply: " + std::string(why), kind);
}

// The "response" and "info" strings of a reply's body; false when the body
// is not a JSON object.
bool readReply(std::string_view body, std::optional<std::string>& response,
               std::optional<std::string>& info) {
  static constexpr std::string_view kNames[] = {"response", "info"};
  std::optional<std::string> values[2];
  if (!ReadObjectStrings(body, kNames, values)) return false;
  response = std::move(values[0]);
  info = std::move(values[1]);
  return true;
}

// At most this much of a peer's answer is shown: enough to tell an HTTP
// status line or an agent's refusal.
constexpr std::size_t kShown = 48;

std::string shown(std::string_view bytes) {
  if (bytes.size() <= kShown) return Quote(bytes);
  return Quote(bytes.substr(0, kShown)) + "...";
}

// What a reply that did not take the request says of why: its info, or the
// redirect it carries (one that was not followed), never nothing.
std::string whyFailed(std::string_view reply, const std::optional<std::string>& info) {
  if (info && !info->empty()) return EscapeControls(*info);
  if (const auto redirect = ReadRedirect(reply)) {
    // Quoted where it holds what the server sent.
    if (!*redirect) return redirect->error().Message();
    return "redirect to " + EscapeControls(RedirectText(**redirect)) + ", not followed";
  }
  return "no \"info\" in the body";
}

// The infos of a trapper out of service, as Zabbix's trapper writes them
// for sender data.
constexpr std::string_view kOutOfService[] = {
    "data collection has been paused",
    "Zabbix server shutdown in progress",
};

}  // namespace

bool ReplyComplete(std::string_view reply) { return !Unframe(reply).Problem; }

bool ReplyReadDone(std::string_view reply) {
  const Framed framed = Unframe(reply);
  return !framed.Problem || !framed.MoreCouldMend;
}

std::optional<Error> CheckReply(std::string_view reply) {
  const Framed framed = Unframe(reply);
  if (framed.Problem) return replyError(*framed.Problem);
  std::optional<std::string> response;
  std::optional<std::string> info;
  if (!readReply(framed.Body, response, info)) return replyError("body is not a JSON object");
  if (!response) return replyError("no \"response\" in the body");
  // The server's texts go into log entries: escaped, they cannot forge a line.
  const std::string infoText = info.value_or("");
  if (*response != "success") {
    return replyError("response \"" + EscapeControls(*response) + "\": " + whyFailed(reply, info),
                      Error::Kind::Other);
  }
  if (const auto failed = failedCount(infoText); failed && *failed > 0) {
    return replyError("items failed: " + EscapeControls(infoText), Error::Kind::Rejected);
  }
  return std::nullopt;
}

bool OutOfService(std::string_view reply) {
  const Framed framed = Unframe(reply);
  if (framed.Problem) return false;
  std::optional<std::string> response;
  std::optional<std::string> info;
  if (!readReply(framed.Body, response, info) || !response || *response == "success" || !info) {
    return false;
  }
  for (const std::string_view text : kOutOfService) {
    if (*info == text) return true;
  }
  return false;
}

InfoCounts ReplyCounts(std::string_view reply) {
  const Framed framed = Unframe(reply);
  if (framed.Problem) return {};
  std::optional<std::string> response;
  std::optional<std::string> info;
  if (!readReply(framed.Body, response, info) || !info) return {};
  return InfoCounts{countAfter(*info, "processed: "), countAfter(*info, "failed: "),
                    countAfter(*info, "total: ")};
}

std::optional<Error> NotTrapperReply(std::string_view reply) {
  if (reply.empty()) {
    return Error("it closed the connection without answering", Error::Kind::Unreachable);
  }
  const Framed framed = Unframe(reply);
  if (framed.Problem) {
    return Error("its answer is no Zabbix reply (" + *framed.Problem + "): " + shown(reply),
                 Error::Kind::BadInput);
  }
  if (framed.Body.starts_with("ZBX_NOTSUPPORTED")) {
    return Error(
        "it answered as a Zabbix agent does (" + shown(framed.Body) + "), not as a trapper",
        Error::Kind::BadInput);
  }
  std::optional<std::string> response;
  std::optional<std::string> info;
  if (!readReply(framed.Body, response, info) || !response) {
    return Error("it answered in a Zabbix frame, but not as a trapper: " + shown(framed.Body),
                 Error::Kind::BadInput);
  }
  if (*response != "success") {
    return Error("it answered as Zabbix does but did not take the request: response " +
                     Quote(*response) + ", info " + Quote(info.value_or("")),
                 Error::Kind::Rejected);
  }
  return std::nullopt;
}

}  // namespace kestrin::sender
