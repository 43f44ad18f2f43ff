// The heads and labels of the entries that tell what became of a delivery.
// Runs write them and `check` and `kept` read them back from the day's log,
// so each is written once, here: a reader matches what the writer wrote, and
// a changed word changes both. The texts are those of every earlier build,
// whose logs are read as well.
#pragma once

#include <string_view>

namespace kestrin::logging::label {

// The heads of the ERROR entries of a failed delivery and of a failed re-send.
inline constexpr std::string_view kSendFailed = "发送失败:";
inline constexpr std::string_view kResendFailed = "重发失败:";

// Before the path of the file that keeps a request, at the end of an entry.
inline constexpr std::string_view kKept = "kept:";
// Before the reason a request could not be kept.
inline constexpr std::string_view kNotKept = "not kept:";
// Before the tries of a request set aside, and then the path it now has.
inline constexpr std::string_view kSetAside = "set aside after tries:";
inline constexpr std::string_view kSetAsideAs = "as:";

// The heads of the INFO entries of a request kept to wait: refused whole by
// the server, or kept unsent; "kept, " when it waits for no time.
inline constexpr std::string_view kKeptUntil = "kept until ";
inline constexpr std::string_view kKeptNoTime = "kept, ";
// Before why a request was not sent at all.
inline constexpr std::string_view kNotSent = "not sent, ";

// The head of a request's values, in its DEBUG entry.
inline constexpr std::string_view kSenderData = "zabbix sender data:";

// The head of the ERROR entries of a discovery registry that could not be
// used, and of the INFO entry of a discovery list the server did not take.
inline constexpr std::string_view kRegistryProblem = "discovery registry:";
inline constexpr std::string_view kListRefused = "discovery: the server did not take ";

// The head of the WARN entry of a monitor run that fired no rule.
inline constexpr std::string_view kNoRuleFired = "monitor: no rule fired, nothing sent:";

}  // namespace kestrin::logging::label
